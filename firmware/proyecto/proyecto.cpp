// The scale's application: the start-up of the board and, later, the checkout flow.

#include "system.h"
#include "timers.h"
#include "uart.h"

int main()
{
  sys_init();      // watchdog off, 64 MHz, interrupts masked behind the dummy handlers, ports, banner
  uart0_init();    // the console at 115200 baud, 8N1
  timers_init();   // every timer stopped and cleared; the software delay calibrated

  // The next steps of the start-up (display, touch screen, push-buttons, scale emulator, clock)
  // and the checkout flow join here; until then the scale waits.
  for (;;) {
  }
}
