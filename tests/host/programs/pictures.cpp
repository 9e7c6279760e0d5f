// A small image for the picture tests: prints on UART0 one FNV-1a hash (8 hex digits, a line
// each) of every 64 KB picture slot of SDRAM, from 0x0c210000 up, as ev40 run has filled them,
// then "done", and halts.
#include "board.h"

namespace {

void put_hex(uint32_t value) {
  for (int shift = 28; shift >= 0; shift -= 4) uart0_putchar("0123456789abcdef"[(value >> shift) & 0xf]);
  uart0_putchar('\n');
}

}  // namespace

int main() {
  clock_init();
  uart0_init();
  for (uint32_t slot = 0; slot < 10; ++slot) {
    const volatile uint8_t* p = reinterpret_cast<const volatile uint8_t*>(0x0c210000 + slot * 0x10000);
    uint32_t hash = 2166136261u;
    for (uint32_t i = 0; i < 0x10000; ++i) hash = (hash ^ p[i]) * 16777619u;
    put_hex(hash);
  }
  uart0_puts("done\n");
  halt();
}
