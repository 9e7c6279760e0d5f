// The board's two push-buttons, by polling PDATG: the left one on bit 6, the right one on bit 7,
// each 0 while pressed; a button's scancode is its bit. Blocking reads with the board's debounce
// times (PB_KEYDOWN_DELAY after the press, PB_KEYUP_DELAY after the release), a timed read and a
// time-limited one on timer 3, and a handler for the buttons' shared interrupt. The reads only
// look at the port, so they work while the scale emulator's handler is open too. Everything
// busy-waits: main flow only, one timed read at a time.
#ifndef PBS_H
#define PBS_H

#include "common_types.h"

#define PB_LEFT     (1 << 6)   // 0x40, its bit in PDATG
#define PB_RIGHT    (1 << 7)   // 0x80
#define PB_FAILURE  0xff       // a scan found no button pressed
#define PB_TIMEOUT  0xfe       // pb_timeout_getchar gave up

// pb_status
#define PB_DOWN  1
#define PB_UP    0

extern "C" {

// timers_init and nothing else (every timer re-initialised).
void pbs_init(void);

// PB_LEFT if the left button is pressed, else PB_RIGHT if the right one is, else PB_FAILURE.
uint8 pb_scan(void);
// PB_DOWN while the button(s) of `scancode` read pressed, else PB_UP.
uint8 pb_status(uint8 scancode);

// Until the button of `scancode` is pressed.
void pb_wait_keydown(uint8 scancode);
// Until it is pressed and then released.
void pb_wait_keyup(uint8 scancode);
// Until either button is pressed.
void pb_wait_any_keydown(void);
// Until either is pressed, then until both are released.
void pb_wait_any_keyup(void);

// A whole press: either down, 30 ms, scan, the scanned one released, 100 ms. PB_FAILURE if the
// button was let go within the 30 ms.
uint8 pb_getchar(void);
// As pb_getchar; *ms = the time from the press to the release in milliseconds (timer 3).
uint8 pb_getchartime(uint16 *ms);
// As pb_getchar if a press comes before the time-out of ms tenths of a millisecond (ms >= 1,
// timer 3) ends, PB_TIMEOUT at once otherwise; the release wait also ends at the time-out.
uint8 pb_timeout_getchar(uint16 ms);

// `isr` into pISR_PB, both buttons' pending bits and the shared one cleared, the source and the
// global mask opened. Replaces whatever handler was there, the scale emulator's included.
void pbs_open(void (*isr)(void));
// The source masked, isr_PB_dummy back in its slot.
void pbs_close(void);

}

#endif
