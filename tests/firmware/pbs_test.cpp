// The push-button driver on the virtual board: the scan's priority, the status and the waits,
// the blocking read with its debounce, the timed read and the time-limited read whose release
// wait also ends at the expiry, against presses at chosen virtual times.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input_test_util.h"

namespace ev40::host {
namespace {

using namespace input_test;
using board::Button;

constexpr uint32_t kLeft = 0x40, kRight = 0x80, kFailure = 0xff, kTimeout = 0xfe;

TEST(PbScan, LeftBeforeRightAndStatusPerButton) {
  struct Case {
    bool left, right;
    uint32_t scan;
  };
  const std::vector<Case> cases = {
      {false, false, kFailure}, {true, false, kLeft}, {false, true, kRight}, {true, true, kLeft}};
  auto f = started();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("left ") + (c.left ? "down" : "up") + ", right " + (c.right ? "down" : "up"));
    if (c.left) f->board().button_down(Button::Left);
    if (c.right) f->board().button_down(Button::Right);
    EXPECT_EQ(f->call("pb_scan", {}, kMillisecond).r0, c.scan);
    EXPECT_EQ(f->call("pb_status", {kLeft}, kMillisecond).r0, c.left ? 1u : 0u);
    EXPECT_EQ(f->call("pb_status", {kRight}, kMillisecond).r0, c.right ? 1u : 0u);
    f->board().button_up(Button::Left);
    f->board().button_up(Button::Right);
  }
}

TEST(PbsInit, InitialisesTheTimersAndNothingElse) {
  auto f = started();
  ASSERT_TRUE(f->call("pbs_init", {}, 2 * kSecond).returned);
  ASSERT_FALSE(f->writes().empty());
  EXPECT_EQ(f->writes()[0].name, "TCFG0");
  for (const auto& w : f->writes()) EXPECT_EQ(w.device, "pwm_timers") << w.name;
}

TEST(PbWait, KeydownAtThePressKeyupOnlyAfterAPressAndRelease) {
  struct Case {
    const char* function;
    uint32_t argument;
    Button button;
    double expected_ms;  // press at 10 ms, release at 210 ms
  };
  const std::vector<Case> cases = {
      {"pb_wait_keydown", kRight, Button::Right, 10},
      {"pb_wait_keyup", kLeft, Button::Left, 210},
      {"pb_wait_any_keydown", 0, Button::Left, 10},
      {"pb_wait_any_keyup", 0, Button::Right, 210},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    auto f = started();
    const Time start = f->now();
    f->button(c.button, start + 10 * kMillisecond, 200 * kMillisecond);
    const auto r = f->call(c.function, {c.argument}, 2 * kSecond);
    ASSERT_TRUE(r.returned);
    EXPECT_NEAR(ms(r.elapsed), c.expected_ms, 0.5);
  }
}

TEST(PbWait, KeydownOfOneButtonIgnoresTheOther) {
  auto f = started();
  const Time start = f->now();
  f->button(Button::Left, start + 10 * kMillisecond, 100 * kMillisecond);
  f->button(Button::Right, start + 300 * kMillisecond, 100 * kMillisecond);
  const auto r = f->call("pb_wait_keydown", {kRight}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_NEAR(ms(r.elapsed), 300, 0.5);
}

TEST(PbGetchar, ReturnsTheScannedButtonAfterItsReleaseOrFailureForATap) {
  struct Case {
    const char* what;
    Time left, right;   // how long each is held from 10 ms on (0: not pressed)
    uint32_t expected;
    double expected_ms;
  };
  const std::vector<Case> cases = {
      {"right", 0, 200 * kMillisecond, kRight, 310},
      // Both: left wins, and its release ends the read whatever the right one does.
      {"both", 150 * kMillisecond, 600 * kMillisecond, kLeft, 260},
      {"tap", 20 * kMillisecond, 0, kFailure, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = started();
    const Time start = f->now();
    if (c.left) f->button(Button::Left, start + 10 * kMillisecond, c.left);
    if (c.right) f->button(Button::Right, start + 10 * kMillisecond, c.right);
    const auto r = f->call("pb_getchar", {}, 2 * kSecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.expected);
    EXPECT_NEAR(ms(r.elapsed), c.expected_ms, 2.0);
  }
}

TEST(PbGetchartime, ReportsThePressLength) {
  auto f = started();
  const Time start = f->now();
  f->button(Button::Left, start + 10 * kMillisecond, 500 * kMillisecond);
  const uint32_t ms_out = f->scratch(4);
  const auto r = f->call("pb_getchartime", {ms_out}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(r.r0, kLeft);
  EXPECT_NEAR(f->read16(ms_out), 500, 2);
  EXPECT_NEAR(ms(r.elapsed), 610, 2.0);
}

// Time-out of 1000 tenths of a millisecond: 100 ms.
TEST(PbTimeoutGetchar, GivesUpAtOnceAtTheTimeOutAndEndsTheReleaseWaitThereToo) {
  struct Case {
    const char* what;
    Time down, length;  // the right button, from the call; down 0: not pressed
    uint32_t expected;
    double expected_ms;
  };
  const std::vector<Case> cases = {
      {"no press", 0, 0, kTimeout, 100},
      {"press and release in time", 20 * kMillisecond, 40 * kMillisecond, kRight, 160},
      // Held across the expiry: the release wait ends there, 100 ms later the button.
      {"held past the time-out", 50 * kMillisecond, 500 * kMillisecond, kRight, 200},
      // Pressed 10 ms before the expiry: still scanned after the 30 ms.
      {"late press", 90 * kMillisecond, 500 * kMillisecond, kRight, 220},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = started();
    const Time start = f->now();
    if (c.down != 0) f->button(Button::Right, start + c.down, c.length);
    const auto r = f->call("pb_timeout_getchar", {1000}, 2 * kSecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.expected);
    EXPECT_NEAR(ms(r.elapsed), c.expected_ms, 2.0);
  }
}

}  // namespace
}  // namespace ev40::host
