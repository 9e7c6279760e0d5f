/*
 * Takes one scenario from its command line to an exit code. run_script first registers the files
 * the run reads and writes, has them checked together and prepares the board; it then attaches
 * what was asked for (trace, coverage and profile, logic analyzer, serial port, debugger), runs
 * the scenario, finishes the output files and reports. A refusal before the run prints one line
 * and returns 2. The attached objects hold references into the board and into each other, so both
 * their declaration order and the resets after the run matter.
 */
#include "host/scenario/script.h"

#include <chrono>
#include <cstdio>
#include <memory>

#include "host/observe/trace.h"
#include "host/scenario/runner.h"
#include "host/session/serial_port.h"
#include "host/terminal.h"

namespace ev40::host::scenario {

namespace {
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr size_t kIgnoredInputRoom = 256;  // read (to see Ctrl-C) and dropped, between slices

// Lets a check refuse in one expression: the reason is printed and the exit code comes back to be
// returned.
int usage_error(const std::string& line) {
  print_note(line);
  return kExitUsage;
}
}  // namespace

int run_script(const ScriptCommand& command) {
  std::string error;
  if (!check_output_folder(command.output, error)) return usage_error(error);
  if (!check_observe_files(command.observe, error)) return usage_error(error);
  auto scenario = load_scenario(command.file, error);
  if (!scenario) return usage_error(error);
  // The scenario's own vcd: file is registered only without --vcd, which takes its place; hence
  // the !command.vcd passed on here.
  board::RunFiles files;
  if (!scenario_files(*scenario, command.output, command.default_image, command.default_pictures, !command.vcd, files,
                      error))
    return usage_error(error);
  // A trace without a file name goes to standard error and so has no output to register.
  if (command.trace && !command.trace->file.empty())
    files.add_output(command.trace->file, "--trace " + command.trace->file);
  if (!command.observe.coverage.empty())
    files.add_output(command.observe.coverage, "--coverage " + command.observe.coverage);
  if (!command.observe.profile.empty())
    files.add_output(command.observe.profile, "--profile " + command.observe.profile);
  if (command.vcd) files.add_output(command.vcd->path, "--vcd " + command.vcd->path);
  for (const ScreenshotRequest& shot : command.screenshots) files.add_output(shot.path, "--screenshot " + shot.path);
  for (const SnapshotRequest& save : command.snapshots) files.add_output(save.path, "--save " + save.path);
  // Outputs have to be registered by this point to take part in the check, which comes before the
  // trace, coverage, profile and VCD files are opened.
  if (!files.check(error)) return usage_error(error);
  // Or-ed in, so the option can make a scenario strict but its absence never relaxes the
  // scenario's own strict:.
  scenario->strict |= command.strict;
  auto prepared = prepare_board(*scenario, command.default_image, command.default_pictures, error, command.output);
  if (!prepared) return usage_error(error);
  // A scenario with from: starts at its snapshot's time: a capture before it would never come.
  const sim::Time start = prepared->board->machine().now();
  const std::string early = " is before the from: snapshot's time, " + sim::format_time(start) + ", where the scenario starts";
  // A capture at exactly the starting time is accepted; only an earlier one is refused.
  for (const ScreenshotRequest& shot : command.screenshots)
    if (shot.time < start) return usage_error("--screenshot " + shot.path + "@" + sim::format_time(shot.time) + early);
  for (const SnapshotRequest& save : command.snapshots)
    if (save.time < start) return usage_error("--save " + save.path + "@" + sim::format_time(save.time) + early);
  prepared->board->machine().set_fast_forward(command.fast_forward);

  // Borrowed, not owned: once it points into trace_file, that object must outlive the tracer
  // writing through it, which the declaration order also ensures on an early return.
  std::FILE* trace_out = stderr;
  std::unique_ptr<TraceFile> trace_file;
  if (command.trace && !command.trace->file.empty()) {
    trace_file = std::make_unique<TraceFile>();
    if (!trace_file->open(command.trace->file, error))
      return usage_error("--trace " + command.trace->file + ": " + error);
    trace_out = trace_file->stream();
  }
  std::unique_ptr<Symbols> trace_symbols;
  std::unique_ptr<Trace> tracer;
  if (command.trace) {
    trace_symbols = Symbols::load(prepared->image_path, error);  // nullptr: the trace names no functions
    // The message of a failed symbol load is dropped, because the trace goes on without names;
    // check_filter below receives the null pointer.
    error.clear();
    if (!Trace::check_filter(command.trace->filter, trace_symbols.get(), error)) return usage_error(error);
    tracer = std::make_unique<Trace>(prepared->board->machine(), prepared->board->intc(), *command.trace, trace_out,
                                     trace_symbols.get());
  }

  std::unique_ptr<RunObservers> observers;
  if (command.observe.any()) {
    observers = RunObservers::open(prepared->board->machine(), prepared->image_path, command.observe, error);
    if (!observers) return usage_error(error);
  }

  std::unique_ptr<LogicAnalyzer> analyzer;
  VcdChoice vcd;
  if (!scenario->vcd.empty()) vcd.path = results_file(command.output, scenario->file, scenario->vcd);
  // --vcd replaces the whole choice, and its path is used as given instead of being placed in the
  // results folder.
  if (command.vcd) vcd = *command.vcd;
  if (!vcd.path.empty()) {
    if (!make_folders_for(vcd.path, error)) return usage_error(error);
    analyzer = LogicAnalyzer::open(*prepared->board, vcd, print_note, error);
    if (!analyzer) return usage_error("vcd " + vcd.path + ": " + error);
  }

  auto port = open_serial_port(command.serial, error);
  if (!port) return usage_error(error);
  if (const std::string where = port->where(); !where.empty()) print_note(where);

  // Input on the port is not the scenario's: it is read only to see Ctrl-C.
  std::string ignored;
  RunHooks hooks;
  hooks.origin = prepared->origin;
  hooks.screenshots = command.screenshots;
  hooks.snapshots = command.snapshots;
  // Captures the port by reference, so the hooks must not be called once the port is reset below.
  hooks.uart_out = [&port](uint8_t byte) { port->write(byte); };
  // Turns false when the port's poll does or when a stop signal has come; the Interrupted case
  // below tells the two apart for the exit code.
  hooks.keep_going = [&] {
    ignored.clear();
    return port->poll(0, ignored, kIgnoredInputRoom) && stop_signal() == 0;
  };
  hooks.front_ends = command.front_ends;
  hooks.output = command.output;
  std::unique_ptr<gdb::GdbServer> gdb_server;
  if (command.gdb) {
    gdb_server = gdb::GdbServer::open(*prepared->board, *command.gdb, error, command.gdb_history);
    if (!gdb_server) return usage_error(error);
    // Looked at only inside this branch: without --gdb, gdb_wait has no effect.
    if (command.gdb_wait) gdb_server->hold_at(prepared->image.entry);
    gdb_server->set_snapshot_origin(prepared->origin);
    gdb_server->set_run_files(&files);
    // A plain pointer, so the server has to stay alive until run_scenario returns; it is reset
    // only after that.
    hooks.front_ends.push_back(gdb_server.get());
    print_note(gdb_server->where());
  }
  // Times the run alone, without the loading and preparing before it.
  const auto started = std::chrono::steady_clock::now();
  const RunResult result = run_scenario(*prepared->board, *scenario, prepared->font, hooks);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  port->flush();
  gdb_server.reset();
  port.reset();  // the terminal back to normal before the report
  // The tracer goes before its file is finished, so nothing can write to the stream after
  // finish().
  tracer.reset();
  // A file that cannot be finished is noted and remembered, not returned on, so that the other
  // files are still finished and the report still printed.
  bool written = true;
  if (trace_file && !trace_file->finish(error)) {
    print_note("--trace " + command.trace->file + ": " + error);
    written = false;
  }
  if (analyzer && !analyzer->finish(error)) {
    print_note("vcd " + vcd.path + ": " + error);
    written = false;
  }
  analyzer.reset();
  bool observed = true;
  if (observers && !observers->finish(scenario->name, error)) {
    print_note(error);
    observed = false;
  }

  for (const std::string& line : result.notes) print_note(line);
  if (const std::string note = no_register_note(prepared->board->machine().bus()); !note.empty()) print_note(note);
  for (const std::string& line : result.report) {
    if (line.starts_with("  "))
      std::fprintf(stderr, "%s\n", line.c_str());  // the details of the note before
    else
      print_note(line);
  }
  switch (result.outcome) {
    case RunResult::Outcome::Passed: {
      char wall_seconds[32];
      std::snprintf(wall_seconds, sizeof wall_seconds, "%.2f", wall);
      // A lost trace or VCD file turns a pass into exit code 1 without the "passed" line; a lost
      // coverage or profile file keeps the line but also gives 1.
      if (!written) return kExitFailed;
      print_note(scenario->file + " passed: " + std::to_string(scenario->steps.size()) + " steps in " +
                 sim::format_time(result.virtual_time) + " of virtual time (" + wall_seconds + " s wall)");
      return observed ? 0 : kExitFailed;
    }
    case RunResult::Outcome::Failed:
      return kExitFailed;
    case RunResult::Outcome::Interrupted:
      // SIGTERM, signal 15, gives 143; with no signal recorded, as after a Ctrl-C read from the
      // port, the code is 1.
      return stop_signal() ? 128 + stop_signal() : kExitFailed;
  }
  return kExitFailed;
}

}  // namespace ev40::host::scenario
