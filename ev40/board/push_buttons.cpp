/*
 * Turns presses into levels on port G and remembers which buttons are held; both pins idle high
 * from construction on.
 */
#include "board/push_buttons.h"

#include "soc/io_ports.h"

namespace ev40::board {

PushButtons::PushButtons(soc::IoPorts& ports) : ports_(ports) {
  ports_.set_input('G', kLeftPin, true);
  ports_.set_input('G', kRightPin, true);
}

void PushButtons::set(Button button, bool pressed) {
  const bool left = button == Button::Left;
  (left ? left_ : right_) = pressed;
  ports_.set_input('G', left ? kLeftPin : kRightPin, !pressed);
}

void PushButtons::save(sim::StateWriter& w) const {
  w.begin_section("pbtn");
  w.flag(left_);
  w.flag(right_);
  w.end_section();
}

// Brings back only the two flags; the pins are not driven from here.
void PushButtons::restore(sim::StateReader& r) {
  r.begin_section("pbtn");
  left_ = r.flag();
  right_ = r.flag();
  r.end_section();
}

}  // namespace ev40::board
