// The S3CEV40's two push-buttons: the left one on PG6 (EINT6), the right one on PG7 (EINT7),
// each pulling its pin low while pressed; a press is a falling edge, which reaches EXTINTPND
// and the shared EINT4..7 source through the ports when PCONG and EXTINT ask for it.
#pragma once

#include "sim/device.h"
#include "sim/state_stream.h"

namespace ev40::soc {
class IoPorts;
}

namespace ev40::board {

enum class Button { Left, Right };

class PushButtons : public sim::Component {
 public:
  static constexpr int kLeftPin = 6;   // PG6
  static constexpr int kRightPin = 7;  // PG7

  explicit PushButtons(soc::IoPorts& ports);

  void press(Button button) { set(button, true); }
  void release(Button button) { set(button, false); }
  bool pressed(Button button) const { return button == Button::Left ? left_ : right_; }
  const char* name() const override { return "buttons"; }
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

 private:
  void set(Button button, bool pressed);

  soc::IoPorts& ports_;
  bool left_ = false, right_ = false;
};

}  // namespace ev40::board
