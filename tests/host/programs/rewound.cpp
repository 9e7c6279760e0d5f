// The program the reverse-execution tests debug, built with -O0 -g. Timer 0 interrupts at
// 100 Hz and its handler counts `ticks`; main adds 1, 2 and 3 into `total` through add(), waiting 20 ms of ticks after each,
// prints the total, then reads a line from UART0, prints it back and halts.
#include "board.h"

#define PISR_IRQ REG(0x0c7fff18)  // the boot code's IRQ slot
constexpr uint32_t kTimer0 = 1u << 13, kGlobal = 1u << 26;

volatile uint32_t ticks = 0;
volatile int total = 0;
char line[32];

static void put_number(int n) {
  char digits[12];
  int i = 0;
  do {
    digits[i++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (i) uart0_putchar(digits[--i]);
}

__attribute__((noinline)) int add(int sum, int amount) {
  return sum + amount;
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
  INTCON = 5;  // non-vectored IRQ, FIQ off
  TCFG0 = 0;   // 64 MHz / 1 / 16 = 4 MHz
  TCFG1 = 3;
  TCNTB0 = 40000;  // 100 Hz
  TCMPB0 = 0;
  TCON = (1u << 1) | (1u << 3);
  TCON = (1u << 0) | (1u << 3);
  INTMSK = ~(kGlobal | kTimer0) & 0x07ffffff;
  asm volatile("msr cpsr_c, #0x53");  // supervisor, IRQ on
}

int main() {
  clock_init();
  uart0_init();
  start_timer();
  for (int round = 1; round <= 3; ++round) {
    total = add(total, round);
    const uint32_t until = ticks + 2;
    while (ticks < until) {
    }
  }
  uart0_puts("total ");
  put_number(total);
  uart0_puts("\n");
  int n = 0;
  for (char c = uart0_getchar(); c != '\n' && n < 31; c = uart0_getchar()) line[n++] = c;
  line[n] = 0;
  uart0_puts("read ");
  uart0_puts(line);
  uart0_puts("\n");
  halt();
}
