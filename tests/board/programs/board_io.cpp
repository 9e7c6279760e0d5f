/*
 * Sets up the clock and UART0 and prints by polling; all output goes through put, so init must run
 * first.
 */
#include "board_io.h"

namespace io {

void init() {
  reg(LOCKTIME) = 0xfff;
  reg(PLLCON) = 0x38021;  // (56 + 8) * 8 MHz / ((2 + 2) * 2) = 64 MHz
  reg(CLKSLOW) = 8;
  reg(UFCON0) = 1;
  reg(UMCON0) = 0;
  reg(ULCON0) = 3;
  // 64 MHz / (16 * 115200) - 1 = 33.7, rounded to 34.
  reg(UBRDIV0) = 34;
  reg(UCON0) = 5;
}

void put(char c) {
  while (reg(UFSTAT0) & (1u << 9)) {
  }
  reg8(UTXH0) = static_cast<uint8_t>(c);
}

void puts(const char* s) {
  while (*s) put(*s++);
}

void puthex(uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) put("0123456789abcdef"[(value >> shift) & 15]);
}

void putdec(uint32_t value) {
  char digits[10];
  int n = 0;
  // The body runs once even for 0, so that it prints "0"; 4294967295 fills all ten digits.
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) put(digits[--n]);
}

void halt() {
  asm volatile("msr cpsr_c, #0xd3\n1: b 1b");
  __builtin_unreachable();
}

}  // namespace io
