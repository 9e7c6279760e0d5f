// The firmware's frame buffer as the tests see it: read out of the image's memory into grey
// levels, drawn on by an independent renderer (pixels, text from the image's own font table),
// and compared pixel by pixel.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "chip_registers.h"
#include "host/fixture/fixture.h"

namespace ev40::host::testing_screen {

constexpr int kWidth = 320, kHeight = 240;
constexpr uint32_t kBufferBytes = kWidth * kHeight / 2;
using chip_registers::kLcdsaddr1;

// Where the firmware's frame buffer lies: the linker script's mark of its section.
inline uint32_t buffer_address(const Fixture& f) { return f.symbol("__lcd_buffer_start"); }

class Screen {
 public:
  Screen() : levels_(kWidth * kHeight, 0) {}
  // Pixel (x, y) from byte 160 y + x / 2, the even x in the high nibble.
  static Screen read(const Fixture& f) {
    Screen s;
    const std::vector<uint8_t> bytes = f.read_bytes(buffer_address(f), kBufferBytes);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const uint8_t b = bytes[y * 160 + x / 2];
        s.set(x, y, (x & 1) ? b & 0xf : b >> 4);
      }
    return s;
  }
  // The same grey everywhere, written straight into the firmware's buffer.
  static void fill(Fixture& f, uint8_t level) {
    f.write_bytes(buffer_address(f),
                  std::vector<uint8_t>(kBufferBytes, static_cast<uint8_t>(level << 4 | level)));
  }
  static Screen filled(uint8_t level) {
    Screen s;
    s.levels_.assign(kWidth * kHeight, level);
    return s;
  }

  uint8_t at(int x, int y) const { return levels_[y * kWidth + x]; }
  void set(int x, int y, uint8_t level) {
    if (x >= 0 && x < kWidth && y >= 0 && y < kHeight) levels_[y * kWidth + x] = level;
  }
  void box(int x0, int y0, int x1, int y1, uint8_t level) {  // inclusive
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) set(x, y, level);
  }

  // One character cell as the firmware paints it: the whole 8 x 16 (or, scale 2, 16 x 32)
  // cell, glyph pixels in `color` and the rest white.
  void glyph(const std::vector<uint8_t>& font, int x, int y, uint8_t color, uint8_t code, int scale = 1) {
    for (int row = 0; row < 16; ++row)
      for (int col = 0; col < 8; ++col) {
        const bool on = font[16 * code + row] & (0x80 >> col);
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx) set(x + scale * col + dx, y + scale * row + dy, on ? color : 0);
      }
  }
  // A string: one cell every 9 pixels (17 in double size).
  void text(const std::vector<uint8_t>& font, int x, int y, uint8_t color, std::string_view s, int scale = 1) {
    for (char c : s) {
      glyph(font, x, y, color, static_cast<uint8_t>(c), scale);
      x += scale == 1 ? 9 : 17;
    }
  }

  // "" when equal, else the first few differing pixels and their count.
  std::string differences(const Screen& expected) const {
    std::ostringstream out;
    int count = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        if (at(x, y) != expected.at(x, y) && count++ < 6)
          out << "(" << x << ", " << y << ") is " << int{at(x, y)} << ", expected " << int{expected.at(x, y)} << "; ";
    if (count) out << count << " pixels differ";
    return out.str();
  }

 private:
  std::vector<uint8_t> levels_;
};

// The image's own font table.
inline std::vector<uint8_t> font_of(const Fixture& f) { return f.read_bytes(f.symbol("font"), 4096); }

}  // namespace ev40::host::testing_screen
