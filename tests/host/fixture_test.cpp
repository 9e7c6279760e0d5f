// The firmware test fixture on the hello test program: calls by name with register and stack
// arguments, pointer arguments in scratch memory, UART0 both ways, the register-write log,
// and the ways a call ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "host/fixture.h"

namespace ev40::host {
namespace {

namespace fs = std::filesystem;
using sim::kMillisecond;

const std::string kHello = std::string(HOST_PROGRAMS) + "/hello.elf";

class FixtureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f.call("set_up", {}, 10 * kMillisecond).returned);
  }
  Fixture f{kHello};
};

TEST(FixtureStart, StopsWhereTheBootCodeWouldEnterMain) {
  Fixture f(kHello);
  EXPECT_EQ(f.image().entry, f.symbol("main"));
  const cpu::Arm7tdmi& core = f.machine().cpu();
  EXPECT_EQ(core.mode(), cpu::Mode::Supervisor);
  EXPECT_EQ(core.cpsr() & (cpu::psr::I | cpu::psr::F), cpu::psr::I | cpu::psr::F);
  EXPECT_EQ(f.uart0_output(), "");  // no firmware code has run
  EXPECT_EQ(f.read32(0x01d30000) & 0x20, 0u);  // the boot code turned the watchdog off
}

TEST(FixtureStart, ReportsWhatCannotBeLoaded) {
  EXPECT_THROW(Fixture("/nonexistent/image.elf"), std::runtime_error);
  EXPECT_THROW(Fixture(std::string(HOST_PROGRAMS) + "/outside.elf"), std::runtime_error);
  Fixture f(kHello);
  try {
    f.symbol("no_such_function");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_function"), std::string::npos);
  }
  EXPECT_THROW(f.read32(0x08000000), std::runtime_error);
  EXPECT_THROW(f.write32(0x01d00020, 1), std::runtime_error);  // a device, not memory
}

TEST_F(FixtureTest, PassesSevenArgumentsFourInRegistersThreeOnTheStack) {
  const auto r = f.call("weigh", {1, 2, 3, 4, 5, 6, 7}, 1 * kMillisecond);
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.r0, 1u + 4 + 9 + 16 + 25 + 36 + 49);
  EXPECT_GT(r.elapsed, 0u);
  EXPECT_LT(r.elapsed, 1 * kMillisecond);
  // Negative values as the function sees them.
  EXPECT_EQ(static_cast<int32_t>(f.call("weigh", {static_cast<uint32_t>(-1), 0, 0, 0, 0, 0, 1}, kMillisecond).r0), 6);
}

TEST_F(FixtureTest, CallsThumbFunctions) {
  ASSERT_EQ(f.symbol("thumb_triple") & 1, 1u);
  const auto r = f.call("thumb_triple", {14}, kMillisecond);
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.r0, 42u);
  EXPECT_EQ(f.call("weigh", {1, 1, 1, 1, 1, 1, 1}, kMillisecond).r0, 28u);  // back in ARM state
}

TEST_F(FixtureTest, PointerArgumentsInScratchMemory) {
  const uint32_t text = f.scratch_string("weighed\n");
  EXPECT_TRUE(f.call("say", {text}, 10 * kMillisecond).returned);
  // say() returns once the last byte is in the FIFO; the bytes leave at the line rate.
  f.run_for(2 * kMillisecond);
  EXPECT_EQ(f.uart0_output(), "weighed\n");

  const uint8_t bytes[] = {1, 2, 3, 200};
  const uint32_t p = f.scratch(sizeof bytes);
  EXPECT_EQ(p % 8, 0u);
  EXPECT_NE(p, text);
  f.write_bytes(p, bytes);
  const auto r = f.call("sum_and_double", {p, 4}, kMillisecond);
  EXPECT_EQ(r.r0, 206u);
  EXPECT_EQ(f.read_bytes(p, 4), (std::vector<uint8_t>{2, 4, 6, 144}));
  EXPECT_EQ(f.read8(p + 3), 144);
}

TEST_F(FixtureTest, LogsRegisterWritesWithNameValueAndTime) {
  f.clear_writes();
  const sim::Time start = f.now();
  ASSERT_TRUE(f.call("say", {f.scratch_string("ok")}, 10 * kMillisecond).returned);
  const auto tx = f.writes_to("UTXH0");
  ASSERT_EQ(tx.size(), 2u);
  EXPECT_EQ(tx[0].value, static_cast<uint32_t>('o'));
  EXPECT_EQ(tx[1].value, static_cast<uint32_t>('k'));
  EXPECT_EQ(tx[0].address, 0x01d00020u);
  EXPECT_EQ(tx[0].width, cpu::Width::Byte);
  EXPECT_EQ(tx[0].device + "." + tx[0].name, "uart0.UTXH");
  EXPECT_GE(tx[0].time, start);
  EXPECT_GT(tx[1].time, tx[0].time);
  EXPECT_EQ(f.writes_to("uart0.UTXH").size(), 2u);
  EXPECT_EQ(f.writes_to("UTXH1").size(), 0u);
  // set_up wrote the PLL and the five UART0 registers, in the firmware's order.
  f.clear_writes();
  ASSERT_TRUE(f.call("set_up", {}, 10 * kMillisecond).returned);
  std::vector<std::string> names;
  for (const auto& w : f.writes()) names.push_back(w.name);
  EXPECT_EQ(names, (std::vector<std::string>{"WTCON", "LOCKTIME", "PLLCON", "UFCON", "UMCON", "ULCON",
                                             "UBRDIV", "UCON"}));
}

TEST_F(FixtureTest, FeedsUart0AtAGivenTime) {
  const sim::Time at = f.now() + 50 * kMillisecond;
  f.feed_uart0("four\n", at);
  const auto r = f.call("read_line_length", {}, 100 * kMillisecond);
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.r0, 4u);
  // Five frames of 10 bits at 114,286 baud after the feed time.
  EXPECT_GT(f.now(), at + 5 * 10 * 8750 * sim::kNanosecond - sim::kMicrosecond);
  EXPECT_LT(f.now(), at + 1 * kMillisecond);
}

TEST_F(FixtureTest, AFeedLongerThanUart0sHostEndArrivesWhole) {
  const std::string line(3 * soc::Uart::kHostLineCapacity, 'w');
  f.feed_uart0(line + "\n");
  const auto r = f.call("read_line_length", {}, 2 * sim::kSecond);
  EXPECT_TRUE(r.returned);
  EXPECT_EQ(r.r0, line.size());
}

TEST_F(FixtureTest, AFunctionThatNeverReturnsRunsToTheLimit) {
  const auto r = f.call("read_line_length", {}, 20 * kMillisecond);  // nothing to read
  EXPECT_FALSE(r.returned);
  EXPECT_GE(r.elapsed, 20 * kMillisecond);
  EXPECT_LT(r.elapsed, 20 * kMillisecond + sim::kMicrosecond);  // the instruction under way ends
  // The next call starts afresh.
  EXPECT_EQ(f.call("thumb_triple", {5}, kMillisecond).r0, 15u);
}

TEST_F(FixtureTest, AFatalHaltIsNoReturn) {
  const auto r = f.call("fatal", {}, 10 * kMillisecond);
  EXPECT_FALSE(r.returned);
  EXPECT_TRUE(f.machine().halted());
  EXPECT_EQ(f.board().segments(), 0x75);
  EXPECT_EQ(f.uart0_output(), "fatal\n");
}

TEST_F(FixtureTest, RunsMainAndWaitsForItsOutput) {
  EXPECT_FALSE(f.call("main", {}, 5 * kMillisecond).returned);  // it echoes for ever
  EXPECT_EQ(f.uart0_output(), "hello from the test program\n");
  f.clear_uart0();
  f.feed_uart0("scale\n");
  EXPECT_TRUE(f.run_until_output("SCA", 10 * kMillisecond));
  EXPECT_EQ(f.uart0_output(), "SCA");  // stopped right after the byte that completed it
  EXPECT_TRUE(f.run_until_output("LE\n", 10 * kMillisecond));
  EXPECT_FALSE(f.run_until_output("more", 10 * kMillisecond));
  EXPECT_EQ(f.uart0_output(), "SCALE\n");
}

// Coverage counted across fixtures: two fixtures' calls, merged in one file; once it is
// written, fixtures count no more.
TEST(FixtureCoverage, MergesTheCountsOfEveryFixtureIntoOneTracefile) {
  const std::string observed = std::string(HOST_PROGRAMS) + "/observed.elf";
  const fs::path file = fs::temp_directory_path() / ("ev40-fixture-coverage-" + std::to_string(::getpid()) + ".info");
  Fixture::count_coverage(file.string());
  for (uint32_t calls : {1u, 2u}) {
    Fixture f(observed);
    for (uint32_t i = 0; i < calls; ++i) ASSERT_EQ(f.call("plus_seven", {i}, kMillisecond).r0, i + 7);
  }
  std::string error;
  ASSERT_TRUE(Fixture::write_coverage(error)) << error;
  Fixture{observed}.call("plus_seven", {0}, kMillisecond);
  ASSERT_TRUE(Fixture::write_coverage(error)) << error;  // nothing counted: the file stays
  std::ifstream in(file);
  const std::string tracefile((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file);
  EXPECT_NE(tracefile.find("FNDA:3,plus_seven\n"), std::string::npos) << tracefile;
  EXPECT_NE(tracefile.find("FNDA:0,never_called\n"), std::string::npos) << tracefile;
}

}  // namespace
}  // namespace ev40::host
