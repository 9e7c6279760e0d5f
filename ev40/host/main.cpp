// ev40: the virtual S3CEV40 board.
//
//   ev40 run [IMAGE] [options]
//   ev40 run --script FILE [options]      one scenario (host/scenario/script.h)
//   ev40 test DIR|FILE... [--junit FILE] [-j N]   many (host/scenario/test_command.h)
//   ev40 picture IN OUT.bmp          a PNG or SVG picture as a wallpaper image (host/picture.h)
//
// Exit codes: 0 when the run ends normally (--until reached, Ctrl-C on the terminal); 2 for a
// bad command line or an image, file or port that cannot be used (one line on standard
// error, nothing run); 3 when the firmware halts for good (an endless loop with IRQ and FIQ
// disabled, as its fatal handlers end), in --fast and in real-time runs alike: there is
// nothing left to watch then, and the line on standard error says where it stopped and what
// the segment display shows (read through --segments) — unless gdb is attached (--gdb), which
// is told of the halt and keeps the board for a look; 128 + n after stop signal n (SIGINT, SIGTERM, SIGHUP, SIGQUIT).
#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <unistd.h>
#include <string>
#include <vector>

#include "board/input_file.h"
#include "board/loader.h"
#include "board/s3cev40.h"
#include "host/gdb/gdb_server.h"
#include "host/options.h"
#include "host/scenario/recorder.h"
#include "host/scenario/script.h"
#include "host/scenario/test_command.h"
#include "host/panel/panel.h"
#include "host/picture.h"
#include "host/screenshot.h"
#include "host/segment_map.h"
#include "host/serial_port.h"
#include "host/session.h"
#include "host/terminal.h"
#include "host/trace.h"
#include "sim/time.h"

namespace {

using namespace ev40;

constexpr int kExitUsage = 2;
constexpr int kExitHalted = 3;

int fail(const std::string& line) {
  host::print_note(line);
  return kExitUsage;
}

struct RunArgs {
  std::string image;
  std::vector<std::string> loads;
  std::string pictures = EV40_PICTURES_DIR;
  bool pictures_given = false;
  std::string serial = "stdio";
  std::string local_echo;
  bool fast = false;
  bool no_fast_forward = false;
  std::string rtc;
  std::string until;
  bool strict = false;
  std::vector<std::string> traces;
  std::vector<std::string> screenshots;
  std::string segments;
  bool segments_given = false;
  std::string script;  // --script FILE
  std::string record;  // --record FILE
  std::string panel;
  bool panel_given = false;
  bool no_panel = false;
  std::string gdb;
  bool gdb_wait = false;
};

// --serial with its --local-echo.
std::optional<host::SerialChoice> parse_serial(const RunArgs& args, std::string& error) {
  auto serial = host::parse_serial(args.serial, error);
  if (serial && !args.local_echo.empty()) {
    serial->local_echo = host::parse_local_echo(args.local_echo, error);
    if (!serial->local_echo) return std::nullopt;
  }
  return serial;
}

// --script: the scenario names the image and the RTC and runs as fast as it can.
int run_script(const RunArgs& args) {
  if (!args.image.empty() || !args.loads.empty() || !args.rtc.empty() || !args.until.empty() ||
      !args.screenshots.empty() || !args.record.empty() || args.panel_given)
    return fail("--script: the scenario names the image and the RTC and ends with its last step; "
                "IMAGE, --load, --rtc, --until, --screenshot, --record and --panel do not go with it");
  std::string error;
  host::scenario::ScriptCommand command;
  command.file = args.script;
  if (!args.gdb.empty()) {
    command.gdb = host::gdb::parse_gdb_address(args.gdb, error);
    if (!command.gdb) return fail(error);
  } else if (args.gdb_wait) {
    return fail("--gdb-wait needs --gdb [HOST:]PORT");
  }
  command.gdb_wait = args.gdb_wait;
  const auto serial = parse_serial(args, error);
  if (!serial) return fail(error);
  command.serial = *serial;
  command.serial.local_echo = false;  // what is typed is not the scenario's: it does not reach UART0
  for (const std::string& text : args.traces) {
    const auto one = host::parse_trace(text, error);
    if (!one) return fail(error);
    host::TraceChoice& trace = command.trace ? *command.trace : command.trace.emplace();
    trace.cpu |= one->cpu;
    trace.io |= one->io;
    trace.irq |= one->irq;
    if (!one->file.empty()) trace.file = one->file;
  }
  command.strict = args.strict;
  command.fast_forward = !args.no_fast_forward;
  command.default_image = EV40_FIRMWARE_ELF;
  command.default_pictures = args.pictures;
  return host::scenario::run_script(command);
}

int run(const RunArgs& args) {
  if (!args.script.empty()) return run_script(args);
  std::string error;

  // Every option first, so that a bad one costs nothing.
  std::vector<host::RawLoad> loads;
  for (const std::string& text : args.loads) {
    auto load = host::parse_raw_load(text, error);
    if (!load) return fail(error);
    loads.push_back(*load);
  }
  const auto serial = parse_serial(args, error);
  if (!serial) return fail(error);
  board::BoardOptions options;
  options.strict = args.strict;
  options.fast_forward = !args.no_fast_forward;
  if (!args.rtc.empty()) {
    const auto time = host::parse_rtc_time(args.rtc, error);
    if (!time) return fail(error);
    options.rtc_time = *time;
  }
  host::SessionConfig config;
  config.fast = args.fast;
  if (!args.until.empty()) {
    config.until = sim::parse_duration(args.until);
    if (!config.until)
      return fail("--until expects a virtual time such as 8s, 250ms or 10us, got '" + args.until + "'");
  }
  host::TraceChoice trace;
  for (const std::string& text : args.traces) {
    const auto one = host::parse_trace(text, error);
    if (!one) return fail(error);
    trace.cpu |= one->cpu;
    trace.io |= one->io;
    trace.irq |= one->irq;
    if (!one->file.empty()) trace.file = one->file;
  }
  const bool tracing = !args.traces.empty();
  std::set<std::string> shot_paths;
  for (const std::string& text : args.screenshots) {
    auto shot = host::parse_screenshot(text, error);
    if (!shot) return fail(error);
    if (!shot_paths.insert(shot->path).second) return fail("--screenshot: " + shot->path + " named twice");
    if (!host::check_screenshot_path(shot->path, error)) return fail(error);
    config.screenshots.push_back(*shot);
  }
  std::optional<host::gdb::GdbAddress> gdb_address;
  if (!args.gdb.empty()) {
    gdb_address = host::gdb::parse_gdb_address(args.gdb, error);
    if (!gdb_address) return fail(error);
  } else if (args.gdb_wait) {
    return fail("--gdb-wait needs --gdb [HOST:]PORT");
  }
  host::SegmentMap segment_map;
  if (args.segments_given) {
    const auto map = host::parse_segment_map(args.segments, error);
    if (!map) return fail(error);
    segment_map = *map;
  }
  host::panel::PanelChoice panel_choice;
  panel_choice.asked = args.panel_given;
  panel_choice.refused = args.no_panel;
  if (args.panel_given && args.no_panel) return fail("--panel and --no-panel: choose one");
  if (args.panel_given) {
    const auto address = host::parse_panel_address(args.panel, error);
    if (!address) return fail(error);
    panel_choice.address = *address;
  }

  // The images: an ELF (the firmware by default) unless only raw binaries are given.
  std::string image = args.image;
  const bool use_elf = !image.empty() || loads.empty();
  if (image.empty() && use_elf) image = EV40_FIRMWARE_ELF;
  std::string why;
  if (use_elf && !board::check_input_file(image, why)) {
    if (args.image.empty() && why == "no such file")
      return fail("no image given and the firmware " + image + " is not built (make firmware)");
    return fail(image + ": " + why);
  }
  for (const host::RawLoad& load : loads)
    if (!board::check_input_file(load.path, why)) return fail("--load " + load.path + ": " + why);

  if (!args.record.empty()) {
    if (!loads.empty()) return fail("--record: a scenario cannot load --load images; record a run of an ELF image");
    const std::filesystem::path folder = std::filesystem::path(args.record).parent_path();
    std::error_code folder_ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, folder_ec))
      return fail("--record " + args.record + ": no such folder " + folder.string());
    if (!options.rtc_time) options.rtc_time = host::scenario::local_time_now();  // a replay needs it
  }

  board::S3cev40 board(options);
  // The pictures: a warning for those missing from a folder that was named, or from the
  // default folder once it holds any (before they are made it holds none: no warning).
  std::vector<std::string> missing;
  std::error_code ec;
  if (args.pictures_given && !std::filesystem::is_directory(args.pictures, ec)) {
    struct stat st;
    if (::stat(args.pictures.c_str(), &st) == 0)
      return fail("--pictures " + args.pictures + ": " + board::file_kind(st.st_mode) + ", not a folder");
    return fail("--pictures " + args.pictures + ": no such folder");
  }
  if (std::filesystem::is_directory(args.pictures, ec)) {
    board::load_pictures(board, args.pictures, missing);
    const size_t total = std::size(board::kPictures);
    if (!missing.empty() && (args.pictures_given || missing.size() < total)) {
      std::string names;
      const std::string prefix = (std::filesystem::path(args.pictures) / "").string();
      for (std::string name : missing) {
        for (size_t at; (at = name.find(prefix)) != std::string::npos;) {
          name.erase(at, prefix.size());
          while (at < name.size() && name[at] == '/') name.erase(at, 1);
        }
        names += (names.empty() ? "" : ", ") + name;
      }
      host::print_note("warning: " + std::to_string(missing.size()) + " of " + std::to_string(total) +
                       " pictures missing in " + args.pictures + ": " + names);
    }
  }
  // The images; again at each reset from the panel, so that the firmware starts afresh.
  uint32_t entry = 0;  // where the boot code starts them
  auto load_images = [&](board::S3cev40& into, std::string& why) {
    std::optional<board::Image> elf;
    if (use_elf) {
      elf = board::load_elf(into, image, why);
      if (!elf) return false;
    }
    for (const host::RawLoad& load : loads)
      if (!board::load_raw(into, load.path, load.address, why)) return false;
    entry = elf ? elf->entry : loads.front().address;
    board::set_entry(into, entry);
    return true;
  };
  if (!load_images(board, error)) return fail(error);

  std::FILE* trace_out = stderr;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_file(nullptr, std::fclose);
  if (tracing && !trace.file.empty()) {
    trace_file.reset(std::fopen(trace.file.c_str(), "w"));
    if (!trace_file) return fail("--trace: cannot write " + trace.file + ": " + std::strerror(errno));
    trace_out = trace_file.get();
  }
  std::unique_ptr<host::Trace> tracer;
  if (tracing) tracer = std::make_unique<host::Trace>(board.machine(), trace, trace_out);

  std::unique_ptr<host::scenario::Recorder> recorder;
  if (!args.record.empty()) recorder = std::make_unique<host::scenario::Recorder>(board);
  host::panel::PanelConfig panel_config;
  panel_config.segments = segment_map;
  panel_config.image = std::filesystem::path(use_elf ? image : loads.front().path).filename().string();
  panel_config.reset = [&](board::S3cev40& into, std::string& why) {
    into.reset();
    std::vector<std::string> ignored;
    if (std::filesystem::is_directory(args.pictures, ec)) board::load_pictures(into, args.pictures, ignored);
    return load_images(into, why);
  };
  std::vector<std::string> panel_notes;
  error.clear();
  const auto panel = host::panel::open_panel(panel_choice, args.fast, isatty(0), std::move(panel_config), error,
                                             panel_notes);
  for (const std::string& note : panel_notes) host::print_note(note);
  if (!panel && !error.empty()) return fail(error);
  if (panel) config.front_ends.push_back(panel.get());

  std::unique_ptr<host::gdb::GdbServer> gdb_server;
  if (gdb_address) {
    gdb_server = host::gdb::GdbServer::open(board, *gdb_address, error);
    if (!gdb_server) return fail(error);
    if (args.gdb_wait) gdb_server->hold_at(entry);
    config.front_ends.push_back(gdb_server.get());
    host::print_note(gdb_server->where());
  }

  auto port = host::open_serial_port(*serial, error);
  if (!port) return fail(error);
  if (const std::string where = port->where(); !where.empty()) host::print_note(where);

  sim::Time halted_at = 0;
  std::vector<std::string> notes;
  const host::SessionEnd end = host::run_session(board, *port, config, &halted_at, &notes);
  port.reset();  // the terminal back to normal before the last words
  gdb_server.reset();
  tracer.reset();
  for (const std::string& note : notes) host::print_note(note);
  if (recorder) {
    host::scenario::RecordingSetup setup;
    setup.name = std::filesystem::path(args.record).stem().string();
    setup.image = image;
    if (std::filesystem::is_directory(args.pictures, ec)) setup.pictures = args.pictures;
    setup.rtc = *options.rtc_time;
    setup.strict = args.strict;
    if (recorder->write(setup, args.record, board.machine().now(), error))
      host::print_note("recorded the run's inputs in " + args.record);
    else
      host::print_note(error);
  }
  switch (end) {
    case host::SessionEnd::Halted:
    {
      char pc[16], segments[8];
      std::snprintf(pc, sizeof pc, "0x%08x", board.machine().cpu().reg(15));
      std::snprintf(segments, sizeof segments, "0x%02x", board.segments());
      host::print_note("the firmware halted at " + sim::format_time(halted_at) + " (pc " + pc +
                       ", IRQ and FIQ disabled); segment display " + segments + " (" +
                       host::describe_segments(board.segments(), segment_map) + ")");
      return kExitHalted;
    }
    case host::SessionEnd::Until:
      return 0;
    case host::SessionEnd::Quit:
      host::print_note("left at " + sim::format_time(board.machine().now()));
      return 0;
    case host::SessionEnd::Signal:
      host::print_note("stopped by signal " + std::to_string(host::stop_signal()) + " at " +
                       sim::format_time(board.machine().now()));
      return 128 + host::stop_signal();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  host::install_signal_handlers();

  CLI::App app{"ev40: the virtual S3CEV40 board (S3C44B0X, ARM7TDMI) running a firmware image."};
  app.require_subcommand(1);
  RunArgs args;
  CLI::App* run_cmd = app.add_subcommand("run", "Run an image on the virtual board.");
  run_cmd->add_option("IMAGE", args.image,
                      "ELF image to load and start at its entry (default: the built firmware, " +
                          std::string(EV40_FIRMWARE_ELF) +
                          "; with only --load images, none: the first of them starts at its address)");
  run_cmd->add_option("--load", args.loads, "Raw binary to load at an address (repeatable)")
      ->type_name("FILE@ADDRESS")
      ->allow_extra_args(false);
  run_cmd->add_option("--pictures", args.pictures, "Folder of the ten pictures")
      ->type_name("DIR")
      ->default_str(EV40_PICTURES_DIR);
  run_cmd->add_option("--serial", args.serial,
                      "UART0: the terminal (stdio), a pseudo-terminal (pty), a TCP port on "
                      "127.0.0.1 (tcp:PORT, 0 picks one), or nothing (none)")
      ->type_name("stdio|pty|tcp:PORT|none")
      ->default_str("stdio");
  run_cmd->add_option("--local-echo", args.local_echo,
                      "Show what is typed on the terminal as it goes to UART0 (--serial stdio; "
                      "default: on when standard input is a terminal)")
      ->type_name("on|off");
  run_cmd->add_flag("--fast", args.fast, "Run as fast as possible (default: real time)");
  run_cmd->add_flag("--no-fast-forward", args.no_fast_forward,
                    "Execute every iteration of the firmware's idle loops (default: skip them at "
                    "once, with the same results)");
  run_cmd->add_option("--rtc", args.rtc, "Power-on time of the RTC (default: the host's local time)")
      ->type_name("\"YYYY-MM-DD hh:mm:ss\"");
  run_cmd->add_option("--until", args.until, "Stop at this virtual time and exit 0 (8s, 250ms, ...)")
      ->type_name("TIME");
  run_cmd->add_flag("--strict", args.strict, "An access to nothing is a data abort");
  run_cmd->add_option("--trace", args.traces,
                      "Trace instructions (cpu), device accesses (io), exceptions and interrupt "
                      "lines (irq) to standard error or FILE (repeatable)")
      ->type_name("cpu,io,irq[=FILE]")
      ->allow_extra_args(false);
  run_cmd->add_option("--screenshot", args.screenshots,
                      "Write the LCD panel as a PNG at a virtual time (repeatable)")
      ->type_name("FILE.png@TIME")
      ->allow_extra_args(false);
  run_cmd->add_option("--segments", args.segments,
                      "The segment display's wiring: the latch bit of each segment (a..g, dp "
                      "optional) and the level that lights it (active=high|low)")
      ->type_name("MAP")
      ->default_str("a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=7,active=high");
  run_cmd->add_option("--script", args.script,
                      "Run a scenario (YAML steps; --fast implied) and exit 0 when every step "
                      "passes, 1 at the first that fails")
      ->type_name("FILE");
  run_cmd->add_option("--record", args.record,
                      "Write the run's inputs with their virtual times as a scenario to replay")
      ->type_name("FILE");
  run_cmd->add_option("--panel", args.panel,
                      "Serve the front panel in the browser at [HOST:]PORT (default 127.0.0.1:8040, "
                      "the next ports when taken; 0 lets the system choose). Without --panel it is "
                      "served when standard input is a terminal and the run is not --fast")
      ->type_name("[HOST:]PORT")
      ->expected(0, 1)
      ->allow_extra_args(false);
  run_cmd->add_flag("--no-panel", args.no_panel, "No front panel");
  run_cmd->add_option("--gdb", args.gdb,
                      "Serve the gdb remote protocol on a TCP port (HOST default 127.0.0.1; "
                      "PORT 0 picks one, printed)")
      ->type_name("[HOST:]PORT");
  run_cmd->add_flag("--gdb-wait", args.gdb_wait,
                    "With --gdb: hold the board before the first instruction of main until gdb "
                    "continues");
  run_cmd->footer(
      "UART0 on a terminal: raw mode, Enter sends a line feed, Ctrl-C leaves.\n"
      "Exit codes: 0 done (--until, Ctrl-C), 2 bad command line or image, 3 the firmware halted.");

  host::scenario::TestCommand test_args;
  CLI::App* test_cmd = app.add_subcommand("test", "Run scenarios, each on a board of its own, in parallel.");
  test_cmd->add_option("PATHS", test_args.paths, "Scenario files, or folders of them (*.yaml, *.yml)")
      ->required();
  test_cmd->add_option("--junit", test_args.junit, "Write the results as JUnit XML")->type_name("FILE");
  test_cmd->add_option("-j,--jobs", test_args.jobs, "Scenarios at a time (default: the host's hardware threads)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  bool test_no_fast_forward = false;
  test_cmd->add_flag("--no-fast-forward", test_no_fast_forward,
                     "Execute every iteration of the firmware's idle loops");
  test_cmd->footer("Exit codes: 0 all passed, 1 any failed, 2 bad command line or no scenarios.");

  std::string picture_in, picture_out;
  CLI::App* picture_cmd = app.add_subcommand(
      "picture", "Turn a PNG or SVG picture into a wallpaper image: 320 x 240, 16 greys, 4-bit BMP.");
  picture_cmd->add_option("IN", picture_in, "The picture, PNG or SVG")->required();
  picture_cmd->add_option("OUT", picture_out, "The BMP file to write")->type_name("OUT.bmp")->required();
  picture_cmd->footer(
      "Scaled to fit (aspect ratio kept, centred, padded with white), transparency over white,\n"
      "dithered to 16 greys. Exit codes: 0 written, 2 bad command line or picture (OUT untouched).");

  const std::set<std::string> commands = {"run", "test", "picture"};
  if (argc > 1 && argv[1][0] != '-' && !commands.count(argv[1])) {
    std::fprintf(stderr, "ev40: unknown command '%s'; the commands are run, test and picture (see ev40 --help)\n",
                 argv[1]);
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::string where = run_cmd->parsed()       ? "ev40 run --help"
                              : test_cmd->parsed()    ? "ev40 test --help"
                              : picture_cmd->parsed() ? "ev40 picture --help"
                                                      : "ev40 --help";
    std::fprintf(stderr, "ev40: %s (see %s)\n", e.what(), where.c_str());
    return kExitUsage;
  }
  // An empty value is a bad value, not a missing one (--until "" would otherwise run for ever,
  // --rtc "" take the host's clock, run "" the default image).
  for (const CLI::Option* option : run_cmd->get_options()) {
    if (option->get_items_expected_min() == 0) continue;  // flags
    for (const std::string& value : option->results())
      if (value.empty()) {
        std::fprintf(stderr, "ev40: %s: the value is empty (see ev40 run --help)\n", option->get_name().c_str());
        return kExitUsage;
      }
  }
  args.pictures_given = run_cmd->count("--pictures") > 0;
  args.segments_given = run_cmd->count("--segments") > 0;
  args.panel_given = run_cmd->count("--panel") > 0;
  if (args.panel_given && args.panel.empty()) args.panel = "8040";
  try {
    if (picture_cmd->parsed()) {
      std::string error;
      return host::convert_picture(picture_in, picture_out, error) ? 0 : fail(error);
    }
    if (test_cmd->parsed()) {
      test_args.default_image = EV40_FIRMWARE_ELF;
      test_args.default_pictures = EV40_PICTURES_DIR;
      test_args.fast_forward = !test_no_fast_forward;
      return host::scenario::run_tests(test_args);
    }
    if (!run_cmd->parsed()) return 0;
    return run(args);
  } catch (const std::exception& e) {  // nothing should throw; if it does, one line all the same
    host::leave_raw_mode();
    return fail(std::string("internal error: ") + e.what());
  }
}
