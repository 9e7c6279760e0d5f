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
#include "program_runner.h"
#include "std_regex.h"

namespace ev40::host::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kDebuggee = std::string(HOST_PROGRAMS) + "/debuggee.elf";
const std::string kRewound = std::string(HOST_PROGRAMS) + "/rewound.elf";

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
  std::string gdb(int port, const std::string& script, const std::string& program = kDebuggee) {
    std::ofstream(path("script.gdb")) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:"
                                      << port << "\n" << script;
    const std::string command = "timeout -s KILL 120 " + quote(GDB_PROGRAM) + " -nx -batch -x " +
                                quote(path("script.gdb")) + " " + quote(program) + " >" +
                                quote(path("gdb.out")) + " 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
    return slurp(path("gdb.out"));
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
// ev40 run, not the scenario of ev40 run --script. A refusal ends gdb's script (an error), so
// each is the last of its connection.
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
