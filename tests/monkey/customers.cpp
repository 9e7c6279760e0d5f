/*
 * Generates random timed input for a simulated scale: touches, key strokes, button presses and
 * serial bytes, appended to the caller's list. Each call to next() reads the checker's state and
 * adds either an operator's answer to a start-up prompt or, once the scale has started, one
 * customer action. Touches, keys and buttons pass through helpers that share busy_until_, one slot
 * per device, so a new press on a device waits for the last release. Nothing here sorts the list,
 * and entries for different devices may overlap in time.
 */
#include "tests/monkey/customers.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace ev40::monkey {

namespace {

using sim::kMillisecond;
using sim::kSecond;
using Kind = board::BoardInput::Kind;

board::BoardInput make(Kind kind) {
  board::BoardInput in;
  in.kind = kind;
  return in;
}

}  // namespace

// Draws evenly between the logarithms, so short times come up as often as long ones: for 10 ms to
// 3 s the midpoint is about 173 ms, not 1.5 s. Low must be above zero, since log(0) is minus
// infinity.
Time Random::log_uniform(Time low, Time high) {
  const double l = std::log(static_cast<double>(low)), h = std::log(static_cast<double>(high));
  return static_cast<Time>(std::exp(uniform(l, h)));
}

// Slot 0 of busy_until_ holds the last release. With a release at 1000 ms, a touch asked for at
// 900 ms goes down at 1005 ms and keeps its full hold. The release entry carries no coordinates.
void Customers::touch(Time at, int x, int y, Time hold, std::vector<TimedInput>& out) {
  at = std::max(at, busy_until_[0] + 5 * kMillisecond);
  board::BoardInput down = make(Kind::TouchDown);
  down.x = x;
  down.y = y;
  out.push_back({at, down});
  out.push_back({at + hold, make(Kind::TouchUp)});
  busy_until_[0] = at + hold;
}

void Customers::key(Time at, uint8_t scancode, Time hold, std::vector<TimedInput>& out) {
  at = std::max(at, busy_until_[1] + 5 * kMillisecond);
  board::BoardInput down = make(Kind::KeyDown), up = make(Kind::KeyUp);
  // Both entries carry the scancode, so the release names the key it belongs to.
  down.value = up.value = scancode;
  out.push_back({at, down});
  out.push_back({at + hold, up});
  busy_until_[1] = at + hold;
}

void Customers::press(Time at, board::Button button, Time hold, std::vector<TimedInput>& out) {
  at = std::max(at, busy_until_[2] + 5 * kMillisecond);
  board::BoardInput down = make(Kind::ButtonDown), up = make(Kind::ButtonUp);
  down.button = up.button = button;
  out.push_back({at, down});
  out.push_back({at + hold, up});
  busy_until_[2] = at + hold;
}

void Customers::next(Time now, const FlowChecker& scale, std::vector<TimedInput>& out) {
  if (scale.started())
    customer(now, scale, out);
  else
    operate(now, scale, out);
}

// The operator answers what the scale asks, once it shows.
void Customers::operate(Time now, const FlowChecker& scale, std::vector<TimedInput>& out) {
  // Until the previous answer has had time to arrive, nothing is added; otherwise a prompt still
  // on the screen would be answered twice.
  if (now < operator_done_) return;
  static const char* const kPrompts[3] = {"  - Hora: ", "  - Minuto: ", "  - Segundo: "};
  const ScreenId shown = scale.screen();
  // time_lines_ counts the lines already answered and so picks the next prompt; at 3 the lookup is
  // skipped, which keeps the index inside the array.
  if (time_lines_ < 3 && scale.uart().ends_with(kPrompts[time_lines_])) {
    // The limit is exclusive: hours run 0 to 23, minutes and seconds 0 to 59.
    const int limit = time_lines_ == 0 ? 24 : 60;
    const std::string line = std::to_string(random_.below(static_cast<uint64_t>(limit))) + "\n";
    Time at = now + random_.log_uniform(300 * kMillisecond, 4 * kSecond);
    for (char c : line) {
      board::BoardInput byte = make(Kind::Uart0Byte);
      byte.value = static_cast<uint8_t>(c);
      out.push_back({at, byte});
    }
    ++time_lines_;
    operator_done_ = at + 100 * kMillisecond;
    return;
  }
  // shown.param indexes the targets, two opposite corners and then the centre, so it must be 0 to
  // 2. Touches stop once the first time line is answered.
  if (shown.screen == Screen::Prompt && time_lines_ == 0) {
    static const int kTargets[3][2] = {{0, 0}, {319, 239}, {160, 120}};
    int x = kTargets[shown.param][0], y = kTargets[shown.param][1];
    if (shown.param == 2) {
      // Mostly within the 5 pixels the calibration allows; now and then too far off.
      const int off = random_.chance(0.15) ? 7 + static_cast<int>(random_.below(30)) : static_cast<int>(random_.below(4));
      // A good touch is 0 to 3 pixels off in x and at most 2 in y; a bad one is 7 to 36 off in x
      // alone, so y cannot bring it back into tolerance.
      x += random_.chance(0.5) ? off : -off;
      y += static_cast<int>(random_.below(5)) - 2;
    }
    const Time at = now + random_.log_uniform(200 * kMillisecond, 2 * kSecond);
    const Time hold = random_.log_uniform(60 * kMillisecond, 600 * kMillisecond);
    touch(at, x, y, hold, out);
    operator_done_ = at + hold + 300 * kMillisecond;
    return;
  }
}

void Customers::customer(Time now, const FlowChecker& scale, std::vector<TimedInput>& out) {
  // About one gap in 25 is long, from 3 seconds to 10 minutes.
  const Time gap = random_.chance(0.04) ? random_.log_uniform(3 * kSecond, 600 * kSecond)
                                        : random_.log_uniform(10 * kMillisecond, 3 * kSecond);
  const Time at = now + gap;
  const board::Button button = random_.chance(0.5) ? board::Button::Left : board::Button::Right;
  if (random_.chance(0.7)) {
    // What the screen asks for.
    const ScreenId shown = scale.screen();
    const Time hold = random_.log_uniform(45 * kMillisecond, 1500 * kMillisecond);
    switch (shown.screen) {
      case Screen::Categories: {
        const bool fruit = random_.chance(0.5);
        const int x = 25 + static_cast<int>(random_.below(280));
        // The two bands are y 25 to 109 and 121 to 225, which leaves the strip between them
        // untouched.
        const int y = fruit ? 25 + static_cast<int>(random_.below(85)) : 121 + static_cast<int>(random_.below(105));
        touch(at, x, y, hold, out);
        return;
      }
      case Screen::Products: {
        const int cell = static_cast<int>(random_.below(4));
        // Odd cells are the right column, cells 2 and 3 the lower row: cell 3 gives x 165 to 294
        // and y 125 to 214.
        const int x = (cell % 2 ? 165 : 25) + static_cast<int>(random_.below(130));
        const int y = (cell < 2 ? 25 : 125) + static_cast<int>(random_.below(90));
        touch(at, x, y, hold, out);
        return;
      }
      case Screen::Place:
      case Screen::Remove:
        // True when Place is shown with no load, or Remove with one; otherwise the load already
        // matches the request and no press is made.
        if (scale.loaded() == (shown.screen == Screen::Remove)) {
          press(at, button, random_.log_uniform(20 * kMillisecond, 800 * kMillisecond), out);
          // Now and then a second press soon after: in the lock-out, or a load taken off early.
          if (random_.chance(0.25)) {
            const Time later = random_.log_uniform(50 * kMillisecond, 1600 * kMillisecond);
            // If the first press is held 800 ms and later is 50 ms, press() moves the second one
            // to 805 ms after the first began.
            press(at + later, button, random_.log_uniform(20 * kMillisecond, 300 * kMillisecond), out);
          }
          return;
        }
        break;
      case Screen::Question: {
        const uint8_t answer = random_.chance(0.6) ? 1 : 0;
        key(at, answer, random_.log_uniform(40 * kMillisecond, 800 * kMillisecond), out);
        return;
      }
      default: break;
    }
    // No input fits the screen, so the entry holds only a time and the gap still counts.
    out.push_back({at, std::nullopt});
    return;
  }
  // Anything at all.
  const uint64_t what = random_.below(100);
  if (what < 35) {
    int x = static_cast<int>(random_.below(320)), y = static_cast<int>(random_.below(240));
    // Only one axis is moved onto a line; the other keeps its random value.
    if (random_.chance(0.2)) {  // on a divider, a margin or the border
      static const int kLinesX[] = {0, 19, 20, 21, 159, 160, 161, 309, 310, 317, 318, 319};
      static const int kLinesY[] = {0, 19, 20, 21, 114, 115, 116, 119, 120, 121, 125, 229, 230, 237, 238, 239};
      if (random_.chance(0.5))
        x = kLinesX[random_.below(std::size(kLinesX))];
      else
        y = kLinesY[random_.below(std::size(kLinesY))];
    }
    touch(at, x, y, random_.log_uniform(10 * kMillisecond, 3 * kSecond), out);
  } else if (what < 60) {
    const auto scancode = static_cast<uint8_t>(random_.below(16));
    key(at, scancode, random_.log_uniform(10 * kMillisecond, kSecond), out);
  } else if (what < 85) {
    press(at, button, random_.log_uniform(10 * kMillisecond, kSecond), out);
  } else {
    // One to eight arbitrary bytes share one time and use no busy_until_ slot, so they can fall in
    // the middle of a touch or press.
    const uint64_t count = 1 + random_.below(8);
    for (uint64_t i = 0; i < count; ++i) {
      board::BoardInput byte = make(Kind::Uart0Byte);
      byte.value = static_cast<uint8_t>(random_.below(256));
      out.push_back({at, byte});
    }
  }
}

}  // namespace ev40::monkey
