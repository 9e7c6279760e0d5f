/*
 * Passes console output and halting on to start_up, adding a CLKSLOW write and hex printing.
 */
#include "board_io.h"

#include "start_up.h"

namespace io {

void init() {
  start_up::clock();
  reg(CLKSLOW) = 8;
  start_up::uart0();
}

void put(char c) { start_up::put(c); }

void puts(const char* s) { start_up::puts(s); }

void puthex(uint32_t value) {
  // Top nibble first, leading zeros kept: 0x2a prints as 0000002a.
  for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 15]);
}

void putdec(uint32_t value) { start_up::putdec(value); }

void halt() { start_up::halt(); }

}  // namespace io
