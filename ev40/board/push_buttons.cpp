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

}  // namespace ev40::board
