// The keypad driver on the virtual board: the scan's priority among held keys, the blocking
// reads with their debounce waits, the timed read, and the time-limited read's expiry, all
// against keys pressed and released at chosen virtual times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "input_test_util.h"

namespace ev40::host {
namespace {

using namespace input_test;

constexpr uint32_t kFailure = 0xff, kTimeout = 0xfe;

TEST(KeypadScan, ReturnsTheLowestHeldScancodeOrFailure) {
  struct Case {
    std::vector<uint8_t> held;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {{}, kFailure}, {{0x0}, 0x0}, {{0x5}, 0x5}, {{0xa}, 0xa}, {{0xf}, 0xf},
      {{0x5, 0x2}, 0x2},  // rows 1 and 0: the first row read wins
      {{0x7, 0x4}, 0x4},  // one row: bit 3 before bit 0
      {{0xc, 0xb, 0xe}, 0xb},
  };
  auto f = started();
  for (const Case& c : cases) {
    SCOPED_TRACE("expected " + std::to_string(c.expected));
    for (uint8_t k : c.held) f->board().key_down(k);
    EXPECT_EQ(f->call("keypad_scan", {}, kMillisecond).r0, c.expected);
    if (!c.held.empty()) {
      EXPECT_EQ(f->call("keypad_status", {c.expected}, kMillisecond).r0, 1u);
    }
    EXPECT_EQ(f->call("keypad_status", {0xd}, kMillisecond).r0, 0u);  // held in no case
    for (uint8_t k : c.held) f->board().key_up(k);
  }
}

TEST(KeypadInit, DrivesPortGHighThenInitialisesTheTimers) {
  auto f = started();
  ASSERT_TRUE(f->call("keypad_init", {}, 2 * kSecond).returned);
  ASSERT_GE(f->writes().size(), 2u);
  EXPECT_EQ(f->writes()[0].name, "PDATG");
  EXPECT_EQ(f->writes()[0].value, 0xffu);
  EXPECT_EQ(f->writes()[1].name, "TCFG0");  // timers_init's first store
}

// A whole stroke: down at 10 ms, held `length`; the read returns 100 ms after the release.
TEST(KeypadGetchar, ReadsTheKeyAfterItsReleaseOrFailureForATapShorterThanTheDebounce) {
  struct Case {
    Time length;
    uint32_t expected;
  };
  const std::vector<Case> cases = {{200 * kMillisecond, 0x9}, {35 * kMillisecond, 0x9}, {20 * kMillisecond, kFailure}};
  auto f = started();
  for (const Case& c : cases) {
    SCOPED_TRACE("held " + std::to_string(ms(c.length)) + " ms");
    const Time start = f->now();
    f->key(0x9, start + 10 * kMillisecond, c.length);
    const auto r = f->call("keypad_getchar", {}, 2 * kSecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.expected);
    // A tap let go within the 30 ms is over by the scan, so the release wait ends at once.
    const double release = 10 + std::max(ms(c.length), 30.0);
    EXPECT_NEAR(ms(r.elapsed), release + 100, 2.0);
  }
}

TEST(KeypadGetchartime, ReportsTheTimeFromDownToRelease) {
  auto f = started();
  const Time start = f->now();
  f->key(0x1, start + 10 * kMillisecond, 500 * kMillisecond);
  const uint32_t ms_out = f->scratch(4);
  const auto r = f->call("keypad_getchartime", {ms_out}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(r.r0, 0x1u);
  EXPECT_NEAR(f->read16(ms_out), 500, 2);
  EXPECT_NEAR(ms(r.elapsed), 610, 2.0);
}

TEST(KeypadWaitKeydown, WaitsOutAnotherKeyAndReturnsThirtyMillisecondsAfterItsOwn) {
  auto f = started();
  const Time start = f->now();
  f->key(0x3, start + 10 * kMillisecond, 200 * kMillisecond);
  f->key(0x5, start + 500 * kMillisecond, 300 * kMillisecond);
  const auto r = f->call("keypad_wait_keydown", {0x5}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_NEAR(ms(r.elapsed), 530, 2.0);
}

TEST(KeypadWaitKeyup, ReturnsThirtyMillisecondsAfterTheKeyStopsScanning) {
  struct Case {
    const char* what;
    bool lower_key;      // key 2 pressed at 200 ms while 5 is held: the scan then reports 2
    double expected_ms;
  };
  const std::vector<Case> cases = {{"release", false, 340}, {"a lower key", true, 230}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = started();
    const Time start = f->now();
    f->key(0x5, start + 10 * kMillisecond, 300 * kMillisecond);
    if (c.lower_key) f->key(0x2, start + 200 * kMillisecond, 400 * kMillisecond);
    const auto r = f->call("keypad_wait_keyup", {0x5}, 2 * kSecond);
    ASSERT_TRUE(r.returned);
    EXPECT_NEAR(ms(r.elapsed), c.expected_ms, 2.0);
  }
}

TEST(KeypadWaitAny, KeydownReturnsAfterTheDebounceKeyupAfterReleaseAndTheLongerWait) {
  auto f = started();
  Time start = f->now();
  f->key(0xe, start + 10 * kMillisecond, 200 * kMillisecond);
  auto r = f->call("keypad_wait_any_keydown", {}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_NEAR(ms(r.elapsed), 40, 1.0);
  f->run_for(400 * kMillisecond);

  start = f->now();
  f->key(0xe, start + 10 * kMillisecond, 200 * kMillisecond);
  r = f->call("keypad_wait_any_keyup", {}, 2 * kSecond);
  ASSERT_TRUE(r.returned);
  EXPECT_NEAR(ms(r.elapsed), 310, 2.0);
}

// Time-out of 1000 tenths of a millisecond: 100 ms.
TEST(KeypadTimeoutGetchar, GivesUpAtTheTimeOutUnlessAKeyWasDownThirtyMillisecondsBefore) {
  struct Case {
    const char* what;
    Time down;          // from the call; 0: no key
    Time length;
    uint32_t expected;
    double expected_ms;
    bool still_held;    // at the return
  };
  const std::vector<Case> cases = {
      {"no key", 0, 0, kTimeout, 130, false},
      // Down 20 ms before the expiry: the 30 ms wait ends after it.
      {"late key", 80 * kMillisecond, 400 * kMillisecond, kTimeout, 110, true},
      // Scanned 60 ms after it went down, then its release and 100 ms.
      {"early key", 20 * kMillisecond, 200 * kMillisecond, 0x8, 320, false},
      {"key held past the time-out", 50 * kMillisecond, 300 * kMillisecond, 0x8, 450, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto f = started();
    const Time start = f->now();
    if (c.down != 0) f->key(0x8, start + c.down, c.length);
    const auto r = f->call("keypad_timeout_getchar", {1000}, 2 * kSecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.expected);
    EXPECT_NEAR(ms(r.elapsed), c.expected_ms, 2.0);
    EXPECT_EQ(f->board().keypad().held() != 0, c.still_held);
  }
}

}  // namespace
}  // namespace ev40::host
