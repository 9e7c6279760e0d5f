// The timers module on the virtual board: timers_init's stores, the calibrated busy-wait and
// the timer-3 waits against virtual time, the stopwatch and the time-out, and timer 0's
// interrupt rates from its open operations until timer0_close.
//
// Counting timer-0 interrupts: the firmware has no handler of its own for timer 0, so each
// test puts a seven-instruction ARM handler into scratch memory and passes its address to the
// open operation. The handler does what every handler must and nothing else: it clears
// BIT_TIMER0 in I_ISPC and returns from the interrupt. Every interrupt taken therefore shows in
// the fixture's write log as one store of BIT_TIMER0 to I_ISPC, with its time; the test counts
// those stores over a few virtual seconds.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "host/fixture/fixture.h"
#include "input_test_util.h"
#include "soc/interrupt_controller.h"

namespace ev40::host {
namespace {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::Time;

using chip_registers::kTcfg0;
using chip_registers::kTcfg1;
using chip_registers::kTcon;
using chip_registers::kTcntb0;
using chip_registers::kIntpnd;
using chip_registers::kIntmsk;
using chip_registers::kIIspc;
constexpr uint32_t kPisrTimer0 = 0x0c7fff00 + 4 * (8 + 13);
using chip_registers::kBitTimer0;
using chip_registers::kBitGlobal;
constexpr uint32_t kTimerOneShot = 0, kTimerInterval = 1;

// stmfd sp!, {r0, r1}; mov r0, #0x01e00000; orr r0, r0, #0x24; mov r1, #0x2000;
// str r1, [r0]; ldmfd sp!, {r0, r1}; subs pc, lr, #4
constexpr uint32_t kCountingHandler[] = {0xe92d0003, 0xe3a0061e, 0xe3800024, 0xe3a01a02,
                                         0xe5801000, 0xe8bd0003, 0xe25ef004};

// The image after sys_init and timers_init (the delay calibrated), banner cleared.
using input_test::started;

uint32_t install_counting_handler(Fixture& f) {
  const uint32_t address = f.scratch(sizeof kCountingHandler);
  for (size_t i = 0; i < std::size(kCountingHandler); ++i)
    f.write32(address + static_cast<uint32_t>(4 * i), kCountingHandler[i]);
  return address;
}

// Timer-0 interrupts taken since the write log was last cleared.
int timer0_interrupts(const Fixture& f) {
  int n = 0;
  for (const auto& w : f.writes())
    if (w.address == kIIspc && w.value == kBitTimer0) ++n;
  return n;
}

TEST(TimersInit, ClearsEveryTimerWithWholeStoresThenCalibrates) {
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF);
  ASSERT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  f->clear_writes();
  ASSERT_TRUE(f->call("timers_init", {}, 2 * kSecond).returned);

  struct Write {
    const char* name;
    uint32_t value;
  };
  const std::vector<Write> expected = {
      {"TCFG0", 0}, {"TCFG1", 0}, {"TCNTB0", 0}, {"TCMPB0", 0}, {"TCNTB1", 0}, {"TCMPB1", 0},
      {"TCNTB2", 0}, {"TCMPB2", 0}, {"TCNTB3", 0}, {"TCMPB3", 0}, {"TCNTB4", 0}, {"TCMPB4", 0},
      {"TCNTB5", 0}, {"TCON", 0x2222202}, {"TCON", 0},
      // the calibration: the stopwatch at 10 kHz around the loop, then stopped
      {"TCFG0", 0xc700}, {"TCFG1", 0x4000}, {"TCNTB3", 0xffff}, {"TCON", 0x20000},
      {"TCON", 0x10000}, {"TCON", 0}};
  std::vector<Fixture::RegisterWrite> timer_writes;
  for (const auto& w : f->writes())
    if (w.device == "pwm_timers") timer_writes.push_back(w);
  ASSERT_EQ(timer_writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("write " + std::to_string(i));
    EXPECT_EQ(timer_writes[i].name, expected[i].name);
    EXPECT_EQ(timer_writes[i].value, expected[i].value);
    EXPECT_EQ(timer_writes[i].width, cpu::Width::Word);
  }
  // Timers 4 and 5 (prescaler 2, their dividers) and every timer's control are left at 0;
  // only timer 3's prescaler and divider keep the calibration's stopwatch setting.
  EXPECT_EQ(f->read32(kTcfg0) & ~0xff00u, 0u);
  EXPECT_EQ(f->read32(kTcfg1) & ~0xf000u, 0u);
  EXPECT_EQ(f->read32(kTcon), 0u);
}

// The calibrated loop against virtual time, and the timer-3 waits beside it.
TEST(Delays, LastTheirTimeInVirtualTime) {
  struct Case {
    const char* function;
    uint32_t n;
    Time expected;
  };
  const std::vector<Case> cases = {
      {"sw_delay_ms", 10, 10 * kMillisecond},   {"sw_delay_ms", 100, 100 * kMillisecond},
      {"sw_delay_ms", 2000, 2 * kSecond},       {"sw_delay_s", 1, kSecond},
      {"timer3_delay_ms", 1, kMillisecond},     {"timer3_delay_ms", 25, 25 * kMillisecond},
      {"timer3_delay_s", 2, 2 * kSecond},
  };
  auto f = started();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.function) + "(" + std::to_string(c.n) + ")");
    const auto r = f->call(c.function, {c.n}, 2 * c.expected);
    ASSERT_TRUE(r.returned);
    const double ratio = static_cast<double>(r.elapsed) / static_cast<double>(c.expected);
    RecordProperty(std::string(c.function) + "_" + std::to_string(c.n) + "_ratio", std::to_string(ratio));
    EXPECT_NEAR(ratio, 1.0, 0.01) << "lasted " << sim::format_time(r.elapsed);
  }
}

TEST(Delays, OfZeroReturnAtOnce) {
  auto f = started();
  for (const char* function : {"sw_delay_ms", "sw_delay_s", "timer3_delay_ms", "timer3_delay_s"}) {
    SCOPED_TRACE(function);
    const auto r = f->call(function, {0}, 10 * kMillisecond);
    ASSERT_TRUE(r.returned);
    EXPECT_LT(r.elapsed, 5 * kMicrosecond);
  }
}

TEST(Timer3, StopwatchCountsTenthsOfAMillisecondUpTo65535) {
  struct Case {
    Time running;
    uint32_t ticks;
  };
  const std::vector<Case> cases = {
      {kMillisecond / 2, 5}, {1234 * kMillisecond / 10, 1234}, {6500 * kMillisecond, 65000},
      {6553 * kMillisecond + 600 * kMicrosecond, 65535}, {7 * kSecond, 65535}, {20 * kSecond, 65535}};
  auto f = started();
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::format_time(c.running));
    ASSERT_TRUE(f->call("timer3_start", {}, 10 * kMillisecond).returned);
    f->run_for(c.running);
    const auto r = f->call("timer3_stop", {}, 10 * kMillisecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.ticks);
  }
}

TEST(Timer3, TimeoutIsZeroBeforeItsCountAndOneFromThenOn) {
  auto f = started();
  for (uint32_t n : {1u, 50u, 65535u}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    ASSERT_TRUE(f->call("timer3_start_timeout", {n}, 10 * kMillisecond).returned);
    const Time started_at = f->now();
    const Time end = started_at + n * 100 * kMicrosecond;
    EXPECT_EQ(f->call("timer3_timeout", {}, kMillisecond).r0, 0u);
    f->run_for(end - 50 * kMicrosecond - f->now());
    EXPECT_EQ(f->call("timer3_timeout", {}, kMillisecond).r0, 0u);
    f->run_for(end + 50 * kMicrosecond - f->now());
    EXPECT_EQ(f->call("timer3_timeout", {}, kMillisecond).r0, 1u);
    f->run_for(kSecond);
    EXPECT_EQ(f->call("timer3_timeout", {}, kMillisecond).r0, 1u);
  }
}

// The clock configuration by rate, and the interrupts delivered over three seconds (the window
// runs half a period longer, so that the last one due falls inside it).
TEST(Timer0, OpenTickInterruptsTpsTimesASecond) {
  struct Case {
    uint32_t tps;
    uint32_t prescaler0, divider0, count;
  };
  const std::vector<Case> cases = {
      {1, 99, 3, 40000},    {3, 99, 3, 13333},   {10, 99, 3, 4000},     {11, 9, 3, 36363},
      {100, 9, 3, 4000},    {101, 0, 3, 39603},  {1000, 0, 3, 4000},    {1001, 0, 0, 31968},
      {4000, 0, 0, 8000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("tps " + std::to_string(c.tps));
    auto f = started();
    const uint32_t isr = install_counting_handler(*f);
    ASSERT_TRUE(f->call("timer0_open_tick", {isr, c.tps}, 10 * kMillisecond).returned);
    EXPECT_EQ(f->read32(kPisrTimer0), isr);
    EXPECT_EQ(f->read32(kIntmsk) & (kBitGlobal | kBitTimer0), 0u);
    EXPECT_EQ(f->read32(kTcfg0) & 0xff, c.prescaler0);
    EXPECT_EQ(f->read32(kTcfg1) & 0xf, c.divider0);
    EXPECT_EQ(f->read32(kTcntb0), c.count);
    EXPECT_EQ(f->read32(kTcon) & 0xf, 0x9u);  // auto-reload, running

    f->clear_writes();
    f->run_for(3 * kSecond + kSecond / (2 * c.tps));
    EXPECT_EQ(timer0_interrupts(*f), static_cast<int>(3 * c.tps));
    EXPECT_FALSE(f->machine().halted());
  }
}

TEST(Timer0, OpenMsInterruptsEveryMsOrOnce) {
  struct Case {
    uint32_t ms, mode;
    int in_three_seconds;
  };
  const std::vector<Case> cases = {
      {500, kTimerInterval, 6}, {7, kTimerInterval, 429}, {1000, kTimerInterval, 3},
      {250, kTimerOneShot, 1},  {2900, kTimerOneShot, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("ms " + std::to_string(c.ms) + (c.mode == kTimerInterval ? " interval" : " one shot"));
    auto f = started();
    const uint32_t isr = install_counting_handler(*f);
    ASSERT_TRUE(f->call("timer0_open_ms", {isr, c.ms, c.mode}, 10 * kMillisecond).returned);
    EXPECT_EQ(f->read32(kTcfg0) & 0xff, 0xc7u);
    EXPECT_EQ(f->read32(kTcfg1) & 0xf, 4u);
    EXPECT_EQ(f->read32(kTcntb0), c.ms * 10);
    f->clear_writes();
    const Time opened = f->now();
    f->run_for(3 * kSecond + c.ms * kMillisecond / 2);
    EXPECT_EQ(timer0_interrupts(*f), c.in_three_seconds);
    EXPECT_FALSE(f->machine().halted());
    // The first comes ms milliseconds after the open (its handler a few cycles later).
    for (const auto& w : f->writes()) {
      if (w.address != kIIspc) continue;
      EXPECT_NEAR(static_cast<double>(w.time - opened), static_cast<double>(c.ms * kMillisecond),
                  static_cast<double>(20 * kMicrosecond));
      break;
    }
  }
}

TEST(Timer0, CloseStopsItAndPutsTheDummyBack) {
  for (bool by_tick : {true, false}) {
    SCOPED_TRACE(by_tick ? "timer0_open_tick(100)" : "timer0_open_ms(10, interval)");
    auto f = started();
    const uint32_t isr = install_counting_handler(*f);
    if (by_tick)
      ASSERT_TRUE(f->call("timer0_open_tick", {isr, 100}, 10 * kMillisecond).returned);
    else
      ASSERT_TRUE(f->call("timer0_open_ms", {isr, 10, kTimerInterval}, 10 * kMillisecond).returned);
    f->clear_writes();  // the open's own clearing store
    f->run_for(105 * kMillisecond);
    ASSERT_EQ(timer0_interrupts(*f), 10);

    ASSERT_TRUE(f->call("timer0_close", {}, 10 * kMillisecond).returned);
    EXPECT_EQ(f->read32(kPisrTimer0), f->symbol("isr_TIMER0_dummy"));
    EXPECT_EQ(f->read32(kIntmsk) & (kBitGlobal | kBitTimer0), kBitTimer0);  // global left open
    EXPECT_EQ(f->read32(kTcon) & 0xf, 0u);
    EXPECT_EQ(f->read32(kTcntb0), 0u);
    f->clear_writes();
    f->run_for(kSecond);
    EXPECT_EQ(timer0_interrupts(*f), 0);
    EXPECT_FALSE(f->machine().halted());  // the dummy handler never ran
    EXPECT_EQ(f->uart0_output(), "");
  }
}

// A timer-0 request left pending from before (here raised while the source was masked) is
// dropped by the open: the handler, which counts its runs in the word after its code, runs
// first when the new period ends, not at the moment the source is unmasked.
TEST(Timer0, OpenDropsARequestPendingFromBefore) {
  // stmfd sp!, {r0, r1}; ldr r1, [pc, #28]; add r1, r1, #1; str r1, [pc, #20];
  // mov r0, #0x01e00000; orr r0, r0, #0x24; mov r1, #0x2000; str r1, [r0];
  // ldmfd sp!, {r0, r1}; subs pc, lr, #4; then the count
  constexpr uint32_t kCountingInMemory[] = {0xe92d0003, 0xe59f101c, 0xe2811001, 0xe58f1014,
                                            0xe3a0061e, 0xe3800024, 0xe3a01a02, 0xe5801000,
                                            0xe8bd0003, 0xe25ef004, 0};
  for (bool by_tick : {true, false}) {
    SCOPED_TRACE(by_tick ? "timer0_open_tick(2)" : "timer0_open_ms(500, one shot)");
    auto f = started();
    const uint32_t isr = f->scratch(sizeof kCountingInMemory);
    for (size_t i = 0; i < std::size(kCountingInMemory); ++i)
      f->write32(isr + static_cast<uint32_t>(4 * i), kCountingInMemory[i]);
    const uint32_t count = isr + 40;
    f->board().intc().request(13);  // timer 0, masked: it stays pending
    ASSERT_TRUE(f->read32(kIntpnd) & kBitTimer0) << "INTPND before the open";
    if (by_tick)
      ASSERT_TRUE(f->call("timer0_open_tick", {isr, 2}, 10 * kMillisecond).returned);
    else
      ASSERT_TRUE(f->call("timer0_open_ms", {isr, 500, kTimerOneShot}, 10 * kMillisecond).returned);
    f->run_for(400 * kMillisecond);
    EXPECT_EQ(f->read32(count), 0u) << "the stale request reached the handler";
    f->run_for(200 * kMillisecond);
    EXPECT_EQ(f->read32(count), 1u);
    EXPECT_FALSE(f->machine().halted());
  }
}

}  // namespace
}  // namespace ev40::host
