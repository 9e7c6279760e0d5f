// Scale emulator: two interrupt handlers (the push-buttons and timer 5) and a weight read
// from timer 4's count.

#include "scaleEmulator.h"

#include "common_types.h"
#include "fix_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"

// Ticks of timers 4 and 5 (15625 Hz) in the ramp and in the lock-out: one second.
#define TICKS2STABLE 15625

// One new raw weight: the generator's next state cut to 16 bits.
#define RANDOM (static_cast<uint16>(random(0)))

// The raw weights, 16-bit; the reported weight is raw >> 4. Written by scale_init and the
// push-button handler, read by scale_getWeight in the main flow.
constinit static volatile ufix16 weightTo = 0;    // the current load's weight; 0 when empty or emptying
constinit static volatile ufix16 weightFrom = 0;  // where the running unloading ramp starts

// Private to the module; C names, like every other function of the firmware.
extern "C" {
static void pbs_isr(void) __attribute__((interrupt("IRQ")));
static void timer5_isr(void) __attribute__((interrupt("IRQ")));
static uint32 random(uint32 seed);
}

namespace {

constexpr uint32 kLeds = 0x600;          // PDATB bits 9 and 10, lit at 0
constexpr uint32 kTimer4Control = TCON_TIMER << TCON_SHIFT(4);
constexpr uint32 kTimer5Control = TCON_TIMER << TCON_SHIFT(5);
constexpr uint32 kTimer4Update = TCON_MANUAL_UPDATE << TCON_SHIFT(4), kTimer4Start = TCON_START << TCON_SHIFT(4);
constexpr uint32 kTimer5Update = TCON_MANUAL_UPDATE << TCON_SHIFT(5), kTimer5Start = TCON_START << TCON_SHIFT(5);
constexpr uint32 kButtons = BIT_LEFTPB | BIT_RIGHTPB;

// The RTC's byte registers read as the words they sit in.
uint32 rtc_word(volatile uint8 &reg)
{
  return *reinterpret_cast<volatile uint32 *>(&reg);
}

}  // namespace

extern "C" void scale_init(void)
{
  weightFrom = 0;
  weightTo = 0;
  // Seeded from the clock before its time is set: minutes (BCD) over seconds (BCD).
  random((rtc_word(BCDMIN) << 8) | rtc_word(BCDSEC));

  CLKCON = CLKCON | CLKCON_PWM_TIMERS | CLKCON_BDMA | CLKCON_GPIO;
  PCONB = PCONB & ~kLeds;                           // PB9, PB10 outputs
  TCFG0 = TCFG0 | (255u << TCFG0_PRESCALER2_SHIFT);  // timers 4 and 5
  // Timer 4 at 64 MHz / 256 / 16 = 15625 Hz, and timer 5.
  TCFG1 = (TCFG1 & ~(TCFG1_MUX << TCFG1_MUX_SHIFT(4))) | (TCFG1_DIV16 << TCFG1_MUX_SHIFT(4));
  TCFG1 = (TCFG1 & ~(TCFG1_MUX << TCFG1_MUX_SHIFT(5))) | (TCFG1_DIV16 << TCFG1_MUX_SHIFT(5));
  TCNTB4 = 0;
  TCON = (TCON & ~kTimer4Control) | kTimer4Update;  // stopped at 0, one-shot
  INTMSK = INTMSK | BIT_TIMER4;                     // the ramp is polled, never interrupts
  TCNTB5 = 0;
  TCON = (TCON & ~kTimer5Control) | kTimer5Update;
  INTMSK = INTMSK | BIT_TIMER5;
  PCONG = PCONG | 0xf000;                           // PG6, PG7: EINT6, EINT7 (left, right button)
  PUPG = PUPG & ~0xc0;                              // their pull-ups on
  EXTINT = (EXTINT & ~0xff000000) | 0x22000000;     // EINT6, EINT7 on the falling edge: a press
  pISR_PB = reinterpret_cast<uint32>(pbs_isr);
  EXTINTPND = kButtons;                             // no stale press
  I_ISPC = BIT_PB;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_PB);
}

// TCNTO4 is the ticks left in the ramp: read once for the test and once for the formula.
// (ticks gone) x W / 15625 >> 4 is one truncating division by 250000, and the product fits 32
// bits (15625 x 65535). A press handled between the test and the weight's read makes this one
// call return the new target (or 0) at once; the next call is on the ramp.
extern "C" ufix16 scale_getWeight(void)
{
  if (TCNTO4 == 0)
    return static_cast<ufix16>(weightTo >> 4);
  if (weightTo != 0)
    return static_cast<ufix16>((((TICKS2STABLE - TCNTO4) * static_cast<uint32>(weightTo)) / TICKS2STABLE) >> 4);
  return static_cast<ufix16>(((TCNTO4 * static_cast<uint32>(weightFrom)) / TICKS2STABLE) >> 4);
}

// A press: lock the buttons out for a second (timer 5), start the one-second ramp (timer 4),
// then toggle the load.
static void pbs_isr(void)
{
  INTMSK = INTMSK | BIT_PB;
  TCNTB5 = TICKS2STABLE;
  TCON = (TCON & ~kTimer5Control) | kTimer5Update;
  TCON = (TCON & ~kTimer5Control) | kTimer5Start;
  pISR_TIMER5 = reinterpret_cast<uint32>(timer5_isr);
  I_ISPC = BIT_TIMER5;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TIMER5);
  EXTINTPND = kButtons;
  I_ISPC = BIT_PB;
  TCNTB4 = TICKS2STABLE;
  TCON = (TCON & ~kTimer4Control) | kTimer4Update;
  TCON = (TCON & ~kTimer4Control) | kTimer4Start;
  while (TCNTO4 == 0) {  // the ramp visibly running before the weights change
  }
  if (weightTo == 0) {
    weightFrom = 0;
    weightTo = RANDOM;
    PDATB = PDATB & ~kLeds;
  } else {
    weightFrom = weightTo;
    weightTo = 0;
    PDATB = PDATB | kLeds;
  }
}

// The lock-out is over: presses made during it are dropped, the buttons are live again.
static void timer5_isr(void)
{
  pISR_PB = reinterpret_cast<uint32>(pbs_isr);
  EXTINTPND = kButtons;
  I_ISPC = BIT_PB;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_PB);
  I_ISPC = BIT_TIMER5;
}

// A 32-bit Fibonacci LFSR with exclusive-nor feedback from bits 31, 21, 1 and 0 (polynomial
// x^32 + x^22 + x^2 + x + 1): every state but 0xffffffff lies on one cycle of 2^32 - 1.
// A seed other than 0 replaces the state first.
static uint32 random(uint32 seed)
{
  static constinit uint32 num = 0;
  if (seed != 0)
    num = seed;
  const uint32 taps = (num >> 31) ^ (num >> 21) ^ (num >> 1) ^ num;
  const uint32 feedback = ~taps & 1;
  num = (num << 1) | feedback;
  return num;
}
