// The waits a firmware spins in, for the fast-forward's tests: a one-shot timer's count polled
// to its end (ARM), the same wait in Thumb code, a delay loop on a counter in memory (ARM,
// then Thumb), and UART0 polled for typed bytes, each echoed.
#include "board.h"

extern "C" {

// Timer 3 at 10 kHz (prescaler 199, 1/32), one shot of `ticks`, waited for in ARM code.
__attribute__((noinline)) void timer3_wait(uint32_t ticks) {
  TCFG0 = 199 << 8;
  TCFG1 = 4 << 12;
  TCNTB3 = ticks;
  TCON = 2 << 16;
  TCON = 1 << 16;
  while (TCNTO3 == 0) {
  }
  while (TCNTO3 != 0) {
  }
}

// Timer 4 at 40 kHz (prescaler 99, 1/16), waited for in Thumb code.
__attribute__((noinline, target("thumb"))) void timer4_wait(uint32_t ticks) {
  TCFG0 = 99 << 16;
  TCFG1 = 3 << 16;
  TCNTB4 = ticks;
  TCON = 2 << 20;
  TCON = 1 << 20;
  while (TCNTO4 == 0) {
  }
  while (TCNTO4 != 0) {
  }
}

// A counter in memory that only this loop changes.
__attribute__((noinline)) void delay(uint32_t iterations) {
  volatile uint32_t counter = iterations;
  while (counter != 0) counter = counter - 1;
}

__attribute__((noinline, target("thumb"))) void delay_thumb(uint32_t iterations) {
  volatile uint32_t counter = iterations;
  while (counter != 0) counter = counter - 1;
}

}  // extern "C"

int main() {
  clock_init();
  uart0_init();
  uart0_puts("start\n");
  timer3_wait(500);  // 50 ms
  uart0_puts("timer3\n");
  timer4_wait(4000);  // 100 ms
  uart0_puts("timer4\n");
  delay(3000000);
  delay_thumb(3000000);
  uart0_puts("delay\n");
  for (;;) {
    const char c = uart0_getchar();
    uart0_putchar(c);
    if (c == '.') break;
  }
  uart0_puts("\ndone\n");
  halt();
}
