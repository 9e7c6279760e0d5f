// Clock and power management on its registers: MCLK from the crystal, through the PLL after
// its lock time, and in slow mode; IDLE and STOP putting the core to sleep until an interrupt.
#include "soc/clock_power.h"

#include <gtest/gtest.h>

#include "sim/machine.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::Time;

constexpr uint32_t kPllcon = 0x0, kClkcon = 0x4, kClkslow = 0x8, kLocktime = 0xc;

class ClockPowerTest : public ::testing::Test {
 protected:
  ClockPowerTest() { machine_.set_idle(true); }  // no guest code: time moves event to event
  uint32_t r(uint32_t offset) { return clocks_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { clocks_.write(offset, value, Width::Word); }
  // The firmware's sys_init steps 3 to 6.
  void firmware_setup() {
    w(kLocktime, 0xfff);
    w(kPllcon, 0x38021);
    w(kClkslow, 8);
    w(kClkcon, 0x7ff8);
  }

  sim::Machine machine_;
  ClockPower clocks_{machine_};
};

TEST_F(ClockPowerTest, ResetValuesAndTheCrystalsRate) {
  EXPECT_EQ(r(kPllcon), 0x38080u);
  EXPECT_EQ(r(kClkcon), 0x7ff8u);
  EXPECT_EQ(r(kClkslow), 0x9u);
  EXPECT_EQ(r(kLocktime), 0xfffu);
  EXPECT_EQ(machine_.mclk_hz(), 8'000'000u);
  machine_.run_until(10 * kMillisecond);
  EXPECT_EQ(machine_.mclk_hz(), 8'000'000u) << "the PLL is not used until programmed";
  EXPECT_STREQ(clocks_.register_name(kLocktime), "LOCKTIME");
  EXPECT_EQ(clocks_.register_name(0x10), nullptr);
}

TEST_F(ClockPowerTest, FirmwareSetupGives64MhzAfterTheLockTime) {
  firmware_setup();
  const Time lock = 4095 * 125'000;  // 0xfff cycles of 8 MHz: 511.875 µs
  machine_.run_until(lock - 1);
  EXPECT_EQ(machine_.mclk_hz(), 8'000'000u);
  machine_.run_until(lock);
  EXPECT_EQ(machine_.mclk_hz(), 64'000'000u);
  EXPECT_EQ(r(kPllcon), 0x38021u);
  EXPECT_EQ(r(kClkslow), 8u);
  EXPECT_EQ(r(kClkcon), 0x7ff8u);
}

TEST_F(ClockPowerTest, PllOutputFollowsMdivPdivAndSdiv) {
  const struct {
    uint32_t pllcon;
    uint64_t hz;
  } kCases[] = {
      {0x38021, 64'000'000},  // (56 + 8) * 8 MHz / ((2 + 2) * 2)
      {0x38080, 51'200'000},  // the reset value: 64 * 8 / 10
      {0x34031, 48'000'000},  // 60 * 8 / (5 * 2)
      {0x48032, 32'000'000},  // 80 * 8 / (5 * 4)
      {0x0c020, 40'000'000},  // SDIV 0: 20 * 8 / 4
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "PLLCON 0x" << c.pllcon);
    EXPECT_EQ(ClockPower::pll_output_hz(c.pllcon), c.hz);
    w(kLocktime, 100);
    w(kPllcon, c.pllcon);
    machine_.run_until(machine_.now() + 100 * 125'000);
    EXPECT_EQ(machine_.mclk_hz(), c.hz);
  }
}

TEST_F(ClockPowerTest, SlowModeDividesTheCrystalAndLeavingItReturnsToThePll) {
  firmware_setup();
  machine_.run_until(kMillisecond);
  const struct {
    uint32_t clkslow;
    uint64_t hz;
  } kCases[] = {
      {0x18, 500'000},     // slow, SLOW_VAL 8: 8 MHz / 16
      {0x11, 4'000'000},   // SLOW_VAL 1: 8 MHz / 2
      {0x10, 8'000'000},   // SLOW_VAL 0: the crystal
      {0x08, 64'000'000},  // slow off: the PLL again
  };
  for (const auto& c : kCases) {
    w(kClkslow, c.clkslow);
    EXPECT_EQ(machine_.mclk_hz(), c.hz) << std::hex << "CLKSLOW 0x" << c.clkslow;
  }
  // Powering the PLL down in slow mode, then up: it locks again before it gives MCLK.
  w(kClkslow, 0x38);
  EXPECT_EQ(machine_.mclk_hz(), 500'000u);
  w(kClkslow, 0x18);
  const Time t0 = machine_.now();
  w(kClkslow, 0x08);
  EXPECT_EQ(machine_.mclk_hz(), 8'000'000u) << "unlocked: the crystal";
  machine_.run_until(t0 + 4095 * 125'000);
  EXPECT_EQ(machine_.mclk_hz(), 64'000'000u);
}

TEST_F(ClockPowerTest, IdleAndStopPutTheCoreToSleepUntilAnInterrupt) {
  machine_.set_idle(false);
  for (const uint32_t bit : {1u << 2, 1u << 0}) {
    SCOPED_TRACE(testing::Message() << "CLKCON bit " << bit);
    machine_.cpu().set_irq(false);
    w(kClkcon, r(kClkcon) | bit);  // sleep's read-modify-write
    EXPECT_TRUE(machine_.idle());
    machine_.run_until(machine_.now() + kMillisecond);
    EXPECT_TRUE(machine_.idle()) << "nothing woke it";
    EXPECT_EQ(r(kClkcon), 0x7ff8u | bit);
    machine_.cpu().set_irq(true);  // the interrupt controller asserts IRQ
    machine_.run_until(machine_.now() + kMicrosecond);
    EXPECT_FALSE(machine_.idle());
    EXPECT_EQ(r(kClkcon), 0x7ff8u) << "the bit reads 0 once awake";
  }
}

TEST_F(ClockPowerTest, ResetReturnsToTheCrystal) {
  firmware_setup();
  machine_.run_until(kMillisecond);
  clocks_.reset();
  EXPECT_EQ(machine_.mclk_hz(), 8'000'000u);
  EXPECT_EQ(r(kPllcon), 0x38080u);
}

TEST_F(ClockPowerTest, ByteWritesReachTheirLanes) {
  clocks_.write(kLocktime, 0x10, Width::Byte);
  EXPECT_EQ(r(kLocktime), 0xf10u);
  clocks_.write(kPllcon + 2, 0x3, Width::Byte);  // MDIV's top nibble, unchanged
  EXPECT_EQ(clocks_.read(kPllcon + 1, Width::Byte), 0x80u);
  EXPECT_EQ(r(kPllcon), 0x38080u);
}

}  // namespace
}  // namespace ev40::soc
