// A small image that halts the way the firmware's fatal handlers do: a message on UART0, 0x75
// on the segment display, then "b ." with IRQ and FIQ disabled.
#include "board.h"

int main() {
  clock_init();
  uart0_init();
  uart0_puts("halting\n");
  SEGS = 0x75;
  halt();
}
