// Reads a touch, a key and a push-button through the board's registers the way the drivers do
// (port set-up as the firmware's, polled lines, debounce waits on timer 0), and reports each on
// UART0:
//   "ready"
//   "touch <X> <Y>"            the mean of five conversions of AIN1 under the X drive (PDATE
//                              0x60) and of AIN0 under the Y drive (0x90), 20 ms after PG2 fell
//   "key <scancode>"           the rows at 0x0600001c, 1a, 16, 0e 30 ms after PG1 fell, lowest
//                              scancode first, "key ff" if none was held by then
//   "button <40|80> pending <EXTINTPND & 0xc>"
//   "done"
// and lights the LED on the pressed button's side (PB9 left, PB10 right) before halting.
#include "board_io.h"

namespace {

using io::reg;
using io::reg8;

constexpr uint32_t PCONB = 0x01d20008, PDATB = 0x01d2000c;
constexpr uint32_t PCONE = 0x01d20028, PDATE = 0x01d2002c, PUPE = 0x01d20030;
constexpr uint32_t PCONG = 0x01d20040, PDATG = 0x01d20044, PUPG = 0x01d20048;
constexpr uint32_t EXTINT = 0x01d20050, EXTINTPND = 0x01d20054;
constexpr uint32_t ADCCON = 0x01d40000, ADCPSR = 0x01d40004, ADCDAT = 0x01d40008;
constexpr uint32_t TCNTO0 = 0x01d50014;
constexpr uint32_t KEYPAD = 0x06000000;

constexpr uint32_t kTouchLine = 1u << 2, kKeyLine = 1u << 1;
constexpr uint32_t kLeft = 1u << 6, kRight = 1u << 7;

// Timer 0 at 64 MHz / 64 / 2 = 500 kHz, one-shot, polled.
void delay_ms(uint32_t ms) {
  while (ms--) {
    reg(io::TCNTB0) = 500;
    reg(io::TCON) = 1u << 1;  // manual update
    reg(io::TCON) = 1u << 0;  // start, one-shot
    while (reg(TCNTO0) != 0) {
    }
  }
}

void ports_init() {
  reg(PDATB) = 0xffffffff;
  reg(PCONB) = 0x14f;  // PB9, PB10 outputs (the LEDs), dark
  reg(PDATE) = 0xffffffff;
  reg(PCONE) = 0x255a9;  // PE4..PE7 outputs (the touch panel's drive)
  reg(PUPE) = 0x1fb;
  reg(PDATG) = 0xffffffff;
  reg(PCONG) = 0xf5ff;  // PG0..3, PG6, PG7 external interrupts
  reg(PUPG) = 0x30;
  reg(EXTINT) = 0x22000220;
  reg(EXTINTPND) = 0xf;
  reg(io::TCFG0) = 63;
  reg(io::TCFG1) = 0;
}

uint32_t adc_sample(uint32_t channel) {
  reg(ADCCON) = channel << 2;
  delay_ms(10);
  uint32_t sum = 0;
  for (int i = 0; i < 5; ++i) {
    reg(ADCCON) = reg(ADCCON) | 1;
    while (reg(ADCCON) & 1) {
    }
    while (!(reg(ADCCON) & (1u << 6))) {
    }
    sum += reg(ADCDAT) & 0x3ff;
  }
  return sum / 5;
}

void read_touch() {
  while (reg(PDATG) & kTouchLine) {
  }
  delay_ms(20);
  reg(PDATE) = 0x60;
  const uint32_t x = adc_sample(1);
  reg(PDATE) = 0x90;
  const uint32_t y = adc_sample(0);
  reg(PDATE) = 0xb0;
  io::puts("touch ");
  io::putdec(x);
  io::put(' ');
  io::putdec(y);
  io::put('\n');
  while (!(reg(PDATG) & kTouchLine)) {
  }
}

uint32_t keypad_scan() {
  constexpr uint32_t rows[4] = {0x1c, 0x1a, 0x16, 0x0e};
  for (uint32_t row = 0; row < 4; ++row) {
    const uint32_t keys = reg8(KEYPAD + rows[row]) & 0xf;
    for (uint32_t column = 0; column < 4; ++column)
      if (!(keys & (8u >> column))) return 4 * row + column;
  }
  return 0xff;
}

void read_key() {
  while (reg(PDATG) & kKeyLine) {
  }
  delay_ms(30);
  const uint32_t key = keypad_scan();
  io::puts("key ");
  io::put("0123456789abcdef"[key >> 4 & 0xf]);
  io::put("0123456789abcdef"[key & 0xf]);
  io::put('\n');
  while (!(reg(PDATG) & kKeyLine)) {
  }
}

void read_button() {
  while ((reg(PDATG) & kLeft) && (reg(PDATG) & kRight)) {
  }
  delay_ms(30);
  const uint32_t button = !(reg(PDATG) & kLeft) ? kLeft : (!(reg(PDATG) & kRight) ? kRight : 0);
  const uint32_t pending = reg(EXTINTPND) & 0xc;
  reg(EXTINTPND) = 0xc;
  io::puts("button ");
  io::put("0123456789abcdef"[button >> 4]);
  io::put("0123456789abcdef"[button & 0xf]);
  io::puts(" pending ");
  io::putdec(pending);
  io::put('\n');
  if (button == kLeft) reg(PDATB) = reg(PDATB) & ~(1u << 9);
  if (button == kRight) reg(PDATB) = reg(PDATB) & ~(1u << 10);
  while (button && !(reg(PDATG) & button)) {
  }
}

}  // namespace

int main() {
  io::init();
  ports_init();
  reg(PDATE) = 0xb0;  // the touch panel's idle drive
  reg(ADCPSR) = 19;
  reg(ADCCON) = 1u << 5;  // asleep until the first input selection
  io::puts("ready\n");
  read_touch();
  read_key();
  read_button();
  io::puts("done\n");
  io::halt();
}
