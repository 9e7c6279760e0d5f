// A small image for the front panel's browser tests. It draws a test picture on the LCD, says
// "ready" on UART0 and then reports, as the drivers read them:
//   "touch <X> <Y>"     a touch, in screen pixels from the panel's readings 20 ms after the touch
//                       line fell (a dot is drawn there), then "release" when it is lifted
//   "key <k>"           a keypad key 30 ms after the key line fell (its digit goes on the
//                       segment display)
//   "button <left|right>"  a push-button (its LED is toggled)
//   "line <text>"       a line received on UART0; the line "halt" is answered with "halting"
//                       and a halt, as a fatal handler ends
#include "board.h"

namespace {

constexpr uint32_t kTouchLine = 1u << 2, kKeyLine = 1u << 1, kLeft = 1u << 6, kRight = 1u << 7;
constexpr int kWidth = 320, kHeight = 240, kBytes = kWidth * kHeight / 2;
alignas(4) uint8_t lcd_buffer[kBytes];

// Timer 0 at 64 MHz / 64 / 2 = 500 kHz, one-shot, polled.
void delay_ms(uint32_t ms) {
  while (ms--) {
    TCNTB0 = 500;
    TCON = 1u << 1;
    TCON = 1u << 0;
    while (TCNTO0 != 0) {
    }
  }
}

void putpixel(int x, int y, uint8_t c) {
  uint8_t& b = lcd_buffer[x / 2 + kWidth / 2 * y];
  const int s = x % 2 == 0 ? 4 : 0;
  b = static_cast<uint8_t>((b & ~(0xf << s)) | (c << s));
}

using start_up::putdec;

void lcd_init() {
  const uint32_t buffer = reinterpret_cast<uint32_t>(lcd_buffer);
  LCDCON1 = 0x1c020;
  LCDCON2 = 0x13cef;
  LCDCON3 = 0;
  LCDSADDR1 = (2u << 27) | (buffer >> 1);
  LCDSADDR2 = (1u << 29) | (((buffer + kBytes) >> 1) & 0x1fffff);
  LCDSADDR3 = 0x50;
  // Sixteen grey bands above, squares below, a black frame.
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x)
      putpixel(x, y, x == 0 || y == 0 || x == kWidth - 1 || y == kHeight - 1 ? 15
                     : y < 120                                                 ? x / 20
                                                                               : (((x / 16 + y / 16) & 1) ? 6 : 1));
  LCDCON1 |= 1;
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

// The panel's counts at its edges (X 80 left .. 940 right, Y 900 top .. 110 bottom) to pixels.
int to_pixel(int count, int at_zero, int at_end, int size) {
  const int p = (count - at_zero) * size / (at_end - at_zero);
  return p < 0 ? 0 : p >= size ? size - 1 : p;
}

void read_touch() {
  delay_ms(20);
  PDATE = 0x60;
  const uint32_t xs = adc_sample(1);
  PDATE = 0x90;
  const uint32_t ys = adc_sample(0);
  PDATE = 0xb0;
  const int x = to_pixel(static_cast<int>(xs), 80, 940, kWidth);
  const int y = to_pixel(static_cast<int>(ys), 900, 110, kHeight);
  uart0_puts("touch ");
  putdec(x);
  uart0_putchar(' ');
  putdec(y);
  uart0_putchar('\n');
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (x + dx >= 0 && x + dx < kWidth && y + dy >= 0 && y + dy < kHeight) putpixel(x + dx, y + dy, 15);
  while (!(PDATG & kTouchLine)) {
  }
  uart0_puts("release\n");
}

void read_key() {
  constexpr uint32_t rows[4] = {0x1c, 0x1a, 0x16, 0x0e};
  constexpr uint8_t digits[16] = {0x3f, 0x06, 0x5b, 0x4f, 0x66, 0x6d, 0x7d, 0x07,
                                  0x7f, 0x6f, 0x77, 0x7c, 0x39, 0x5e, 0x79, 0x71};
  delay_ms(30);
  uint32_t key = 0xff;
  for (uint32_t row = 0; row < 4 && key == 0xff; ++row) {
    const uint32_t keys = KEYPAD_ROW(rows[row]) & 0xf;
    for (uint32_t column = 0; column < 4; ++column)
      if (!(keys & (8u >> column))) {
        key = 4 * row + column;
        break;
      }
  }
  uart0_puts("key ");
  uart0_putchar(key == 0xff ? '?' : "0123456789abcdef"[key]);
  uart0_putchar('\n');
  if (key != 0xff) SEGS = digits[key];
  while (!(PDATG & kKeyLine)) {
  }
  delay_ms(30);
}

void read_button(uint32_t pin) {
  uart0_puts(pin == kLeft ? "button left\n" : "button right\n");
  PDATB = PDATB ^ (pin == kLeft ? 1u << 9 : 1u << 10);
  while (!(PDATG & pin)) {
  }
  delay_ms(30);
}

}  // namespace

int main() {
  clock_init();
  uart0_init();
  PDATB = 0xffffffff;
  PCONB = 0x14f;  // PB9, PB10 outputs: the LEDs, dark
  PDATE = 0xb0;   // the touch panel's idle drive
  PCONE = 0x255a9;
  PUPE = 0x1fb;
  PCONG = 0;  // port G inputs: key line, touch line, buttons
  PUPG = 0;
  TCFG0 = 63;
  TCFG1 = 0;
  ADCPSR = 19;
  SEGS = 0;
  lcd_init();
  uart0_puts("ready\n");
  char line[64];
  int length = 0;
  for (;;) {
    const uint32_t g = PDATG;
    if (!(g & kTouchLine)) read_touch();
    if (!(g & kKeyLine)) read_key();
    if (!(g & kLeft)) read_button(kLeft);
    if (!(g & kRight)) read_button(kRight);
    if (uart0_ready()) {
      const char c = uart0_getchar();
      if (c != '\n') {
        if (length < static_cast<int>(sizeof line) - 1) line[length++] = c;
        continue;
      }
      line[length] = 0;
      length = 0;
      if (line[0] == 'h' && line[1] == 'a' && line[2] == 'l' && line[3] == 't' && line[4] == 0) {
        uart0_puts("halting\n");
        while (!(REG(0x01d00010) & 4)) {  // UTRSTAT0: the transmitter empty
        }
        halt();
      }
      uart0_puts("line ");
      uart0_puts(line);
      uart0_putchar('\n');
    }
  }
}
