// The S3CEV40's resistive touch panel over the 320 x 240 LCD: two resistive plates, X (its
// contacts at the left and right edges) and Y (at the bottom and top), which a touch presses
// together. Four switches on port E connect the plates' contacts to the reference voltage
// and to ground; the ADC reads the Y plate on AIN1 and the X plate on AIN0, and the touch
// line PG2 (EINT2) is pulled up through the X plate. See touch_panel.cpp for the model and
// its numbers.
#pragma once

#include <cstdint>

#include "sim/device.h"
#include "sim/state_stream.h"

namespace ev40::soc {
class IoPorts;
}

namespace ev40::board {

class TouchPanel : public sim::Component {
 public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;
  static constexpr int kXChannel = 1;  // AIN1: the Y plate, which carries the X position
  static constexpr int kYChannel = 0;  // AIN0: the X plate, which carries the Y position

  // The counts the ADC reads at the panel's edges while a plate is driven: the drive's switches
  // and the plates' contact strips take part of the reference voltage, so a touch never reaches
  // 0 or 1023.
  static constexpr int kXLeftCount = 80;     // X at the left edge of the glass
  static constexpr int kXRightCount = 940;   // X at the right edge
  static constexpr int kYBottomCount = 110;  // Y at the bottom edge
  static constexpr int kYTopCount = 900;     // Y at the top edge

  explicit TouchPanel(soc::IoPorts& ports);

  // A touch at screen pixel (x, y) (clamped to the screen), moved, lifted. A move without a
  // touch does nothing.
  void press(int x, int y);
  void move(int x, int y);
  void release();
  bool pressed() const { return pressed_; }
  int x() const { return x_; }
  int y() const { return y_; }

  // Noise on each reading of a touched plate: a uniform whole number in [-amplitude,
  // amplitude] counts from a generator seeded with `seed` (the same seed gives the same
  // readings). Amplitude 0 (the default) turns it off.
  void set_noise(int amplitude, uint64_t seed);
  const char* name() const override { return "touch"; }
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

  // The count the ADC converts on `channel` now (only AIN0 and AIN1 are wired; the others
  // read 0).
  uint16_t sample(int channel);
  // Which of the four switches conduct now: each plate's upper contact to the reference
  // voltage, its lower one to ground.
  struct Drive {
    bool x_ref = false, x_ground = false, y_ref = false, y_ground = false;
  };
  Drive drive() const {
    const Plate x = x_plate(), y = y_plate();
    return {x.high, x.low, y.high, y.low};
  }
  // Port E's outputs changed: the touch line follows the drive.
  void drive_changed() { update_touch_line(); }

  // The reading of a touch at pixel x (y) while its axis is driven, without noise.
  static uint16_t x_count(int x);
  static uint16_t y_count(int y);

 private:
  struct Plate {
    bool high = false;  // its upper contact (right, top) on the reference voltage
    bool low = false;   // its lower contact (left, bottom) on ground
    bool floating() const { return !high && !low; }
  };
  Plate x_plate() const;
  Plate y_plate() const;
  // What a plate read by the ADC carries: `self` the plate read, `other` the one it touches.
  uint16_t reading(Plate self, Plate other, uint16_t touch_count);
  int noise();
  void update_touch_line();

  soc::IoPorts& ports_;
  bool pressed_ = false;
  int x_ = 0, y_ = 0;
  int noise_amplitude_ = 0;
  uint64_t noise_state_ = 0;
};

}  // namespace ev40::board
