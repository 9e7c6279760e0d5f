// The touch panel's drive and readings.
//
// The board's wiring is not documented; this is the wiring the firmware's three drive values
// imply, one switch per port E pin (a pin that is not an output leaves its switch open):
//
//   PE7  low:  the X plate's right contact to the reference   (1 in 0x60 .. 0 = on)
//   PE6  high: the X plate's left contact to ground
//   PE5  low:  the Y plate's top contact to the reference
//   PE4  high: the Y plate's bottom contact to ground
//
//   PDATE 0x60 (PE7..4 = 0110): X plate driven, Y plate open: AIN1 reads the X position.
//   PDATE 0x90 (1001): Y plate driven, X plate open: AIN0 reads the Y position.
//   PDATE 0xb0 (1011): Y plate grounded, X plate open and pulled up to PG2: a touch pulls
//                      PG2 low (EINT2's falling edge).
//
// A driven plate is a voltage divider from its lower to its upper contact; the other plate,
// open, takes the voltage at the touch point. Readings, with the pixel's centre at
// (x + 0.5) / 320 of the width and (240 - y - 0.5) / 240 of the height from the bottom:
//
//   X = round(80 + 860 (x + 0.5) / 320)          81 at x = 0, 511 at 160, 939 at 319
//   Y = round(110 + 790 (240 - y - 0.5) / 240)   898 at y = 0, 503 at 120, 112 at 239
//
// The span lost at each end is what the switches and the contact strips drop. Other cases:
// an open plate that is not touched, or touches an open plate, reads 0 (the ADC input's
// leakage); a plate held at one level reads it (0 on ground, 1023 on the reference) and so
// does an open plate touching it. The touch line reads low only while a touch joins the open
// X plate to the grounded Y plate (the idle drive); in every other case the pull-up holds it
// high.
//
// Noise (off unless set_noise()): a uniform whole number of counts in [-a, a] is added to each
// reading of a touch on a driven plate (clamped to 0..1023), from a SplitMix64 generator, so
// that a seed gives the same readings on every host.
#include "board/touch_panel.h"

#include <algorithm>
#include <cmath>

#include "soc/io_ports.h"

namespace ev40::board {

namespace {

constexpr int kMaxCount = 1023;

uint16_t scale(double fraction, int from, int to) {
  return static_cast<uint16_t>(std::lround(from + (to - from) * fraction));
}

}  // namespace

TouchPanel::TouchPanel(soc::IoPorts& ports) : ports_(ports) { update_touch_line(); }

uint16_t TouchPanel::x_count(int x) {
  x = std::clamp(x, 0, kWidth - 1);
  return scale((x + 0.5) / kWidth, kXLeftCount, kXRightCount);
}

uint16_t TouchPanel::y_count(int y) {
  y = std::clamp(y, 0, kHeight - 1);
  return scale((kHeight - y - 0.5) / kHeight, kYBottomCount, kYTopCount);
}

void TouchPanel::press(int x, int y) {
  pressed_ = true;
  x_ = std::clamp(x, 0, kWidth - 1);
  y_ = std::clamp(y, 0, kHeight - 1);
  update_touch_line();
}

void TouchPanel::move(int x, int y) {
  if (pressed_) press(x, y);
}

void TouchPanel::release() {
  pressed_ = false;
  update_touch_line();
}

void TouchPanel::set_noise(int amplitude, uint64_t seed) {
  noise_amplitude_ = std::max(amplitude, 0);
  noise_state_ = seed;
}

int TouchPanel::noise() {
  if (noise_amplitude_ == 0) return 0;
  noise_state_ += 0x9e3779b97f4a7c15ull;  // SplitMix64
  uint64_t z = noise_state_;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  return static_cast<int>(z % (2 * static_cast<uint64_t>(noise_amplitude_) + 1)) - noise_amplitude_;
}

TouchPanel::Plate TouchPanel::x_plate() const {
  Plate p;
  p.high = ports_.is_output('E', 7) && !ports_.output_level('E', 7);
  p.low = ports_.is_output('E', 6) && ports_.output_level('E', 6);
  return p;
}

TouchPanel::Plate TouchPanel::y_plate() const {
  Plate p;
  p.high = ports_.is_output('E', 5) && !ports_.output_level('E', 5);
  p.low = ports_.is_output('E', 4) && ports_.output_level('E', 4);
  return p;
}

uint16_t TouchPanel::reading(Plate self, Plate other, uint16_t touch_count) {
  if (!self.floating()) return self.low ? 0 : kMaxCount;
  if (!pressed_ || other.floating()) return 0;
  if (other.high && other.low) return static_cast<uint16_t>(std::clamp(touch_count + noise(), 0, kMaxCount));
  return other.low ? 0 : kMaxCount;
}

uint16_t TouchPanel::sample(int channel) {
  if (channel == kXChannel) return reading(y_plate(), x_plate(), x_count(x_));
  if (channel == kYChannel) return reading(x_plate(), y_plate(), y_count(y_));
  return 0;
}

void TouchPanel::update_touch_line() {
  const Plate x = x_plate(), y = y_plate();
  const bool pulled_low = pressed_ && x.floating() && y.low && !y.high;
  ports_.set_input('G', 2, !pulled_low);
}

void TouchPanel::save(sim::StateWriter& w) const {
  w.begin_section("tpnl");
  w.flag(pressed_);
  w.u32(static_cast<uint32_t>(x_));
  w.u32(static_cast<uint32_t>(y_));
  w.u32(static_cast<uint32_t>(noise_amplitude_));
  w.u64(noise_state_);
  w.end_section();
}

void TouchPanel::restore(sim::StateReader& r) {
  r.begin_section("tpnl");
  pressed_ = r.flag();
  x_ = static_cast<int>(r.at_most(kWidth - 1));
  y_ = static_cast<int>(r.at_most(kHeight - 1));
  noise_amplitude_ = static_cast<int>(r.at_most(0x7fffffff));
  noise_state_ = r.u64();
  r.end_section();
}

}  // namespace ev40::board
