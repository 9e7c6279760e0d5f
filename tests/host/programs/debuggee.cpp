// The program the gdb tests debug, built with -O0 -g so that every line and variable is where
// the source says. main computes scale(counter) and prints it, starts timer 0 (100 Hz, its
// handler counts `ticks`), waits until `release` is set (by the debugger), prints the counter
// and whether ticks came, and halts.
#include "board.h"

#define PISR_IRQ REG(0x0c7fff18)  // the boot code's IRQ slot
constexpr uint32_t kTimer0 = 1u << 13, kGlobal = 1u << 26;

volatile uint32_t ticks = 0;
volatile int counter = 5;
volatile int release = 0;
int result = 0;

static void put_number(int n) {
  char digits[12];
  int i = 0;
  do {
    digits[i++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (i) uart0_putchar(digits[--i]);
}

__attribute__((noinline)) int scale(int x) {
  int y = 3 * x;
  return y + 1;
}

extern "C" __attribute__((interrupt("IRQ"))) void timer0_isr() {
  ticks = ticks + 1;
  I_ISPC = kTimer0;
}

static void start_timer() {
  INTMSK = 0x07ffffff;
  INTMOD = 0;
  I_ISPC = 0x03ffffff;
  PISR_IRQ = reinterpret_cast<uint32_t>(&timer0_isr);
  INTCON = 5;              // non-vectored IRQ, FIQ off
  TCFG0 = 255;             // 64 MHz / 256 / 2 = 125 kHz
  TCFG1 = 0;
  TCNTB0 = 1250;           // 100 Hz
  TCMPB0 = 0;
  TCON = (1u << 1) | (1u << 3);
  TCON = (1u << 0) | (1u << 3);
  INTMSK = ~(kGlobal | kTimer0) & 0x07ffffff;
  asm volatile("msr cpsr_c, #0x53");  // supervisor, IRQ on
}

int main() {
  clock_init();
  uart0_init();
  result = scale(counter);
  uart0_puts("result ");
  put_number(result);
  uart0_puts("\n");
  start_timer();
  while (!release) {
  }
  uart0_puts("released, counter ");
  put_number(counter);
  uart0_puts(ticks ? ", ticks came\n" : ", no ticks\n");
  // The fatal halt as one "b ." (the loop of halt() is longer at -O0).
  asm volatile("msr cpsr_c, #0xd3\n1: b 1b");
  __builtin_unreachable();
}
