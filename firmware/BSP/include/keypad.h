// The board's 4 x 4 keypad, by polling: the rows read as bytes at KEYPAD_ADDR, the key line on
// PG1 (low while any key is held). Blocking reads with the board's debounce times
// (KEYPAD_KEYDOWN_DELAY after a key goes down, KEYPAD_KEYUP_DELAY after the release), a timed
// read and a time-limited one on timer 3, and a handler for the keypad's interrupt (which the
// system leaves unused). Everything busy-waits: main flow only, one timed read at a time.
#ifndef KEYPAD_H
#define KEYPAD_H

#include "common_types.h"

// Scancodes: 4 x row + column, rows at offsets 0x1c, 0x1a, 0x16, 0x0e, columns from data bit 3
// to bit 0.
#define KEYPAD_KEY0  0x0
#define KEYPAD_KEY1  0x1
#define KEYPAD_KEY2  0x2
#define KEYPAD_KEY3  0x3
#define KEYPAD_KEY4  0x4
#define KEYPAD_KEY5  0x5
#define KEYPAD_KEY6  0x6
#define KEYPAD_KEY7  0x7
#define KEYPAD_KEY8  0x8
#define KEYPAD_KEY9  0x9
#define KEYPAD_KEYA  0xa
#define KEYPAD_KEYB  0xb
#define KEYPAD_KEYC  0xc
#define KEYPAD_KEYD  0xd
#define KEYPAD_KEYE  0xe
#define KEYPAD_KEYF  0xf

#define KEYPAD_FAILURE  0xff   // a scan found no key held
#define KEYPAD_TIMEOUT  0xfe   // keypad_timeout_getchar gave up

// keypad_status
#define KEY_DOWN  1
#define KEY_UP    0

extern "C" {

// 0xff into PDATG, then timers_init.
void keypad_init(void);

// The held key with the lowest scancode, or KEYPAD_FAILURE; no debounce.
uint8 keypad_scan(void);
// KEY_DOWN if a scan returns `scancode`, else KEY_UP.
uint8 keypad_status(uint8 scancode);

// Until `scancode` is what a scan finds 30 ms after a key went down; any other key is waited out
// (release, 100 ms) first.
void keypad_wait_keydown(uint8 scancode);
// keypad_wait_keydown, then until the scan no longer finds `scancode`, then 30 ms.
void keypad_wait_keyup(uint8 scancode);
// Until any key goes down, then 30 ms.
void keypad_wait_any_keydown(void);
// keypad_wait_any_keydown, then until every key is up, then 100 ms.
void keypad_wait_any_keyup(void);

// A whole key stroke: down, 30 ms, scan, release, 100 ms. KEYPAD_FAILURE if the key was let go
// within the 30 ms.
uint8 keypad_getchar(void);
// As keypad_getchar; *ms = the time from the key going down to its release, in milliseconds
// (timer 3).
uint8 keypad_getchartime(uint16 *ms);
// As keypad_getchar if a key goes down and is still held 30 ms before the time-out of ms
// tenths of a millisecond (ms >= 1, timer 3) ends; KEYPAD_TIMEOUT otherwise, without waiting
// for a release. A key is scanned 60 ms after it went down.
uint8 keypad_timeout_getchar(uint16 ms);

// `isr` into pISR_KEYPAD, a pending request cleared, the source and the global mask opened.
void keypad_open(void (*isr)(void));
// The source masked, isr_KEYPAD_dummy back in its slot.
void keypad_close(void);

}

#endif
