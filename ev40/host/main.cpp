// ev40: the virtual S3CEV40 board.
//
//   ev40 run [IMAGE] [options]
//   ev40 run --script FILE [options]      one scenario (host/scenario/script.h)
//   ev40 test DIR|FILE... [options]      many (host/scenario/test_command.h)
//   ev40 picture IN OUT.bmp          a PNG or SVG picture as a wallpaper image (host/display/picture.h)
//   ev40 snapshot info FILE | diff A B    a snapshot file looked at (host/snapshot_command.h)
//
// The exit codes of ev40 run: host/run_command.h.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <set>
#include <string>

#include "host/display/picture.h"
#include "host/number_option.h"
#include "host/run_command.h"
#include "host/scenario/test_command.h"
#include "host/snapshot_command.h"
#include "host/terminal.h"

namespace {

using namespace ev40;
using host::fail;
using host::kExitUsage;

}  // namespace

int main(int argc, char** argv) {
  host::install_signal_handlers();

  CLI::App app{"ev40: the virtual S3CEV40 board (S3C44B0X, ARM7TDMI) running a firmware image."};
  app.require_subcommand(1);
  app.set_version_flag("--version", "ev40 " EV40_VERSION, "Print ev40's version and exit");
  host::RunArgs args;
  args.pictures = EV40_PICTURES_DIR;
  args.default_image = EV40_FIRMWARE_ELF;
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
  run_cmd->add_option("--line-editing", args.line_editing,
                      "Edit what is typed on the terminal before it goes to UART0: a line at a time, "
                      "sent on Enter, with Backspace, Ctrl-U and the arrow keys (--serial stdio; "
                      "default: on where local echo is)")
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
  run_cmd->add_option("--trace-filter", args.trace_filters,
                      "With --trace: only the lines in the window from=TIME, until=TIME that match "
                      "one term of each key given, fn=FUNCTION, pc=ADDRESS[..LAST], addr=ADDRESS[..LAST], "
                      "reg=DEVICE.REGISTER, and no KEY!=VALUE (repeatable)")
      ->type_name("TERM,...")
      ->allow_extra_args(false);
  run_cmd->add_option("--coverage", args.coverage,
                      "Write the image's line coverage (exact execution counts) as an lcov tracefile")
      ->type_name("FILE");
  CLI::Option* run_profile = run_cmd->add_option("--profile", args.profile,
                      "Write the run's cycles per call stack as a flame graph (FILE.svg) or collapsed "
                      "stacks (any other name), and the top functions by self cycles on standard error")
      ->type_name("FILE");
  run_cmd->add_flag("--profile-irq-root", args.profile_irq_root,
                    "With --profile: an exception's handler a stack of its own under [irq] (or [swi], "
                    "...), not above the code it interrupted")
      ->needs(run_profile);
  run_cmd->add_option("--screenshot", args.screenshots,
                      "Write the LCD panel as a PNG at a virtual time (repeatable)")
      ->type_name("FILE.png@TIME")
      ->allow_extra_args(false);
  run_cmd->add_option("--save", args.saves,
                      "Write a snapshot of the whole board at a virtual time (repeatable)")
      ->type_name("FILE@TIME")
      ->allow_extra_args(false);
  run_cmd->add_option("--restore", args.restore,
                      "Go on from a snapshot (--save) of a run of the same image and pictures")
      ->type_name("FILE");
  run_cmd->add_option("--segments", args.segments,
                      "The segment display's wiring: the latch bit of each segment (a..g, dp "
                      "optional) and the level that lights it (active=high|low)")
      ->type_name("MAP")
      ->default_str("a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=7,active=high");
  run_cmd->add_option("--script", args.script,
                      "Run a scenario (YAML steps; --fast implied) and exit 0 when every step "
                      "passes, 1 at the first that fails")
      ->type_name("FILE");
  const std::string output_help = std::string("Where the scenarios' screenshots, diff pictures and failure reports go, "
                                              "in a folder for each by its path (default: ") +
                                  host::scenario::kDefaultOutput + "/ in the current folder)";
  run_cmd->add_option("--output", args.output, "With --script: " + output_help)->type_name("DIR");
  run_cmd->add_option("--record", args.record,
                      "Write the run's inputs with their virtual times as a scenario to replay")
      ->type_name("FILE");
  run_cmd->add_option("--vcd", args.vcd,
                      "Write the board's lines as they change (UART0's pins, LEDs, buttons, "
                      "keypad, touch panel, segment latch, interrupts, timers, LCD frames, the "
                      "core's mode) as a VCD waveform")
      ->type_name("FILE");
  run_cmd->add_option("--vcd-lines", args.vcd_lines,
                      "With --vcd: only these groups (uart0 leds buttons keypad touch segments "
                      "intc timers lcd cpu)")
      ->type_name("GROUP,...");
  run_cmd->add_flag("--vcd-vectors", args.vcd_vectors,
                    "With --vcd: also write the registers whole as vectors (GTKWave's buses), which "
                    "Debian's sigrok-cli and PulseView do not read");
  run_cmd->add_option("--vcd-limit", args.vcd_limit,
                      "With --vcd: stop writing at this size (bytes, or 64K, 512M, 2G)")
      ->type_name("SIZE")
      ->default_str("1G");
  run_cmd->add_option("--panel", args.panel,
                      "Serve the front panel in the browser at [HOST:]PORT (default 127.0.0.1:8040, "
                      "the next ports when taken; 0 lets the system choose). Without --panel it is "
                      "served when standard input is a terminal and the run is not --fast")
      ->type_name("[HOST:]PORT")
      ->expected(0, 1)
      ->allow_extra_args(false);
  run_cmd
      ->add_option("--panel-token", args.panel_token,
                   "The secret a browser must show the panel, given once in its address "
                   "(?token=TOKEN) and then kept as a cookie (default: a random one when the "
                   "panel listens off loopback, none on loopback)")
      ->type_name("TOKEN");
  run_cmd->add_flag("--no-panel", args.no_panel, "No front panel");
  run_cmd->add_option("--gdb", args.gdb,
                      "Serve the gdb remote protocol on a TCP port (HOST default 127.0.0.1; "
                      "PORT 0 picks one, printed)")
      ->type_name("[HOST:]PORT");
  run_cmd->add_flag("--gdb-wait", args.gdb_wait,
                    "With --gdb: hold the board before the first instruction of main (with --restore: "
                    "where the snapshot was taken) until gdb continues");
  run_cmd->add_option("--history", args.history,
                      "With --gdb: memory for the board's history, which reverse execution goes "
                      "back through (bytes, or 64K, 512M, 2G; 0: none); the oldest goes first")
      ->type_name("SIZE")
      ->default_str("4G");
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
      ->transform(host::whole_number(1, 1024));
  test_cmd->add_option("--shard", test_args.shard,
                       "Run only the K-th of N shares of the scenarios (each always in the same share, by its path)")
      ->type_name("K/N");
  test_cmd->add_option("--output", test_args.output, output_help)->type_name("DIR");
  test_cmd->add_option("--coverage", test_args.coverage,
                       "Write the line coverage of every scenario, merged, as an lcov tracefile")
      ->type_name("FILE");
  test_cmd->add_flag("--profile", test_args.profile,
                     "Write each scenario's cycles per call stack (collapsed stacks) to profile.folded "
                     "in its results' folder");
  test_cmd->add_flag("--profile-svg", test_args.profile_svg,
                     "Write each scenario's cycles per call stack as a flame graph, profile.svg, in its "
                     "results' folder");
  test_cmd->add_flag("--profile-irq-root", test_args.profile_irq_root,
                     "With --profile or --profile-svg: an exception's handler a stack of its own under "
                     "[irq] (or [swi], ...)");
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

  CLI::App* snapshot_cmd = app.add_subcommand("snapshot", "Look at snapshot files (--save, save:).");
  snapshot_cmd->require_subcommand(1);
  std::string snapshot_image = EV40_FIRMWARE_ELF, snapshot_pictures = EV40_PICTURES_DIR;
  std::string info_file, diff_a, diff_b;
  CLI::App* info_cmd = snapshot_cmd->add_subcommand(
      "info", "What a snapshot holds: its virtual time, image and pictures, options, core and sections.");
  info_cmd->add_option("FILE", info_file, "The snapshot")->required();
  info_cmd->add_option("--image", snapshot_image, "The image to compare its image with")
      ->type_name("ELF")
      ->default_str(EV40_FIRMWARE_ELF);
  info_cmd->add_option("--pictures", snapshot_pictures, "The pictures to compare its pictures with")
      ->type_name("DIR")
      ->default_str(EV40_PICTURES_DIR);
  info_cmd->footer("Exit codes: 0 read, 2 bad command line or a file that is not a snapshot this ev40 reads.");
  CLI::App* diff_cmd = snapshot_cmd->add_subcommand(
      "diff", "What differs between two snapshots: registers, blocks' registers and state, memory ranges.");
  diff_cmd->add_option("A", diff_a, "A snapshot")->required();
  diff_cmd->add_option("B", diff_b, "Another")->required();
  diff_cmd->add_option("--image", snapshot_image, "The image whose symbols name memory, when it is the snapshots'")
      ->type_name("ELF")
      ->default_str(EV40_FIRMWARE_ELF);
  diff_cmd->footer("One line for each difference, \"WHAT: A's | B's\".\n"
                   "Exit codes: 0 the same, 1 different, 2 bad command line or a file that is not a snapshot.");

  const std::set<std::string> commands = {"run", "test", "picture", "snapshot"};
  if (argc > 1 && argv[1][0] != '-' && !commands.count(argv[1])) {
    std::fprintf(stderr,
                 "ev40: unknown command '%s'; the commands are run, test, picture and snapshot (see ev40 --help)\n",
                 argv[1]);
    return kExitUsage;
  }
  if (argc > 2 && std::string(argv[1]) == "snapshot" && argv[2][0] != '-' && std::string(argv[2]) != "info" &&
      std::string(argv[2]) != "diff") {
    std::fprintf(stderr, "ev40: unknown snapshot command '%s'; they are info and diff (see ev40 snapshot --help)\n",
                 argv[2]);
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    const std::string where = run_cmd->parsed()       ? "ev40 run --help"
                              : test_cmd->parsed()    ? "ev40 test --help"
                              : picture_cmd->parsed() ? "ev40 picture --help"
                              : info_cmd->parsed()    ? "ev40 snapshot info --help"
                              : diff_cmd->parsed()    ? "ev40 snapshot diff --help"
                              : snapshot_cmd->parsed() ? "ev40 snapshot --help"
                                                      : "ev40 --help";
    std::fprintf(stderr, "ev40: %s (see %s)\n", e.what(), where.c_str());
    return kExitUsage;
  }
  // An empty value is a bad value, not a missing one (--until "" would otherwise run for ever,
  // --rtc "" take the host's clock, run "" the default image, test --junit "" write nothing).
  for (const CLI::App* command : {run_cmd, test_cmd, picture_cmd, info_cmd, diff_cmd}) {
    if (!command->parsed()) continue;
    for (const CLI::Option* option : command->get_options()) {
      if (option->get_items_expected_min() == 0) continue;  // flags
      for (const std::string& value : option->results())
        if (value.empty()) {
          const std::string name = (command->get_parent() == snapshot_cmd ? "snapshot " : "") + command->get_name();
          std::fprintf(stderr, "ev40: %s: the value is empty (see ev40 %s --help)\n", option->get_name().c_str(),
                       name.c_str());
          return kExitUsage;
        }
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
    if (info_cmd->parsed()) return host::snapshot_info(info_file, snapshot_image, snapshot_pictures);
    if (diff_cmd->parsed()) return host::snapshot_diff(diff_a, diff_b, snapshot_image);
    if (test_cmd->parsed()) {
      test_args.default_image = EV40_FIRMWARE_ELF;
      test_args.default_pictures = EV40_PICTURES_DIR;
      test_args.fast_forward = !test_no_fast_forward;
      return host::scenario::run_tests(test_args);
    }
    if (!run_cmd->parsed()) return 0;
    return host::run_command(args);
  } catch (const std::exception& e) {  // nothing should throw; if it does, one line all the same
    host::leave_raw_mode();
    return fail(std::string("internal error: ") + e.what());
  }
}
