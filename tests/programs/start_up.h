// The start of every ARM test program (tests/host, tests/web and tests/board), made as the scale
// firmware makes it: the watchdog off, MCLK at 64 MHz from the PLL, UART0 at 115200 baud (or
// another divisor), 8N1, FIFOs on, polled; its output; and the halt the firmware's fatal handler
// ends in. The boot code in ROM has set the stacks and called main. Always inlined: a program
// built at -O0 for the debugger has the frames it would have without this header.
#pragma once

#include <stdint.h>

namespace start_up {

[[gnu::always_inline]] inline volatile uint32_t& word(uint32_t address) {
  return *reinterpret_cast<volatile uint32_t*>(address);
}
[[gnu::always_inline]] inline volatile uint8_t& byte(uint32_t address) {
  return *reinterpret_cast<volatile uint8_t*>(address);
}

constexpr uint32_t kWtcon = 0x01d30000, kPllcon = 0x01d80000, kLocktime = 0x01d8000c;
constexpr uint32_t kUlcon0 = 0x01d00000, kUcon0 = 0x01d00004, kUfcon0 = 0x01d00008,
                   kUmcon0 = 0x01d0000c, kUfstat0 = 0x01d00018, kUtxh0 = 0x01d00020,
                   kUbrdiv0 = 0x01d00028;
constexpr uint32_t kUfstatTxFull = 1u << 9;
constexpr uint32_t kDivisor115200 = 34;  // 64 MHz / (35 * 16)

[[gnu::always_inline]] inline void clock() {
  word(kWtcon) = 0;
  word(kLocktime) = 0xfff;
  word(kPllcon) = 0x38021;  // (56 + 8) * 8 MHz / ((2 + 2) * 2^1) = 64 MHz
}

// 0: 4 Mbaud, 2.5 us a byte.
[[gnu::always_inline]] inline void uart0(uint32_t divisor = kDivisor115200) {
  word(kUfcon0) = 1;
  word(kUmcon0) = 0;
  word(kUlcon0) = 3;
  word(kUbrdiv0) = divisor;
  word(kUcon0) = 5;
}

[[gnu::always_inline]] inline void put(char c) {
  while (word(kUfstat0) & kUfstatTxFull) {
  }
  byte(kUtxh0) = static_cast<uint8_t>(c);
}

[[gnu::always_inline]] inline void puts(const char* s) {
  while (*s) put(*s++);
}

[[gnu::always_inline]] inline void putdec(uint32_t value) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) put(digits[--n]);
}

// IRQ and FIQ off, then an endless "b .".
[[noreturn, gnu::always_inline]] inline void halt() {
  asm volatile("msr cpsr_c, #0xd3" ::: "memory");
  for (;;) {
  }
}

}  // namespace start_up
