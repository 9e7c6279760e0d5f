// The scale emulator on the virtual board: scale_init's stores, the ramp's formula at chosen
// counts of timer 4, and presses of the real push-buttons: the load drawn from the generator
// seeded by the RTC, the one-second ramps, the LEDs and the one-second lock-out.
#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "chip_registers.h"
#include "host/fixture/fixture.h"

namespace ev40::host {
namespace {

using sim::kMillisecond;
using sim::kSecond;

using chip_registers::kIntmsk;
constexpr uint32_t kPisrPb = 0x0c7fff00 + 4 * (8 + 21);
using chip_registers::kBitGlobal;
using chip_registers::kBitTimer5;
constexpr uint32_t kBitPb = chip_registers::kBitEint4567;  // the push-buttons
constexpr uint32_t kTcon = 0x08, kTcntb4 = 0x3c;  // PWM timer offsets

// The generator: a step of the 32-bit LFSR, exclusive-nor of bits 31, 21, 1 and 0.
uint32_t lfsr(uint32_t n) {
  const uint32_t feedback = ~((n >> 31) ^ (n >> 21) ^ (n >> 1) ^ n) & 1;
  return n << 1 | feedback;
}

// sys_init, timers_init, then scale_init with the RTC at `min`:`sec` (BCD seed min << 8 | sec).
std::unique_ptr<Fixture> ready(int min, int sec, bool run_scale_init = true) {
  board::BoardOptions options;
  std::tm tm{};
  tm.tm_min = min, tm.tm_sec = sec, tm.tm_mday = 1;
  options.rtc_time = tm;
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF, options);
  EXPECT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  EXPECT_TRUE(f->call("timers_init", {}, 2 * kSecond).returned);
  f->clear_writes();
  if (run_scale_init) {
    EXPECT_TRUE(f->call("scale_init", {}, 10 * kMillisecond).returned);
  }
  return f;
}

uint32_t weight(Fixture& f) {
  const auto r = f.call("scale_getWeight", {}, kMillisecond);
  EXPECT_TRUE(r.returned);
  return r.r0;
}

bool leds_lit(Fixture& f) {
  const board::LedState s = f.board().leds();
  EXPECT_EQ(s.left, s.right) << "the two LEDs together";
  return s.left;
}

// Read-modify-writes keep what timers_init's calibration left: timer 3's prescaler 199 and
// divider 1/32 (TCFG0 0xc700, TCFG1 0x4000).
TEST(ScaleInit, WritesItsRegistersInOrderWithTheHandlerInPlaceBeforeTheStaleClear) {
  auto f = ready(0, 0, false);
  bool handler_in_place = false;
  f->on_write([&](const Fixture::RegisterWrite& w) {
    if (w.name == "EXTINTPND") handler_in_place = f->read32(kPisrPb) == f->symbol("pbs_isr");
  });
  ASSERT_TRUE(f->call("scale_init", {}, 10 * kMillisecond).returned);
  f->on_write(nullptr);
  struct Write {
    const char* name;
    uint32_t value;
  };
  const std::vector<Write> expected = {
      {"CLKCON", 0x7ff8},     {"PCONB", 0x14f},        {"TCFG0", 0xffc700},    {"TCFG1", 0x34000},
      {"TCFG1", 0x334000},    {"TCNTB4", 0},           {"TCON", 0x200000},     {"INTMSK", 0x07ffffff},
      {"TCNTB5", 0},          {"TCON", 0x2200000},     {"INTMSK", 0x07ffffff}, {"PCONG", 0xf5ff},
      {"PUPG", 0x30},         {"EXTINT", 0x22000220},  {"EXTINTPND", 0xc},     {"I_ISPC", kBitPb},
      {"INTMSK", 0x07ffffff & ~(kBitGlobal | kBitPb)},
  };
  const auto& writes = f->writes();
  ASSERT_EQ(writes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "write " << i << ", expected " << expected[i].name);
    EXPECT_EQ(writes[i].name, expected[i].name);
    EXPECT_EQ(writes[i].value, expected[i].value);
  }
  EXPECT_TRUE(handler_in_place);
  EXPECT_EQ(weight(*f), 0u);
  EXPECT_FALSE(leds_lit(*f));
}

// Timer 4 held at count c (loaded, not started), the raw weights set: the weight the formula
// gives, loading (from 0 to W) or unloading (from W to 0).
TEST(ScaleWeight, FollowsTheRampFromTheTicksLeftOnTimer4) {
  struct Case {
    uint32_t weight_to, weight_from, count, reported;
  };
  const std::vector<Case> cases = {
      {32768, 0, 0, 2048},        // loaded
      {32768, 0, 7812, 1024},     // half-way: (7813 x 32768 / 15625) >> 4
      {32768, 0, 15617, 1},       // 8 ticks in: the first non-zero weight
      {32768, 0, 15618, 0},       // 7 ticks in
      {32768, 0, 15625, 0},       // the start
      {65535, 0, 0, 4095},        // the largest weight
      {65535, 0, 1, 4095},
      {0, 32768, 7812, 1023},     // unloading, half-way: (7812 x 32768 / 15625) >> 4
      {0, 65535, 15625, 4095},    // its start
      {0, 65535, 1, 0},           // its last tick
      {0, 65535, 0, 0},           // empty
      {15, 0, 0, 0},              // a load too light to show
  };
  auto f = ready(0, 0);
  soc::PwmTimers& timers = f->board().timers();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "to " << c.weight_to << " from " << c.weight_from << " count " << c.count);
    f->write16(f->symbol("_ZL8weightTo"), static_cast<uint16_t>(c.weight_to));
    f->write16(f->symbol("_ZL10weightFrom"), static_cast<uint16_t>(c.weight_from));
    timers.write(kTcntb4, c.count, cpu::Width::Word);
    timers.write(kTcon, 0x200000, cpu::Width::Word);  // timer 4: manual update, stopped
    EXPECT_EQ(weight(*f), c.reported);
  }
}

// The weight reads timer 4's count first, and the weights after it: a press handled right after
// that read makes this one call return the new state at once (the whole new load, or 0 for a
// load taken off); the call after it is on the ramp again.
TEST(ScaleWeight, APressRightAfterTheCountWasReadShowsTheNewStateForThatCallOnly) {
  auto f = ready(12, 34);
  const uint32_t first = lfsr(lfsr(0x1234)) & 0xffff;
  const uint32_t get_weight = f->symbol("scale_getWeight");
  f->log_reads(true);
  // The press comes at the first instruction after the one that read TCNTO4.
  auto press_after_the_count = [&](board::Button button) {
    bool pressed = false;
    for (uint32_t at = get_weight; at < get_weight + 0x80; at += 4)
      f->on_instruction(at, [&, button] {
        if (pressed) return;
        for (const auto& r : f->reads())
          if (r.name == "TCNTO4") {
            f->board().button_down(button);
            pressed = true;
          }
      });
    f->clear_reads();
    const uint32_t w = weight(*f);
    for (uint32_t at = get_weight; at < get_weight + 0x80; at += 4) f->on_instruction(at, {});
    f->board().button_up(button);
    EXPECT_TRUE(pressed);
    return w;
  };
  EXPECT_EQ(press_after_the_count(board::Button::Left), first >> 4) << "the new load at once";
  EXPECT_TRUE(leds_lit(*f));
  EXPECT_LT(weight(*f), 4u) << "then on the ramp from 0";
  f->run_for(1500 * kMillisecond);
  EXPECT_EQ(weight(*f), first >> 4);
  EXPECT_EQ(press_after_the_count(board::Button::Left), 0u) << "taken off: 0 at once";
  EXPECT_FALSE(leds_lit(*f));
  EXPECT_GT(weight(*f), (first >> 4) - 4) << "then on the unloading ramp from the whole load";
}

TEST(ScalePresses, LoadASeededRandomWeightOverASecondAndUnloadIt) {
  // The RTC at 12 minutes 34 seconds: the seed 0x1234, the first load its second step.
  auto f = ready(12, 34);
  const uint32_t first = lfsr(lfsr(0x1234)) & 0xffff;
  const uint32_t second = lfsr(lfsr(lfsr(0x1234))) & 0xffff;
  ASSERT_GT(first >> 4, 100u) << "a load heavy enough to watch its ramp";

  const sim::Time t0 = f->now() + 10 * kMillisecond;
  f->button(board::Button::Left, t0, 100 * kMillisecond);
  f->run_for(10 * kMillisecond + 200 * sim::kMicrosecond);
  EXPECT_TRUE(leds_lit(*f));
  EXPECT_EQ(f->read32(kIntmsk) & (kBitPb | kBitTimer5 | kBitGlobal), kBitPb) << "locked out, timer 5 open";

  // The ramp: rising, about half at half a second, the whole load after one second.
  uint32_t last = 0;
  for (int ms = 50; ms <= 950; ms += 50) {
    f->run_for(t0 + ms * kMillisecond - f->now());
    const uint32_t w = weight(*f);
    EXPECT_GE(w, last) << ms << " ms";
    last = w;
    if (ms == 500) {
      EXPECT_NEAR(static_cast<double>(w), (first >> 4) / 2.0, 2.0);
    }
  }
  EXPECT_LT(last, first >> 4);
  f->run_for(t0 + 1100 * kMillisecond - f->now());
  EXPECT_EQ(weight(*f), first >> 4);
  EXPECT_EQ(f->read32(kIntmsk) & (kBitPb | kBitGlobal), 0u) << "the buttons live again";

  // The other button unloads: the LEDs go dark, the weight falls to 0 over a second.
  const sim::Time t1 = t0 + 1500 * kMillisecond;
  f->button(board::Button::Right, t1, 100 * kMillisecond);
  f->run_for(t1 + kMillisecond - f->now());
  EXPECT_FALSE(leds_lit(*f));
  f->run_for(t1 + 500 * kMillisecond - f->now());
  EXPECT_NEAR(static_cast<double>(weight(*f)), (first >> 4) / 2.0, 2.0);
  f->run_for(t1 + 1100 * kMillisecond - f->now());
  EXPECT_EQ(weight(*f), 0u);

  // And the next load is the generator's next value.
  const sim::Time t2 = t1 + 1500 * kMillisecond;
  f->button(board::Button::Right, t2, 100 * kMillisecond);
  f->run_for(t2 + 1100 * kMillisecond - f->now());
  EXPECT_EQ(weight(*f), second >> 4);
  EXPECT_TRUE(leds_lit(*f));
  EXPECT_FALSE(f->machine().halted());
}

TEST(ScalePresses, WithinTheLockOutHaveNoEffectEvenAfterIt) {
  auto f = ready(12, 34);
  const uint32_t first = lfsr(lfsr(0x1234)) & 0xffff;
  const sim::Time t0 = f->now() + 10 * kMillisecond;
  f->button(board::Button::Left, t0, 50 * kMillisecond);
  f->button(board::Button::Right, t0 + 400 * kMillisecond, 50 * kMillisecond);
  f->button(board::Button::Left, t0 + 900 * kMillisecond, 50 * kMillisecond);
  f->run_for(t0 + 3 * kSecond - f->now());
  EXPECT_EQ(weight(*f), first >> 4);  // still loaded: neither later press unloaded it
  EXPECT_TRUE(leds_lit(*f));
  // The next press after the lock-out is taken.
  f->button(board::Button::Left, f->now() + kMillisecond, 50 * kMillisecond);
  f->run_for(1200 * kMillisecond);
  EXPECT_EQ(weight(*f), 0u);
  EXPECT_FALSE(leds_lit(*f));
}

// The RTC reading 00:00 seeds nothing: the generator goes on from its state 0, to 1, and the
// first load is 2, too light to show; the LEDs are lit all the same, and the next press unloads.
TEST(ScalePresses, ALoadTooLightToShowStillLightsTheLeds) {
  auto f = ready(0, 0);
  EXPECT_EQ(lfsr(lfsr(0)), 2u);
  f->button(board::Button::Left, f->now() + kMillisecond, 50 * kMillisecond);
  f->run_for(1200 * kMillisecond);
  EXPECT_EQ(weight(*f), 0u);
  EXPECT_TRUE(leds_lit(*f));
  f->button(board::Button::Left, f->now() + kMillisecond, 50 * kMillisecond);
  f->run_for(1200 * kMillisecond);
  EXPECT_FALSE(leds_lit(*f));
}

}  // namespace
}  // namespace ev40::host
