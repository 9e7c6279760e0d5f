// Timers and delays on the PWM timers. Timer clock = MCLK (64 MHz) / (prescaler + 1) / divider.

#include "timers.h"

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

namespace {

// Iterations of the delay loop per millisecond and per second, from the last calibration.
constinit uint32 loop_ms = 0;
constinit uint32 loop_s = 0;

// The delay loop: a 32-bit counter in memory, tested for zero and decremented until it is
// zero. The calibration and both delays run this one function, so the iterations they count
// are the same instructions; the volatile counter keeps the compiler from removing or
// shortening the loop, and noinline from giving any caller a differently compiled copy.
__attribute__((noinline)) void delay_loop(uint32 iterations)
{
  volatile uint32 counter = iterations;
  while (counter != 0)
    counter = counter - 1;
}

// Calibration: one million iterations timed by the stopwatch (100 us ticks).
void sw_delay_init(void)
{
  timer3_start();
  delay_loop(1000000);
  const uint32 ticks = timer3_stop();
  // 10^6 iterations took ticks * 10^-4 s: 10^10 / ticks iterations a second (64-bit dividend).
  loop_s = static_cast<uint32>(10000000000ull / ticks);
  loop_ms = loop_s / 1000;
}

// Timer 3, one-shot, from `count` at the given prescaler and divider; returns once it counts.
void timer3_run(uint32 prescaler, uint32 divider, uint32 count)
{
  TCFG0 = (TCFG0 & ~(TCFG0_PRESCALER << TCFG0_PRESCALER1_SHIFT)) | (prescaler << TCFG0_PRESCALER1_SHIFT);
  TCFG1 = (TCFG1 & ~(TCFG1_MUX << TCFG1_MUX_SHIFT(3))) | (divider << TCFG1_MUX_SHIFT(3));
  TCNTB3 = count;
  // Load the count (no inverter, no reload), then start, one-shot.
  TCON = (TCON & ~(TCON_TIMER << TCON_SHIFT(3))) | (TCON_MANUAL_UPDATE << TCON_SHIFT(3));
  TCON = (TCON & ~(TCON_TIMER << TCON_SHIFT(3))) | (TCON_START << TCON_SHIFT(3));
  while (TCNTO3 == 0) {
  }
}

void timer3_wait_end(void)
{
  while (TCNTO3 != 0) {
  }
}

// Steps 1 to 3 of both timer-0 opens: handler in its slot, no stale request, source unmasked.
void timer0_install(void (*isr)(void))
{
  pISR_TIMER0 = reinterpret_cast<uint32>(isr);
  I_ISPC = BIT_TIMER0;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TIMER0);
}

void timer0_clock(uint32 prescaler, uint32 divider)
{
  TCFG0 = (TCFG0 & ~(TCFG0_PRESCALER << TCFG0_PRESCALER0_SHIFT)) | (prescaler << TCFG0_PRESCALER0_SHIFT);
  TCFG1 = (TCFG1 & ~(TCFG1_MUX << TCFG1_MUX_SHIFT(0))) | (divider << TCFG1_MUX_SHIFT(0));
}

}  // namespace

extern "C" void timers_init(void)
{
  TCFG0 = 0;
  TCFG1 = 0;
  TCNTB0 = 0;
  TCMPB0 = 0;
  TCNTB1 = 0;
  TCMPB1 = 0;
  TCNTB2 = 0;
  TCMPB2 = 0;
  TCNTB3 = 0;
  TCMPB3 = 0;
  TCNTB4 = 0;
  TCMPB4 = 0;
  TCNTB5 = 0;
  TCON = TCON_ALL_MANUAL_UPDATE;  // zero counts into every counter
  TCON = 0;             // all stopped, no auto-reload, no inverter, no dead zone
  sw_delay_init();
}

extern "C" void sw_delay_ms(uint16 n)
{
  delay_loop(loop_ms * n);
}

extern "C" void sw_delay_s(uint16 n)
{
  delay_loop(loop_s * n);
}

// 32 MHz (prescaler 0, divider 1/2): 32000 ticks a millisecond.
extern "C" void timer3_delay_ms(uint16 n)
{
  for (; n != 0; --n) {
    timer3_run(0, TCFG1_DIV2, 32000);
    timer3_wait_end();
  }
}

// 31250 Hz (prescaler 63, divider 1/32): 31250 ticks a second.
extern "C" void timer3_delay_s(uint16 n)
{
  for (; n != 0; --n) {
    timer3_run(0x3f, TCFG1_DIV32, 31250);
    timer3_wait_end();
  }
}

// 10 kHz (prescaler 199, divider 1/32).
extern "C" void timer3_start(void)
{
  timer3_run(0xc7, TCFG1_DIV32, 0xffff);
}

extern "C" uint16 timer3_stop(void)
{
  TCON = TCON & ~(TCON_START << TCON_SHIFT(3));
  return static_cast<uint16>(0xffff - TCNTO3);
}

extern "C" void timer3_start_timeout(uint16 n)
{
  timer3_run(0xc7, TCFG1_DIV32, n);
}

extern "C" uint16 timer3_timeout(void)
{
  return TCNTO3 == 0 ? 1 : 0;
}

// The timer clock by rate, so that the 16-bit count stays in range and fine:
//   tps 1..10       prescaler 99, 1/16:    40 kHz,  count 40000 / tps
//   tps 11..100     prescaler 9,  1/16:   400 kHz,  count 400000 / tps
//   tps 101..1000   prescaler 0,  1/16:     4 MHz,  count 4000000 / tps
//   tps 1001..      prescaler 0,  1/2:     32 MHz,  count 32000000 / tps
// tps 0 selects no row: the timer then runs on the count buffer's previous value.
extern "C" void timer0_open_tick(void (*isr)(void), uint16 tps)
{
  timer0_install(isr);
  const uint32 rate = tps;
  if (rate >= 1 && rate <= 10) {
    timer0_clock(99, TCFG1_DIV16);
    TCNTB0 = 40000 / rate;
  } else if (rate >= 11 && rate <= 100) {
    timer0_clock(9, TCFG1_DIV16);
    TCNTB0 = 400000 / rate;
  } else if (rate >= 101 && rate <= 1000) {
    timer0_clock(0, TCFG1_DIV16);
    TCNTB0 = 4000000 / rate;
  } else if (rate > 1000) {
    timer0_clock(0, TCFG1_DIV2);
    TCNTB0 = 32000000 / rate;
  }
  TCON = (TCON & ~(TCON_TIMER << TCON_SHIFT(0))) | TCON_AUTO_RELOAD | TCON_MANUAL_UPDATE;
  TCON = (TCON & ~(TCON_TIMER << TCON_SHIFT(0))) | TCON_AUTO_RELOAD | TCON_START;
}

// 10 kHz (prescaler 199, divider 1/32): ms * 10 ticks.
extern "C" void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode)
{
  timer0_install(isr);
  timer0_clock(0xc7, TCFG1_DIV32);
  TCNTB0 = static_cast<uint32>(ms) * 10;
  const uint32 reload = static_cast<uint32>(mode) << TCON_AUTO_RELOAD_SHIFT;
  TCON = (TCON & ~TCON_TIMER0_BYTE) | reload | TCON_MANUAL_UPDATE;
  TCON = (TCON & ~TCON_TIMER0_BYTE) | reload | TCON_START;
}

extern "C" void timer0_close(void)
{
  TCNTB0 = 0;
  TCMPB0 = 0;
  TCON = (TCON & ~(TCON_TIMER << TCON_SHIFT(0))) | TCON_MANUAL_UPDATE;  // the zero count, stopped
  TCON = TCON & ~(TCON_TIMER << TCON_SHIFT(0));
  INTMSK = INTMSK | BIT_TIMER0;
  pISR_TIMER0 = reinterpret_cast<uint32>(isr_TIMER0_dummy);
}
