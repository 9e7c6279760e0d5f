// A small image for the scenario tests: a screen with text, a calibration dialogue and the
// board's inputs, done the way the scale's drivers do them.
//
// It prints "start", then runs the calibration dialogue as the touchscreen driver does: the
// prompt at (20, 16) and its target (the top-left 2 x 2 pixels, the bottom-right ones, the 3 x 3
// centre), a touch read 20 ms after the touch line fell, the release, 20 ms, the screen
// cleared; all three again until the centre maps to within 5 pixels of (160, 120). Then it
// prints "calibrated <rounds>", draws "FRUTAS" in double size at (100, 65) and "FRESAS" at
// (50, 120), sets the segment display to 0x75, prints "menu", and reports every input on UART0
// and in a line of text at (10, 220):
//   a line typed on UART0      "got <line>"   ("halt" halts: "halting", then IRQ and FIQ off)
//   a touch                    "touch <x> <y>" in calibrated pixels
//   a keypad key               "key <scancode>" (and the scancode on the segment display)
//   a push-button              "button left|right" (its LED toggled first)
//
// The text comes from its own font table, `font`: 256 glyphs of 16 bytes as the firmware's,
// with made-up patterns (every printable code distinct, the space and the rest empty).
#include "board.h"

namespace {

// --- Register bits and the screen ---------------------------------------------------------

constexpr uint32_t kTouchLine = 1u << 2, kKeyLine = 1u << 1, kLeft = 1u << 6, kRight = 1u << 7;
constexpr uint8_t BLACK = 0xf, WHITE = 0x0;
constexpr int kWidth = 320, kHeight = 240, kBytes = kWidth * kHeight / 2;
// How far from (160, 120) the centre's touch may map; built with -1 too, a calibration that
// never passes.
#ifndef CENTRE_TOLERANCE
#define CENTRE_TOLERANCE 5
#endif
constexpr int kCentreTolerance = CENTRE_TOLERANCE;

// --- The font ---------------------------------------------------------------------------------
struct FontTable {
  uint8_t bytes[4096];
};

constexpr FontTable make_font() {
  FontTable f{};
  for (uint32_t code = 0x21; code < 0x7f; ++code) {
    uint32_t state = code * 2654435761u;
    for (int row = 3; row <= 11; ++row) {
      state = state * 1103515245u + 12345u;
      f.bytes[16 * code + row] = static_cast<uint8_t>((state >> 16) & 0xfe);
    }
    f.bytes[16 * code + 3] |= 0x80;  // no two glyphs alike: the code itself in row 12
    f.bytes[16 * code + 12] = static_cast<uint8_t>(code << 1);
  }
  return f;
}

}  // namespace

extern "C" __attribute__((used)) const FontTable font = make_font();

namespace {

alignas(4) uint8_t lcd_buffer[kBytes];

// --- Time, ports, ADC -------------------------------------------------------------------------
void delay_ms(uint32_t ms) {  // timer 0 at 500 kHz, one-shot
  while (ms--) {
    TCNTB0 = 500;
    TCON = 1u << 1;
    TCON = 1u << 0;
    while (TCNTO0 != 0) {
    }
  }
}

void ports_init() {
  PDATB = 0xffffffff;
  PCONB = 0x14f;  // PB9, PB10 outputs: the LEDs, dark
  PDATE = 0xb0;
  PCONE = 0x255a9;  // PE4..PE7 outputs: the touch panel's drive
  PUPE = 0x1fb;
  PDATG = 0xffffffff;
  PCONG = 0xf5ff;
  PUPG = 0x30;
  EXTINT = 0x22000220;
  TCFG0 = 63;
  TCFG1 = 0;
  ADCPSR = 19;
  ADCCON = 1u << 5;
}

uint32_t adc_sample(uint32_t channel) {
  ADCCON = channel << 2;
  delay_ms(10);
  uint32_t sum = 0;
  for (int i = 0; i < 5; ++i) {
    ADCCON = ADCCON | 1;
    while (ADCCON & 1) {
    }
    while (!(ADCCON & (1u << 6))) {
    }
    sum += ADCDAT & 0x3ff;
  }
  return sum / 5;
}

// --- The LCD ---------------------------------------------------------------------------------
void lcd_init() {
  const uint32_t buffer = reinterpret_cast<uint32_t>(lcd_buffer);
  LCDCON1 = 0x1c020;
  LCDCON2 = 0x13cef;
  LCDCON3 = 0;
  LCDSADDR1 = (2u << 27) | (buffer >> 1);
  LCDSADDR2 = (1u << 29) | (((buffer + kBytes) >> 1) & 0x1fffff);
  LCDSADDR3 = 0x50;
}

void putpixel(int x, int y, uint8_t c) {
  uint8_t& b = lcd_buffer[x / 2 + 160 * y];
  const int s = x % 2 == 0 ? 4 : 0;
  b = static_cast<uint8_t>((b & ~(0xf << s)) | (c << s));
}

void lcd_clear() {
  for (int i = 0; i < kBytes; ++i) lcd_buffer[i] = 0;
}

void putchar_at(int x, int y, char ch, int size) {
  const uint8_t* glyph = &font.bytes[16 * static_cast<uint8_t>(ch)];
  for (int line = 0; line < 16; ++line)
    for (int column = 0; column < 8; ++column) {
      const uint8_t c = (glyph[line] >> (7 - column)) & 1 ? BLACK : WHITE;
      for (int dy = 0; dy < size; ++dy)
        for (int dx = 0; dx < size; ++dx) putpixel(x + size * column + dx, y + size * line + dy, c);
    }
}

void puts_at(int x, int y, const char* s, int size = 1) {
  for (; *s; ++s, x += size == 1 ? 9 : 17) putchar_at(x, y, *s, size);
}

// --- Text ------------------------------------------------------------------------------------
char* append(char* p, const char* s) {
  while (*s) *p++ = *s++;
  return p;
}

char* append_number(char* p, uint32_t n) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (count) *p++ = digits[--count];
  return p;
}

// `text` on UART0 with a line feed, and on the screen's last line, which it replaces.
void report(const char* text) {
  uart0_puts(text);
  uart0_putchar('\n');
  for (int x = 10; x + 8 <= kWidth; x += 9) putchar_at(x, 220, ' ', 1);
  puts_at(10, 220, text);
}

// --- Touches and calibration ----------------------------------------------------------------
uint32_t vx_min, vx_max, vy_min, vy_max;

void scan(uint32_t& vx, uint32_t& vy) {
  PDATE = 0x60;
  vx = adc_sample(1);
  PDATE = 0x90;
  vy = adc_sample(0);
  PDATE = 0xb0;
}

void to_pixels(uint32_t vx, uint32_t vy, int& x, int& y) {
  const int xmin = static_cast<int>(vx_min), xmax = static_cast<int>(vx_max);
  const int ymin = static_cast<int>(vy_min), ymax = static_cast<int>(vy_max);
  const int rx = static_cast<int>(vx), ry = static_cast<int>(vy);
  x = rx < xmin ? 0 : rx >= xmax ? kWidth - 1 : (rx - xmin) * kWidth / (xmax - xmin);
  y = ry <= ymin ? kHeight - 1 : ry > ymax ? 0 : (ymax - ry) * kHeight / (ymax - ymin);
}

void touch_read(uint32_t& vx, uint32_t& vy) {
  while (PDATG & kTouchLine) {
  }
  delay_ms(20);
  scan(vx, vy);
  while (!(PDATG & kTouchLine)) {
  }
}

uint32_t calibrate() {
  lcd_clear();
  LCDCON1 = LCDCON1 | 1;
  for (uint32_t rounds = 1;; ++rounds) {
    putpixel(0, 0, BLACK), putpixel(0, 1, BLACK), putpixel(1, 0, BLACK), putpixel(1, 1, BLACK);
    puts_at(20, 16, "Pulsar esquina superior izquierda");
    touch_read(vx_min, vy_max);
    delay_ms(20);
    lcd_clear();
    putpixel(319, 239, BLACK), putpixel(319, 238, BLACK), putpixel(318, 239, BLACK), putpixel(318, 238, BLACK);
    puts_at(20, 16, "Pulsar esquina inferior derecha");
    touch_read(vx_max, vy_min);
    delay_ms(20);
    lcd_clear();
    for (int y = 119; y <= 121; ++y)
      for (int x = 159; x <= 161; ++x) putpixel(x, y, BLACK);
    puts_at(20, 16, "Pulsar en el centro");
    uint32_t vx, vy;
    touch_read(vx, vy);
    int x, y;
    to_pixels(vx, vy, x, y);
    lcd_clear();
    if (x >= 160 - kCentreTolerance && x <= 160 + kCentreTolerance && y >= 120 - kCentreTolerance &&
        y <= 120 + kCentreTolerance)
      return rounds;
  }
}

// --- Keys and buttons ------------------------------------------------------------------------
uint32_t keypad_scan() {
  constexpr uint32_t rows[4] = {0x1c, 0x1a, 0x16, 0x0e};
  for (uint32_t row = 0; row < 4; ++row) {
    const uint32_t keys = KEYPAD_ROW(rows[row]) & 0xf;
    for (uint32_t column = 0; column < 4; ++column)
      if (!(keys & (8u >> column))) return 4 * row + column;
  }
  return 0xff;
}

}  // namespace

int main() {
  clock_init();
  uart0_init();
  ports_init();
  lcd_init();
  uart0_puts("start\n");
  char text[64];
  char* end = append_number(append(text, "calibrated "), calibrate());
  *end = 0;
  uart0_puts(text);
  uart0_putchar('\n');
  puts_at(100, 65, "FRUTAS", 2);
  puts_at(50, 120, "FRESAS");
  SEGS = 0x75;
  uart0_puts("menu\n");

  char line[40];
  uint32_t length = 0;
  for (;;) {
    if (uart0_ready()) {
      const char c = uart0_getchar();
      if (c != '\n') {
        if (length < sizeof line - 1) line[length++] = c;
        continue;
      }
      line[length] = 0;
      length = 0;
      const char* halt_word = "halt";
      bool halting = true;
      for (int i = 0; i < 5; ++i) halting &= line[i] == halt_word[i];
      if (halting) {
        uart0_puts("halting\n");
        halt();
      }
      *append(append(text, "got "), line) = 0;
      report(text);
    } else if (!(PDATG & kTouchLine)) {
      uint32_t vx, vy;
      touch_read(vx, vy);
      int x, y;
      to_pixels(vx, vy, x, y);
      end = append_number(append(text, "touch "), static_cast<uint32_t>(x));
      *append_number(append(end, " "), static_cast<uint32_t>(y)) = 0;
      report(text);
    } else if (!(PDATG & kKeyLine)) {
      delay_ms(30);
      const uint32_t key = keypad_scan();
      *append_number(append(text, "key "), key) = 0;
      report(text);
      SEGS = static_cast<uint8_t>(key);
      while (!(PDATG & kKeyLine)) {
      }
    } else if (!(PDATG & kLeft) || !(PDATG & kRight)) {
      const uint32_t button = !(PDATG & kLeft) ? kLeft : kRight;
      delay_ms(30);
      PDATB = PDATB ^ (button == kLeft ? 1u << 9 : 1u << 10);
      report(button == kLeft ? "button left" : "button right");
      while (!(PDATG & button)) {
      }
    }
  }
}
