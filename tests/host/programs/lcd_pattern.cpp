// A small image for the screenshot tests: it sets the LCD controller up as the scale's
// firmware does (16 greys, 4-bit single scan, byte swap on, a frame buffer in SDRAM), draws
// the test pattern pixel by pixel, turns video on, says so on UART0, shows 0x79 on the segment
// display and halts. The pattern is the one of tests/soc/golden/lcd_pattern.png (see
// lcd_screenshot_test.cpp, which draws it too).
#include "board.h"

#define DITHMODE REG(0x01f00044)
#define DP1_2 REG(0x01f00020)
#define DP4_7 REG(0x01f00024)
#define DP3_5 REG(0x01f00028)
#define DP2_3 REG(0x01f0002c)
#define DP5_7 REG(0x01f00030)
#define DP3_4 REG(0x01f00034)
#define DP4_5 REG(0x01f00038)
#define DP6_7 REG(0x01f0003c)
#define REDLUT REG(0x01f00014)
#define GREENLUT REG(0x01f00018)
#define BLUELUT REG(0x01f0001c)
#define LCDCON1 REG(0x01f00000)
#define LCDCON2 REG(0x01f00004)
#define LCDCON3 REG(0x01f00040)
#define LCDSADDR1 REG(0x01f00008)
#define LCDSADDR2 REG(0x01f0000c)
#define LCDSADDR3 REG(0x01f00010)

namespace {

constexpr int kWidth = 320, kHeight = 240, kBytes = kWidth * kHeight / 2;
alignas(4) uint8_t lcd_buffer[kBytes];

// Grey bands in the top half, squares below, a one-pixel checker at the bottom left, a
// diagonal, and a black frame round the edge.
uint8_t pattern(int x, int y) {
  if (x == 0 || y == 0 || x == kWidth - 1 || y == kHeight - 1) return 15;
  if (x == y + 40) return 10;
  if (y < 120) return static_cast<uint8_t>(x / 20);
  if (y >= 200 && x < 64) return (x + y) & 1 ? 15 : 0;
  return ((x / 8 + y / 8) & 1) ? 5 : 0;
}

void putpixel(int x, int y, uint8_t c) {
  uint8_t& b = lcd_buffer[x / 2 + 160 * y];
  const int s = x % 2 == 0 ? 4 : 0;
  b = static_cast<uint8_t>((b & ~(0xf << s)) | (c << s));
}

}  // namespace

int main() {
  clock_init();
  uart0_init();
  const uint32_t buffer = reinterpret_cast<uint32_t>(lcd_buffer);
  DITHMODE = 0x12210;
  DP1_2 = 0xa5a5;
  DP4_7 = 0xba5da65;
  DP3_5 = 0xa5a5f;
  DP2_3 = 0xd6b;
  DP5_7 = 0xeb7b5ed;
  DP3_4 = 0x7dbe;
  DP4_5 = 0x7ebdf;
  DP6_7 = 0x7fdfbfe;
  REDLUT = 0;
  GREENLUT = 0;
  BLUELUT = 0;
  LCDCON1 = 0x1c020;
  LCDCON2 = 0x13cef;
  LCDCON3 = 0;
  LCDSADDR1 = (2u << 27) | (buffer >> 1);
  LCDSADDR2 = (1u << 29) | (((buffer + kBytes) >> 1) & 0x1fffff);
  LCDSADDR3 = 0x50;
  for (int x = 0; x < kWidth; ++x)
    for (int y = 0; y < kHeight; ++y) putpixel(x, y, pattern(x, y));
  LCDCON1 |= 1;
  uart0_puts("lcd on\n");
  SEGS = 0x79;
  halt();
}
