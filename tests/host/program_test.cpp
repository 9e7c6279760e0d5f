// ev40 run as a user runs it: a child process on the test programs, its standard output,
// standard error and exit code. Every run is bounded in virtual time (--until, --fast) and,
// against a hang, by `timeout`; no test depends on how fast the host is.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "program_runner.h"

namespace {

using ev40::host::testing::Outcome;
using ev40::host::testing::quote;
using ev40::host::testing::slurp;

namespace fs = std::filesystem;

const std::string kProgram = EV40_PROGRAM;  // also an ELF that is not ARM
const std::string kPrograms = HOST_PROGRAMS;
const std::string kHello = kPrograms + "/hello.elf";
const std::string kHalt = kPrograms + "/halt.elf";

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class ProgramTest : public ev40::host::testing::ProgramRunner {
 protected:
  fs::path file(const std::string& name, const std::string& contents) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
};

TEST_F(ProgramTest, BadCommandLinesAndImagesGetOneLineAndExitCode2) {
  const std::string text = quote(file("notes.txt", "not an image\n").string());
  struct Case {
    std::string args;
    std::string says;  // part of the line
  } const cases[] = {
      {"run " + quote(kHello) + " --fast --frobnicate", "--frobnicate"},
      {"frobnicate", "frobnicate"},
      {"", "subcommand"},
      {"run " + quote((dir_ / "missing.elf").string()), "missing.elf"},
      {"run " + text, "notes.txt"},
      {"run " + quote(kPrograms + "/outside.elf"), "outside.elf"},
      {"run " + quote(kProgram), ""},  // an ELF, but not an ARM one
      {"run " + quote(kHello) + " --rtc '2024-02-30 10:00:00'", "--rtc"},
      {"run " + quote(kHello) + " --rtc tomorrow", "--rtc"},
      {"run " + quote(kHello) + " --until soon", "--until"},
      {"run " + quote(kHello) + " --until", "--until"},
      {"run " + quote(kHello) + " --serial ttyS0", "--serial"},
      {"run " + quote(kHello) + " --trace dma", "--trace"},
      {"run " + quote(kHello) + " --load " + text, "--load"},
      {"run " + quote(kHello) + " --load " + text + "@0x20000000", ""},
      {"run " + quote(kHello) + " --load missing.bin@0x0c000000", "missing.bin"},
      {"run " + quote(kHello) + " --pictures " + quote((dir_ / "nowhere").string()), "nowhere"},
      {"run " + quote(kHello) + " --panel 70000", "--panel"},
      {"run " + quote(kHello) + " --panel 0 --no-panel", "--no-panel"},
  };
  for (const Case& c : cases) {
    const Outcome run = ev40(c.args + " --fast --until 10ms");
    EXPECT_EQ(run.code, 2) << c.args << "\n" << run.err;
    const auto err = lines(run.err);
    ASSERT_EQ(err.size(), 1u) << c.args << "\n" << run.err;
    EXPECT_EQ(err[0].rfind("ev40: ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(c.says), std::string::npos) << err[0];
    EXPECT_EQ(run.out, "") << c.args;
  }
}

TEST_F(ProgramTest, HelpIsNoError) {
  for (const char* args : {"--help", "run --help"}) {
    const Outcome run = ev40(args);
    EXPECT_EQ(run.code, 0) << args;
    EXPECT_NE(run.out.find("Usage:"), std::string::npos) << args;
  }
  EXPECT_NE(ev40("run --help").out.find("--serial"), std::string::npos);
}

TEST_F(ProgramTest, ShowsUart0OutputOnStandardOutputAndStopsAtUntil) {
  const Outcome run = ev40("run " + quote(kHello) + " --fast --serial stdio --until 5s");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "hello from the test program\n");  // not a TTY: bytes unchanged
  EXPECT_EQ(run.err, "");
}

TEST_F(ProgramTest, StandardInputReachesUart0Unchanged) {
  const Outcome run = ev40("run " + quote(kHello) + " --fast --until 100ms", "abc\r\nxyz\n");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "hello from the test program\nABC\r\nXYZ\n");
}

TEST_F(ProgramTest, SerialNoneShowsNothing) {
  const Outcome run = ev40("run " + quote(kHello) + " --fast --serial none --until 50ms");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(ProgramTest, HaltExitsWith3AndNamesTheSegmentDisplay) {
  const Outcome run = ev40("run " + quote(kHalt) + " --fast --until 5s");
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_EQ(run.out, "halting\n");  // the message leaves the UART before the run ends
  const auto err = lines(run.err);
  ASSERT_EQ(err.size(), 1u) << run.err;
  EXPECT_NE(err[0].find("halted"), std::string::npos) << err[0];
  EXPECT_NE(err[0].find("segment display 0x75"), std::string::npos) << err[0];
}

TEST_F(ProgramTest, AHaltRightAtTheEndOfASliceStillLetsTheMessageOut) {
  // When does the halt program disable interrupts? Its instruction trace says.
  const fs::path trace = dir_ / "trace.txt";
  ASSERT_EQ(ev40("run " + quote(kHalt) + " --fast --until 1s --trace " + quote("cpu=" + trace.string())).code, 3);
  const std::string text = slurp(trace);
  // (The boot code has one too, in ROM; the program's is in SDRAM at 0x0c1.....)
  auto in_sdram = [&](size_t pos) {
    const size_t line = text.rfind('\n', pos), address = text.rfind("cpu: 0c1", pos);
    return address != std::string::npos && (line == std::string::npos || address > line);
  };
  size_t msr = text.find("msr cpsr_c, #0xd3");
  while (msr != std::string::npos && !in_sdram(msr)) msr = text.find("msr cpsr_c, #0xd3", msr + 1);
  ASSERT_NE(msr, std::string::npos);
  const size_t at = text.rfind('\n', msr) + 1;
  const unsigned long long seconds = std::stoull(text.substr(at));
  const unsigned long long nanoseconds = std::stoull(text.substr(text.find('.', at) + 1));
  // The last slice ends 20 us later, with the message's bytes still in the FIFO.
  const std::string until = std::to_string(seconds * 1'000'000'000ull + nanoseconds + 20'000) + "ns";
  const Outcome run = ev40("run " + quote(kHalt) + " --fast --until " + until);
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_EQ(run.out, "halting\n");
}

TEST_F(ProgramTest, StrictModeAndRtcOptionsAreAccepted) {
  const Outcome run = ev40("run " + quote(kHello) + " --fast --strict --rtc '2024-02-29 23:59:58' --until 20ms");
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "hello from the test program\n");
}

TEST_F(ProgramTest, RawLoadsGoWhereTheySay) {
  // The halt program's bytes, loaded raw over the hello program's main: it halts instead.
  const fs::path bin = dir_ / "halt.bin";
  ASSERT_EQ(std::system((quote(ARM_OBJCOPY) + " -O binary " + quote(kHalt) + " " + quote(bin)).c_str()), 0);
  const Outcome over = ev40("run " + quote(kHello) + " --load " + quote(bin.string() + "@0x0c100000") + " --fast --until 1s");
  EXPECT_EQ(over.code, 3) << over.err;
  EXPECT_EQ(over.out, "halting\n");
  // Raw images alone: the first one starts at its address.
  const Outcome alone = ev40("run --load " + quote(bin.string() + "@0x0c100000") + " --fast --until 1s");
  EXPECT_EQ(alone.code, 3) << alone.err;
  EXPECT_EQ(alone.out, "halting\n");
}

TEST_F(ProgramTest, IoTraceNamesRegistersAndCpuTraceDisassembles) {
  const fs::path trace = dir_ / "trace.txt";
  const Outcome run = ev40("run " + quote(kHalt) + " --fast --until 1s --trace " + quote("cpu,io,irq=" + trace.string()));
  EXPECT_EQ(run.code, 3) << run.err;
  const std::string text = slurp(trace);
  EXPECT_NE(text.find("uart0.UTXH <- 0x68"), std::string::npos);  // 'h'
  EXPECT_NE(text.find("clock_power.PLLCON <- 0x38021"), std::string::npos);
  EXPECT_NE(text.find("msr cpsr_c, #0xd3"), std::string::npos);
  EXPECT_EQ(run.out, "halting\n");
}

TEST_F(ProgramTest, IoTraceReportsAnUnmappedAddressOnce) {
  // A raw program: two loads from 0x08000000, where nothing is, then the halt.
  const std::string code = std::string(
      "\x02\x03\xa0\xe3"   // mov r0, #0x08000000
      "\x00\x10\x90\xe5"   // ldr r1, [r0]
      "\x00\x10\x90\xe5"   // ldr r1, [r0]
      "\xd3\xf0\x21\xe3"   // msr cpsr_c, #0xd3
      "\xfe\xff\xff\xea",  // b .
      20);
  const fs::path bin = file("unmapped.bin", code);
  const Outcome run = ev40("run --load " + quote(bin.string() + "@0x0c100000") + " --fast --until 1s --trace io");
  EXPECT_EQ(run.code, 3);
  size_t count = 0;
  for (const std::string& line : lines(run.err)) count += line.find("unmapped read") != std::string::npos;
  EXPECT_EQ(count, 1u) << run.err;
  // With --strict the same load is a data abort: the boot code's default handler runs.
  const Outcome strict = ev40("run --load " + quote(bin.string() + "@0x0c100000") + " --fast --strict --until 1s --trace irq");
  EXPECT_NE(strict.err.find("data abort entry"), std::string::npos) << strict.err;
}

TEST_F(ProgramTest, AGapInABlockIsTracedAndCountedInTheSummary) {
  // A raw program: two loads from the interrupt controller's 0x28, between I_ISPC and F_ISPR.
  const std::string code = std::string(
      "\x1e\x06\xa0\xe3"   // mov r0, #0x01e00000
      "\x28\x10\x90\xe5"   // ldr r1, [r0, #0x28]
      "\x28\x10\x90\xe5"   // ldr r1, [r0, #0x28]
      "\xd3\xf0\x21\xe3"   // msr cpsr_c, #0xd3
      "\xfe\xff\xff\xea",  // b .
      20);
  const fs::path bin = file("gap.bin", code);
  const Outcome run = ev40("run --load " + quote(bin.string() + "@0x0c100000") + " --fast --until 1s --trace io");
  EXPECT_EQ(run.code, 3);
  size_t traced = 0, summaries = 0;
  for (const std::string& line : lines(run.err)) {
    traced += line.find("01e00028 intc.(no register) -> 0x0") != std::string::npos;
    summaries += line.find("ev40: 2 accesses to an offset where a block has no register") == 0;
  }
  EXPECT_EQ(traced, 2u) << run.err;
  EXPECT_EQ(summaries, 1u) << run.err;
  // Without a trace the summary still counts them.
  const Outcome quiet = ev40("run --load " + quote(bin.string() + "@0x0c100000") + " --fast --until 1s");
  EXPECT_NE(quiet.err.find("2 accesses to an offset where a block has no register"), std::string::npos) << quiet.err;
}

}  // namespace
