// Waits made through calls, as a firmware's drivers make them: a leaf function reads a timer's
// count and the caller's loop turns it into a reading (a load ramping down with the count),
// restarting a second timer whenever the reading changes, until the count ends; in ARM code,
// then the same in Thumb code. Each wait reports how many readings it saw.
#include "board.h"

extern "C" {

// Timer 4 at 40 kHz (prescaler 99, 1/16), one shot of `ticks`.
__attribute__((noinline)) void timer4_start(uint32_t ticks) {
  TCFG0 = (TCFG0 & ~(0xffu << 16)) | 99 << 16;
  TCFG1 = (TCFG1 & ~(0xfu << 16)) | 3 << 16;
  TCNTB4 = ticks;
  TCON = (TCON & ~(0xfu << 20)) | 2 << 20;
  TCON = (TCON & ~(0xfu << 20)) | 1 << 20;
  while (TCNTO4 == 0) {
  }
}

// Timer 3 at 10 kHz (prescaler 199, 1/32), one shot of `ticks`.
__attribute__((noinline)) void timer3_start(uint32_t ticks) {
  TCFG0 = (TCFG0 & ~(0xffu << 8)) | 199 << 8;
  TCFG1 = (TCFG1 & ~(0xfu << 12)) | 4 << 12;
  TCNTB3 = ticks;
  TCON = (TCON & ~(0xfu << 16)) | 2 << 16;
  TCON = (TCON & ~(0xfu << 16)) | 1 << 16;
  while (TCNTO3 == 0) {
  }
}

__attribute__((noinline)) uint32_t reading(void) { return TCNTO4 * 3 / 64; }
__attribute__((noinline)) int timed_out(void) { return TCNTO3 == 0; }
__attribute__((noinline, target("thumb"))) uint32_t reading_thumb(void) { return TCNTO4 * 3 / 64; }
__attribute__((noinline, target("thumb"))) int timed_out_thumb(void) { return TCNTO3 == 0; }

__attribute__((noinline)) uint32_t ramp(void) {
  timer4_start(8000);  // 200 ms
  uint32_t seen = 0, last = ~0u;
  for (;;) {
    const uint32_t now = reading();
    if (now == 0) return seen;
    if (now != last) {
      last = now;
      ++seen;
      timer3_start(5000);
    } else if (timed_out()) {
      return 0;  // a reading held for 500 ms: not while the ramp runs
    }
  }
}

__attribute__((noinline, target("thumb"))) uint32_t ramp_thumb(void) {
  timer4_start(8000);
  uint32_t seen = 0, last = ~0u;
  for (;;) {
    const uint32_t now = reading_thumb();
    if (now == 0) return seen;
    if (now != last) {
      last = now;
      ++seen;
      timer3_start(5000);
    } else if (timed_out_thumb()) {
      return 0;
    }
  }
}

}  // extern "C"

static void put_number(uint32_t n) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count != 0) uart0_putchar(digits[--count]);
  uart0_putchar('\n');
}

int main() {
  clock_init();
  uart0_init();
  uart0_puts("start\n");
  put_number(ramp());
  put_number(ramp_thumb());
  uart0_puts("done\n");
  halt();
}
