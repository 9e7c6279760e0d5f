/*
 * Declares the run subcommand and carries out a run, from the parsed texts to the exit code. With
 * --script the texts become a scenario command and go to the scenario runner. Otherwise
 * check_options turns them into a RunPlan, the board is made from it and loaded, a snapshot may
 * replace its state, the front ends are opened around it, and the session runs until it ends. The
 * report then closes the front ends and finishes the output files. The plan, the board and the
 * images stay alive throughout, because the front ends keep references to them.
 */
#include "host/run_command.h"

#include <CLI/CLI.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

#include "board/loader.h"
#include "board/run_files.h"
#include "board/s3cev40.h"
#include "files/input_file.h"
#include "files/output_file.h"
#include "host/display/screenshot.h"
#include "host/display/segment_map.h"
#include "host/gdb/gdb_server.h"
#include "host/observe/logic_analyzer.h"
#include "host/observe/run_observers.h"
#include "host/observe/trace.h"
#include "host/options.h"
#include "host/panel/panel.h"
#include "host/scenario/recorder.h"
#include "host/scenario/script.h"
#include "host/scenario/test_command.h"
#include "host/session/serial_port.h"
#include "host/session/session.h"
#include "host/session/snapshot_file.h"
#include "host/terminal.h"
#include "sim/time.h"

namespace ev40::host {

namespace {

// --serial with its --local-echo and --line-editing.
std::optional<SerialChoice> parse_serial_choice(const RunArgs& args, std::string& error) {
  // When parse_serial fails, both blocks below are skipped and its empty result is returned with
  // its error. An empty text means that the option was not given, and then what parse_serial chose
  // stands.
  auto serial = parse_serial(args.serial, error);
  if (serial && !args.local_echo.empty()) {
    serial->local_echo = parse_on_off("--local-echo", args.local_echo, error);
    if (!serial->local_echo) return std::nullopt;
  }
  if (serial && !args.line_editing.empty()) {
    serial->line_editing = parse_on_off("--line-editing", args.line_editing, error);
    if (!serial->line_editing) return std::nullopt;
  }
  return serial;
}

// Every --trace together: the kinds of all, into the one file that may be named, with every
// --trace-filter's terms; nullopt when there is none (error empty) or one is wrong.
std::optional<TraceChoice> parse_traces(const std::vector<std::string>& texts,
                                        const std::vector<std::string>& filters, std::string& error) {
  // An empty result has two meanings here: no trace wanted, or a wrong option. Callers tell them
  // apart by looking at `error`, which must therefore be empty when they call.
  if (texts.empty()) {
    if (!filters.empty()) error = "--trace-filter goes with --trace";
    return std::nullopt;
  }
  TraceChoice trace;
  // The filters are gathered before the traces are read: every parse_trace_filter call adds to the
  // same filter, which then holds for the merged trace and not for one --trace alone.
  for (const std::string& text : filters)
    if (!parse_trace_filter(text, trace.filter, error)) return std::nullopt;
  for (const std::string& text : texts) {
    const auto one = parse_trace(text, error);
    if (!one) return std::nullopt;
    // Kinds add up over the options: `--trace cpu --trace io=run.log` gives cpu and io, both
    // written to run.log, because the one file named serves the whole trace.
    trace.cpu |= one->cpu;
    trace.io |= one->io;
    trace.irq |= one->irq;
    if (one->file.empty()) continue;
    // A second file is refused even when it has the same name as the first, since the test is only
    // whether one has been named already.
    if (!trace.file.empty()) {
      error = "--trace: two files, " + trace.file + " and " + one->file + "; the trace goes to one";
      return std::nullopt;
    }
    trace.file = one->file;
  }
  // Checked once the merge is done, when the one file is known. Without a file the trace goes to
  // standard error and there is nothing to check.
  if (std::string why; !trace.file.empty() && !files::check_output_file(trace.file, why)) {
    error = "--trace " + trace.file + ": " + why;
    return std::nullopt;
  }
  return trace;
}

// --history SIZE, which goes with --gdb: false and `error` when it is wrong.
bool parse_history_option(const RunArgs& args, uint64_t& limit, std::string& error) {
  // Without the option `limit` is left as the caller set it, so the default stays in force. A
  // caller must therefore pass a variable that already holds a usable value.
  if (args.history.empty()) return true;
  if (args.gdb.empty()) {
    error = "--history goes with --gdb [HOST:]PORT";
    return false;
  }
  if (!parse_size(args.history, limit)) {
    error = "--history expects a size such as 4G, 512M, 64K or a number of bytes, got '" + args.history + "'";
    return false;
  }
  return true;
}

// --vcd with its --vcd-lines, --vcd-limit and --vcd-vectors; nullopt and `error` when they are
// wrong, an empty path when there is no --vcd.
std::optional<VcdChoice> parse_vcd_choice(const RunArgs& args, std::string& error) {
  VcdChoice choice;
  if (args.vcd.empty()) {
    // The companion options mean nothing without a file, so they are refused rather than ignored.
    // With none of them given, the choice goes back with an empty path, which callers read as no
    // waveform wanted.
    if (args.vcd_lines.empty() && args.vcd_limit.empty() && !args.vcd_vectors) return choice;
    error = "--vcd-lines, --vcd-limit and --vcd-vectors go with --vcd FILE";
    return std::nullopt;
  }
  choice.path = args.vcd;
  choice.vectors = args.vcd_vectors;
  // The parser's own message is kept and the option's name put before it. The lines and the limit
  // keep the defaults of VcdChoice when their texts are empty.
  if (!args.vcd_lines.empty() && !parse_vcd_lines(args.vcd_lines, choice.lines, error)) {
    error = "--vcd-lines: " + error;
    return std::nullopt;
  }
  if (!args.vcd_limit.empty() && !parse_size(args.vcd_limit, choice.limit)) {
    error = "--vcd-limit expects a size such as 1G, 512M, 64K or a number of bytes, got '" + args.vcd_limit + "'";
    return std::nullopt;
  }
  if (std::string why; !files::check_output_file(choice.path, why)) {
    error = "--vcd " + choice.path + ": " + why;
    return std::nullopt;
  }
  return choice;
}

// --screenshot and --save, each file checked on its own; false and one line in `error`.
bool parse_captures(const RunArgs& args, std::vector<ScreenshotRequest>& shots, std::vector<SnapshotRequest>& saves,
                    std::string& error) {
  // Paths seen so far, to catch two screenshots going to one file, where the later would replace
  // the earlier. The insertion reports a duplicate by its second value, and the paths are compared
  // as text.
  std::set<std::string> shot_paths;
  for (const std::string& text : args.screenshots) {
    auto shot = parse_screenshot(text, error);
    if (!shot) return false;
    if (!shot_paths.insert(shot->path).second) {
      error = "--screenshot: " + shot->path + " named twice";
      return false;
    }
    if (!check_screenshot_path(shot->path, error)) return false;
    // Requests are appended one by one, so after a failure the caller's list may hold the ones
    // before the bad one. Both callers give up on false and do not use it.
    shots.push_back(*shot);
  }
  for (const std::string& text : args.saves) {
    auto save = parse_snapshot_save(text, error);
    if (!save) return false;
    // The same check for duplicates as above, here by a search through the requests already
    // accepted.
    for (const SnapshotRequest& other : saves)
      if (other.path == save->path) {
        error = "--save: " + save->path + " named twice";
        return false;
      }
    if (std::string why; !files::check_output_file(save->path, why)) {
      error = "--save " + save->path + ": " + why;
      return false;
    }
    saves.push_back(*save);
  }
  return true;
}

// --script: the scenario names the image and the RTC and runs as fast as it can.
int run_script(const RunArgs& args) {
  // These options are turned down before anything is parsed, so that a person learns of the
  // conflict first and not of a bad value in an option that would not be used anyway.
  if (!args.image.empty() || !args.loads.empty() || !args.rtc.empty() || !args.until.empty() ||
      !args.record.empty() || args.panel_given || !args.restore.empty())
    return fail("--script: the scenario names the image and the RTC and ends with its last step; "
                "IMAGE, --load, --rtc, --until, --record, --panel and --restore do not go with it "
                "(a scenario has from: to go on from a snapshot)");
  std::string error;
  scenario::ScriptCommand command;
  command.file = args.script;
  if (!parse_captures(args, command.screenshots, command.snapshots, error)) return fail(error);
  // The address is parsed before the history, which needs --gdb too. --gdb-wait alone is an error,
  // since without a debugger nothing could let the board go on.
  if (!args.gdb.empty()) {
    command.gdb = gdb::parse_gdb_address(args.gdb, error);
    if (!command.gdb) return fail(error);
  } else if (args.gdb_wait) {
    return fail("--gdb-wait needs --gdb [HOST:]PORT");
  }
  command.gdb_wait = args.gdb_wait;
  if (!parse_history_option(args, command.gdb_history, error)) return fail(error);
  const auto serial = parse_serial_choice(args, error);
  if (!serial) return fail(error);
  command.serial = *serial;
  // Overridden after parse_serial_choice has read the options, so a wrong value for --local-echo
  // or --line-editing is still reported although a right one has no effect here.
  command.serial.local_echo = false;  // what is typed is not the scenario's: it does not reach UART0
  command.serial.line_editing = false;
  // An empty trace is not a failure by itself: only `error` tells. It is still empty before this
  // call, because each failure above has returned.
  command.trace = parse_traces(args.traces, args.trace_filters, error);
  if (!error.empty()) return fail(error);
  command.observe = {args.coverage, args.profile, args.profile_irq_root};
  command.strict = args.strict;
  command.fast_forward = !args.no_fast_forward;
  command.default_image = args.default_image;
  command.default_pictures = args.pictures;
  if (!args.output.empty()) command.output = args.output;
  const auto vcd = parse_vcd_choice(args, error);
  if (!vcd) return fail(error);
  // The waveform is set only when a path was given, so the command's field stays as it was made
  // when there is no --vcd.
  if (!vcd->path.empty()) command.vcd = *vcd;
  return scenario::run_script(command);
}

// True the first time a person is told `what`: a file of that name in ev40's folder of state
// (XDG_STATE_HOME, by default ~/.local/state, then ev40/) remembers it. With no home, every time.
bool first_time(const std::string& what) {
  // An environment variable that is set but empty counts as not set. With HOME=/home/me, no
  // XDG_STATE_HOME and `what` being panel-hint, the mark is /home/me/.local/state/ev40/panel-hint.
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path folder;
  if (state && *state)
    folder = state;
  else if (home && *home)
    folder = std::filesystem::path(home) / ".local" / "state";
  else
    return true;
  folder /= "ev40";
  const std::filesystem::path mark = folder / what;
  std::error_code ec;
  // The error code form does not throw: a folder that cannot be looked into counts as having no
  // mark, and the answer is then true.
  if (std::filesystem::exists(mark, ec)) return false;
  std::filesystem::create_directories(folder, ec);
  // An empty file is enough, as its existence is the whole message. If the folder or the file
  // cannot be made, the answer is still true and the next run asks again; a hint shown twice does
  // no harm to the run.
  std::FILE* file = std::fopen(mark.c_str(), "w");
  if (file) std::fclose(file);
  return true;
}

// --- The options checked ----------------------------------------------------------------------

// What the command line asks for, every value parsed and every file checked: a bad one costs
// nothing, since nothing has been made yet.
struct RunPlan {
  std::string image;  // the ELF, when use_elf
  bool use_elf = false;
  std::vector<RawLoad> loads;
  SerialChoice serial;
  // Its rtc_time is set by --rtc, or by --record when --rtc is absent; otherwise it keeps what
  // BoardOptions starts with.
  board::BoardOptions board;
  SessionConfig session;
  std::optional<TraceChoice> trace;
  ObserveChoice observe;
  std::optional<gdb::GdbAddress> gdb;
  // Holds the default from the start, because parse_history_option writes here only when --history
  // is given.
  uint64_t gdb_history = gdb::History::kDefaultLimit;
  SegmentMap segments;
  panel::PanelChoice panel;
  VcdChoice vcd;  // no path: none
  std::string restore;  // a snapshot to go on from; empty: none
  board::RunFiles files;  // what the run reads and writes, for the outputs written late (gdb's)
};

// The plan's files; false and one line in `error` when an output is an input or another output.
bool check_run_files(const RunArgs& args, RunPlan& plan, std::string& error) {
  // A reference into the plan, not a copy: the names gathered here stay in it, and the gdb server
  // is later given a pointer to them.
  board::RunFiles& files = plan.files;
  // Each path goes in with a phrase that says which option or role it has, ready for a message.
  // The default firmware is entered like a named image, since plan.image has been settled by now.
  if (plan.use_elf) files.add_input(plan.image, "the image " + plan.image);
  for (const RawLoad& load : plan.loads) files.add_input(load.path, "the --load image " + load.path);
  if (!plan.restore.empty()) files.add_input(plan.restore, "the --restore snapshot " + plan.restore);
  // Each of the ten, there or not: a reset from the panel reads them again.
  std::error_code ec;
  if (std::filesystem::is_directory(args.pictures, ec))
    for (const board::Picture& picture : board::kPictures) {
      const std::string path = (std::filesystem::path(args.pictures) / board::picture_file_name(picture)).string();
      files.add_input(path, "the picture " + path);
    }
  if (!plan.vcd.path.empty()) files.add_output(plan.vcd.path, "--vcd " + plan.vcd.path);
  // A trace to standard error has no path, so it is left out: only real files can clash.
  if (plan.trace && !plan.trace->file.empty()) files.add_output(plan.trace->file, "--trace " + plan.trace->file);
  if (!plan.observe.coverage.empty()) files.add_output(plan.observe.coverage, "--coverage " + plan.observe.coverage);
  if (!plan.observe.profile.empty()) files.add_output(plan.observe.profile, "--profile " + plan.observe.profile);
  for (const ScreenshotRequest& shot : plan.session.screenshots)
    files.add_output(shot.path, "--screenshot " + shot.path);
  for (const SnapshotRequest& save : plan.session.snapshots) files.add_output(save.path, "--save " + save.path);
  // The recording's path is taken from the arguments, as the plan has no field for it.
  if (!args.record.empty()) files.add_output(args.record, "--record " + args.record);
  return files.check(error);
}

// Reads the options in a fixed order and stops at the first wrong one, so `error` holds one line.
// Some steps rest on earlier ones: the images need the --load list, the recording needs the RTC
// choice, and the check for clashing files comes last because it needs the plan complete.
std::optional<RunPlan> check_options(const RunArgs& args, std::string& error) {
  RunPlan plan;
  for (const std::string& text : args.loads) {
    auto load = parse_raw_load(text, error);
    if (!load) return std::nullopt;
    plan.loads.push_back(*load);
  }
  const auto serial = parse_serial_choice(args, error);
  if (!serial) return std::nullopt;
  plan.serial = *serial;
  plan.board.strict = args.strict;
  plan.board.fast_forward = !args.no_fast_forward;
  if (!args.rtc.empty()) {
    const auto time = parse_rtc_time(args.rtc, error);
    if (!time) return std::nullopt;
    plan.board.rtc_time = *time;
  }
  plan.session.fast = args.fast;
  if (!args.until.empty()) {
    // parse_duration gives no reason when it fails, so the message is made here from the text.
    // Without --until the field stays empty and the session has no set end.
    plan.session.until = sim::parse_duration(args.until);
    if (!plan.session.until) {
      error = "--until expects a virtual time such as 8s, 250ms or 10us, got '" + args.until + "'";
      return std::nullopt;
    }
  }
  // As in run_script, an empty trace may simply mean none was asked for, so `error` decides.
  plan.trace = parse_traces(args.traces, args.trace_filters, error);
  if (!error.empty()) return std::nullopt;
  plan.observe = {args.coverage, args.profile, args.profile_irq_root};
  if (!check_observe_files(plan.observe, error)) return std::nullopt;
  if (!parse_captures(args, plan.session.screenshots, plan.session.snapshots, error)) return std::nullopt;
  if (!args.restore.empty()) {
    // The snapshot holds the board's options, its RTC and its inputs.
    if (!args.rtc.empty() || args.strict || args.no_fast_forward || !args.record.empty()) {
      error = "--restore: the snapshot holds the board's options and its RTC, and a recording would not start "
              "where it does; --rtc, --strict, --no-fast-forward and --record do not go with it";
      return std::nullopt;
    }
    if (std::string why; !files::check_input_file(args.restore, why)) {
      error = "--restore " + args.restore + ": " + why;
      return std::nullopt;
    }
    plan.restore = args.restore;
  }
  if (!args.gdb.empty()) {
    plan.gdb = gdb::parse_gdb_address(args.gdb, error);
    if (!plan.gdb) return std::nullopt;
  } else if (args.gdb_wait) {
    error = "--gdb-wait needs --gdb [HOST:]PORT";
    return std::nullopt;
  }
  if (!parse_history_option(args, plan.gdb_history, error)) return std::nullopt;
  // The flag and not the text is tested, so an empty MAP given on purpose still goes to the parser
  // instead of passing for an absent option. Without the option the plan keeps a default
  // SegmentMap.
  if (args.segments_given) {
    const auto map = parse_segment_map(args.segments, error);
    if (!map) return std::nullopt;
    plan.segments = *map;
  }
  const auto vcd = parse_vcd_choice(args, error);
  if (!vcd) return std::nullopt;
  plan.vcd = *vcd;
  // Both wishes are noted as they are; whether a panel is served when neither was given is left to
  // open_panel, which also learns of --fast and of the terminal.
  plan.panel.asked = args.panel_given;
  plan.panel.refused = args.no_panel;
  if (args.panel_given && args.no_panel) {
    error = "--panel and --no-panel: choose one";
    return std::nullopt;
  }
  if (args.panel_given) {
    const auto address = parse_panel_address(args.panel, error);
    if (!address) return std::nullopt;
    plan.panel.address = *address;
  }
  if (!args.panel_token.empty()) {
    const auto token = parse_panel_token(args.panel_token, error);
    if (!token) return std::nullopt;
    plan.panel.token = *token;
  }

  // The images: an ELF (the firmware by default) unless only raw binaries are given.
  plan.image = args.image;
  // Three cases: with nothing named the ELF is the default firmware; with only --load there is no
  // ELF and plan.image stays empty; with IMAGE and --load both are used. So whenever use_elf is
  // false there is at least one raw image, which later code relies on when it takes the first.
  plan.use_elf = !plan.image.empty() || plan.loads.empty();
  if (plan.image.empty() && plan.use_elf) plan.image = args.default_image;
  std::string why;
  if (plan.use_elf && !files::check_input_file(plan.image, why)) {
    // The hint about building the firmware fits only when the default was used and is absent. For
    // a named image, or a default that is there but unusable, the plain reason is given.
    if (args.image.empty() && why == "no such file")
      error = "no image given and the firmware " + plan.image + " is not built (make firmware)";
    else
      error = plan.image + ": " + why;
    return std::nullopt;
  }
  for (const RawLoad& load : plan.loads)
    if (!files::check_input_file(load.path, why)) {
      error = "--load " + load.path + ": " + why;
      return std::nullopt;
    }

  if (!args.record.empty()) {
    if (!plan.loads.empty()) {
      error = "--record: a scenario cannot load --load images; record a run of an ELF image";
      return std::nullopt;
    }
    if (!files::check_output_file(args.record, why)) {
      error = "--record " + args.record + ": " + why;
      return std::nullopt;
    }
    // The time is fixed here, before the board is made from these options, so that the board and
    // the recording hold the same one. The report reads this value without testing it, which holds
    // because a run with --record gets past this point with a time set.
    if (!plan.board.rtc_time) plan.board.rtc_time = scenario::local_time_now();  // a replay needs it
  }
  std::error_code ec;
  // Only a folder that was named must exist; a missing default folder is accepted and the run goes
  // on without pictures. The stat call tells a file in the folder's place from nothing there at
  // all.
  if (args.pictures_given && !std::filesystem::is_directory(args.pictures, ec)) {
    struct stat st;
    if (::stat(args.pictures.c_str(), &st) == 0)
      error = "--pictures " + args.pictures + ": " + files::file_kind(st.st_mode) + ", not a folder";
    else
      error = "--pictures " + args.pictures + ": no such folder";
    return std::nullopt;
  }
  if (!check_run_files(args, plan, error)) return std::nullopt;
  return plan;
}

// --- The board made and loaded ----------------------------------------------------------------

// The pictures, with a warning for those missing from a folder that was named, or from the
// default folder once it holds any (before they are made it holds none: no warning).
void load_pictures(board::S3cev40& board, const RunArgs& args) {
  // A missing folder is no error here: a named one has been checked already, and the default one
  // may not have been made yet.
  std::error_code ec;
  if (!std::filesystem::is_directory(args.pictures, ec)) return;
  std::vector<std::string> missing;
  board::load_pictures(board, args.pictures, missing);
  const size_t total = std::size(board::kPictures);
  // With the default folder and a total of ten, three missing give a warning and ten missing give
  // none. With a named folder, ten missing are reported too.
  if (missing.empty() || (!args.pictures_given && missing.size() == total)) return;
  std::string names;
  // Joining with an empty name adds the closing separator, so `pics` becomes `pics/`. The prefix
  // cannot be empty, because an empty folder name has failed the directory test above.
  const std::string prefix = (std::filesystem::path(args.pictures) / "").string();
  for (std::string name : missing) {
    // Takes the folder's name out of each entry, as the warning says it once at the end:
    // `pics/a.bmp` is listed as `a.bmp`. Each round makes the name shorter, so the loop ends; with
    // an empty prefix it would not.
    for (size_t at; (at = name.find(prefix)) != std::string::npos;) {
      name.erase(at, prefix.size());
      while (at < name.size() && name[at] == '/') name.erase(at, 1);
    }
    names += (names.empty() ? "" : ", ") + name;
  }
  print_note("warning: " + std::to_string(missing.size()) + " of " + std::to_string(total) +
             " pictures missing in " + args.pictures + ": " + names);
}

// The images of the plan; loaded at the start and again at each reset from the panel, so that
// the firmware starts afresh.
class Images {
 public:
  // Keeps a reference and copies nothing, so the plan must outlive this object and must not be
  // moved while it is in use.
  explicit Images(const RunPlan& plan) : plan_(plan) {}

  // Reads the files anew at each call, so a reset picks up an image rebuilt in the meantime. The
  // ELF goes in first and the raw binaries after it, in the order of the command line. On failure
  // the board may be partly loaded and entry_ keeps its former value.
  bool load(board::S3cev40& into, std::string& why) {
    std::optional<board::Image> elf;
    if (plan_.use_elf) {
      elf = board::load_elf(into, plan_.image, why);
      if (!elf) return false;
    }
    for (const RawLoad& load : plan_.loads)
      if (!board::load_raw(into, load.path, load.address, why)) return false;
    // An ELF brings its own entry, even when raw images are loaded beside it; otherwise the run
    // starts at the address of the first --load. Taking the first is valid because check_options
    // drops the ELF only when there is at least one.
    entry_ = elf ? elf->entry : plan_.loads.front().address;
    board::set_entry(into, entry_);
    return true;
  }
  uint32_t entry() const { return entry_; }  // where the boot code starts them

 private:
  const RunPlan& plan_;
  // Zero until a load has succeeded; open_front_ends reads it after that, to tell gdb where to
  // hold the board.
  uint32_t entry_ = 0;
};

// --- The front ends opened --------------------------------------------------------------------

// Everything that watches or drives the run besides the board itself, in the order they close.
struct FrontEnds {
  std::unique_ptr<LogicAnalyzer> analyzer;
  std::unique_ptr<TraceFile> trace_file;
  std::unique_ptr<Symbols> trace_symbols;
  // Holds pointers to the stream and the symbols of the two members above. Members are destroyed
  // from the last to the first, so standing below them it goes before what it uses; keep that
  // order.
  std::unique_ptr<Trace> tracer;
  std::unique_ptr<RunObservers> observers;
  std::unique_ptr<scenario::Recorder> recorder;
  std::unique_ptr<panel::Panel> panel;
  std::unique_ptr<gdb::GdbServer> gdb_server;
  std::unique_ptr<SerialPort> port;
};

// Opens what the plan asks for, one after another. On false the caller returns, and the
// destruction of `front` closes whatever was opened before the failure. The panel and the gdb
// server are also entered in plan.session.front_ends as plain pointers, which `front` owns, so
// they are valid only until it lets go of them.
bool open_front_ends(board::S3cev40& board, const RunArgs& args, RunPlan& plan, Images& images,
                     FrontEnds& front, std::string& error) {
  if (!plan.vcd.path.empty()) {
    std::string why;
    front.analyzer = LogicAnalyzer::open(board, plan.vcd, print_note, why);
    if (!front.analyzer) {
      error = "--vcd " + plan.vcd.path + ": " + why;
      return false;
    }
  }
  if (plan.trace) {
    std::FILE* trace_out = stderr;
    if (!plan.trace->file.empty()) {
      front.trace_file = std::make_unique<TraceFile>();
      if (std::string why; !front.trace_file->open(plan.trace->file, why)) {
        error = "--trace " + plan.trace->file + ": " + why;
        return false;
      }
      trace_out = front.trace_file->stream();
    }
    // Names for the trace's lines: an image without symbols is traced all the same.
    std::string ignored;
    // The pointer stays null without an ELF and may be null when the symbols cannot be read; both
    // the filter check and the tracer are handed it as it is.
    if (plan.use_elf) front.trace_symbols = Symbols::load(plan.image, ignored);
    if (!Trace::check_filter(plan.trace->filter, front.trace_symbols.get(), error)) return false;
    front.tracer =
        std::make_unique<Trace>(board.machine(), board.intc(), *plan.trace, trace_out, front.trace_symbols.get());
  }
  if (plan.observe.any()) {
    if (!plan.use_elf) {
      error = "--coverage and --profile need an ELF image (its symbols), not only --load binaries";
      return false;
    }
    front.observers = RunObservers::open(board.machine(), plan.image, plan.observe, error);
    if (!front.observers) return false;
  }
  // Made before the panel's configuration, which tells the panel whether a recording is under way.
  if (!args.record.empty()) front.recorder = std::make_unique<scenario::Recorder>(board);

  panel::PanelConfig panel_config;
  panel_config.segments = plan.segments;
  panel_config.recording = front.recorder != nullptr;
  // The last part of the path alone: `build/main.elf` is shown as `main.elf`. Without an ELF the
  // first raw image gives the name.
  panel_config.image =
      std::filesystem::path(plan.use_elf ? plan.image : plan.loads.front().path).filename().string();
  panel_config.origin = plan.session.origin;
  // The serial port is opened last: until then the console's side goes to standard error alone.
  panel_config.console_typed = [&front](std::string_view bytes) {
    if (front.port) front.port->show_sent(bytes);
  };
  panel_config.console_note = [&front](const std::string& line) {
    if (front.port)
      front.port->note(line);
    else
      print_note(line);
  };
  // Kept by the panel for later, so `args` and `images` are captured by reference and must live as
  // long as the panel does; run_command holds both. Memory is filled after the reset: pictures
  // first, then images, which also set the entry. Missing pictures are not reported again.
  panel_config.reset = [&args, &images](board::S3cev40& into, std::string& why) {
    into.reset();
    std::vector<std::string> ignored;
    std::error_code ec;
    if (std::filesystem::is_directory(args.pictures, ec)) board::load_pictures(into, args.pictures, ignored);
    return images.load(into, why);
  };
  std::vector<std::string> panel_notes;
  // A null panel with an empty `error` means that none is to be served, and the run goes on; a
  // null panel with an error ends it. The notes are printed in either case, before that test.
  front.panel = panel::open_panel(plan.panel, args.fast, isatty(0), std::move(panel_config), error, panel_notes);
  for (const std::string& note : panel_notes) print_note(note);
  if (!front.panel && !error.empty()) return false;
  if (front.panel) plan.session.front_ends.push_back(front.panel.get());
  // The order of the tests matters: first_time leaves its mark when asked, so it comes last. Asked
  // earlier, it would use up the hint on a run that has no panel or no terminal to show it on.
  if (front.panel && isatty(0) && first_time("panel-hint"))
    print_note("the board's LCD, keypad and push-buttons are in the panel: open " + front.panel->url() +
               " in a browser, where the LCD is touched with the mouse; this terminal is UART0 "
               "(said on the first run only)");

  if (plan.gdb) {
    // A history that cannot hold one snapshot of the board would keep nothing to go back to.
    if (const uint64_t snapshot = board.save_state().size(); plan.gdb_history != 0 && plan.gdb_history < snapshot) {
      // The division rounds down, so one is added to name a size that is enough: 5000000 bytes
      // give 4882 + 1 = 4883K, which is 5000192 bytes. A history of 0 skips this check, as it asks
      // for none.
      error = "--history " + args.history + ": one snapshot of this board takes " + std::to_string(snapshot / 1024 + 1) +
              "K; give at least that, or 0 for no history";
      return false;
    }
    front.gdb_server = gdb::GdbServer::open(board, *plan.gdb, error, plan.gdb_history);
    if (!front.gdb_server) return false;
    // A pointer into the plan, so the plan must stay in place while the server is open. In
    // run_command the plan is declared before the front ends and therefore outlives them.
    front.gdb_server->set_run_files(&plan.files);
    // A restored board has passed main's entry long ago: it waits where the snapshot left it.
    if (args.gdb_wait)
      front.gdb_server->hold_at(plan.restore.empty() ? images.entry() : board.machine().cpu().reg(15));
    front.gdb_server->set_snapshot_origin(plan.session.origin);
    plan.session.front_ends.push_back(front.gdb_server.get());
    print_note(front.gdb_server->where());
  }

  // Once this is set, the panel's two console callbacks above find the port and write through it.
  // The caller may use the port without a test, because true is returned only when it is open.
  front.port = open_serial_port(plan.serial, error);
  if (!front.port) return false;
  if (const std::string where = front.port->where(); !where.empty()) print_note(where);
  return true;
}

// --- The report -------------------------------------------------------------------------------

struct Outcome {
  SessionEnd end;
  // Written by run_session through a pointer and used in the report only when the run ended with a
  // halt.
  sim::Time halted_at = 0;
  std::vector<std::string> notes;  // of the session, for once the terminal is back to normal
};

// The front ends closed (the terminal back to normal before the last words), the recording
// written, and the run's end said. Returns the exit code.
int report(board::S3cev40& board, const RunArgs& args, const RunPlan& plan, FrontEnds& front,
           const Outcome& outcome) {
  // Closing order: the port first, so that the notes below come after the terminal is restored,
  // and the tracer before the trace file is finished, because it writes to that file's stream. The
  // session's list still has the pointer to the closed gdb server, so it must not be used from
  // here on.
  front.port.reset();
  front.gdb_server.reset();
  front.tracer.reset();
  for (const std::string& note : outcome.notes) print_note(note);
  if (const std::string note = no_register_note(board.machine().bus()); !note.empty()) print_note(note);
  // Becomes false when an output fails. Each failure is printed and the next output is still
  // tried, so one full disk or bad file does not cost the others.
  bool recorded = true;  // or nothing to record (or to observe)
  if (front.trace_file) {
    if (std::string why; !front.trace_file->finish(why)) {
      print_note("--trace " + plan.trace->file + ": " + why);
      recorded = false;
    }
  }
  if (front.analyzer) {
    std::string why;
    if (!front.analyzer->finish(why)) {
      print_note("--vcd " + args.vcd + ": " + why);
      recorded = false;
    }
    front.analyzer.reset();
  }
  if (front.observers) {
    std::string error;
    // The outputs are named after the image without folder and ending: `build/main.elf` gives
    // `main`. An ELF is certain here, since the observers are not opened without one.
    if (!front.observers->finish(std::filesystem::path(plan.image).stem().string(), error)) {
      print_note(error);
      recorded = false;
    }
  }
  if (front.recorder) {
    scenario::RecordingSetup setup;
    // The scenario's name is the stem of its file: `runs/menu.yaml` gives `menu`.
    setup.name = std::filesystem::path(args.record).stem().string();
    setup.image = plan.image;
    std::error_code ec;
    if (std::filesystem::is_directory(args.pictures, ec)) setup.pictures = args.pictures;
    // Read without a test: check_options sets a time whenever --record is given, and the recorder
    // exists only then.
    setup.rtc = *plan.board.rtc_time;
    setup.strict = args.strict;
    std::string error;
    // The board's present time goes in with the inputs, so the end of the run is known to the
    // recording as well.
    if (front.recorder->write(setup, args.record, board.machine().now(), error)) {
      print_note("recorded the run's inputs in " + args.record);
    } else {
      print_note(error);
      recorded = false;
    }
  }
  // A halt and a signal have exit codes of their own, which are returned even when an output
  // failed; its message has then been printed all the same. In the other two cases a failed output
  // turns 0 into kExitFailed.
  switch (outcome.end) {
    case SessionEnd::Halted: {
      // Room enough for the texts: `0x` and eight digits take 11 bytes with the closing zero, `0x`
      // and two digits take 5. A longer value would be cut by snprintf, not written past the end.
      char pc[16], segments[8];
      std::snprintf(pc, sizeof pc, "0x%08x", board.machine().cpu().reg(15));
      std::snprintf(segments, sizeof segments, "0x%02x", board.segments());
      print_note("the firmware halted at " + sim::format_time(outcome.halted_at) + " (pc " + pc +
                 ", IRQ and FIQ disabled); segment display " + segments + " (" +
                 describe_segments(board.segments(), plan.segments) + ")");
      return kExitHalted;
    }
    case SessionEnd::Until:
      return recorded ? 0 : kExitFailed;
    case SessionEnd::Quit:
      print_note("left at " + sim::format_time(board.machine().now()));
      return recorded ? 0 : kExitFailed;
    case SessionEnd::Signal:
      print_note("stopped by signal " + std::to_string(stop_signal()) + " at " +
                 sim::format_time(board.machine().now()));
      // The shell's convention for a process ended by a signal: signal 15 gives 143.
      return 128 + stop_signal();
  }
  // Reached only by a value without a case above, as each case returns.
  return 0;
}

// A restored run starts at the snapshot's time: an end or an output asked for before it would
// be missed (nothing run) or taken at another time than asked.
bool after_the_snapshot(const SessionConfig& session, sim::Time start, std::string& error) {
  // Built first because the three messages share it. The comparisons are strict, so a time equal
  // to the snapshot's is accepted: going on from 8s, `--until 8s` passes and `--until 5s` is
  // refused.
  const std::string from = " is before the snapshot's time, " + sim::format_time(start) + ", where the run starts";
  if (session.until && *session.until < start) {
    error = "--until " + sim::format_time(*session.until) + from;
    return false;
  }
  for (const ScreenshotRequest& shot : session.screenshots)
    if (shot.time < start) {
      error = "--screenshot " + shot.path + "@" + sim::format_time(shot.time) + from;
      return false;
    }
  for (const SnapshotRequest& save : session.snapshots)
    if (save.time < start) {
      error = "--save " + save.path + "@" + sim::format_time(save.time) + from;
      return false;
    }
  return true;
}

}  // namespace

// Prints the line and gives back the exit code, so that a caller can write `return fail(...)`. The
// code is the one for a bad command line, also when a file or a port is what failed.
int fail(const std::string& line) {
  print_note(line);
  return kExitUsage;
}

// The order of the steps is fixed by what they need: the plan before the board, the images before
// the snapshot, the snapshot before the front ends. A failure up to the opening of the front ends
// leaves through fail; from the session on, the report decides the exit code.
int run_command(const RunArgs& args) {
  if (!args.script.empty()) return run_script(args);
  if (!args.output.empty()) return fail("--output goes with --script: it is where a scenario's files go");
  std::string error;
  // Not const, because open_front_ends adds the panel and the gdb server to the plan's session.
  auto plan = check_options(args, error);
  if (!plan) return fail(error);

  board::S3cev40 board(plan->board);
  // A snapshot brings its pictures with the rest of memory.
  if (plan->restore.empty()) load_pictures(board, args);
  Images images(*plan);
  // Done for a restored run too, and before the restore: loading afterwards would write over the
  // restored memory and set the entry again. It also fills in the entry and shows at once when an
  // image cannot be loaded.
  if (!images.load(board, error)) return fail(error);
  // What snapshots of this run are of (--save, --restore, the panel's Save and Restore).
  std::vector<ImageFile> files;
  // An ELF is entered without an address and a raw binary with its own, in the same order as they
  // were loaded.
  if (plan->use_elf) files.push_back({plan->image, std::nullopt});
  for (const RawLoad& load : plan->loads) files.push_back({load.path, load.address});
  // Must come before the restore, which is given this origin along with the snapshot, and before
  // the front ends, which take it over when they are opened.
  if (!snapshot_origin(files, args.pictures, plan->session.origin, error)) return fail(error);
  if (!plan->restore.empty() && !restore_snapshot(plan->restore, board, plan->session.origin, error))
    return fail("--restore " + plan->restore + ": " + error);
  // Only now does the board's clock show the snapshot's time, so the times asked for cannot be
  // compared any earlier.
  if (!plan->restore.empty() && !after_the_snapshot(plan->session, board.machine().now(), error))
    return fail(error);

  // Declared after the plan, the board and the images, and so destroyed before them on each way
  // out, early returns included. Its members hold references to all three.
  FrontEnds front;
  if (!open_front_ends(board, args, *plan, images, front, error)) return fail(error);

  Outcome outcome;
  outcome.end = run_session(board, *front.port, plan->session, &outcome.halted_at, &outcome.notes);
  return report(board, args, *plan, front, outcome);
}

Command add_run_command(CLI::App& program, const BuiltFiles& built) {
  // The options below write into this object during parsing, after this function has returned, and
  // the returned action reads it. The action's shared copy keeps it alive until then.
  const auto args = std::make_shared<RunArgs>();
  // The real defaults are set here. The default_str calls below only supply the text that the help
  // shows, so a changed default must be changed in both places.
  args->pictures = built.pictures;
  args->default_image = built.firmware;
  CLI::App* run_cmd = program.add_subcommand("run", "Run an image on the virtual board.");
  run_cmd->add_option("IMAGE", args->image,
                      "ELF image to load and start at its entry (default: the built firmware, " +
                          built.firmware +
                          "; with only --load images, none: the first of them starts at its address)");
  // Without the ban on extra arguments a list option would go on taking words: in `--load
  // a.bin@ADDRESS main.elf` it would swallow main.elf, which is meant as IMAGE. The other
  // repeatable options have it for the same reason.
  run_cmd->add_option("--load", args->loads, "Raw binary to load at an address (repeatable)")
      ->type_name("FILE@ADDRESS")
      ->allow_extra_args(false);
  run_cmd->add_option("--pictures", args->pictures, "Folder of the ten pictures")
      ->type_name("DIR")
      ->default_str(built.pictures);
  run_cmd->add_option("--serial", args->serial,
                      "UART0: the terminal (stdio), a pseudo-terminal (pty), a TCP port on "
                      "127.0.0.1 (tcp:PORT, 0 picks one), or nothing (none)")
      ->type_name("stdio|pty|tcp:PORT|none")
      ->default_str("stdio");
  run_cmd->add_option("--local-echo", args->local_echo,
                      "Show what is typed on the terminal as it goes to UART0 (--serial stdio; "
                      "default: on when standard input is a terminal)")
      ->type_name("on|off");
  run_cmd->add_option("--line-editing", args->line_editing,
                      "Edit what is typed on the terminal before it goes to UART0: a line at a time, "
                      "sent on Enter, with Backspace, Ctrl-U and the arrow keys (--serial stdio; "
                      "default: on where local echo is)")
      ->type_name("on|off");
  run_cmd->add_flag("--fast", args->fast, "Run as fast as possible (default: real time)");
  run_cmd->add_flag("--no-fast-forward", args->no_fast_forward,
                    "Execute every iteration of the firmware's idle loops (default: skip them at "
                    "once, with the same results)");
  run_cmd->add_option("--rtc", args->rtc, "Power-on time of the RTC (default: the host's local time)")
      ->type_name("\"YYYY-MM-DD hh:mm:ss\"");
  run_cmd->add_option("--until", args->until, "Stop at this virtual time and exit 0 (8s, 250ms, ...)")
      ->type_name("TIME");
  run_cmd->add_flag("--strict", args->strict, "An access to nothing is a data abort");
  run_cmd->add_option("--trace", args->traces,
                      "Trace instructions (cpu), device accesses (io), exceptions and interrupt "
                      "lines (irq) to standard error or FILE (repeatable)")
      ->type_name("cpu,io,irq[=FILE]")
      ->allow_extra_args(false);
  run_cmd->add_option("--trace-filter", args->trace_filters,
                      "With --trace: only the lines in the window from=TIME, until=TIME that match "
                      "one term of each key given, fn=FUNCTION, pc=ADDRESS[..LAST], addr=ADDRESS[..LAST], "
                      "reg=DEVICE.REGISTER, and no KEY!=VALUE (repeatable)")
      ->type_name("TERM,...")
      ->allow_extra_args(false);
  run_cmd->add_option("--coverage", args->coverage,
                      "Write the image's line coverage (exact execution counts) as an lcov tracefile")
      ->type_name("FILE");
  // The option is kept in a variable because the next flag names it as required: the parser itself
  // then refuses --profile-irq-root without --profile.
  CLI::Option* run_profile = run_cmd->add_option("--profile", args->profile,
                      "Write the run's cycles per call stack as a flame graph (FILE.svg) or collapsed "
                      "stacks (any other name), and the top functions by self cycles on standard error")
      ->type_name("FILE");
  run_cmd->add_flag("--profile-irq-root", args->profile_irq_root,
                    "With --profile: an exception's handler a stack of its own under [irq] (or [swi], "
                    "...), not above the code it interrupted")
      ->needs(run_profile);
  run_cmd->add_option("--screenshot", args->screenshots,
                      "Write the LCD panel as a PNG at a virtual time (repeatable)")
      ->type_name("FILE.png@TIME")
      ->allow_extra_args(false);
  run_cmd->add_option("--save", args->saves,
                      "Write a snapshot of the whole board at a virtual time (repeatable)")
      ->type_name("FILE@TIME")
      ->allow_extra_args(false);
  run_cmd->add_option("--restore", args->restore,
                      "Go on from a snapshot (--save) of a run of the same image and pictures")
      ->type_name("FILE");
  run_cmd->add_option("--segments", args->segments,
                      "The segment display's wiring: the latch bit of each segment (a..g, dp "
                      "optional) and the level that lights it (active=high|low)")
      ->type_name("MAP")
      ->default_str("a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=7,active=high");
  run_cmd->add_option("--script", args->script,
                      "Run a scenario (YAML steps; --fast implied) and exit 0 when every step "
                      "passes, 1 at the first that fails")
      ->type_name("FILE");
  run_cmd->add_option("--output", args->output, "With --script: " + scenario::output_option_help())->type_name("DIR");
  run_cmd->add_option("--record", args->record,
                      "Write the run's inputs with their virtual times as a scenario to replay")
      ->type_name("FILE");
  run_cmd->add_option("--vcd", args->vcd,
                      "Write the board's lines as they change (UART0's pins, LEDs, buttons, "
                      "keypad, touch panel, segment latch, interrupts, timers, LCD frames, the "
                      "core's mode) as a VCD waveform")
      ->type_name("FILE");
  run_cmd->add_option("--vcd-lines", args->vcd_lines,
                      "With --vcd: only these groups (uart0 leds buttons keypad touch segments "
                      "intc timers lcd cpu)")
      ->type_name("GROUP,...");
  run_cmd->add_flag("--vcd-vectors", args->vcd_vectors,
                    "With --vcd: also write the registers whole as vectors (GTKWave's buses), which "
                    "Debian's sigrok-cli and PulseView do not read");
  run_cmd->add_option("--vcd-limit", args->vcd_limit,
                      "With --vcd: stop writing at this size (bytes, or 64K, 512M, 2G)")
      ->type_name("SIZE")
      ->default_str("1G");
  // Takes zero or one value, so `--panel` alone is accepted and leaves the text empty; the action
  // below fills in the port.
  run_cmd->add_option("--panel", args->panel,
                      "Serve the front panel in the browser at [HOST:]PORT (default 127.0.0.1:8040, "
                      "the next ports when taken; 0 lets the system choose). Without --panel it is "
                      "served when standard input is a terminal and the run is not --fast")
      ->type_name("[HOST:]PORT")
      ->expected(0, 1)
      ->allow_extra_args(false);
  run_cmd
      ->add_option("--panel-token", args->panel_token,
                   "The secret a browser must show the panel, given once in its address "
                   "(?token=TOKEN) and then kept as a cookie (default: a random one when the "
                   "panel listens off loopback, none on loopback)")
      ->type_name("TOKEN");
  run_cmd->add_flag("--no-panel", args->no_panel, "No front panel");
  run_cmd->add_option("--gdb", args->gdb,
                      "Serve the gdb remote protocol on a TCP port (HOST default 127.0.0.1; "
                      "PORT 0 picks one, printed)")
      ->type_name("[HOST:]PORT");
  run_cmd->add_flag("--gdb-wait", args->gdb_wait,
                    "With --gdb: hold the board before the first instruction of main (with --restore: "
                    "where the snapshot was taken) until gdb continues");
  run_cmd->add_option("--history", args->history,
                      "With --gdb: memory for the board's history, which reverse execution goes "
                      "back through (bytes, or 64K, 512M, 2G; 0: none); the oldest goes first")
      ->type_name("SIZE")
      ->default_str("4G");
  run_cmd->footer(
      "UART0 on a terminal: raw mode, Enter sends a line feed, Ctrl-C leaves.\n"
      "Exit codes: 0 done (--until, Ctrl-C), 2 bad command line or image, 3 the firmware halted.");

  // The counts are taken here because they are known only after parsing. They are needed where the
  // value cannot tell: --pictures has a default already, and --panel may be given without a value.
  // run_cmd belongs to `program`, which must still exist when this runs.
  return {run_cmd, [args, run_cmd] {
            args->pictures_given = run_cmd->count("--pictures") > 0;
            args->segments_given = run_cmd->count("--segments") > 0;
            args->panel_given = run_cmd->count("--panel") > 0;
            // `--panel` alone becomes `--panel 8040`, so the address parser has one form to deal
            // with and does not see an empty text from it.
            if (args->panel_given && args->panel.empty()) args->panel = "8040";
            return run_command(*args);
          }};
}

}  // namespace ev40::host
