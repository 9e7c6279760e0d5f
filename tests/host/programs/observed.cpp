// The program the coverage and profile tests run, built with -O1 -g: a loop of ten calls, a
// branch never taken, a helper inlined at two calls, a delay loop the fast-forward skips, and
// timer 0's interrupt (1 kHz) counting ticks meanwhile. "runs: N" says how many times a line
// executes (its most executed instruction); "ticks" is the count the handler reached.
// "conditions: H/F ..." gives, for each conditional instruction of a line in address order, the
// times its condition held and failed (the line's BRDA pairs); a line without has none.
#include "board.h"

#define PISR_IRQ REG(0x0c7fff18)  // the boot code's IRQ slot
constexpr uint32_t kTimer0 = 1u << 13, kGlobal = 1u << 26;

volatile uint32_t ticks = 0;

extern "C" {

__attribute__((interrupt("IRQ"))) void timer0_isr() {
  ticks = ticks + 1;  // runs: ticks
  I_ISPC = kTimer0;   // runs: ticks
}

__attribute__((noinline)) uint32_t plus_seven(uint32_t x) { return x + 7; }  // runs: 10

__attribute__((noinline)) uint32_t sum(uint32_t n) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i)  // runs: 10, conditions: 0/1 9/1 (n == 0, the loop's end)
    total += plus_seven(i);         // runs: 10
  return total;  // runs: 0 (its one instruction is the n == 0 path's; the others are the brace's)
}

__attribute__((noinline)) void never_called() {
  uart0_puts("never\n");
}

volatile uint32_t doubled = 0;

// Inlined at each of its two calls: each instance's entry counts as a call of it.
__attribute__((always_inline)) static inline void keep_doubled(uint32_t x) {
  doubled = 2 * x;  // runs: 3 (a line counts its most executed instruction: the busier call's)
}

__attribute__((noinline)) void doubles(uint32_t n) {
  keep_doubled(n);                  // runs: 1
  for (uint32_t i = 0; i < n; ++i)  // runs: 3, conditions: 0/1 2/1 (n == 0, the loop's end)
    keep_doubled(i);                // runs: 3
}

__attribute__((noinline)) void delay(uint32_t iterations) {
  volatile uint32_t counter = iterations;
  while (counter != 0) counter = counter - 1;  // runs: 400000, conditions: 0/1 399999/1
}

}  // extern "C"

static void start_timer() {
  INTMSK = 0x07ffffff;
  INTMOD = 0;
  I_ISPC = 0x03ffffff;
  PISR_IRQ = reinterpret_cast<uint32_t>(&timer0_isr);
  INTCON = 5;     // non-vectored IRQ, FIQ off
  TCFG0 = 255;    // 64 MHz / 256 / 2 = 125 kHz
  TCFG1 = 0;
  TCNTB0 = 125;   // 1 kHz
  TCMPB0 = 0;
  TCON = (1u << 1) | (1u << 3);
  TCON = (1u << 0) | (1u << 3);
  INTMSK = ~(kGlobal | kTimer0) & 0x07ffffff;
  asm volatile("msr cpsr_c, #0x53");  // supervisor, IRQ on
}

int main() {
  clock_init();
  start_timer();
  if (sum(10) != 115)  // runs: 1, conditions: 0/1
    never_called();    // runs: 0
  doubles(3);          // runs: 1
  delay(400000);       // runs: 1
  asm volatile("msr cpsr_c, #0xd3\n1: b 1b");
  __builtin_unreachable();
}
