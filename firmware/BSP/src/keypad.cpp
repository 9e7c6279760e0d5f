// The keypad: row bytes at KEYPAD_ADDR, the key line on PG1, debounce by sw_delay_ms.

#include "keypad.h"

#include "common_types.h"
#include "s3c44b0x.h"
#include "s3cev40.h"
#include "system.h"
#include "timers.h"

namespace {

constexpr uint32 kKeyLine = 1u << 1;  // PDATG: 0 while any key is held
// Each row's offset has one of address bits 1..4 at 0, which selects that row.
constexpr uint32 kRowOffsets[4] = {0x1c, 0x1a, 0x16, 0x0e};

// Reads PDATG afresh at each call, so the loops below see the line change. It tells only that some
// key is held; which one takes a keypad_scan.
bool key_line_down(void)
{
  return (PDATG & kKeyLine) == 0;
}

void wait_down(void)
{
  while (!key_line_down()) {
  }
}

void wait_release(void)
{
  while (key_line_down()) {
  }
}

}  // namespace

// Must run before any wait here: timers_init calibrates sw_delay_ms, whose loop count is 0 until
// then, so debouncing would take no time. It also stops all timers, so open a timer 0 tick
// afterwards.
extern "C" void keypad_init(void)
{
  PDATG = 0xff;
  timers_init();
}

// Scancode is 4 * row + column, with a pressed key reading 0 and column 0 in bit 3. Row 1 reading
// 0xd has bit 1 low, which is column 2, so the result is 6. With several keys held the lowest
// scancode wins; with none, KEYPAD_FAILURE.
extern "C" uint8 keypad_scan(void)
{
  for (uint32 row = 0; row < 4; ++row) {
    const uint8 keys = *(volatile uint8 *)(KEYPAD_ADDR + kRowOffsets[row]) & 0xf;
    if (keys == 0xf)
      continue;
    for (uint32 column = 0; column < 4; ++column)
      if ((keys & (8u >> column)) == 0)
        return static_cast<uint8>(4 * row + column);
  }
  return KEYPAD_FAILURE;
}

extern "C" uint8 keypad_status(uint8 scancode)
{
  return keypad_scan() == scancode ? KEY_DOWN : KEY_UP;
}

extern "C" void keypad_wait_keydown(uint8 scancode)
{
  for (;;) {
    wait_down();
    sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
    if (keypad_scan() == scancode)
      return;
    // Another key, or a bounce that scanned as none: wait until the line is free, then start over.
    wait_release();
    sw_delay_ms(KEYPAD_KEYUP_DELAY);
  }
}

extern "C" void keypad_wait_keyup(uint8 scancode)
{
  // A press must come first, so a call made with no key down blocks until scancode is pressed and
  // then released.
  keypad_wait_keydown(scancode);
  while (keypad_status(scancode) == KEY_DOWN) {
  }
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

extern "C" void keypad_wait_any_keydown(void)
{
  wait_down();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
}

extern "C" void keypad_wait_any_keyup(void)
{
  keypad_wait_any_keydown();
  wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
}

extern "C" uint8 keypad_getchar(void)
{
  wait_down();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 key = keypad_scan();
  wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

extern "C" uint8 keypad_getchartime(uint16 *ms)
{
  wait_down();
  // The measured time includes the key-down debounce but not the key-up one, which follows
  // timer3_stop.
  timer3_start();
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 key = keypad_scan();
  wait_release();
  *ms = static_cast<uint16>(timer3_stop() / 10);
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

extern "C" uint8 keypad_timeout_getchar(uint16 ms)
{
  timer3_start_timeout(ms);  // in tenths of a millisecond, as the time-out counts
  while (!key_line_down() && !timer3_timeout()) {
  }
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  if (timer3_timeout())
    return KEYPAD_TIMEOUT;
  sw_delay_ms(KEYPAD_KEYDOWN_DELAY);
  const uint8 key = keypad_scan();
  wait_release();
  sw_delay_ms(KEYPAD_KEYUP_DELAY);
  return key;
}

extern "C" void keypad_open(void (*isr)(void))
{
  // The handler is in its slot and the stale request cleared before unmasking, so the first
  // interrupt let through is a new one and finds isr.
  pISR_KEYPAD = reinterpret_cast<uint32>(isr);
  I_ISPC = BIT_KEYPAD;
  INTMSK = INTMSK & ~(BIT_GLOBAL | BIT_KEYPAD);
}

extern "C" void keypad_close(void)
{
  INTMSK = INTMSK | BIT_KEYPAD;
  pISR_KEYPAD = reinterpret_cast<uint32>(isr_KEYPAD_dummy);
}
