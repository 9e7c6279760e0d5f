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

// The change count moves on rather than back, so that whoever shows the LEDs shows them again.
void Leds::save(sim::StateWriter& w) const {
  w.begin_section("leds");
  w.flag(state_.left);
  w.flag(state_.right);
  w.end_section();
}

void Leds::restore(sim::StateReader& r) {
  r.begin_section("leds");
  state_.left = r.flag();
  state_.right = r.flag();
  r.end_section();
  ++changes_;
}

}  // namespace ev40::board
