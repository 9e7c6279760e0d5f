// Clock and power management on its registers: MCLK from the crystal, through the PLL after
// its lock time, and in slow mode; MCLK held while the PLL locks, the core and the blocks it
// clocks standing still; IDLE and STOP putting the core to sleep until an interrupt.
#include "soc/clock_power.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/machine.h"
#include "sim/state_stream.h"
#include "soc/adc.h"
#include "soc/interrupt_controller.h"
#include "soc/lcd_controller.h"
#include "soc/pwm_timers.h"
#include "soc/uart.h"
#include "soc/watchdog.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kNanosecond;
using sim::Time;

constexpr uint32_t kPllcon = 0x0, kClkcon = 0x4, kClkslow = 0x8, kLocktime = 0xc;
constexpr Time kLock = 4095 * 125'000;  // LOCKTIME 0xfff: 4095 cycles of 8 MHz, 511.875 µs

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

// A saved clock restores only where it agrees with itself and with MCLK: a PLL rate that no
// PLLCON gives, or an MCLK other than the registers give, is a file no board wrote.
TEST_F(ClockPowerTest, ARestoredClockMustGiveTheMachinesMclk) {
  for (uint32_t pllcon = 0; pllcon <= 0xff3f3; ++pllcon) {
    if ((pllcon & 0xff3f3) == pllcon) {
      ASSERT_TRUE(ClockPower::pll_can_give(ClockPower::pll_output_hz(pllcon))) << pllcon;
    }
  }
  firmware_setup();
  machine_.run_until(kLock);
  ASSERT_EQ(machine_.mclk_hz(), 64'000'000u);
  sim::StateWriter saved;
  clocks_.save(saved);
  const std::vector<uint8_t> bytes = saved.take();
  struct Case {
    const char* what;
    uint64_t machine_hz, pll_hz;  // pll_hz 0: as saved
    const char* refusal;          // nullptr: restored
  } const cases[] = {
      {"as saved", 64'000'000, 0, nullptr},
      {"another MCLK", 8'000'000, 0, "MCLK at 8000000 Hz where the clock registers give 64000000"},
      {"a PLL no PLLCON gives", 64'000'000, 64'000'001, "a PLL at 64000001 Hz, which no PLLCON gives"},
      {"a PLL of exahertz", 64'000'000, 18445055223913287680u, "which no PLLCON gives"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> state = bytes;
    if (c.pll_hz) std::memcpy(state.data() + state.size() - 8, &c.pll_hz, 8);  // the section ends with it
    sim::Machine machine;
    ClockPower clocks(machine);
    machine.set_mclk_hz(c.machine_hz);  // as the machine's own state restored it
    sim::StateReader r(state);
    if (!c.refusal) {
      EXPECT_NO_THROW(clocks.restore(r)) << c.what;
      continue;
    }
    try {
      clocks.restore(r);
      ADD_FAILURE() << c.what << ": restored";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

// The core on RAM at 0, the clock's registers on the bus: a store of r0 to PLLCON, then a loop
// that counts in r2 (add, 1 cycle; b, 3 cycles).
class ClockPowerCoreTest : public ::testing::Test {
 protected:
  ClockPowerCoreTest() {
    machine_.bus().map_memory("ram", 0, static_cast<uint32_t>(ram_.size()), ram_.data(), true, {});
    machine_.bus().map_device(clocks_, ClockPower::kBase, ClockPower::kSize, {});
    const uint32_t code[] = {0xe5810000, 0xe2822001, 0xeafffffd};  // str r0, [r1]; 1: add r2, #1; b 1b
    machine_.bus().poke_memory(0, code, sizeof code);
    machine_.cpu().reset();
    machine_.cpu().set_reg(0, 0x38021);
    machine_.cpu().set_reg(1, ClockPower::kBase + kPllcon);
  }
  uint32_t counted() { return machine_.cpu().reg(2); }

  sim::Machine machine_;
  ClockPower clocks_{machine_};
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(4096);
};

TEST_F(ClockPowerCoreTest, APllconWriteHoldsTheCoreForTheLockTimeThenItRunsAt64Mhz) {
  ASSERT_TRUE(machine_.step(kMillisecond));  // the store, at 0
  EXPECT_TRUE(machine_.mclk_held());
  const uint64_t cycles = machine_.cpu().cycles();
  machine_.run_until(kLock - 1);
  EXPECT_EQ(machine_.now(), kLock - 1);
  EXPECT_EQ(machine_.cpu().cycles(), cycles) << "no cycle while held";
  EXPECT_EQ(counted(), 0u);
  ASSERT_TRUE(machine_.step(kMillisecond));  // the first add: at the lock's end, one cycle of 64 MHz
  EXPECT_EQ(counted(), 1u);
  EXPECT_EQ(machine_.now(), kLock + 15'625);
  EXPECT_FALSE(machine_.mclk_held());
  machine_.run_until(kLock + kMillisecond);
  EXPECT_NEAR(counted(), 16'000u, 2u);  // 64,000 cycles, 4 an iteration
}

TEST_F(ClockPowerCoreTest, InSlowModeALockHoldsNothingUntilSlowBitIsCleared) {
  clocks_.write(kClkslow, 0x18, Width::Word);  // slow: 8 MHz / 16, 500 kHz
  ASSERT_TRUE(machine_.step(kMillisecond));
  EXPECT_FALSE(machine_.mclk_held());
  machine_.run_until(100 * kMicrosecond);
  EXPECT_NEAR(counted(), 12u, 1u) << "50 cycles run during the lock";
  // Back to the PLL side while it still locks: held for the rest of the lock.
  clocks_.write(kClkslow, 0x08, Width::Word);
  EXPECT_TRUE(machine_.mclk_held());
  const uint32_t before = counted();
  machine_.run_until(kLock - 1);
  EXPECT_EQ(counted(), before);
  machine_.run_until(kLock + kMillisecond);
  EXPECT_EQ(machine_.mclk_hz(), 64'000'000u);
  EXPECT_NEAR(counted() - before, 16'000u, 2u);
}

// Every block clocked by MCLK, each busy across the hold: timer 0 reloading every 1 ms, the
// watchdog timing out every 512 µs, a conversion of 1.024 ms, two UART frames of 1.02 ms each,
// and the LCD's line count. No guest code: time moves event to event.
struct Blocks {
  Blocks() {
    machine.set_idle(true);
    timers.write(0x0c, 500, Width::Word);  // TCNTB0: 500 ticks of 2 µs
    timers.write(0x04, 3, Width::Word);    // TCFG1: 1/16
    timers.write(0x08, 0xa, Width::Word);  // TCON: manual update, auto-reload
    timers.write(0x08, 0x9, Width::Word);  // start, auto-reload
    watchdog.write(0x4, 0x100, Width::Word);  // WTDAT, WTCNT: 256 ticks of 2 µs
    watchdog.write(0x8, 0x100, Width::Word);
    watchdog.write(0x0, 0x24, Width::Word);   // enabled, 1/16, interrupt, no reset
    adc.write(Adc::kAdcpsr, 255, Width::Word);  // 8192 cycles
    adc.write(Adc::kAdccon, Adc::kEnableStart, Width::Word);
    uart.write(Uart::kUlcon, 3, Width::Word);    // 8N1
    uart.write(Uart::kUbrdiv, 50, Width::Word);  // 816 cycles a bit
    for (uint32_t byte : {'a', 'b'}) uart.write(Uart::kUtxh, byte, Width::Byte);
    lcd.write(LcdController::kLcdcon2, 239 | 79 << 10, Width::Word);  // 240 lines of 1608 cycles
    lcd.write(LcdController::kLcdcon1, 10 << 12 | 1, Width::Word);     // CLKVAL 10, ENVID
  }
  std::vector<uint32_t> read() {
    return {timers.read(0x14, Width::Word), watchdog.read(0x8, Width::Word),
            adc.read(Adc::kAdccon, Width::Word), uart.read(Uart::kUtrstat, Width::Word),
            lcd.read(LcdController::kLcdcon1, Width::Word) >> 22, intc.pending()};
  }

  sim::Machine machine;  // 8 MHz after reset
  InterruptController intc{machine};
  ClockPower clocks{machine};
  PwmTimers timers{machine, intc};
  Watchdog watchdog{machine, intc, {}};
  Adc adc{machine, intc};
  Uart uart{machine, intc, 0};
  LcdController lcd{machine};
};

// A lock to an unchanged rate (Fpllo 8 MHz), written mid-cycle: during the hold each block reads
// what it read at its start, and after it what the same blocks without a hold read the hold's
// length earlier. Read every 37 ns, well within a cycle of 125 ns: a block that drops the part
// of its cycle under way is off by more than that.
TEST(ClockPowerHold, EveryBlockClockedByMclkStandsStillDuringTheHoldAndGoesOnAfterIt) {
  ASSERT_EQ(ClockPower::pll_output_hz(0x60), 8'000'000u);
  Blocks held, unheld;
  const Time write = 100 * kMicrosecond + 300 * kNanosecond;
  bool written = false;
  for (Time t = 0; t < 4 * kMillisecond; t += 37 * kNanosecond) {
    if (!written && t >= write) {
      held.machine.run_until(write);
      held.clocks.write(kPllcon, 0x60, Width::Word);
      ASSERT_TRUE(held.machine.mclk_held());
      written = true;
    }
    held.machine.run_until(t);
    unheld.machine.run_until(t < write ? t : t < write + kLock ? write : t - kLock);
    ASSERT_EQ(held.read(), unheld.read()) << "at " << t << " ps";
  }
  EXPECT_FALSE(held.machine.mclk_held());
  EXPECT_NE(unheld.read(), Blocks().read()) << "the blocks moved on";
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
