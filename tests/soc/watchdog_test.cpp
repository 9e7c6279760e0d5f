// The watchdog on its registers under virtual time: on after reset with the reset enabled,
// its tick for each prescaler and division, the interrupt and the reload from WTDAT, and
// the board reset.
#include "soc/watchdog.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "sim/machine.h"
#include "soc/interrupt_controller.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::Time;

// Runs the watchdog under virtual time and checks it just before and exactly at each expected
// time-out. A test stops the counter through WTCON, sets WTCNT and WTDAT, then enables it and
// advances the machine. Time-outs show up in two places: the pending bit of the interrupt
// controller and the list of reset times filled by the callback. The pending bit stays set until a
// test clears it, so repeated time-outs need a clear in between.
constexpr uint32_t kWtcon = 0x0, kWtdat = 0x4, kWtcnt = 0x8;
constexpr uint32_t kEnable = 1u << 5, kInterrupt = 1u << 2, kReset = 1u << 0;

class WatchdogTest : public ::testing::Test {
 protected:
  WatchdogTest() { machine_.set_idle(true); }  // no guest code: time moves event to event
  uint32_t r(uint32_t offset) { return wdt_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { wdt_.write(offset, value, Width::Word); }
  bool pending() { return intc_.pending() & (1u << irq::kWdt); }
  void clear() { intc_.write(InterruptController::kIIspc, 1u << irq::kWdt, Width::Word); }

  sim::Machine machine_;  // 8 MHz after reset
  InterruptController intc_{machine_};
  std::vector<Time> resets_;
  std::function<void()> on_reset_;  // what the board's reset does besides being counted
  // The callback uses resets_ and on_reset_, so both are declared before the watchdog. An empty
  // std::function throws when called, hence the test before the call.
  Watchdog wdt_{machine_, intc_, [this] {
                  resets_.push_back(machine_.now());
                  if (on_reset_) on_reset_();
                }};
};

TEST_F(WatchdogTest, AfterPowerOnItCountsAndResetsTheBoard) {
  EXPECT_EQ(r(kWtcon), 0x8021u);
  EXPECT_EQ(r(kWtdat), 0x8000u);
  EXPECT_EQ(r(kWtcnt), 0x8000u);
  // 8 MHz / (0x80 + 1) / 16: a tick is 258 µs; 0x8000 ticks are 8.454144 s.
  const Time tick = 258 * kMicrosecond;
  machine_.run_until(kSecond);
  // The division drops the unfinished tick: 1 s / 258 µs gives 3875, so the counter reads 28893.
  EXPECT_EQ(r(kWtcnt), 0x8000u - kSecond / tick);
  machine_.run_until(0x8000 * tick - 1);
  EXPECT_TRUE(resets_.empty());
  machine_.run_until(0x8000 * tick);
  ASSERT_EQ(resets_.size(), 1u);
  EXPECT_EQ(resets_[0], 0x8000 * tick);
  EXPECT_FALSE(pending()) << "the reset value leaves the interrupt off";
  EXPECT_EQ(r(kWtcnt), 0x8000u) << "reloaded from WTDAT";
  // The callback only records the time here, so the watchdog runs on from the reloaded count and
  // expires again one full period later.
  machine_.run_until(2 * 0x8000 * tick);
  EXPECT_EQ(resets_.size(), 2u);
}

TEST_F(WatchdogTest, TheBootCodesDisableWriteStopsIt) {
  machine_.run_until(kMillisecond);
  w(kWtcon, 0);
  const uint32_t held = r(kWtcnt);
  EXPECT_EQ(held, 0x8000u - 3);  // 1 ms = 3 ticks of 258 µs
  // Sixty seconds would cover seven full periods if the counter were still running.
  machine_.run_until(60 * kSecond);
  EXPECT_EQ(r(kWtcnt), held);
  EXPECT_TRUE(resets_.empty());
  EXPECT_FALSE(pending());
}

struct TickCase {
  uint32_t prescaler, select;
  Time tick;  // at 64 MHz
};
// A tick is (prescaler + 1) * (16 << select) / MCLK; for {63, 1} that is 64 * 32 / 64 MHz = 32 µs.
// Time counts picoseconds, so 250'000 is 250 ns.
const TickCase kTickCases[] = {
    {0, 0, 250'000},                // 64 MHz / 1 / 16
    {0, 1, 500'000},                // / 32
    {0, 2, kMicrosecond},           // / 64
    {0, 3, 2 * kMicrosecond},       // / 128
    {63, 1, 32 * kMicrosecond},     // / 64 / 32
    {255, 3, 512 * kMicrosecond},   // / 256 / 128
};

TEST_F(WatchdogTest, InterruptModeRequestsAtZeroAndReloadsFromWtdatForEachDivision) {
  machine_.set_mclk_hz(64'000'000);
  for (const TickCase& c : kTickCases) {
    SCOPED_TRACE(testing::Message() << "prescaler " << c.prescaler << " select " << c.select);
    // Stopping first keeps the counter still while it is set up, and the clear removes the request
    // left by the previous case's last time-out.
    w(kWtcon, 0);
    clear();
    w(kWtdat, 40);
    // The start count differs from WTDAT so that the two periods can be told apart: 100 ticks to
    // the first time-out, then 40 to the next.
    w(kWtcnt, 100);
    const Time t0 = machine_.now();
    w(kWtcon, c.prescaler << 8 | c.select << 3 | kEnable | kInterrupt);
    // Half a tick past the thirtieth keeps the reading away from a tick edge: 100 - 30 = 70.
    machine_.run_until(t0 + 30 * c.tick + c.tick / 2);
    EXPECT_EQ(r(kWtcnt), 70u);
    machine_.run_until(t0 + 100 * c.tick - 1);
    EXPECT_FALSE(pending());
    machine_.run_until(t0 + 100 * c.tick);
    EXPECT_TRUE(pending());
    EXPECT_EQ(r(kWtcnt), 40u);
    clear();
    machine_.run_until(t0 + 140 * c.tick - 1);
    EXPECT_FALSE(pending());
    machine_.run_until(t0 + 140 * c.tick);
    EXPECT_TRUE(pending()) << "the next time-out counts WTDAT's ticks";
  }
  EXPECT_TRUE(resets_.empty());
  w(kWtcon, 0);
}

TEST_F(WatchdogTest, EnablingDoesNotLoadWtdat) {
  w(kWtcon, 0);
  w(kWtcnt, 10);
  w(kWtdat, 1000);
  w(kWtcon, kEnable | kInterrupt);  // prescaler 0, 1/16: 2 µs at 8 MHz
  // Ten ticks of 2 µs end here; had enabling loaded WTDAT, the first time-out would come only
  // after 1000 ticks, at 2 ms.
  machine_.run_until(20 * kMicrosecond);
  EXPECT_TRUE(pending());
  EXPECT_EQ(r(kWtcnt), 1000u);
}

TEST_F(WatchdogTest, ABoardResetThatResetsTheWatchdogStartsItAgainFromItsResetState) {
  // The watchdog is reset from inside its own time-out callback, so the state set there must
  // survive the rest of the time-out handling.
  on_reset_ = [this] { wdt_.reset(); };
  w(kWtcon, 0);
  w(kWtcnt, 5);
  w(kWtcon, kEnable | kReset);  // 2 µs ticks
  machine_.run_until(10 * kMicrosecond);
  ASSERT_EQ(resets_.size(), 1u);
  EXPECT_EQ(resets_[0], 10 * kMicrosecond);
  EXPECT_EQ(r(kWtcon), 0x8021u);
  EXPECT_EQ(r(kWtcnt), 0x8000u);
  // The prescaler is back at 0x80 as well, so the second period has 258 µs ticks instead of 2 µs
  // ones.
  machine_.run_until(10 * kMicrosecond + 0x8000 * 258 * kMicrosecond);
  EXPECT_EQ(resets_.size(), 2u) << "counting again from the reset state";
}

TEST_F(WatchdogTest, FollowsMclkAndNamesItsRegisters) {
  w(kWtcon, 0);
  w(kWtcnt, 1000);
  w(kWtcon, kEnable | kInterrupt);  // 2 µs ticks at 8 MHz
  machine_.run_until(200 * kMicrosecond);
  EXPECT_EQ(r(kWtcnt), 900u);
  // The count reached so far is kept and only the tick changes: 100 µs at 250 ns take 400 from
  // 900.
  machine_.set_mclk_hz(64'000'000);  // 250 ns ticks
  machine_.run_until(300 * kMicrosecond);
  EXPECT_EQ(r(kWtcnt), 500u);
  machine_.run_until(300 * kMicrosecond + 500 * 250'000 - 1);
  EXPECT_FALSE(pending());
  machine_.run_until(300 * kMicrosecond + 500 * 250'000);
  EXPECT_TRUE(pending());
  // WTDAT was not written in this test, so the reload brings its reset value.
  EXPECT_EQ(wdt_.read(kWtcnt, Width::Half), 0x8000u) << "reloaded from WTDAT";
  EXPECT_STREQ(wdt_.register_name(kWtcon), "WTCON");
  EXPECT_STREQ(wdt_.register_name(kWtcnt), "WTCNT");
  EXPECT_EQ(wdt_.register_name(0xc), nullptr);
}

}  // namespace
}  // namespace ev40::soc
