// The PWM timers on their registers under virtual time: counts for each prescaler and
// divider, the interrupt at the end of a count, one-shot and auto-reload, manual update,
// stop and restart, clock changes, and the firmware's own uses of timers 0 and 3.
#include "soc/pwm_timers.h"

#include <gtest/gtest.h>

#include "sim/machine.h"
#include "soc/interrupt_controller.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kNanosecond;
using sim::kSecond;
using sim::Time;

constexpr uint32_t kTcfg0 = 0x00, kTcfg1 = 0x04, kTcon = 0x08;
constexpr uint32_t tcntb(int n) { return n < 5 ? 0x0c + 12 * n : 0x48; }
constexpr uint32_t tcmpb(int n) { return 0x10 + 12 * n; }
constexpr uint32_t tcnto(int n) { return n < 5 ? 0x14 + 12 * n : 0x4c; }
// TCON bits of timer n, shifted to its field: start 1, manual update 2, auto-reload 8
// (timer 5's auto-reload is its bit 2, at 26).
constexpr int tcon_shift(int n) { return n == 0 ? 0 : 4 + 4 * n; }
constexpr uint32_t tcon_field(int n, bool start, bool manual, bool reload) {
  const uint32_t reload_bit = n == 5 ? 4 : 8;
  return ((start ? 1u : 0u) | (manual ? 2u : 0u) | (reload ? reload_bit : 0u)) << tcon_shift(n);
}
constexpr unsigned source_of(int n) { return irq::kTimer0 - n; }

class PwmTimersTest : public ::testing::Test {
 protected:
  PwmTimersTest() {
    machine_.set_mclk_hz(64'000'000);
    machine_.set_idle(true);  // no guest code: time passes from event to event, exactly
  }
  uint32_t r(uint32_t offset) { return timers_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { timers_.write(offset, value, Width::Word); }
  void run_to(Time t) { machine_.run_until(t); }
  bool pending(int n) { return intc_.pending() & (1u << source_of(n)); }
  void clear(int n) { intc_.write(InterruptController::kIIspc, 1u << source_of(n), Width::Word); }
  // Prescaler and divider of timer n by read-modify-write, as the firmware does.
  void configure(int n, uint32_t prescaler, uint32_t mux) {
    const int pshift = 8 * (n / 2);
    w(kTcfg0, (r(kTcfg0) & ~(0xffu << pshift)) | prescaler << pshift);
    w(kTcfg1, (r(kTcfg1) & ~(0xfu << 4 * n)) | mux << 4 * n);
  }
  // Manual update, then start, leaving the other timers' bits alone.
  void start(int n, uint32_t count, bool reload) {
    w(tcntb(n), count);
    const uint32_t others = r(kTcon) & ~(0xfu << tcon_shift(n));
    w(kTcon, others | tcon_field(n, false, true, reload));
    w(kTcon, others | tcon_field(n, true, false, reload));
  }

  sim::Machine machine_;
  InterruptController intc_{machine_};
  PwmTimers timers_{machine_, intc_};
};

TEST_F(PwmTimersTest, ResetStateIsAllZeroAndStopped) {
  for (uint32_t offset = 0; offset < PwmTimers::kSize; offset += 4) EXPECT_EQ(r(offset), 0u);
  run_to(kSecond);
  EXPECT_EQ(intc_.pending(), 0u);
  EXPECT_STREQ(timers_.register_name(kTcon), "TCON");
  EXPECT_STREQ(timers_.register_name(tcnto(3)), "TCNTO3");
  EXPECT_STREQ(timers_.register_name(tcntb(5)), "TCNTB5");
  EXPECT_STREQ(timers_.register_name(tcnto(5)), "TCNTO5");
  EXPECT_EQ(timers_.register_name(0x50), nullptr);
}

struct CountCase {
  int timer;
  uint32_t prescaler, mux;
  Time tick;  // the timer clock's period at 64 MHz
};

// Timer clock = 64 MHz / (prescaler + 1) / divider; mux 0..3 = 1/2..1/16, 4 = 1/32.
const CountCase kCountCases[] = {
    {0, 0, 0, 31'250},                     // 32 MHz
    {1, 99, 3, 25 * kMicrosecond},         // 40 kHz: timer0_open_tick, 1..10 per second
    {2, 9, 1, 625 * kNanosecond},          // 1.6 MHz
    {3, 0xc7, 4, 100 * kMicrosecond},      // 10 kHz: the firmware's stopwatch
    {3, 0x3f, 4, 32 * kMicrosecond},       // 31.25 kHz: timer3_delay_s
    {4, 255, 3, 64 * kMicrosecond},        // 15625 Hz: the scale's ramp
    {5, 255, 2, 32 * kMicrosecond},        // 31.25 kHz
    {1, 3, 2, 500 * kNanosecond},          // 2 MHz
};

TEST_F(PwmTimersTest, CountsDownAtItsClockAndRequestsItsInterruptWhenTheCountReachesZero) {
  for (const CountCase& c : kCountCases) {
    SCOPED_TRACE(testing::Message() << "timer " << c.timer << " prescaler " << c.prescaler
                                    << " mux " << c.mux);
    configure(c.timer, c.prescaler, c.mux);
    const uint32_t count = 1000;
    const Time t0 = machine_.now();
    start(c.timer, count, false);
    EXPECT_EQ(r(tcnto(c.timer)), count);
    run_to(t0 + c.tick - 1);
    EXPECT_EQ(r(tcnto(c.timer)), count);
    run_to(t0 + 250 * c.tick);
    EXPECT_EQ(r(tcnto(c.timer)), count - 250);
    run_to(t0 + 999 * c.tick + c.tick / 2);
    EXPECT_EQ(r(tcnto(c.timer)), 1u);
    EXPECT_FALSE(pending(c.timer));
    run_to(t0 + count * c.tick - 1);
    EXPECT_FALSE(pending(c.timer));
    run_to(t0 + count * c.tick);
    EXPECT_TRUE(pending(c.timer));
    EXPECT_EQ(intc_.pending(), 1u << source_of(c.timer)) << "only its own source";
    EXPECT_EQ(r(tcnto(c.timer)), 0u);
    // One-shot: it stays at 0 and requests nothing more; the start bit reads as written.
    clear(c.timer);
    run_to(t0 + 3 * count * c.tick);
    EXPECT_EQ(r(tcnto(c.timer)), 0u);
    EXPECT_FALSE(pending(c.timer));
    EXPECT_TRUE(r(kTcon) & tcon_field(c.timer, true, false, false));
  }
}

TEST_F(PwmTimersTest, Timer0AtAThousandInterruptsASecondKeepsItsPeriodWithoutDrift) {
  // timer0_open_tick(isr, 1000): prescaler 0, divider 1/16 (4 MHz), TCNTB0 = 4000, then
  // TCON = 0xa (auto-reload, manual update) and 0x9 (auto-reload, start).
  configure(0, 0, 3);
  w(tcntb(0), 4000);
  w(kTcon, 0xa);
  w(kTcon, 0x9);
  int interrupts = 0;
  for (int k = 1; k <= 1000; ++k) {
    run_to(k * kMillisecond - 1);
    ASSERT_FALSE(pending(0)) << "period " << k;
    ASSERT_EQ(r(tcnto(0)), 1u) << "period " << k;
    run_to(k * kMillisecond);
    ASSERT_TRUE(pending(0)) << "period " << k;
    ASSERT_EQ(r(tcnto(0)), 4000u) << "reloaded at once, period " << k;
    clear(0);
    ++interrupts;
    run_to(k * kMillisecond + 500 * kMicrosecond);
    ASSERT_EQ(r(tcnto(0)), 2000u) << "period " << k;
  }
  EXPECT_EQ(interrupts, 1000);
}

TEST_F(PwmTimersTest, Timer5CountsOnItsOwnTconBitsIncludingAutoReloadAtBit26) {
  configure(5, 255, 3);  // 64 µs
  start(5, 15625, true);  // TICKS2STABLE: exactly one second
  EXPECT_EQ(r(kTcon), 0x5000000u);
  run_to(kSecond - 1);
  EXPECT_FALSE(pending(5));
  run_to(kSecond);
  EXPECT_TRUE(pending(5));
  clear(5);
  run_to(2 * kSecond);
  EXPECT_TRUE(pending(5)) << "auto-reload";
}

TEST_F(PwmTimersTest, NewCountBufferTakesEffectAtTheNextReloadOnly) {
  configure(0, 0, 0);  // 31.25 ns ticks
  start(0, 100, true);
  const Time tick = 31'250;
  run_to(50 * tick);
  w(tcntb(0), 10);  // double-buffered: the running period keeps its 100 ticks
  EXPECT_EQ(r(tcntb(0)), 10u);
  EXPECT_EQ(r(tcnto(0)), 50u);
  run_to(100 * tick - 1);
  EXPECT_FALSE(pending(0));
  run_to(100 * tick);
  EXPECT_TRUE(pending(0));
  EXPECT_EQ(r(tcnto(0)), 10u);
  clear(0);
  run_to(110 * tick);
  EXPECT_TRUE(pending(0));
}

TEST_F(PwmTimersTest, ManualUpdateLoadsAndHoldsTheCountUntilStarted) {
  configure(2, 0, 0);
  const Time tick = 31'250;
  w(tcntb(2), 300);
  w(tcmpb(2), 100);
  w(kTcon, tcon_field(2, true, true, false));  // start and manual update together: held
  run_to(1000 * tick);
  EXPECT_EQ(r(tcnto(2)), 300u);
  EXPECT_EQ(r(tcmpb(2)), 100u);
  const Time t0 = machine_.now();
  w(kTcon, tcon_field(2, true, false, false));  // manual update off: counting starts
  run_to(t0 + 100 * tick);
  EXPECT_EQ(r(tcnto(2)), 200u);
  // A manual update while counting reloads and holds again.
  w(tcntb(2), 7);
  w(kTcon, tcon_field(2, true, true, false));
  run_to(t0 + 2000 * tick);
  EXPECT_EQ(r(tcnto(2)), 7u);
  EXPECT_FALSE(pending(2));
}

TEST_F(PwmTimersTest, ClearingStartFreezesTheCountAndSettingItResumes) {
  configure(1, 0, 0);
  const Time tick = 31'250;
  start(1, 1000, false);
  run_to(400 * tick);
  w(kTcon, 0);
  EXPECT_EQ(r(tcnto(1)), 600u);
  run_to(5000 * tick);
  EXPECT_EQ(r(tcnto(1)), 600u);
  EXPECT_FALSE(pending(1));
  w(kTcon, tcon_field(1, true, false, false));  // resumes from 600
  run_to(5000 * tick + 600 * tick - 1);
  EXPECT_FALSE(pending(1));
  run_to(5000 * tick + 600 * tick);
  EXPECT_TRUE(pending(1));
  EXPECT_EQ(r(tcnto(1)), 0u);
}

TEST_F(PwmTimersTest, FirmwareStopwatchReadsTicksOfAHundredMicrosecondsAndEndsAtZero) {
  // timer3_start: prescaler 1 = 0xc7, divider 1/32, TCNTB3 = 0xffff, TCON bits 19..16 =
  // 0b0010 then 0b0001; timer3_stop returns 65535 - TCNTO3.
  configure(3, 0xc7, 4);
  w(tcntb(3), 0xffff);
  w(kTcon, (r(kTcon) & ~0xf0000u) | 0x20000);
  w(kTcon, (r(kTcon) & ~0xf0000u) | 0x10000);
  EXPECT_NE(r(tcnto(3)), 0u) << "the start sequence waits for a non-zero count";
  const struct {
    Time at;
    uint32_t elapsed;
  } kReadings[] = {
      {99 * kMicrosecond, 0},     {100 * kMicrosecond, 1},  {kMillisecond, 10},
      {1234567 * kMicrosecond, 12345}, {6553499 * kMicrosecond, 65534},
      {6553500 * kMicrosecond, 65535}, {7 * kSecond, 65535}, {60 * kSecond, 65535},
  };
  for (const auto& reading : kReadings) {
    run_to(reading.at);
    EXPECT_EQ(65535 - r(tcnto(3)), reading.elapsed) << sim::format_time(reading.at);
  }
  // timer3_stop clears bit 16: the count (0) stays.
  w(kTcon, r(kTcon) & ~0x10000u);
  EXPECT_EQ(r(tcnto(3)), 0u);
}

TEST_F(PwmTimersTest, FirmwareMillisecondWaitSeesZeroAfterExactlyOneMillisecond) {
  // timer3_delay_ms: prescaler 0, divider 1/2 (32 MHz), TCNTB3 = 32000, one-shot.
  configure(3, 0, 0);
  start(3, 32000, false);
  run_to(kMillisecond - 1);
  EXPECT_EQ(r(tcnto(3)), 1u);
  run_to(kMillisecond);
  EXPECT_EQ(r(tcnto(3)), 0u);
}

TEST_F(PwmTimersTest, ClockChangesWhileCountingKeepTheCountAndCountOnAtTheNewRate) {
  machine_.set_mclk_hz(8'000'000);
  configure(0, 0, 0);  // 4 MHz at 8 MHz MCLK: 250 ns ticks
  start(0, 10000, false);
  run_to(kMillisecond);
  EXPECT_EQ(r(tcnto(0)), 6000u);
  machine_.set_mclk_hz(64'000'000);  // 31.25 ns ticks from here
  run_to(kMillisecond + 100 * kMicrosecond);
  EXPECT_EQ(r(tcnto(0)), 6000u - 3200u);
  configure(0, 1, 0);  // prescaler 1: 62.5 ns ticks
  run_to(kMillisecond + 200 * kMicrosecond);
  EXPECT_EQ(r(tcnto(0)), 2800u - 1600u);
  // Changing another timer's prescaler leaves timer 0 alone.
  configure(2, 200, 4);
  const Time end = kMillisecond + 200 * kMicrosecond + 1200 * 62'500;
  run_to(end - 1);
  EXPECT_FALSE(pending(0));
  run_to(end);
  EXPECT_TRUE(pending(0));
}

TEST_F(PwmTimersTest, ExternalClockOnTimers4And5HoldsTheCount) {
  configure(4, 0, 4);  // MUX4 = 01xx: the external clock pin, which nothing drives
  start(4, 500, false);
  run_to(kSecond);
  EXPECT_EQ(r(tcnto(4)), 500u);
  EXPECT_FALSE(pending(4));
  configure(4, 0, 0);  // back to 1/2: counts from here
  const Time t0 = machine_.now();
  run_to(t0 + 500 * 31'250);
  EXPECT_TRUE(pending(4));
}

TEST_F(PwmTimersTest, DmaRequestSelectTakesTheTimersInterruptAway) {
  configure(1, 0, 0);
  w(kTcfg1, r(kTcfg1) | 2u << 24);  // DMA request from timer 1
  start(1, 10, false);
  configure(0, 0, 0);
  start(0, 10, false);
  run_to(kMillisecond);
  EXPECT_EQ(r(tcnto(1)), 0u);
  EXPECT_FALSE(pending(1));
  EXPECT_TRUE(pending(0));
}

TEST_F(PwmTimersTest, ByteAndHalfwordAccessesReachTheirLanes) {
  timers_.write(kTcfg0 + 1, 0xc7, Width::Byte);  // prescaler 1 alone
  EXPECT_EQ(r(kTcfg0), 0xc700u);
  timers_.write(tcntb(3), 0x1234, Width::Half);
  timers_.write(kTcon + 2, 0x2, Width::Byte);  // timer 3 manual update
  timers_.write(kTcon + 2, 0x1, Width::Byte);  // timer 3 start
  EXPECT_EQ(r(kTcon), 0x10000u);
  EXPECT_EQ(timers_.read(tcnto(3), Width::Half), 0x1234u);
  EXPECT_EQ(timers_.read(tcnto(3) + 1, Width::Byte), 0x12u);
  EXPECT_EQ(timers_.peek(tcnto(3), Width::Word), 0x1234u);
}

TEST_F(PwmTimersTest, ResetStopsEveryTimer) {
  configure(0, 0, 0);
  start(0, 100, true);
  timers_.reset();
  run_to(kSecond);
  EXPECT_FALSE(pending(0));
  EXPECT_EQ(r(kTcon), 0u);
  EXPECT_EQ(r(tcnto(0)), 0u);
}

}  // namespace
}  // namespace ev40::soc
