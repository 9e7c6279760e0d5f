// Scenarios: what a malformed file is told, every step kind passing and every check failing
// with what was expected and what the board showed, time-outs in virtual time, ev40 run --script
// and ev40 test as a user runs them (the JUnit file read back by an XML parser), and a recorded
// run replayed to the same UART0 bytes and the same screen. The board runs small ARM programs:
// screen_inputs (text from its own font, the calibration dialogue, inputs) and hello (an echo).
#include <gtest/gtest.h>

#include <pugixml.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/loader.h"
#include "host/display/screenshot.h"
#include "host/scenario/recorder.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "host/session/session.h"
#include "program_runner.h"
#include "std_regex.h"

namespace ev40::host::scenario {
namespace {

namespace fs = std::filesystem;
using testing::Outcome;
using testing::quote;

// Unlike the folder-based tests, which write their inputs themselves, these three need ARM images
// already built under HOST_PROGRAMS. A scenario that names no image runs on this one when it goes
// through run_steps().
const std::string kInputs = std::string(HOST_PROGRAMS) + "/screen_inputs.elf";
// With CENTRE_TOLERANCE at -1 the dialogue asks for x >= 161 and x <= 159 at once, so calibrate()
// in the program never returns. That makes it the image on which a calibrate step has to give up
// by itself, after 5 rounds.
const std::string kNeverCalibrated = std::string(HOST_PROGRAMS) + "/screen_inputs_never_calibrated.elf";
// It greets with "hello from the test program\n" and echoes what is typed in capitals, so "ok\n"
// comes back as "OK\n". It has no font table, which the exit-code test relies on to get a
// calibrate step refused.
const std::string kHello = std::string(HOST_PROGRAMS) + "/hello.elf";

// Up to the program's menu: its first prompt, the calibration, its screen.
const std::string kToMenu =
    "  - wait-serial: \"start\\n\"\n"
    "  - calibrate: {}\n"
    "  - wait-serial: \"menu\\n\"\n";

// An empty `part` is found in any text, at offset 0. The table of malformed files uses that for
// the case whose wording belongs to the YAML parser.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Everything a test writes lies under the fixture's own folder `dir_`. Programs started with
// ev40() are given names relative to that folder, while the tests that run a scenario in this
// process use path() to name the same files.
class ScenarioTest : public testing::ProgramRunner {
 protected:
  // The folders above `name` are made when needed, so "suite/more/fail.yaml" works on an empty
  // `dir_`. The stream is a temporary and closes at the end of its statement, so the text is on
  // disk before a caller hands the returned path to ev40.
  std::string write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // `steps` (YAML list items) on screen_inputs, or a whole scenario naming its image, in this
  // process, its output folder results/ here.
  RunResult run_steps(const std::string& steps, const std::string& name = "check.yaml") {
    const std::string file = write(name, steps.starts_with("image:") ? steps : "steps:\n" + steps);
    std::string error;
    auto scenario = load_scenario(file, error);
    // ASSERT macros return nothing and so cannot be used in a function with a result. The check is
    // therefore an EXPECT followed by a plain return, and the caller gets a default RunResult
    // after the failure has been noted.
    EXPECT_TRUE(scenario) << error;
    if (!scenario) return {};
    auto prepared = prepare_board(*scenario, kInputs, "", error);
    EXPECT_TRUE(prepared) << error;
    if (!prepared) return {};
    RunHooks hooks;
    // The folder is inside `dir_`, so files_in() sees what a run leaves there as well as the
    // scenario itself. A caller that compares file sets has to empty it between runs.
    hooks.output = path("results");
    return run_scenario(*prepared->board, *scenario, prepared->font, hooks);
  }

  // The files under `folder` here, by their paths relative to it.
  std::set<std::string> files_in(const std::string& folder = "") const {
    // Folders themselves are not counted, so an empty one goes unnoticed. A `folder` that does not
    // exist makes the iterator throw, which ends the test as a failure and does not pass for an
    // empty set.
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / folder))
      if (entry.is_regular_file()) found.insert(entry.path().lexically_relative(dir_ / folder).string());
    return found;
  }
};

TEST(ScenarioFile, MalformedFilesGetOneLineWithTheFileAndLine) {
  struct Case {
    std::string text;
    int line;
    std::string says;
  } const cases[] = {
      {"steps:\n  - wiat: 1s\n", 2, "unknown step 'wiat'"},
      {"steps:\n  - wait: soon\n", 2, "virtual time"},
      {"steps:\n  - wait: 0.1ps\n", 2, "virtual time"},
      {"steps:\n  - touch: [320, 10]\n", 2, "0..319"},
      {"steps:\n  - touch: {at: [1, 2], hold: forever}\n", 2, "hold"},
      {"steps:\n  - key: 16\n", 2, "0..15"},
      {"steps:\n  - key: G\n", 2, "key"},
      {"steps:\n  - press: middle\n", 2, "left or right"},
      {"steps:\n  - wait: 1s\n    type: \"a\"\n", 3, "one step per list item"},
      {"steps:\n  - wait-serial: \"x\"\n    hold: 1s\n", 3, "hold: goes with touch, press and key"},
      {"steps:\n  - wait-serial: \"x\"\n    timeout: 0s\n", 3, "more than 0"},
      {"steps:\n  - type: \"\"\n", 2, "needs some text"},
      {"steps:\n  - type: \"\xe2\x82\xac\"\n", 2, "ISO 8859-1"},
      {"steps:\n  - expect-text: {at: [300, 10], text: \"ABC\"}\n", 2, "leaves the screen"},
      {"steps:\n  - wait-text: {at: [0, 220], text: \"A\", size: 2}\n", 2, "leaves the screen"},
      {"steps:\n  - expect-text: {at: [0, 0], txt: \"A\"}\n", 2, "unknown key 'txt'"},
      {"steps:\n  - expect-leds: {left: maybe}\n", 2, "on or off"},
      {"steps:\n  - expect-segments: 256\n", 2, "0..255"},
      {"steps:\n  - expect-screen: {file: a.png, ignore: [[300, 0, 40, 10]]}\n", 2, "width"},
      {"steps:\n  - calibrate: 3\n", 2, "takes no value"},
      {"steps:\n  - screenshot: shots/../../x.png\n", 2, "leaves the scenario's results folder"},
      // A file named by nothing is no file, and a key given twice is not half taken.
      {"from: \"\"\nsteps: []\n", 1, "from needs a file name"},
      {"image: ''\nsteps: []\n", 1, "image needs a file name"},
      {"steps:\n  - expect-screen: \"\"\n", 2, "expect-screen needs a file name"},
      {"from: a.ev40\nvcd: a.vcd\nfrom: b.ev40\nsteps: []\n", 3, "'from' given twice"},
      {"vcd: a.vcd\nsteps: []\nvcd: b.vcd\n", 3, "'vcd' given twice"},
      {"steps:\n  - expect-text: {at: [0, 0], text: \"A\", at: [1, 1]}\n", 2, "'at' given twice"},
      {"steps:\n  - wait-serial: \"x\"\n    timeout: 1s\n    timeout: 2s\n", 4, "'timeout' given twice"},
      {"steps:\n  - 3\n", 2, "a step must be a map"},
      {"rtc: \"2013-02-30 10:00:00\"\nsteps: []\n", 1, "rtc"},
      {"nmae: x\nsteps: []\n", 1, "unknown key 'nmae'"},
      {"name: x\n", 1, "needs 'steps'"},
      {"steps:\n  - wait: 1s\n  - [unclosed\n", 4, ""},  // the YAML parser's own message
      {"- wait: 1s\n", 1, "a scenario is a map"},
      // What the YAML parser lets pass: a quote left open at the end, a raw NUL, a second
      // document; and nesting too deep for it, which it reports as a bad file.
      {"steps:\n  - wait: 1s\nname: \"one\n", 3, "never closed"},
      {"steps:\n  - type: 'it''s\n", 2, "never closed"},
      {std::string("steps:\n  - wait: 1s\nname: a\0b\n", 30), 3, "a NUL byte"},
      {"steps:\n  - wait: 1s\n---\nsteps:\n  - wait: 2s\n", 3, "a second document"},
      {"steps: " + std::string(600, '[') + std::string(600, ']') + "\n", 1, "nested deeper than 32"},
      // What is quoted from the file stays on the line, and sends nothing to the terminal.
      {"\"na\\nme\": x\nsteps: []\n", 1, "unknown key 'na\\nme'"},
      {"steps:\n  - \"\\e[2Jwait\": 1s\n", 2, "unknown step '\\x1b[2Jwait'"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(parse_scenario(c.text, "dir/bad.yaml", error)) << c.text;
    EXPECT_EQ(error.rfind("dir/bad.yaml:" + std::to_string(c.line) + ": ", 0), 0u) << c.text << "\n" << error;
    EXPECT_TRUE(contains(error, c.says)) << c.text << "\n" << error;
    // A name quoted from the file may hold a line feed or an escape sequence. It must come out as
    // visible characters, as in \x1b[2Jwait, or one error would spread over two lines or act on
    // the terminal.
    EXPECT_EQ(error.find_first_of("\n\r\x1b"), std::string::npos) << error;
  }
}

// Nothing is read from disk. The file name given to the parser matters all the same, because the
// scenario's default name and the paths inside it are worked out from that name.
TEST(ScenarioFile, ValuesAreReadAsWritten) {
  const std::string text =
      "rtc: \"2013-01-01 12:34:56\"\n"
      "image: ../img/scale.elf\n"
      "steps:\n"
      "  - type: \"\xc3\xb1\\x03\\n\"\n"              // ñ is the byte 0xf1
      "  - key: A\n"
      "    hold: 250ms\n"
      "  - key: 12\n"
      "  - touch: {at: [319, 239], hold: 0.000000000001s}\n"
      "  - wait: 2\n"
      "  - expect-screen: {file: golden/a.png, ignore: [[220, 0, 100, 16]]}\n"
      "    timeout: 1.5s\n";
  std::string error;
  const auto s = parse_scenario(text, "tests/flows/buy.yaml", error);
  ASSERT_TRUE(s) << error;
  // The text has no name: key, so the name is the file's own without folder and extension.
  EXPECT_EQ(s->name, "buy");
  EXPECT_EQ(s->rtc->tm_hour, 12);
  // Paths are taken from the scenario's folder and then tidied: tests/flows plus ../img/scale.elf
  // gives tests/img/scale.elf. The working directory plays no part in it.
  EXPECT_EQ(s->image, "tests/img/scale.elf");
  ASSERT_EQ(s->steps.size(), 6u);
  // Three ways of writing a byte meet here. The two UTF-8 bytes c3 b1 become the single ISO 8859-1
  // byte f1, while \x03 and \n reach the parser as YAML escapes and are turned into bytes there.
  EXPECT_EQ(s->steps[0].bytes, "\xf1\x03\n");
  // A letter is read as a hexadecimal digit, so A is 10, while the unquoted 12 two steps later is
  // decimal and stays 12.
  EXPECT_EQ(s->steps[1].key, 10);
  EXPECT_EQ(s->steps[1].hold, 250 * sim::kMillisecond);
  EXPECT_EQ(s->steps[1].line, 5);
  EXPECT_EQ(s->steps[2].key, 12);
  EXPECT_EQ(s->steps[2].hold, kDefaultHold);
  // 0.000000000001 s is exactly one picosecond, the finest duration that is accepted: the
  // malformed files above include 0.1ps. A parser that went through rounded floating point could
  // turn this into 0.
  EXPECT_EQ(s->steps[3].hold, sim::kPicosecond);
  // A number without a unit counts as seconds.
  EXPECT_EQ(s->steps[4].duration, 2 * sim::kSecond);
  EXPECT_EQ(s->steps[5].path, "tests/flows/golden/a.png");
  EXPECT_EQ(s->steps[5].timeout, 1500 * sim::kMillisecond);
  ASSERT_EQ(s->steps[5].ignore.size(), 1u);
  EXPECT_EQ(s->steps[5].ignore[0].width, 100);
}

// The recorder writes what the parser must read back exactly.
TEST(ScenarioFile, QuotedBytesAndDurationsReadBackExactly) {
  // Every byte value goes in once, among them NUL, the quote, the backslash and the upper half
  // that is not ASCII. quote_bytes() supplies the surrounding quotes too, so its result is put
  // into the YAML as it stands.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // The values run from the smallest step to hours with an odd remainder, so a formatter that
  // drops trailing digits or rounds shows up as a mismatch. They are compared as whole numbers,
  // with no tolerance.
  const sim::Time times[] = {1, 999, sim::kSecond, 2 * sim::kSecond + 500 * sim::kMillisecond,
                             3723 * sim::kSecond + 123456789012, 12345678901234567};
  std::string text = "steps:\n  - type: " + quote_bytes(all) + "\n";
  for (sim::Time t : times) text += "  - wait: " + format_duration(t) + "\n";
  std::string error;
  const auto s = parse_scenario(text, "r.yaml", error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->steps[0].bytes, all);
  // The type step comes first in the list, so the wait made from times[i] is step i + 1.
  for (size_t i = 0; i < std::size(times); ++i) EXPECT_EQ(s->steps[i + 1].duration, times[i]) << format_duration(times[i]);
}

// The order of steps follows the program's timing. It reads a touch 20 ms after the line falls and
// reports it after release, so a move made right after touch-down is what it sees: 41 201, not 40
// 200. The 100 ms wait covers those 20 ms and the two ADC samples, each behind a 10 ms delay. The
// last step compares the screen with the screenshot taken one step earlier.
TEST_F(ScenarioTest, EveryStepKindPassesAndUart0GoesToStandardOutput) {
  const std::string file = write("all.yaml",
                                 "name: every step\n"
                                 "image: " + kInputs + "\n"
                                 "rtc: \"2013-01-01 12:34:56\"\n"
                                 "steps:\n"
                                 "  - wait-serial: \"start\\n\"\n"
                                 "  - wait-text: {at: [20, 16], text: \"Pulsar esquina superior izquierda\"}\n"
                                 "  - calibrate: {}\n"
                                 "  - expect-serial: \"calibrated 1\\n\"\n"
                                 "  - wait-serial: \"menu\\n\"\n"
                                 "  - expect-text: {at: [100, 65], text: \"FRUTAS\", size: 2}\n"
                                 "  - expect-text: {at: [50, 120], text: \"FRESAS\"}\n"
                                 "  - expect-segments: 0x75\n"
                                 "  - expect-leds: {left: off, right: off}\n"
                                 "  - type: \"hola\\n\"\n"
                                 "  - wait-serial: \"got hola\\n\"\n"
                                 "  - touch: [200, 100]\n"
                                 "  - expect-serial: \"touch 200 100\\n\"\n"
                                 "  - touch-down: [40, 200]\n"
                                 "  - touch-move: [41, 201]\n"
                                 "  - wait: 100ms\n"
                                 "  - touch-up: {}\n"
                                 "  - wait-serial: \"touch 41 201\\n\"\n"
                                 "  - key: 5\n"
                                 "  - wait-serial: \"key 5\\n\"\n"
                                 "  - expect-segments: 5\n"
                                 "  - wait: 20ms\n"  // the program sees the key line rise first
                                 "  - key-down: \"F\"\n"
                                 "  - wait-serial: \"key 15\\n\"\n"
                                 "  - key-up: 15\n"
                                 "  - press: left\n"
                                 "    hold: 50ms\n"
                                 "  - wait-serial: \"button left\\n\"\n"
                                 "  - expect-leds: {left: on, right: off}\n"
                                 "  - button-down: right\n"
                                 "  - wait: 50ms\n"
                                 "  - button-up: right\n"
                                 "  - wait-text: {at: [10, 220], text: \"button right\"}\n"
                                 "  - expect-leds: {left: on, right: on}\n"
                                 "  - screenshot: out/end.png\n"
                                 "  - expect-screen: {file: results/all/out/end.png, ignore: [[0, 0, 10, 10]]}\n");
  const Outcome run = ev40("run --script all.yaml --output results");
  EXPECT_EQ(run.code, 0) << run.err;
  // Standard output has to be the board's UART0 bytes and nothing more, so a user can pipe it. The
  // verdict is looked for on standard error below.
  EXPECT_EQ(run.out,
            "start\ncalibrated 1\nmenu\ngot hola\ntouch 200 100\ntouch 41 201\nkey 5\nkey 15\nbutton left\n"
            "button right\n");
  EXPECT_TRUE(contains(run.err, "all.yaml passed: 35 steps")) << run.err;
  std::string error;
  const auto shot = read_grey_png(path("results/all/out/end.png"), error);
  ASSERT_TRUE(shot) << error;
  EXPECT_EQ(shot->width, 320);
}

// Cases run in this process through run_steps(), and each is checked three ways: the report's
// text, the exact set of files left behind, and the start of failure.txt.
TEST_F(ScenarioTest, EachCheckFailsWithTheLineWhatWasExpectedAndWhatShowed) {
  // A golden screen that the first prompt does not match: the blank panel.
  soc::LcdFrame blank{320, 240, true, std::vector<uint8_t>(320 * 240, 0)};
  std::string error;
  ASSERT_TRUE(write_screenshot(path("blank.png"), blank, error)) << error;
  // The caret's column counts what is printed, not the bytes. The label and opening quote take 18
  // columns, so offset 2 in "start" puts it after 20 spaces. After "start\n" the offset is 6, but
  // the line feed shows as two characters, giving 18 + 5 + 2 = 25. In the cut text, offset 30 lies
  // behind "...", 16 characters, the two for \n and 7 letters: 21 + 25 = 46.
  struct Case {
    std::string steps;
    int line;  // of the failing step
    std::vector<std::string> says;
    std::vector<std::string> files = {};  // besides failure.txt, in the scenario's results folder
  } const cases[] = {
      {"  - wait-serial: \"nope\"\n    timeout: 100ms\n", 2,
       {"wait-serial: \"nope\" did not come within 0.100000 s", "UART0's last 200 bytes: \"start\\n\""}},
      // A caret under the first byte that differs, with its offset; long texts cut around it.
      {"  - expect-serial: \"strat\"\n", 2,
       {"UART0 sent other bytes",
        "  expected next: \"strat\"\n  sent next:     \"sta\"\n" + std::string(20, ' ') + "^ first difference at offset 2\n"}},
      {"  - expect-serial: \"start\\nmore\"\n    timeout: 100ms\n", 2,
       {"UART0 sent only 6 of the bytes",
        "  sent next:     \"start\\n\"\n" + std::string(25, ' ') + "^ first difference at offset 6\n"}},
      {"image: " + kHello + "\nsteps:\n  - wait-serial: hello\n  - type: \"abcdefgh\\n\"\n" +
           "  - expect-serial: \" from the test program\\nABCDEFGX\\nand more text beyond the window\"\n",
       5,
       {"  expected next: ...\"the test program\\nABCDEFGX\\nand more text beyond the windo\"...\n"
        "  sent next:     ...\"the test program\\nABCDEFGH\"\n" +
        std::string(46, ' ') + "^ first difference at offset 30\n"}},
      {"  - wait-text: {at: [20, 16], text: \"Pulsar esquina superior derecha\"}\n    timeout: 100ms\n", 2,
       {"did not show within", "shown:    \"Pulsar esquina superior izquier\"", "pixels differ"},
       {"line2.diff.png"}},
      {"  - expect-text: {at: [100, 65], text: \"FRUTAS\", size: 2}\n", 2,
       {"the screen shows other text", "expected: \"FRUTAS\" at (100, 65) size 2", "shown:    \"      \""},
       {"line2.diff.png"}},
      {"  - wait-serial: \"start\"\n  - expect-leds: {left: on}\n", 3,
       {"the LEDs differ", "expected: left on", "shown:    left off, right off"}},
      {"  - expect-segments: 0x75\n", 2, {"expected: 0x75", "shown:    0x00 (written 0 times)"}},
      {"  - wait-text: {at: [20, 16], text: \"Pulsar\"}\n  - expect-screen: {file: blank.png}\n", 3,
       {"the screen differs from", "pixels differ"}, {"line3.diff.png", "line3.actual.png"}},
      {"  - expect-screen: missing.png\n", 2, {"no golden screen", "EV40_REBLESS=1"}, {"line2.actual.png"}},
      {"  - calibrate: {}\n  - calibrate: {}\n    timeout: 500ms\n", 3, {"no calibration prompt within 0.500000 s"}},
      {"image: " + kNeverCalibrated + "\nsteps:\n  - calibrate: {}\n", 3,
       {"the calibration was not accepted after 5 rounds"}},
      {"  - screenshot: /proc/no/such.png\n", 2, {"screenshot: /proc/no/such.png: cannot make its folder /proc/no"}},
      {kToMenu + "  - type: \"halt\\n\"\n  - wait-serial: \"never\"\n", 6,
       {"the firmware halted at", "(segment display 0x75)", "halting\\n\""}},
  };
  // The folder is asked for with the same two paths that run_steps() uses, so the test follows the
  // naming rule and does not repeat it.
  const fs::path results = results_folder(path("results"), path("check.yaml"));
  for (const Case& c : cases) {
    // All cases share the name check.yaml and therefore this folder. Without the removal, a diff
    // image from one case would count as an extra file in the next.
    fs::remove_all(results);
    const RunResult result = run_steps(c.steps);
    EXPECT_EQ(result.outcome, RunResult::Outcome::Failed) << c.steps;
    std::string report;
    for (const std::string& line : result.report) report += line + "\n";
    EXPECT_EQ(report.rfind(path("check.yaml") + ":" + std::to_string(c.line) + ": ", 0), 0u) << report;
    for (const std::string& part : c.says) EXPECT_TRUE(contains(report, part)) << part << "\n" << report;
    // The sets are compared whole, so a file too many fails just like a missing one. failure.txt
    // is expected in each case and is therefore not listed in the table.
    std::set<std::string> expected(c.files.begin(), c.files.end());
    expected.insert("failure.txt");
    EXPECT_EQ(files_in(results.lexically_relative(dir_)), expected) << report;
    // failure.txt opens with the same report and may go on after it; another test looks for
    // UART0's bytes further down.
    EXPECT_TRUE(testing::slurp(results / "failure.txt").starts_with(report)) << report;
  }
  // Nothing beside the scenario.
  EXPECT_EQ(files_in().size(), files_in("results").size() + 2) << "check.yaml, blank.png and the results only";
}

// Each case is a single wait that starts with the board, so the run's whole virtual time is the
// time spent waiting. It shows that the limit is counted on the board's clock and not on the
// host's.
TEST_F(ScenarioTest, WaitsEndAtTheirTimeOutInVirtualTime) {
  struct Case {
    std::string steps;
    sim::Time limit;
  } const cases[] = {
      {"  - wait-serial: \"never\"\n    timeout: 50ms\n", 50 * sim::kMillisecond},
      {"  - expect-serial: \"start\\nnever\"\n    timeout: 30ms\n", 30 * sim::kMillisecond},
      {"  - wait-text: {at: [0, 100], text: \"X\"}\n", kDefaultTimeout},  // the default
  };
  for (const Case& c : cases) {
    const RunResult result = run_steps(c.steps);
    EXPECT_EQ(result.outcome, RunResult::Outcome::Failed) << c.steps;
    // The end has to fall in a window one microsecond wide: for 50 ms, from 50 ms up to just under
    // 50.001 ms. Ending early is a failure too.
    EXPECT_GE(result.virtual_time, c.limit) << c.steps;
    EXPECT_LT(result.virtual_time, c.limit + sim::kMicrosecond) << c.steps;
  }
  // A wait that is met ends there, not at its time-out.
  const RunResult met = run_steps("  - wait-serial: \"start\"\n    timeout: 1s\n");
  EXPECT_EQ(met.outcome, RunResult::Outcome::Passed);
  // "start" is sent soon after the clock, ports and LCD are set up, so the wait must be over long
  // before its 1 s limit.
  EXPECT_LT(met.virtual_time, 10 * sim::kMillisecond);
}

// The first wait takes in the greeting up to its line feed, so expect-serial begins at the first
// echoed letter. It compares byte by byte: one lost letter leaves 4999 and the step times out.
TEST_F(ScenarioTest, TypingMoreThanTheLineHoldsWaitsForRoomAndLosesNothing) {
  const std::string many(5000, 'q');
  const RunResult result = run_steps("image: " + kHello + "\nsteps:\n  - wait-serial: \"program\\n\"\n  - type: \"" +
                                     many + "\"\n  - expect-serial: \"" + std::string(5000, 'Q') + "\"\n");
  // A passing run may have no report lines, so the first is taken when there is one.
  EXPECT_EQ(result.outcome, RunResult::Outcome::Passed) << (result.report.empty() ? "" : result.report[0]);
}

// Exit code 1 means that the board ran and a check failed. Code 2 means that the command line or a
// file was refused before anything ran, which is why those cases must leave standard output empty.
TEST_F(ScenarioTest, ScriptExitCodes) {
  const std::string failing = write("fail.yaml", "image: " + kHello + "\nsteps:\n  - wait-serial: \"bye\"\n    timeout: 20ms\n");
  Outcome run = ev40("run --script " + quote(failing));
  EXPECT_EQ(run.code, 1) << run.err;
  // The board's output is still passed on when the scenario fails, so what it sent before the
  // time-out can be read.
  EXPECT_EQ(run.out, "hello from the test program\n");
  EXPECT_EQ(run.err.rfind("ev40: " + failing + ":3: wait-serial: ", 0), 0u) << run.err;

  const std::string bad = write("bad.yaml", "steps:\n  - wait: 1s\n  - tuoch: [1, 2]\n");
  const std::string no_image = write("none.yaml", "image: nowhere.elf\nsteps: []\n");
  const std::string no_font = write("nofont.yaml", "image: " + kHello + "\nsteps:\n  - wait: 1ms\n  - calibrate: {}\n");
  // The first link points to itself, so following it ends in the system's "too many levels" error.
  // The second names something that does not exist, and that has to be told apart from an output
  // folder yet to be made.
  fs::create_symlink("loop", path("loop"));
  fs::create_symlink("nowhere", path("dangling"));
  struct Case {
    std::string args, says;
  } const cases[] = {
      {"run --script " + quote(bad), bad + ":3: unknown step 'tuoch'"},
      {"run --script " + quote(no_image), "nowhere.elf is not there"},
      {"run --script " + quote(no_font), no_font + ":4: the image has no 'font' table"},
      {"run --script " + quote(path("missing.yaml")), "missing.yaml: no such file"},
      {"run " + quote(kHello) + " --script " + quote(failing), "do not go with it"},
      {"test " + quote(path("nowhere")), "no such file or folder"},
      {"test " + quote(dir_.string()) + " -j 0", "-j"},
      {"test . --shard 0/3", "--shard expects K/N"},
      {"test . --shard 4/3", "--shard expects K/N"},
      {"test . --shard 1/0", "--shard expects K/N"},
      {"test . --shard x", "--shard expects K/N"},
      {"test . --output fail.yaml", "--output fail.yaml: not a folder"},
      {"run --script fail.yaml --output bad.yaml", "--output bad.yaml: not a folder"},
      {"test . --output loop", "--output loop: Too many levels of symbolic links"},
      {"run --script fail.yaml --output dangling", "--output dangling: a link to nothing"},
      {"test . --shard ''", "--shard: the value is empty"},
      {"test . --junit ''", "--junit: the value is empty"},
      {"test . --coverage ''", "--coverage: the value is empty"},
      {"run " + quote(kHello) + " --output out", "--output goes with --script"},
  };
  for (const Case& c : cases) {
    run = ev40(c.args);
    EXPECT_EQ(run.code, 2) << c.args << "\n" << run.err;
    // One line feed means one line of complaint: no usage text after it and no second message for
    // the same mistake.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_TRUE(contains(run.err, c.says)) << c.args << "\n" << run.err;
    EXPECT_EQ(run.out, "") << c.args;
  }
}

// The suite mixes two passes, a failed check and a file that does not parse, plus a text file that
// must not be picked up. A bad scenario file ends the suite with 1, unlike run --script, which
// answers it with 2.
TEST_F(ScenarioTest, TestRunsEachScenarioOnItsOwnBoardAndWritesJUnit) {
  // wait-serial takes the output up to "hello" and no further. The next step must therefore start
  // with the space after it, and covers the rest of the greeting and the echo in one piece.
  const std::string greets = "image: " + kHello +
                             "\nsteps:\n  - wait-serial: \"hello\"\n  - type: \"ok\\n\"\n  - expect-serial: \" from the test program\\nOK\\n\"\n";
  write("suite/pass.yaml", "name: it greets\n" + greets);
  write("suite/more/pass.yaml", "name: it greets\n" + greets);  // the same name:, in another folder
  write("suite/more/fail.yaml", "name: it says bye\nimage: " + kHello + "\nsteps:\n  - wait-serial: \"bye\"\n    timeout: 20ms\n");
  write("suite/more/bad.yml", "steps:\n  - wait: later\n");
  write("suite/notes.txt", "not a scenario\n");
  const std::string junit = path("results.xml");
  const Outcome run = ev40("test suite --junit " + quote(junit) + " -j 2");
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "PASS  suite/pass.yaml  (it greets)")) << run.out;
  EXPECT_TRUE(contains(run.out, "FAIL  suite/more/fail.yaml  (it says bye)")) << run.out;
  EXPECT_TRUE(contains(run.out, "    suite/more/fail.yaml:4: wait-serial")) << run.out;
  EXPECT_TRUE(contains(run.out, "FAIL  suite/more/bad.yml")) << run.out;
  EXPECT_TRUE(contains(run.out, "virtual, ")) << run.out;
  // The summary line counts the unreadable file as failed, while the JUnit file below keeps the
  // two apart: 1 failure and 1 error.
  EXPECT_TRUE(run.out.ends_with("2 passed, 2 failed\n")) << run.out;

  // Each testcase is named by its scenario's path, with its name: as a property.
  const auto read_cases = [&](pugi::xml_document& doc) {
    // The nodes are handles into the document and do not own anything. That is why the caller
    // passes the document in and has to keep it for as long as it uses the map.
    std::map<std::string, pugi::xml_node> cases;
    EXPECT_TRUE(doc.load_file(junit.c_str())) << testing::slurp(junit);
    for (pugi::xml_node test : doc.child("testsuites").child("testsuite").children("testcase"))
      cases[test.attribute("name").value()] = test;
    return cases;
  };
  pugi::xml_document doc;
  auto cases = read_cases(doc);
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("tests").as_int(), 4);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_EQ(suite.attribute("errors").as_int(), 1);
  EXPECT_STREQ(suite.attribute("skipped").value(), "0");
  EXPECT_TRUE(std::regex_match(suite.attribute("timestamp").value(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)")))
      << suite.attribute("timestamp").value();
  // The array starts zeroed and gethostname() gets one byte less than its size, so the name ends
  // in a NUL even if it had to be cut.
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_STREQ(suite.attribute("hostname").value(), host);
  // The map is keyed by the testcase's name attribute. If both "it greets" scenarios were written
  // under that name, one would replace the other and leave 3 entries.
  ASSERT_EQ(cases.size(), 4u) << "two scenarios of one name: are two testcases";
  const auto name_of = [](pugi::xml_node test) {
    return std::string(test.child("properties").find_child_by_attribute("property", "name", "name").attribute("value").value());
  };
  for (const char* file : {"suite/pass.yaml", "suite/more/pass.yaml"}) {
    // Looking up a name that is not there adds an empty node, and an empty node has no failure
    // child. The property check on the next line is what catches a missing testcase.
    EXPECT_FALSE(cases[file].child("failure")) << file;
    EXPECT_EQ(name_of(cases[file]), "it greets") << file;
    EXPECT_TRUE(contains(cases[file].child("system-out").text().get(), "hello from the test program\nOK\n")) << file;
  }
  EXPECT_STREQ(cases["suite/more/pass.yaml"].attribute("classname").value(), "suite/more");
  EXPECT_TRUE(contains(cases["suite/more/fail.yaml"].child("failure").attribute("message").value(), "fail.yaml:4: wait-serial"));
  EXPECT_TRUE(contains(cases["suite/more/bad.yml"].child("error").attribute("message").value(), "bad.yml:2:"));
  // A file that does not parse yields no name: to show, so its file name stands in.
  EXPECT_EQ(name_of(cases["suite/more/bad.yml"]), "bad");

  // A new name: leaves the testcase where it was, under its new property.
  write("suite/pass.yaml", "name: it greets warmly\n" + greets);
  // The exit code is still 1, since fail.yaml and bad.yml are still in the suite. The same JUnit
  // file is written again and then read into a fresh document.
  EXPECT_EQ(ev40("test suite --junit " + quote(junit)).code, 1);
  pugi::xml_document again;
  cases = read_cases(again);
  ASSERT_EQ(cases.size(), 4u);
  EXPECT_EQ(name_of(cases["suite/pass.yaml"]), "it greets warmly");

  const Outcome one = ev40("test " + quote(path("suite/pass.yaml")));
  EXPECT_EQ(one.code, 0) << one.out;
  EXPECT_TRUE(one.out.ends_with("1 passed, 0 failed\n")) << one.out;
}

// Ctrl-C (or a CI job's time-out) during a suite: the scenario under way and those not begun are
// skipped, not failed, in the summary and in the JUnit file.
TEST_F(ScenarioTest, AnInterruptedSuiteSkipsWhatItDidNotFinish) {
  const std::string head = "image: " + kHello + "\nsteps:\n";
  write("suite/1.yaml", head + "  - wait: 10ms\n");
  // A day of virtual time, every instruction executed: the signal comes long before its end. The
  // screenshot says that the scenario has begun, so that the signal finds one under way.
  for (const char* name : {"suite/2.yaml", "suite/3.yaml", "suite/4.yaml"})
    write(name, head + "  - screenshot: begun.png\n  - wait: 86400s\n");
  // The child's standard output goes through this pipe. The text it prints tells when the first
  // scenario is done, and the pipe's end tells that the child has finished.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  if (child == 0) {
    dup2(out[1], 1);
    if (chdir(dir_.c_str()) != 0) _exit(127);
    // With -j 1 the scenarios run one after another, so 3 and 4 have not begun while 2 is under
    // way. --no-fast-forward keeps the day-long wait from being skipped over in an instant.
    execl(EV40_PROGRAM, EV40_PROGRAM, "test", "suite", "-j", "1", "--no-fast-forward", "--junit", "results.xml",
          static_cast<char*>(nullptr));
    // Reached if exec fails. _exit() leaves at once, without running the test program's exit
    // handlers or flushing its buffers a second time from the copy.
    _exit(127);
  }
  // The parent has to give up its writing end. While it held one, the later read() loop would
  // never see the end of the pipe and would block for good.
  close(out[1]);
  std::string printed;
  char buf[4096];
  ssize_t n;
  // The text is searched as a whole after each read, because a PASS line may arrive split over
  // two. The loop also stops if the pipe closes, so a child that fails early does not hang the
  // test.
  while (!contains(printed, "PASS  suite/1.yaml") && (n = read(out[0], buf, sizeof buf)) > 0)
    printed.append(buf, static_cast<size_t>(n));
  // The search covers the whole test folder, so it does not depend on where the results of a suite
  // are put.
  const auto begun = [&] {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
      if (entry.path().filename() == "begun.png") return true;
    return false;
  };
  // 6000 tries of 10 ms give the second scenario about a minute to start. After that the signal is
  // sent anyway and the checks below report the failure.
  for (int tries = 0; !begun() && tries < 6000; ++tries) usleep(10000);
  kill(child, SIGINT);
  while ((n = read(out[0], buf, sizeof buf)) > 0) printed.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(child, &status, 0);
  // The program must exit by itself, with 128 + 2 = 130 on Linux. Dying from the signal would make
  // WIFEXITED false, and the summary and the JUnit file would not have been finished.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGINT) << status;
  EXPECT_TRUE(contains(printed, "SKIP  suite/2.yaml")) << printed;
  EXPECT_TRUE(contains(printed, "suite/2.yaml:4: wait: interrupted at ")) << printed;
  EXPECT_TRUE(printed.ends_with("1 passed, 0 failed, 3 skipped (interrupted)\n")) << printed;

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(path("results.xml").c_str())) << testing::slurp(path("results.xml"));
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  EXPECT_EQ(suite.attribute("skipped").as_int(), 3);
  EXPECT_EQ(suite.attribute("failures").as_int(), 0);
  std::map<std::string, std::string> skipped;
  for (pugi::xml_node test : suite.children("testcase"))
    if (pugi::xml_node skip = test.child("skipped")) skipped[test.attribute("name").value()] = skip.attribute("message").value();
  ASSERT_EQ(skipped.size(), 3u);
  // The two messages differ on purpose: scenario 2 was cut off at some virtual time, while 4 never
  // had a board running.
  EXPECT_TRUE(contains(skipped["suite/2.yaml"], "interrupted at ")) << skipped["suite/2.yaml"];
  EXPECT_EQ(skipped["suite/4.yaml"], "not run: the suite was interrupted");
}

// Both files are called fail.yaml, so their results would overwrite each other unless the folder
// is part of the output path. The suite is run several times with the paths given in different
// ways, each into an output folder of its own.
TEST_F(ScenarioTest, WhatRunsWriteGoesToTheOutputFolderByTheScenariosPathInTheFolderGiven) {
  // Two scenarios of one name in different folders; each takes a screenshot and fails a check.
  const std::string head = "image: " + kInputs + "\nsteps:\n" + kToMenu + "  - screenshot: shots/menu.png\n";
  write("suite/one/fail.yaml", head + "  - expect-text: {at: [100, 65], text: \"FRITAS\", size: 2}\n");
  soc::LcdFrame blank{320, 240, true, std::vector<uint8_t>(320 * 240, 0)};
  std::string error;
  fs::create_directories(path("suite/two/golden"));
  ASSERT_TRUE(write_screenshot(path("suite/two/golden/blank.png"), blank, error)) << error;
  write("suite/two/fail.yaml", head + "  - expect-screen: golden/blank.png\n");
  // Taken before the first run, with the golden image included, so that anything later written
  // beside the scenarios shows as a difference.
  const std::set<std::string> sources = files_in("suite");
  const auto results = [](const std::string& one, const std::string& two) {
    return std::set<std::string>{one + "/fail/shots/menu.png", one + "/fail/line7.diff.png", one + "/fail/failure.txt",
                                 two + "/fail/shots/menu.png", two + "/fail/line7.diff.png", two + "/fail/line7.actual.png",
                                 two + "/fail/failure.txt"};
  };

  // Named by their paths in the folder given, however it was given.
  const Outcome test = ev40("test suite --output out -j 2");
  EXPECT_EQ(test.code, 1) << test.out << test.err;
  EXPECT_TRUE(contains(test.out, "diff: out/one/fail/line7.diff.png")) << test.out;
  EXPECT_EQ(files_in("out"), results("one", "two"));
  EXPECT_TRUE(contains(testing::slurp(path("out/two/fail/failure.txt")), " bytes:\nstart\n"));
  EXPECT_EQ(files_in("suite"), sources) << "nothing beside the scenarios";
  EXPECT_EQ(ev40("test " + quote(path("suite")) + " --output absolute").code, 1);
  EXPECT_EQ(files_in("absolute"), results("one", "two"));
  // From a folder the suite is not in, by its absolute path: not that path again.
  fs::create_directories(path("elsewhere"));
  // A shell is used because the run has to start in another folder. Its output is dropped, and the
  // files it leaves are what gets checked.
  const std::string outside = "cd " + quote(path("elsewhere")) + " && " + quote(EV40_PROGRAM) + " test " +
                              quote(path("suite")) + " --output out >/dev/null 2>&1";
  // std::system() returns a wait status, not the bare exit code, so the test asks for "not 0" and
  // does not compare with 1.
  EXPECT_NE(std::system(outside.c_str()), 0);
  EXPECT_EQ(files_in("elsewhere/out"), results("one", "two"));
  // A file given itself: its name; two given folders whose scenarios would meet: their names.
  EXPECT_EQ(ev40("test " + quote(path("suite/one/fail.yaml")) + " --output file").code, 1);
  EXPECT_EQ(files_in("file"), (std::set<std::string>{"fail/shots/menu.png", "fail/line7.diff.png", "fail/failure.txt"}));
  // Relative to the folders given, both scenarios would be just "fail". In that case the given
  // names are kept in front, which gives suite/one/fail and suite/two/fail.
  EXPECT_EQ(ev40("test suite/one suite/two --output met").code, 1);
  EXPECT_EQ(files_in("met"), results("suite/one", "suite/two"));

  // ev40 run --script alike, into ev40-results/ by default.
  const Outcome script = ev40("run --script suite/one/fail.yaml --serial none");
  EXPECT_EQ(script.code, 1) << script.err;
  EXPECT_TRUE(fs::exists(path("ev40-results/suite/one/fail/line7.diff.png"))) << script.err;
  EXPECT_TRUE(fs::exists(path("ev40-results/suite/one/fail/shots/menu.png")));
  EXPECT_EQ(files_in("suite"), sources);
}

TEST_F(ScenarioTest, ShardsSplitTheSuiteByPathAlone) {
  // With no steps a scenario passes as soon as it runs, so an exit code other than 0 means trouble
  // with the sharding itself.
  const std::string empty = "image: " + kHello + "\nsteps: []\n";
  std::set<std::string> suite;
  for (const char* folder : {"a", "b"})
    for (int i = 1; i <= 6; ++i) {
      const std::string name = std::string(folder) + "/s" + std::to_string(i) + ".yaml";
      write(name, empty);
      suite.insert(name);
    }
  // The scenarios a shard runs, by the PASS lines.
  const auto shard = [&](const std::string& paths, unsigned k, unsigned n) {
    const Outcome run = ev40("test " + paths + " --shard " + std::to_string(k) + "/" + std::to_string(n));
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    std::set<std::string> ran;
    std::istringstream lines(run.out);
    // A line looks like "PASS  a/s1.yaml  (s1)". The path is what stands between the 6 characters
    // of "PASS  " and the two spaces before the bracket. It is normalised, so that "./b/s1.yaml"
    // from the later call equals "b/s1.yaml".
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("PASS  ")) ran.insert(fs::path(line.substr(6, line.find("  (") - 6)).lexically_normal());
    return ran;
  };
  std::map<std::string, unsigned> share_of;  // of three
  // One share must be the whole suite, and 7 shares of 12 scenarios cannot come out even, so the
  // split has to cope with unequal sizes.
  for (const unsigned n : {1u, 2u, 3u, 7u}) {
    std::set<std::string> all;
    size_t total = 0;
    for (unsigned k = 1; k <= n; ++k) {
      const std::set<std::string> ran = shard("a b", k, n);
      // The union being equal to the suite shows that no scenario is left out. The sum of the
      // sizes being equal too shows that none ran in two shares: an overlap would push it above
      // 12.
      total += ran.size();
      all.insert(ran.begin(), ran.end());
      if (n == 3)
        for (const std::string& file : ran) share_of[file] = k;
    }
    EXPECT_EQ(all, suite) << n << " shards";
    EXPECT_EQ(total, suite.size()) << n << " shards: a scenario in two";
  }
  // Another scenario, the paths in another order, one named twice: each stays in its share.
  write("c/new.yaml", empty);
  std::set<std::string> all;
  for (unsigned k = 1; k <= 3; ++k)
    for (const std::string& file : shard("c ./b a/s1.yaml a", k, 3)) {
      // a/s1.yaml is named by itself and again through folder a, and `all` is kept across the
      // three shares. A second insert of the same path therefore catches a repeat in one shard's
      // neighbours too.
      EXPECT_TRUE(all.insert(file).second) << file << " twice";
      if (file != "c/new.yaml") {
        // The shares noted earlier for three shards have to hold with one more scenario and a new
        // order. A split by position in the list would move scenarios here; one by path does not.
        EXPECT_EQ(share_of[file], k) << file;
      }
    }
  EXPECT_EQ(all.size(), suite.size() + 1);

  // A share of a small suite may hold none: it says so and passes.
  const Outcome first = ev40("test a/s1.yaml --shard 1/2"), second = ev40("test a/s1.yaml --shard 2/2");
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(second.code, 0);
  // Comparing the two answers for inequality asks that exactly one share ran the scenario, without
  // fixing which. For the same reason the next check joins both error texts.
  EXPECT_NE(first.out.ends_with("1 passed, 0 failed\n"), second.out.ends_with("1 passed, 0 failed\n"));
  EXPECT_TRUE(contains(first.err + second.err, "none of the 1 scenarios is in this share")) << first.err << second.err;
}

// The port of a run whose input is only what the front end gives: UART0's output collected.
class CollectingPort : public SerialPort {
 public:
  void write(uint8_t byte) override { out += static_cast<char>(byte); }
  // `std::string&` is left untouched, so the port types nothing. The board's serial input comes
  // from ScriptedInputs through uart0_send().
  bool poll(int64_t, std::string&, size_t) override { return true; }
  std::string out;
};

// Gives the board inputs at virtual times, as the panel would.
class ScriptedInputs : public FrontEnd {
 public:
  // One input: the virtual time from which it is due, and the call on the board that gives it.
  struct Input {
    sim::Time at;
    std::function<void(board::S3cev40&)> give;
  };
  // The list must be sorted by time. service() looks at the front entry alone, so an early input
  // behind a later one would be held back until that one is due.
  explicit ScriptedInputs(std::vector<Input> inputs) : inputs_(std::move(inputs)) {}
  void service(board::S3cev40& board) override {
    while (next_ < inputs_.size() && inputs_[next_].at <= board.machine().now()) inputs_[next_++].give(board);
  }

 private:
  std::vector<Input> inputs_;
  // Index of the next input to give. It moves forward only, so each input is given once, and
  // several that are due at the same call go out in list order.
  size_t next_ = 0;
};

// A first run is driven by hand and recorded, the recording is loaded like any scenario, and the
// second run has to match the first in bytes, end time, screen and LEDs.
TEST_F(ScenarioTest, ARecordedRunReplaysToTheSameBytesAndScreen) {
  using B = board::S3cev40;
  const auto ms = [](int n) { return n * sim::kMillisecond; };
  const auto touch = [](int x, int y) { return [x, y](B& b) { b.touch_down(x, y); }; };
  // The first three touches answer the calibration prompts: top left, bottom right, centre. The
  // moving touch is read by the program about 40 ms after 3000 ms, before the move at 3100 ms,
  // hence "touch 100 50". The move goes to x = 400, off the panel, and the recording is expected
  // to hold 319.
  ScriptedInputs inputs({
      {ms(300), touch(0, 0)},           {ms(450), [](B& b) { b.touch_up(); }},
      {ms(900), touch(319, 239)},       {ms(1000), [](B& b) { b.touch_up(); }},
      {ms(1500), touch(160, 120)},      {ms(1700), [](B& b) { b.touch_up(); }},
      {ms(2000), [](B& b) { b.key_down(7); }},
      {ms(2300), [](B& b) { b.key_up(7); }},
      {ms(2600), [](B& b) { b.button_down(board::Button::Right); }},
      {ms(2700), [](B& b) { b.button_up(board::Button::Right); }},
      // A touch that moves, with a key held meanwhile: recorded as their parts.
      {ms(3000), touch(100, 50)},       {ms(3050), [](B& b) { b.key_down(3); }},
      {ms(3100), [](B& b) { b.touch_move(400, 60); }},
      {ms(3200), [](B& b) { b.touch_up(); }}, {ms(3250), [](B& b) { b.key_up(3); }},
      {ms(3700), [](B& b) { for (char c : std::string("si\n")) b.uart0_send(static_cast<uint8_t>(c)); }},
  });
  std::tm rtc{};
  // tm_year counts from 1900 and tm_mon is left at 0, so this is 2013-01-01 00:00:00. The day
  // needs setting because a zeroed tm has day 0, which is no date.
  rtc.tm_year = 113, rtc.tm_mday = 1;
  board::BoardOptions options;
  options.rtc_time = rtc;
  B board(options);
  std::string error;
  const auto image = board::load_elf(board, kInputs, error);
  ASSERT_TRUE(image) << error;
  board::set_entry(board, image->entry);
  CollectingPort port;
  SessionConfig config;
  config.fast = true;
  config.until = ms(4200);
  config.front_ends = {&inputs};
  // Made before the session starts, since inputs given to the board earlier than this could not be
  // in the recording.
  Recorder recorder(board);
  ASSERT_EQ(run_session(board, port, config), SessionEnd::Until);
  RecordingSetup setup;
  setup.name = "replay";
  setup.image = kInputs;
  setup.rtc = rtc;
  const std::string file = path("recorded/run.yaml");
  fs::create_directories(dir_ / "recorded");
  // The end time is part of the recording. Without it the replay could stop at the last input, and
  // the virtual times compared below would differ.
  ASSERT_TRUE(recorder.write(setup, file, board.machine().now(), error)) << error;
  const std::string text = testing::slurp(file);
  EXPECT_TRUE(contains(port.out, "touch 100 50\n") && contains(port.out, "got si\n")) << port.out;
  for (const char* step : {"  - touch: [0, 0]\n    hold: 0.1", "  - key: 7\n    hold: 0.", "  - press: right\n",
                           "  - touch-move: [319, 60]\n", "  - key-up: 3\n", "  - type: \"si\\n\"\n",
                           "image: \"../../"})
    EXPECT_TRUE(contains(text, step)) << step << "\n" << text;

  const auto scenario = load_scenario(file, error);
  ASSERT_TRUE(scenario) << error << "\n" << text;
  auto replay = prepare_board(*scenario, "", "", error);
  ASSERT_TRUE(replay) << error;
  const RunResult result = run_scenario(*replay->board, *scenario, replay->font);
  EXPECT_EQ(result.outcome, RunResult::Outcome::Passed);
  EXPECT_EQ(result.uart_output, port.out);
  EXPECT_EQ(result.virtual_time, board.machine().now());
  // The levels are compared inside EXPECT_TRUE, so a mismatch does not print the two lists of
  // pixels.
  EXPECT_TRUE(replay->board->lcd_frame().levels == board.lcd_frame().levels);
  EXPECT_EQ(replay->board->leds(), board.leds());
}

// The same round trip through the program itself: the second argument of ev40() is what the run
// gets on standard input, and the replay gets none.
TEST_F(ScenarioTest, RecordOnTheCommandLineKeepsTypedBytesAndTheirTimes) {
  const std::string file = path("typed.yaml");
  const Outcome recorded = ev40("run " + quote(kHello) + " --fast --until 300ms --record " + quote(file), "abc\nd");
  EXPECT_EQ(recorded.code, 0) << recorded.err;
  EXPECT_EQ(recorded.out, "hello from the test program\nABC\nD");
  EXPECT_TRUE(contains(recorded.err, "recorded the run's inputs in " + file)) << recorded.err;
  const std::string text = testing::slurp(file);
  // The five bytes were there from the start and come back as one type step, with the line feed in
  // the middle escaped.
  EXPECT_TRUE(contains(text, "  - type: \"abc\\nd\"\n")) << text;
  // No date was asked for on the command line, yet one is recorded, so a replay does not depend on
  // the day it is made.
  EXPECT_TRUE(contains(text, "rtc: \"")) << text;
  const Outcome replayed = ev40("run --script " + quote(file));
  EXPECT_EQ(replayed.code, 0) << replayed.err;
  EXPECT_EQ(replayed.out, recorded.out);
  // The replay has to last the full 300 ms of the recorded run, not end once the last byte has
  // been typed.
  EXPECT_TRUE(contains(replayed.err, "in 0.300000 s of virtual time")) << replayed.err;
}

}  // namespace
}  // namespace ev40::host::scenario
