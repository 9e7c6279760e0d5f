// ev40 run --gdb against the real client: gdb-multiarch in batch mode on the debuggee program
// (programs/debuggee.cpp, built -O0 -g), ev40 as a child process. Every wait is bounded; no
// test depends on how fast the host is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "host/gdb/gdb_server.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "program_runner.h"
#include "std_regex.h"

namespace ev40::host::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDebuggee = std::string(HOST_PROGRAMS) + "/debuggee.elf";
const std::string kRewound = std::string(HOST_PROGRAMS) + "/rewound.elf";
const std::string kWatched = std::string(HOST_PROGRAMS) + "/watched.elf";

class GdbClient : public ProgramRunner {
 protected:
  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    ProgramRunner::TearDown();
  }

  // Starts `ev40 run ARGS --gdb 0` in the background and returns the port it listens on.
  int start(const std::string& args) {
    const std::string command = "exec timeout -s KILL 120 " + quote(EV40_PROGRAM) + " run " + args +
                                " --gdb 0 </dev/null >" + quote(path("ev40.out")) + " 2>" +
                                quote(path("ev40.err"));
    child_ = ::fork();
    if (child_ == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const std::regex listening("gdb: listening on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 1000; ++i) {
      std::smatch m;
      const std::string err = slurp(path("ev40.err"));
      if (std::regex_search(err, m, listening)) return std::stoi(m[1]);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "ev40 did not listen: " << slurp(path("ev40.err"));
    return 0;
  }

  // Runs gdb-multiarch in batch mode on `program` with `script` after connecting; its output.
  // gdb waits for each answer as long as a loaded host (or a sanitizer's build) may need.
  std::string gdb(int port, const std::string& script, const std::string& program = kDebuggee) {
    std::ofstream(path("script.gdb")) << "set pagination off\nset confirm off\nset remotetimeout 30\ntarget remote 127.0.0.1:"
                                      << port << "\n" << script;
    const std::string command = "timeout -s KILL 120 " + quote(GDB_PROGRAM) + " -nx -batch -x " +
                                quote(path("script.gdb")) + " " + quote(program) + " >" +
                                quote(path("gdb.out")) + " 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    return slurp(path("gdb.out"));
  }

  // gdb-multiarch as gdb() runs it, in the background: its process.
  pid_t spawn_gdb(int port, const std::string& script, const std::string& program) {
    std::ofstream(path("script.gdb")) << "set pagination off\nset confirm off\nset remotetimeout 30\ntarget remote 127.0.0.1:"
                                      << port << "\n" << script;
    const std::string command = "exec timeout -s KILL 120 " + quote(GDB_PROGRAM) + " -nx -batch -x " +
                                quote(path("script.gdb")) + " " + quote(program) + " >" + quote(path("gdb.out")) +
                                " 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return pid;
  }

  // Waits for ev40 to end (at most a minute); its exit code, or -1.
  int finish() {
    int status = 0;
    for (int i = 0; i < 6000; ++i) {
      if (::waitpid(child_, &status, WNOHANG) == child_) {
        child_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  pid_t child_ = -1;
};

TEST_F(GdbClient, BreakStepInspectWatchInterruptAndDetach) {
  const int port = start(quote(kDebuggee) + " --gdb-wait");
  const std::string out = gdb(port, R"(info registers pc
break main
monitor reset
continue
tbreak debuggee.cpp:54
continue
print counter
set var counter = 7
step
info args
info registers pc cpsr
print $sp > 0x0c000000 && $sp < 0x0c800000
finish
watch ticks
continue
delete
shell (sleep 1; kill -INT $PPID) &
continue
set var release = 1
detach
)");
  // Held before main's first instruction, then from the boot code to a breakpoint at main.
  EXPECT_THAT(out, HasSubstr("<main()>"));
  EXPECT_THAT(out, HasSubstr("Breakpoint 1, main ()"));
  // A variable read and set; a step into the function with the value set.
  EXPECT_THAT(out, HasSubstr("$1 = 5"));
  EXPECT_THAT(out, HasSubstr("scale (x=7) at"));
  EXPECT_THAT(out, HasSubstr("x = 7"));
  EXPECT_TRUE(std::regex_search(out, std::regex("pc +0x[0-9a-f]+ +0x[0-9a-f]+ <scale\\(int\\)\\+[0-9]+>")))
      << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("cpsr +0x[0-9a-f]*d3 "))) << out;  // supervisor, I, F
  EXPECT_THAT(out, HasSubstr("$2 = true"));
  EXPECT_THAT(out, HasSubstr("Value returned is $3 = 22"));
  // A write watchpoint on a variable that only the interrupt handler writes.
  EXPECT_THAT(out, HasSubstr("Old value = 0\nNew value = 1\ntimer0_isr () at"));
  // Ctrl-C while main waits for `release`.
  EXPECT_THAT(out, HasSubstr("Program received signal SIGINT"));
  EXPECT_THAT(out, HasSubstr("while (!release)"));
  EXPECT_THAT(out, HasSubstr("[Inferior 1 (Remote target) detached]"));
  EXPECT_THAT(out, Not(HasSubstr("rror"))) << out;
  // Detached, the program runs on to its end: the firmware halts, ev40 exits 3.
  EXPECT_EQ(finish(), 3) << slurp(path("ev40.err"));
  EXPECT_EQ(slurp(path("ev40.out")), "result 22\nreleased, counter 7, ticks came\n");
}

TEST_F(GdbClient, ADroppedConnectionLeavesTheBoardHeldForTheNext) {
  const int port = start(quote(kDebuggee) + " --gdb-wait");
  const std::string first = gdb(port, R"(set breakpoint always-inserted on
break scale
monitor time
shell kill -9 $PPID
)");
  EXPECT_THAT(first, HasSubstr("Breakpoint 1 at"));
  std::smatch time;
  ASSERT_TRUE(std::regex_search(first, time, std::regex("virtual time [0-9.]+ s"))) << first;
  const std::string held_at = time.str();
  // The next client finds the board where the first left it, time stood still, and none of
  // the first client's breakpoints.
  const std::string second = gdb(port, R"(monitor time
print $pc == main
set var release = 1
detach
)");
  EXPECT_THAT(second, HasSubstr(held_at));
  EXPECT_THAT(second, HasSubstr("$1 = true"));
  EXPECT_EQ(finish(), 3) << slurp(path("ev40.err"));
  EXPECT_EQ(slurp(path("ev40.out")), "result 16\nreleased, counter 5, no ticks\n");
}

// A restored board has passed main long ago: --gdb-wait holds it where the snapshot was taken.
TEST_F(GdbClient, ARestoredBoardWaitsWhereItsSnapshotWasTaken) {
  const std::string save = quote(EV40_PROGRAM) + " run " + quote(kDebuggee) + " --fast --save " +
                           quote(path("held.snap") + "@30ms") + " --until 40ms </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(save.c_str()), 0);
  const int port = start(quote(kDebuggee) + " --restore " + quote(path("held.snap")) + " --gdb-wait");
  const std::string out = gdb(port, R"(monitor time
print $pc == main
set var release = 1
detach
)");
  EXPECT_THAT(out, HasSubstr("virtual time 0.03"));
  EXPECT_THAT(out, HasSubstr("$1 = false"));
  EXPECT_EQ(finish(), 3) << slurp(path("ev40.err"));
  EXPECT_THAT(slurp(path("ev40.out")), HasSubstr("released, counter 5"));
}

// monitor save and monitor screenshot replace no file the run reads: not the running image of
// ev40 run, not the scenario of ev40 run --script.
TEST_F(GdbClient, MonitorSaveAndScreenshotLeaveTheRunsFilesAlone) {
  std::filesystem::copy_file(kDebuggee, path("image.elf"));
  // Long enough to be there still when gdb comes back, after the first connection let it go.
  std::ofstream(path("s.yaml")) << "image: image.elf\nsteps:\n  - wait: 100000s\n";
  const std::string image = slurp(path("image.elf")), scenario = slurp(path("s.yaml"));
  const struct {
    std::string args, input;
  } runs[] = {
      {quote(path("image.elf")) + " --gdb-wait", path("image.elf")},
      {"--script " + quote(path("s.yaml")) + " --gdb-wait --output " + quote(path("out")), path("s.yaml")},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args);
    const int port = start(run.args);
    const std::string saved = gdb(port, "monitor save " + path("ok.ev40") + "\nmonitor save " + run.input + "\n");
    EXPECT_THAT(saved, HasSubstr("saved the board to " + path("ok.ev40")));
    EXPECT_THAT(saved, HasSubstr("monitor save " + run.input + ": the output is the "));
    const std::string shot = gdb(port, "monitor screenshot " + run.input + "\n");
    EXPECT_THAT(shot, HasSubstr("monitor screenshot " + run.input + ": the output is the "));
    EXPECT_THAT(shot, HasSubstr("(an input of this run)"));
    EXPECT_TRUE(slurp(path("image.elf")) == image);
    EXPECT_EQ(slurp(path("s.yaml")), scenario);
    EXPECT_TRUE(std::filesystem::remove(path("ok.ev40")));
    ::kill(child_, SIGTERM);  // timeout passes it on to ev40 and waits for its end
    finish();
    std::filesystem::remove(path("ev40.err"));  // the next start() reads its port from a new one
  }
}

TEST_F(GdbClient, TracesWhatItStepsAndKillEndsTheRun) {
  const int port = start(quote(kDebuggee) + " --gdb-wait --trace cpu=" + quote(path("trace.txt")));
  const std::string out = gdb(port, R"(printf "at %x\n", $pc
stepi
printf "at %x\n", $pc
stepi
printf "at %x\n", $pc
kill
)");
  EXPECT_EQ(finish(), 0) << slurp(path("ev40.err"));
  std::smatch m;
  std::vector<std::string> at;
  for (std::string rest = out; std::regex_search(rest, m, std::regex("at ([0-9a-f]+)\n")); rest = m.suffix())
    at.push_back(m[1]);
  ASSERT_EQ(at.size(), 3u) << out;
  // The trace ends with the two instructions stepped, each once; the third never ran.
  const std::string trace = slurp(path("trace.txt"));
  for (int i = 0; i < 3; ++i) {
    const std::string line = "cpu: " + std::string(8 - at[i].size(), '0') + at[i] + ":";
    size_t count = 0;
    for (size_t p = trace.find(line); p != std::string::npos; p = trace.find(line, p + 1)) ++count;
    EXPECT_EQ(count, i < 2 ? 1u : 0u) << line;
  }
}

// A scenario under the debugger: while gdb holds the board at a breakpoint the scenario's
// virtual time stands still, so its wait does not time out; what gdb changes shows in the
// bytes the scenario expects.
TEST_F(GdbClient, AScenarioWaitsWhileGdbHoldsTheBoard) {
  std::ofstream(path("debug.yaml")) << "name: under gdb\nimage: " << kDebuggee << R"(
steps:
  - wait-serial: "result 16\n"
    timeout: 100ms
  - wait-serial: "released, counter 9, "
    timeout: 1s
)";
  const int port = start("--script " + quote(path("debug.yaml")) + " --gdb-wait");
  const std::string out = gdb(port, R"(break scale
continue
shell sleep 1
finish
set var counter = 9
set var release = 1
delete
detach
)");
  // Held at the breakpoint for a second of wall time, the first step's 100 ms did not run out.
  EXPECT_THAT(out, HasSubstr("Breakpoint 1, scale (x=5)"));
  EXPECT_EQ(finish(), 0) << slurp(path("ev40.err"));
  EXPECT_THAT(slurp(path("ev40.err")), HasSubstr("passed: 2 steps"));
  EXPECT_THAT(slurp(path("ev40.out")), HasSubstr("result 16\nreleased, counter 9, "));
}

// The lines `prefix HEX` of gdb's output, in order.
std::vector<std::string> pcs(const std::string& out, const std::string& prefix) {
  std::vector<std::string> found;
  std::smatch m;
  const std::regex line(prefix + " ([0-9a-f]+)\n");
  for (std::string rest = out; std::regex_search(rest, m, line); rest = m.suffix()) found.push_back(m[1]);
  return found;
}

// Reverse execution through the board's history. The first interrupt found by a breakpoint in
// its handler; 30 steps back from there, 50 forward through the interrupt's entry are the
// trace, and 50 steps back walk it backwards.
TEST_F(GdbClient, ReverseStepiWalksBackExactlyThePcsOfAForwardTrace) {
  const int port = start(quote(kRewound) + " --gdb-wait");
  const std::string out = gdb(port, R"(break timer0_isr
continue
delete
reverse-stepi 30
set $i = 0
while $i < 50
  printf "forward %x\n", $pc
  stepi
  set $i = $i + 1
end
printf "forward %x\n", $pc
while $i > 0
  reverse-stepi
  printf "back %x\n", $pc
  set $i = $i - 1
end
kill
)", kRewound);
  EXPECT_THAT(out, HasSubstr("Breakpoint 1, timer0_isr ()"));
  std::vector<std::string> forward = pcs(out, "forward"), back = pcs(out, "back");
  ASSERT_EQ(forward.size(), 51u) << out;
  ASSERT_EQ(back.size(), 50u) << out;
  EXPECT_THAT(forward, ::testing::Contains("18")) << "the trace crosses the IRQ entry";
  forward.pop_back();
  std::reverse(forward.begin(), forward.end());
  EXPECT_EQ(back, forward);
  EXPECT_THAT(out, Not(HasSubstr("rror"))) << out;
}

// Three calls of add() run before the breakpoint is set; reverse-continue finds them from the
// last, then the start of the history, and a continue from there replays them forwards.
TEST_F(GdbClient, ReverseContinueStopsAtTheLastBreakpointHitsBackToTheStartOfTheHistory) {
  const int port = start(quote(kRewound) + " --gdb-wait");
  const std::string out = gdb(port, R"(tbreak rewound.cpp:58
continue
break add
reverse-continue
print total
reverse-continue
reverse-continue
reverse-continue
continue
monitor history
delete
reverse-finish
reverse-next
reverse-next
kill
)", kRewound);
  const size_t third = out.find("Breakpoint 2, add (sum=3, amount=3)");
  const size_t second = out.find("Breakpoint 2, add (sum=1, amount=2)");
  const size_t first = out.find("Breakpoint 2, add (sum=0, amount=1)");
  const size_t begin = out.find("No more reverse-execution history.");
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_THAT(out, HasSubstr("$1 = 3"));  // total before the third call
  EXPECT_LT(third, second) << out;
  EXPECT_LT(second, first) << out;
  EXPECT_LT(first, begin) << out;
  EXPECT_NE(out.find("Breakpoint 2, add (sum=0, amount=1)", begin), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("history: [0-9.]+ s \\.\\. [0-9.]+ s of virtual time, [0-9]+ snapshots")))
      << out;
  // Out of add() back to its call (in the middle of line 53), to the line's start, and a line
  // back from there.
  EXPECT_TRUE(std::regex_search(out, std::regex("0x[0-9a-f]+ in main \\(\\) at [^\n]*rewound.cpp:53\n"
                                                "53\t    total = add[^\n]*\n53\t    total = add[^\n]*\n"
                                                "52\t  for \\(int round = 1;")))
      << out;
  EXPECT_THAT(out, Not(HasSubstr("rror"))) << out;
}

TEST_F(GdbClient, AWatchpointRunBackStopsAtTheLastWriteWithItsValues) {
  const int port = start(quote(kRewound) + " --gdb-wait");
  const std::string out = gdb(port, R"(tbreak rewound.cpp:58
continue
watch total
reverse-continue
print total
reverse-continue
kill
)", kRewound);
  EXPECT_THAT(out, HasSubstr("watchpoint 2: total\n\nOld value = 6\nNew value = 3\n")) << out;
  EXPECT_THAT(out, HasSubstr("$1 = 3")) << out;
  EXPECT_THAT(out, HasSubstr("watchpoint 2: total\n\nOld value = 3\nNew value = 1\n")) << out;
  EXPECT_THAT(out, Not(HasSubstr("rror"))) << out;
}

// A variable set from gdb is a change no replay makes: going back before it and on again
// comes back to the board as it was changed, and the firmware runs on with it.
TEST_F(GdbClient, AChangeFromGdbStaysAfterGoingBackAndOnAgain) {
  const int port = start(quote(kRewound) + " --gdb-wait");
  const std::string out = gdb(port, R"(tbreak rewound.cpp:58
continue
set var total = 100
break add
reverse-continue
print total
delete
tbreak rewound.cpp:61
continue
print total
shell (sleep 1; kill -INT $PPID) &
continue
kill
)", kRewound);
  EXPECT_THAT(out, HasSubstr("$1 = 3"));
  EXPECT_THAT(out, HasSubstr("$2 = 100"));
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(slurp(path("ev40.out")), "total 100\n");
}

// A scenario types a line while gdb runs the board; gdb goes back before it and on again: the
// line is given again where it came, and what the firmware sent before is not sent twice.
TEST_F(GdbClient, AScenarioRunsOnAfterGdbWentBackBeforeItsInput) {
  std::ofstream(path("rewound.yaml")) << "name: rewound under gdb\nimage: " << kRewound << R"(
steps:
  - wait-serial: "total 6\n"
    timeout: 1s
  - type: "hello\n"
  - wait-serial: "read hello\n"
    timeout: 1s
)";
  const int port = start("--script " + quote(path("rewound.yaml")) + " --gdb-wait");
  const std::string out = gdb(port, R"(tbreak rewound.cpp:64
continue
print line
break add
reverse-continue
print line
delete
tbreak rewound.cpp:64
continue
print line
detach
)", kRewound);
  EXPECT_THAT(out, HasSubstr("$1 = \"hello\""));
  EXPECT_THAT(out, HasSubstr("Breakpoint 2, add (sum=3, amount=3)"));
  EXPECT_THAT(out, HasSubstr("$2 = '\\000' <repeats 31 times>"));
  EXPECT_THAT(out, HasSubstr("$3 = \"hello\""));
  EXPECT_EQ(finish(), 0) << slurp(path("ev40.err"));
  EXPECT_THAT(slurp(path("ev40.err")), HasSubstr("passed: 3 steps"));
  EXPECT_EQ(slurp(path("ev40.out")), "total 6\nread hello\n");
}

// gdb on ARM takes a watchpoint as reported before the instruction that made the access and
// steps over it itself: a stop forward shows the pc right after that instruction, a stop in
// reverse the instruction itself, with gdb's values, for every kind of watchpoint, ARM and
// Thumb code, and an access that is the last of an LDM, an STM or a SWP (programs/watched.cpp
// labels every instruction).
TEST_F(GdbClient, WatchpointsStopWhereTheAccessWasForwardAndInReverse) {
  struct Case {
    std::string watch;
    std::vector<std::string> forward, forward_values, back, back_values;
  };
  const Case cases[] = {
      {"watch target", {"arm_ldr", "thumb_ldr"}, {"0 -> 1", "1 -> 2"}, {"thumb_str", "arm_str"}, {"2 -> 1", "1 -> 0"}},
      {"rwatch target", {"arm_stm", "thumb_stm"}, {"1", "2"}, {"thumb_ldr", "arm_ldr"}, {"2", "1"}},
      {"awatch target",
       {"arm_ldr", "arm_stm", "thumb_ldr", "thumb_stm"},
       {"0 -> 1", "1", "1 -> 2", "2"},
       {"thumb_ldr", "thumb_str", "arm_ldr", "arm_str"},
       {"2", "2 -> 1", "1", "1 -> 0"}},
      {"watch pair[1]", {"arm_ldm", "thumb_sub"}, {"0 -> 7", "7 -> 8"}, {"thumb_stm", "arm_stm"}, {"8 -> 7", "7 -> 0"}},
      {"rwatch pair[1]", {"arm_swp", "thumb_done"}, {"7", "8"}, {"thumb_ldm", "arm_ldm"}, {"8", "7"}},
      {"watch swapped", {"arm_done"}, {"5 -> 9"}, {"arm_swp"}, {"9 -> 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.watch);
    std::string script = c.watch + "\n";
    for (size_t i = 0; i < c.forward.size(); ++i) script += "continue\ninfo symbol $pc\n";
    script += "continue\n";  // to the halt
    for (size_t i = 0; i < c.back.size(); ++i) script += "reverse-continue\ninfo symbol $pc\n";
    const int port = start(quote(kWatched) + " --gdb-wait");
    const std::string out = gdb(port, script + "kill\n", kWatched);
    std::vector<std::string> at, values;
    std::smatch m;
    const std::regex stop("\nOld value = ([0-9]+)\nNew value = ([0-9]+)\n|\nValue = ([0-9]+)\n|\n(\\w+) in section");
    for (std::string rest = out; std::regex_search(rest, m, stop); rest = m.suffix()) {
      if (m[4].matched) at.push_back(m[4]);
      else values.push_back(m[3].matched ? m[3].str() : m[1].str() + " -> " + m[2].str());
    }
    std::vector<std::string> want_at = c.forward, want_values = c.forward_values;
    want_at.insert(want_at.end(), c.back.begin(), c.back.end());
    want_values.insert(want_values.end(), c.back_values.begin(), c.back_values.end());
    EXPECT_EQ(at, want_at) << out;
    EXPECT_EQ(values, want_values) << out;
    EXPECT_THAT(out, Not(HasSubstr("rror"))) << out;
    ::kill(child_, SIGTERM);
    finish();
    std::filesystem::remove(path("ev40.err"));
  }
}

// What a run shows, as a front end and UART0 see it: each byte with its virtual time, and a
// hash of the screen at each slice the board ran through (not while a debugger held it).
struct Outputs final : FrontEnd {
  std::vector<std::pair<sim::Time, uint8_t>> bytes;
  std::vector<std::pair<sim::Time, size_t>> screens;
  void service(board::S3cev40& board) override {
    const sim::Machine& machine = board.machine();
    if (board.state() == board::MachineState::Stopped || machine.at_breakpoint() ||
        (!screens.empty() && screens.back().first >= machine.now()))
      return;
    const soc::LcdFrame frame = board.lcd_frame();
    screens.emplace_back(machine.now(), std::hash<std::string_view>()(std::string_view(
                                            reinterpret_cast<const char*>(frame.levels.data()), frame.levels.size())));
  }
};

// Holds the board from virtual time `at` until a gdb client has attached (which then runs it).
struct HoldForGdb final : FrontEnd {
  const gdb::GdbServer* server = nullptr;
  sim::Time at = 0;
  bool attached = false;
  void service(board::S3cev40& board) override {
    if (attached || board.machine().now() < at) return;
    attached = server->keeps_halted();
    if (!attached) board.stop();
  }
};

enum class Debugger { Absent, FromTheStart, AttachedLater };

// The firmware through its calibration, the time of day and a product's screen, in this process:
// without gdb, under gdb-multiarch held at main (--gdb-wait) and continued, or with gdb attached
// at 3 s of virtual time, stopping at the clock's interrupt once.
class GdbRun : public GdbClient {
 protected:
  Outputs run_under(Debugger debugger);
};

Outputs GdbRun::run_under(Debugger debugger) {
  GdbRun& test = *this;
  std::ofstream(test.path("order.yaml")) << R"(rtc: "2013-01-01 12:34:56"
steps:
  - calibrate: {}
  - wait-serial: "  - Hora: "
  - type: "10\n"
  - wait-serial: "  - Minuto: "
  - type: "20\n"
  - wait-serial: "  - Segundo: "
  - type: "0\n"
  - wait-text: {at: [90, 170], text: "VERDURAS", size: 2}
  - touch: [160, 70]
  - wait-text: {at: [50, 60], text: "FRESAS"}
    timeout: 3s
  - wait: 500ms
)";
  Outputs outputs;
  std::string error;
  const auto scenario = scenario::load_scenario(test.path("order.yaml"), error);
  EXPECT_TRUE(scenario) << error;
  auto prepared = scenario::prepare_board(*scenario, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error);
  EXPECT_TRUE(prepared) << error;
  if (!scenario || !prepared) return outputs;
  board::S3cev40& board = *prepared->board;
  scenario::RunHooks hooks;
  hooks.output = test.path("results");
  hooks.uart_out = [&](uint8_t byte) { outputs.bytes.emplace_back(board.machine().now(), byte); };
  hooks.front_ends = {&outputs};
  std::unique_ptr<gdb::GdbServer> server;
  HoldForGdb hold;
  pid_t client = -1;
  if (debugger != Debugger::Absent) {
    server = gdb::GdbServer::open(board, gdb::GdbAddress{}, error);
    EXPECT_TRUE(server) << error;
    if (!server) return outputs;
    hooks.front_ends.push_back(server.get());
    const std::string script = debugger == Debugger::FromTheStart ? "continue\n"
                                                                  : "break isr_tick\ncontinue\ndelete\ncontinue\n";
    if (debugger == Debugger::FromTheStart) {
      server->hold_at(prepared->image.entry);
    } else {
      hold.server = server.get();
      hold.at = 3 * sim::kSecond;
      hooks.front_ends.push_back(&hold);
    }
    const int port = std::stoi(server->where().substr(server->where().rfind(':') + 1));
    client = test.spawn_gdb(port, script, EV40_FIRMWARE_ELF);
  }
  const scenario::RunResult result = scenario::run_scenario(board, *scenario, prepared->font, hooks);
  EXPECT_EQ(result.outcome, scenario::RunResult::Outcome::Passed) << ::testing::PrintToString(result.report);
  server.reset();  // gdb sees the connection close and ends
  if (client > 0) ::waitpid(client, nullptr, 0);
  if (debugger == Debugger::AttachedLater) {
    EXPECT_THAT(slurp(test.path("gdb.out")), HasSubstr("Breakpoint 1, isr_tick ()"));
  }
  return outputs;
}

TEST_F(GdbRun, TheSameRunWithGdbFromTheStartAttachedLaterOrAbsent) {
  const Outputs alone = run_under(Debugger::Absent);
  ASSERT_GT(alone.bytes.size(), 100u);
  ASSERT_GT(alone.screens.size(), 500u);
  for (const Debugger debugger : {Debugger::FromTheStart, Debugger::AttachedLater}) {
    SCOPED_TRACE(debugger == Debugger::FromTheStart ? "held at main" : "attached at 3 s");
    const Outputs debugged = run_under(debugger);
    EXPECT_TRUE(debugged.bytes == alone.bytes);
    ASSERT_EQ(debugged.screens.size(), alone.screens.size());
    for (size_t i = 0; i < alone.screens.size(); ++i)
      ASSERT_EQ(debugged.screens[i], alone.screens[i]) << "slice " << i;
  }
}

// The shipped script's commands move the board in time and show it there: gdb's registers and
// frame are those of the new moment, a rewind goes forward within the history as well, and a
// monitor command that fails answers in words, the script going on.
TEST_F(GdbClient, TheEv40CommandsTravelInTimeAndGdbSeesIt) {
  const int port = start(quote(kRewound) + " --gdb-wait");
  const std::string out = gdb(port, "source " EV40_SOURCE_DIR "/ev40/host/gdb/ev40.py\n" + std::string(R"(tbreak rewound.cpp:58
continue
monitor save )") + path("at58.ev40") + R"(
printf "pc %x\ntotal %d\n", $pc, total
ev40 history
ev40 rewind 30ms
printf "pc %x\ntotal %d\n", $pc, total
monitor time
ev40 rewind 50ms
printf "pc %x\ntotal %d\n", $pc, total
monitor time
monitor rewind 1000s
monitor rewind later
ev40 restore )" + path("at58.ev40") + R"(
printf "pc %x\ntotal %d\n", $pc, total
kill
)", kRewound);
  const std::vector<std::string> at = pcs(out, "pc");
  ASSERT_EQ(at.size(), 4u) << out;
  EXPECT_NE(at[1], at[0]) << "the registers of 30 ms, not those read at line 58";
  EXPECT_EQ(at[3], at[0]) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("snapshots at:\n  [0-9.]+ s, [0-9.]+ s\n"))) << out;
  EXPECT_THAT(out, HasSubstr("at virtual time 0.030000 s\n#0  0x"));
  EXPECT_THAT(out, HasSubstr("virtual time 0.030000 s\nat virtual time 0.050000 s\n"));  // forward
  EXPECT_THAT(out, HasSubstr("virtual time 0.050000 s\nmonitor rewind: 1000.000000 s is after the end of the history"));
  EXPECT_THAT(out, HasSubstr("monitor rewind expects a virtual time (2.5s, 300ms), got 'later'"));
  EXPECT_THAT(out, HasSubstr("restored the board from " + path("at58.ev40")));
  EXPECT_THAT(out, HasSubstr("total 6\n"));
  EXPECT_THAT(out, Not(HasSubstr("still shows the registers"))) << out;
  EXPECT_THAT(out, Not(HasSubstr("rror"))) << out;
}

// With the shipped script, a backtrace from an interrupt handler goes through the boot code's
// entry (its symbols and lines from the boot code's ELF, which the stub offers) to the frame
// the interrupt came in, with that frame's own stack pointer and CPSR, and ends there; the
// banked registers and SPSRs are gdb's registers. Without the script too, the boot code has its
// symbols, and its reset code is the outermost frame.
TEST_F(GdbClient, BacktracesFromAHandlerEndAtTheInterruptedFrame) {
  const int port = start(quote(kRewound) + " --gdb-wait");
  const std::string out = gdb(port, "source " EV40_SOURCE_DIR "/ev40/host/gdb/ev40.py\n" + std::string(R"(break timer0_isr
continue
bt
info registers spsr
print $r13_irq == $sp
printf "irq lr %x\n", $r14_irq
frame 2
printf "interrupted at %x\n", $pc
print $sp == $r13_svc && $cpsr == $spsr_irq
delete
stepi 3
bt
reverse-stepi 10
bt
)"), kRewound);
  EXPECT_TRUE(std::regex_search(out, std::regex("#0  timer0_isr \\(\\) at [^\n]*rewound.cpp:28\n"
                                                "#1  0x[0-9a-f]+ in enter_irq \\(\\) at [^\n]*boot_rom.S:[0-9]+\n"
                                                "#2  0x[0-9a-f]+ in main \\(\\) at [^\n]*rewound.cpp:5[45]\n"
                                                "spsr +0x[0-9a-f]+53 ")))
      << out;
  EXPECT_THAT(out, HasSubstr("$1 = true"));
  EXPECT_THAT(out, HasSubstr("$2 = true"));
  // The interrupted instruction is the one before the return address the IRQ left.
  const std::vector<std::string> lr = pcs(out, "irq lr"), interrupted = pcs(out, "interrupted at");
  ASSERT_EQ(lr.size(), 1u);
  ASSERT_EQ(interrupted.size(), 1u);
  EXPECT_EQ(std::stoul(interrupted[0], nullptr, 16) + 4, std::stoul(lr[0], nullptr, 16));
  // Inside the handler after its prologue, and inside the boot code's entry (back from the handler
  // by reverse steps), to the same interrupted frame.
  const std::regex inside("\n#0  (0x[0-9a-f]+ in )?timer0_isr \\(\\) at [^\n]*\n#1  0x[0-9a-f]+ in enter_irq \\(\\)[^\n]*\n"
                          "#2  0x0*" + interrupted[0] + " in main \\(\\)[^\n]*\n");
  const std::regex entry("\n#0  0x[0-9a-f]+ in enter_irq \\(\\) at [^\n]*\n#1  0x0*" + interrupted[0] + " in main \\(\\)[^\n]*\n");
  const auto count = [&](const std::regex& r) { return std::distance(std::sregex_iterator(out.begin(), out.end(), r), std::sregex_iterator()); };
  EXPECT_EQ(count(inside), 2) << out;
  EXPECT_EQ(count(entry), 1) << out;
  EXPECT_THAT(out, Not(HasSubstr("#3 ")));
  EXPECT_THAT(out, Not(HasSubstr("Backtrace stopped")));
  EXPECT_THAT(out, Not(HasSubstr("rror"))) << out;

  // Plain gdb: the boot code's symbols, and the reset code as the outermost frame.
  const std::string plain = gdb(port, R"(info symbol 0x124
monitor reset
stepi
bt
kill
)", kRewound);
  EXPECT_THAT(plain, HasSubstr("enter_irq in section .text of "));
  EXPECT_TRUE(std::regex_search(plain, std::regex("\n#0  (0x[0-9a-f]+ in )?reset \\(\\) at [^\n]*boot_rom.S:[0-9]+\n\\[Inferior")))
      << plain;
}

TEST(GdbOptions, AddressesAndBadOnes) {
  std::string error;
  const auto port_only = gdb::parse_gdb_address("1234", error);
  ASSERT_TRUE(port_only);
  EXPECT_EQ(port_only->host, "127.0.0.1");
  EXPECT_EQ(port_only->port, 1234);
  const auto with_host = gdb::parse_gdb_address("0.0.0.0:0", error);
  ASSERT_TRUE(with_host);
  EXPECT_EQ(with_host->host, "0.0.0.0");
  EXPECT_EQ(with_host->port, 0);
  EXPECT_EQ(gdb::parse_gdb_address(":77", error)->host, "127.0.0.1");
  for (const char* bad : {"", "x", "65536", "host:", "12a", "-1"}) {
    EXPECT_FALSE(gdb::parse_gdb_address(bad, error)) << bad;
    EXPECT_THAT(error, HasSubstr("--gdb expects [HOST:]PORT")) << bad;
  }
}

class GdbCommandLine : public ProgramRunner {};

TEST_F(GdbCommandLine, ErrorsEndTheRunBeforeItStarts) {
  struct Case {
    std::string args, message;
  };
  const Case cases[] = {
      {"--gdb x", "--gdb expects [HOST:]PORT"},
      {"--gdb-wait", "--gdb-wait needs --gdb"},
      {"--gdb no.such.host.invalid:1234", "--gdb: no such host no.such.host.invalid"},
      {"--history 1G", "--history goes with --gdb"},
      {"--gdb 0 --history lots", "--history expects a size such as 4G"},
      // Too small for one snapshot of the board: no step back would ever be possible.
      {"--gdb 0 --history 1", "--history 1: one snapshot of this board takes "},
      {"--gdb 0 --history 64K", "K; give at least that, or 0 for no history"},
  };
  for (const Case& c : cases) {
    const Outcome run = ev40("run " + quote(kDebuggee) + " --serial none " + c.args);
    EXPECT_EQ(run.code, 2) << c.args;
    EXPECT_THAT(run.err, HasSubstr(c.message)) << c.args;
  }
}

}  // namespace
}  // namespace ev40::host::testing
