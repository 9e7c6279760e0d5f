// The program programs/inputs.cpp reads a touch, a key and a push-button through the real
// registers as the drivers do, with the inputs scripted at virtual times through the test
// fixture, and reports them on UART0.
#include <gtest/gtest.h>

#include "board_test_util.h"
#include "host/fixture/fixture.h"

namespace ev40::board {
namespace {

using sim::kMillisecond;

TEST(InputsProgram, ReadsATouchAKeyAndAButtonAsTheDriversDo) {
  host::Fixture f(testing::program_path("inputs"), testing::options());
  f.touch(160, 120, 10 * kMillisecond, 100 * kMillisecond);
  f.key(0x6, 150 * kMillisecond, 80 * kMillisecond);
  f.button(Button::Right, 300 * kMillisecond, 60 * kMillisecond);
  sim::Time right_lit_at = 0;
  f.board().set_leds_listener([&](LedState s) {
    if (s.right) right_lit_at = f.now();
  });
  const auto result = f.call("main", {}, 500 * kMillisecond);
  EXPECT_FALSE(result.returned);
  EXPECT_EQ(f.uart0_output(), "ready\ntouch 511 503\nkey 06\nbutton 80 pending 8\ndone\n");
  EXPECT_EQ(f.board().leds(), (LedState{false, true}));
  // 30 ms of debounce after the press at 300 ms, then the LED.
  EXPECT_GT(right_lit_at, 330 * kMillisecond);
  EXPECT_LT(right_lit_at, 332 * kMillisecond);
  EXPECT_EQ(f.board().state(), MachineState::Halted);
}

// A key let go before the 30 ms debounce ends scans as no key, as the firmware's keypad
// driver reports it; a touch moved before the scan reads where it has moved to.
TEST(InputsProgram, AKeyTappedShorterThanTheDebounceScansAsNone) {
  host::Fixture f(testing::program_path("inputs"), testing::options());
  f.at(10 * kMillisecond, [&] { f.board().touch_down(0, 239); });
  f.at(35 * kMillisecond, [&] { f.board().touch_move(319, 0); });  // during the scan's X settle
  f.at(100 * kMillisecond, [&] { f.board().touch_up(); });
  f.key(0xc, 150 * kMillisecond, 10 * kMillisecond);
  f.button(Button::Left, 300 * kMillisecond, 60 * kMillisecond);
  f.call("main", {}, 500 * kMillisecond);
  EXPECT_EQ(f.uart0_output(), "ready\ntouch 939 898\nkey ff\nbutton 40 pending 4\ndone\n");
  EXPECT_EQ(f.board().leds(), (LedState{true, false}));
}

}  // namespace
}  // namespace ev40::board
