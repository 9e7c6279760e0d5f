// The resistive touch panel over the LCD, by polling: the panel driven through PE4..PE7, its two
// voltages read with adc_getSample (X on AIN1, Y on AIN0), the touch line on PG2 (low while the
// panel is pressed). Readings become pixels through a two-corner calibration that ts_init runs
// with the user, accepted once a touch on the centre maps within 5 pixels of it. ts_init is
// also where the display is switched on.
//
// Everything busy-waits: main flow only. ts_getpostime and ts_timeout_getpos use timer 3, the
// stopwatch shared with the keypad's and push-buttons' timed reads: one at a time.
#ifndef TS_H
#define TS_H

#include "common_types.h"

#define TS_OK       1     // ts_timeout_getpos read a touch
#define TS_FAILURE  0xff  // no operation returns it
#define TS_TIMEOUT  0xfe  // ts_timeout_getpos gave up

// ts_status (the reverse of ON / OFF).
#define TS_ON   0
#define TS_OFF  1

extern "C" {

// lcd_init, adc_init, timers_init, the panel's idle drive, ts_on, the calibration dialogue on
// the LCD (until it passes), ts_off. Leaves the screen cleared and lit, the converter asleep.
void ts_init(void);
// adc_on (10 ms), TS_ON.
void ts_on(void);
// adc_off, TS_OFF.
void ts_off(void);
// The last of ts_on / ts_off. The reads work in either state.
uint8 ts_status(void);

// Until the panel is pressed, then TS_DOWN_DELAY.
void ts_wait_down(void);
// Until the panel is pressed (at once if it is), TS_DOWN_DELAY, then until it is released.
void ts_wait_up(void);
// A whole touch: its pixel (x 0..319 from the left, y 0..239 from the top), read 40 ms after the
// touch was seen; returns after the release.
void ts_getpos(uint16 *x, uint16 *y);
// As ts_getpos; *ms = the time from 20 ms after the touch was seen to its release (timer 3).
void ts_getpostime(uint16 *x, uint16 *y, uint16 *ms);
// As ts_getpos, returning TS_OK, if the panel is pressed by 20 ms before the end of a time-out of
// ms tenths of a millisecond (ms >= 1, timer 3); TS_TIMEOUT otherwise, 20 ms after the time-out,
// with *x and *y untouched and no wait for a release.
uint8 ts_timeout_getpos(uint16 *x, uint16 *y, uint16 ms);

// `isr` into pISR_TS, a pending request cleared, the source and the global mask opened.
void ts_open(void (*isr)(void));
// The source masked, isr_TS_dummy back in its slot.
void ts_close(void);

}

#endif
