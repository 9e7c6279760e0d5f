// Real-time clock: BCD registers under RTCEN, the tick interrupt.

#include "rtc.h"

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"

namespace {


uint8 to_bcd(uint8 v)
{
  return static_cast<uint8>(((v / 10) << 4) + (v % 10));
}

// The tens digit is not masked: what the register holds is what is decoded.
uint8 from_bcd(uint32 r)
{
  return static_cast<uint8>(10 * (r >> 4) + (r & 0xf));
}

void read_calendar(rtc_time_t *t)
{
  t->year = from_bcd(BCDYEAR);
  t->mon = from_bcd(BCDMON);
  t->mday = from_bcd(BCDDAY);
  t->wday = from_bcd(BCDDATE);
  t->hour = from_bcd(BCDHOUR);
  t->min = from_bcd(BCDMIN);
  t->sec = from_bcd(BCDSEC);
}

}  // namespace

extern "C" void rtc_init(void)
{
  TICNT = TICNT & ~TICNT_ENABLE;  // the count stays
  RTCALM = 0;
  RTCRST = 0;
  RTCCON = RTCCON_RTCEN;               // CLKSEL, CNTSEL, CLKRST 0
  BCDYEAR = 0x13;
  BCDMON = 0x01;
  BCDDAY = 0x01;
  BCDDATE = 0x09;                // outside 1..7: no day of the week chosen
  BCDHOUR = 0;
  BCDMIN = 0;
  BCDSEC = 0;
  ALMYEAR = 0;
  ALMMON = 0;
  ALMDAY = 0;
  ALMHOUR = 0;
  ALMMIN = 0;
  ALMSEC = 0;
  RTCCON = 0;
}

extern "C" void rtc_puttime(rtc_time_t *rtc_time)
{
  RTCCON = RTCCON | RTCCON_RTCEN;
  BCDYEAR = to_bcd(rtc_time->year);
  BCDMON = to_bcd(rtc_time->mon);
  BCDDAY = to_bcd(rtc_time->mday);
  BCDDATE = to_bcd(rtc_time->wday);
  BCDHOUR = to_bcd(rtc_time->hour);
  BCDMIN = to_bcd(rtc_time->min);
  BCDSEC = to_bcd(rtc_time->sec);
  RTCCON = 0;
}

extern "C" void rtc_gettime(rtc_time_t *rtc_time)
{
  RTCCON = RTCCON | RTCCON_RTCEN;
  read_calendar(rtc_time);
  if (rtc_time->sec == 0)
    read_calendar(rtc_time);
  RTCCON = 0;
}

extern "C" void rtc_open(void (*isr)(void), uint8 tick_count)
{
  pISR_TICK = reinterpret_cast<uint32>(isr);
  I_ISPC = BIT_TICK;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_TICK);
  TICNT = static_cast<uint8>(TICNT_ENABLE | (tick_count & TICNT_COUNT));
}

extern "C" void rtc_close(void)
{
  TICNT = TICNT & ~TICNT_ENABLE;
  INTMSK = INTMSK | BIT_TICK;
  pISR_TICK = reinterpret_cast<uint32>(isr_TICK_dummy);
}
