// Timers and delays: the PWM timers 0 and 3 and the firmware's sense of time.
//
// - timers_init stops and clears all six timers and calibrates a busy-wait loop on timer 3;
// - sw_delay_ms / sw_delay_s busy-wait with that loop, costing no timer;
// - timer3_delay_ms / timer3_delay_s wait on timer 3;
// - timer 3 is also a 10 kHz stopwatch (timer3_start / timer3_stop, up to 65535 ticks of
//   100 us = 6.5535 s) and a time-out (timer3_start_timeout / timer3_timeout);
// - timer 0 interrupts periodically or once (timer0_open_tick, timer0_open_ms), until
//   timer0_close.
//
// All of it runs in the main flow: timer 3 and the calibration are for one user at a time, and
// an interrupt handler must not use them. A handler that runs during a busy-wait lengthens it;
// the timer-3 waits keep to the hardware's count. Timers 4 and 5 belong to the scale emulator:
// timers_init clears them like the others, so it programs them after the last timers_init.
#ifndef TIMERS_H
#define TIMERS_H

#include "common_types.h"

// `mode` of timer0_open_ms.
#define TIMER_ONE_SHOT  0
#define TIMER_INTERVAL  1

extern "C" {

// Prescalers, dividers, counts and compare values of all six timers to 0, every timer stopped
// with no auto-reload; then the delay loop is calibrated again against timer 3.
void timers_init(void);

// Busy-wait n milliseconds / n seconds with the calibrated loop; n = 0 returns at once.
// sw_delay_s needs n times the loop's iterations per second below 2^32.
void sw_delay_ms(uint16 n);
void sw_delay_s(uint16 n);

// Wait n milliseconds / n seconds on timer 3, one timer pass per millisecond or second.
void timer3_delay_ms(uint16 n);
void timer3_delay_s(uint16 n);

// Stopwatch: timer3_stop returns the 100 us ticks since timer3_start, 65535 from 6.5535 s on
// (callers divide by 10 for milliseconds).
void timer3_start(void);
uint16 timer3_stop(void);

// Time-out of n ticks of 100 us (n >= 1): timer3_timeout returns 1 once they have elapsed, 0
// before. It does not stop the timer.
void timer3_start_timeout(uint16 n);
uint16 timer3_timeout(void);

// Timer 0 as an interrupt source. `isr` is an interrupt handler: it clears BIT_TIMER0 in I_ISPC
// itself. timer0_open_tick interrupts tps times a second (1 <= tps; within the truncation of the
// count, e.g. tps 3 gives 3.0001 a second); timer0_open_ms once ms milliseconds later
// (TIMER_ONE_SHOT) or every ms milliseconds (TIMER_INTERVAL), ms <= 6553. Each installs the
// handler and unmasks the source; timer0_close stops the timer, masks the source and puts
// isr_TIMER0_dummy back.
void timer0_open_tick(void (*isr)(void), uint16 tps);
void timer0_open_ms(void (*isr)(void), uint16 ms, uint8 mode);
void timer0_close(void);

}

#endif
