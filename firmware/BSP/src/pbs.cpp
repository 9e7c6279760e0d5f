// The push-buttons on PG6 and PG7, debounce by sw_delay_ms. Every test reads PDATG afresh.

#include "pbs.h"

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

namespace {

// The scancode is itself the mask of the button's PDATG bit, which reads 0 while pressed.
bool pressed(uint32 scancode)
{
  return (PDATG & scancode) == 0;
}

bool any_pressed(void)
{
  return pressed(PB_RIGHT) || pressed(PB_LEFT);
}

void wait_release(uint32 scancode)
{
  while (pressed(scancode)) {
  }
}

}  // namespace

extern "C" void pbs_init(void)
{
  timers_init();
}

// Left is tested first, so with both buttons held the result is PB_LEFT.
extern "C" uint8 pb_scan(void)
{
  if (pressed(PB_LEFT))
    return PB_LEFT;
  if (pressed(PB_RIGHT))
    return PB_RIGHT;
  return PB_FAILURE;
}

extern "C" uint8 pb_status(uint8 scancode)
{
  return pressed(scancode) ? PB_DOWN : PB_UP;
}

extern "C" void pb_wait_keydown(uint8 scancode)
{
  while (!pressed(scancode)) {
  }
}

// Waits for a press first, so calling it with the button already up blocks until the next full
// press and release.
extern "C" void pb_wait_keyup(uint8 scancode)
{
  pb_wait_keydown(scancode);
  wait_release(scancode);
}

extern "C" void pb_wait_any_keydown(void)
{
  while (!any_pressed()) {
  }
}

extern "C" void pb_wait_any_keyup(void)
{
  pb_wait_any_keydown();
  while (pressed(PB_RIGHT) || pressed(PB_LEFT)) {
  }
}

// PB_FAILURE has every bit set, so its release wait (PDATG AND 0xff non-zero) ends at once.
extern "C" uint8 pb_getchar(void)
{
  pb_wait_any_keydown();
  sw_delay_ms(PB_KEYDOWN_DELAY);
  const uint8 scancode = pb_scan();
  // Waits only for the button reported; the other may still be down, and the next call then
  // returns without a new press.
  wait_release(scancode);
  sw_delay_ms(PB_KEYUP_DELAY);
  return scancode;
}

extern "C" uint8 pb_getchartime(uint16 *ms)
{
  pb_wait_any_keydown();
  // Started before the debounce delay, so that delay counts as part of the time held.
  timer3_start();
  sw_delay_ms(PB_KEYDOWN_DELAY);
  const uint8 scancode = pb_scan();
  wait_release(scancode);
  *ms = static_cast<uint16>(timer3_stop() / 10);
  sw_delay_ms(PB_KEYUP_DELAY);
  return scancode;
}

extern "C" uint8 pb_timeout_getchar(uint16 ms)
{
  timer3_start_timeout(ms);  // in tenths of a millisecond, as the time-out counts
  while (!any_pressed() && !timer3_timeout()) {
  }
  if (timer3_timeout())
    return PB_TIMEOUT;
  sw_delay_ms(PB_KEYDOWN_DELAY);
  const uint8 scancode = pb_scan();
  // The same time-out bounds the release wait: a button still held when it expires is returned
  // anyway, not as PB_TIMEOUT.
  while (pressed(scancode) && !timer3_timeout()) {
  }
  sw_delay_ms(PB_KEYUP_DELAY);
  return scancode;
}

extern "C" void pbs_open(void (*isr)(void))
{
  pISR_PB = reinterpret_cast<uint32>(isr);
  // Both buttons share the BIT_PB request, so their own pending bits are cleared first, then the
  // request, and only then is the source unmasked.
  EXTINTPND = BIT_RIGHTPB | BIT_LEFTPB;
  I_ISPC = BIT_PB;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_PB);
}

extern "C" void pbs_close(void)
{
  // Masked before the slot changes; the global mask bit is left alone, so other sources keep
  // working.
  INTMSK = INTMSK | BIT_PB;
  pISR_PB = reinterpret_cast<uint32>(isr_PB_dummy);
}
