// The S3C44B0X real-time clock: a default date and time at initialisation, the calendar set
// and read as plain numbers, and its periodic tick interrupt.
//
// The clock keeps each field as two BCD digits, so a field must lie within 0..99 when it is
// written; nothing is checked. Setting and reading open the BCD registers (RTCEN) on entry and
// close them (RTCCON = 0) on return.
#ifndef RTC_H
#define RTC_H

#include "common_types.h"

// The calendar, plain numbers.
typedef struct {
  uint8 sec;   // 0..59   BCDSEC
  uint8 min;   // 0..59   BCDMIN
  uint8 hour;  // 0..23   BCDHOUR
  uint8 mday;  // day of the month, BCDDAY
  uint8 wday;  // day of the week, BCDDATE
  uint8 mon;   // 1..12   BCDMON
  uint8 year;  // 0..99, within the century, BCDYEAR
} rtc_time_t;

extern "C" {

// Tick, alarm and round reset off; 1 January of year 13, 00:00:00 (day of the week 9); alarm
// time cleared. Leaves INTMSK and the tick's handler slot alone.
void rtc_init(void);
void rtc_puttime(rtc_time_t *rtc_time);
// When the seconds read 0 the whole calendar is read a second time and that reading is kept,
// since a minute may have rolled over between the other fields and the seconds.
void rtc_gettime(rtc_time_t *rtc_time);
// `isr` (an interrupt handler: it clears BIT_TICK in I_ISPC itself) runs every
// (tick_count + 1) / 128 s, tick_count 0..127.
void rtc_open(void (*isr)(void), uint8 tick_count);
// Tick off and masked, isr_TICK_dummy back in its slot.
void rtc_close(void);

}

#endif
