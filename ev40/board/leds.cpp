#include "board/leds.h"

#include "soc/io_ports.h"

namespace ev40::board {

Leds::Leds(const soc::IoPorts& ports) : ports_(ports) { state_ = {lit(kLeftPin), lit(kRightPin)}; }

bool Leds::lit(int pin) const { return ports_.is_output('B', pin) && !ports_.output_level('B', pin); }

void Leds::update() {
  const LedState now{lit(kLeftPin), lit(kRightPin)};
  if (now == state_) return;
  state_ = now;
  ++changes_;
  if (listener_) listener_(state_);
}

}  // namespace ev40::board
