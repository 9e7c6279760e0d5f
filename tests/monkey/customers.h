// Random customers, and the operator who starts the scale for them: what they do next, from
// what the scale shows, as board inputs at virtual times. Seeded: the same seed and the same
// screens give the same inputs on every host (the generator is std::mt19937_64, whose output
// the standard fixes, and the draws from it are our own, each a statement of its own: the order
// in which a call's arguments are evaluated is the compiler's choice).
//
// The operator calibrates the touch screen (now and then a centre touch too far off, which
// starts the targets again) and types the time of day. The customers then mostly do what the
// screen asks, with touches anywhere on a zone held 45 ms to 1.5 s, a load placed and taken off
// with either button, keys 1 and 0; and at random moments anything at all: touches anywhere
// (dividers, margins, the border) held 10 ms to 3 s, keys 0..F, presses during the ramps, the
// lock-outs and the pictures, bytes typed on the console; with idle gaps of 10 ms to 10 minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "board/s3cev40.h"
#include "sim/time.h"
#include "tests/monkey/flow_checker.h"

namespace ev40::monkey {

// An input at a time; none: a pause, after which the customer looks again.
struct TimedInput {
  Time at;
  std::optional<board::BoardInput> input;
};

class Random {
 public:
  explicit Random(uint64_t seed) : engine_(seed) {}
  uint64_t below(uint64_t n) { return engine_() % n; }
  double uniform(double low, double high) { return low + (high - low) * static_cast<double>(engine_() >> 11) * 0x1p-53; }
  // Spread evenly over the orders of magnitude between low and high.
  Time log_uniform(Time low, Time high);
  bool chance(double p) { return uniform(0, 1) < p; }

 private:
  std::mt19937_64 engine_;
};

class Customers {
 public:
  explicit Customers(uint64_t seed) : random_(seed) {}
  // The next inputs to give, from `now` on, once the ones given before are done: appended to
  // `out` in time order per device (a touch's down before its up).
  void next(Time now, const FlowChecker& scale, std::vector<TimedInput>& out);

 private:
  void operate(Time now, const FlowChecker& scale, std::vector<TimedInput>& out);
  void customer(Time now, const FlowChecker& scale, std::vector<TimedInput>& out);
  void touch(Time at, int x, int y, Time hold, std::vector<TimedInput>& out);
  void key(Time at, uint8_t key, Time hold, std::vector<TimedInput>& out);
  void press(Time at, board::Button button, Time hold, std::vector<TimedInput>& out);

  Random random_;
  Time busy_until_[3] = {0, 0, 0};  // touch, keypad, buttons: when the last one is let go
  Time operator_done_ = 0;          // the operator's last touch or line, and a look after it
  int time_lines_ = 0;
};

}  // namespace ev40::monkey
