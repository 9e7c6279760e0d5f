// The S3CEV40's two LEDs: the left one on PB9, the right one on PB10, each lit while its pin
// is an output driving 0 (PCONB bit 0 and PDATB bit 0). Anything else (the pin in its
// chip-select function after reset, or driving 1) leaves it dark. The board calls update()
// whenever port B's outputs change; the state is kept, with a count of its changes, so that a
// front end can tell when to redraw.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/device.h"
#include "sim/state_stream.h"

namespace ev40::soc {
class IoPorts;
}

namespace ev40::board {

struct LedState {
  bool left = false;
  bool right = false;
  bool operator==(const LedState&) const = default;
};

class Leds : public sim::Component {
 public:
  static constexpr int kLeftPin = 9;    // PB9
  static constexpr int kRightPin = 10;  // PB10

  explicit Leds(const soc::IoPorts& ports);

  LedState state() const { return state_; }
  uint64_t changes() const { return changes_; }
  // Called with the new state at each change.
  void set_listener(std::function<void(LedState)> listener) { listener_ = std::move(listener); }

  // Port B's outputs changed.
  void update();
  const char* name() const override { return "leds"; }
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

 private:
  bool lit(int pin) const;

  const soc::IoPorts& ports_;
  LedState state_;
  uint64_t changes_ = 0;
  std::function<void(LedState)> listener_;
};

}  // namespace ev40::board
