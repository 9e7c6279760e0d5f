// A small image for the tests of ev40 and of the fixture: main prints a line on UART0 and then
// echoes every byte it receives, in upper case; the other functions are called by the
// fixture's tests.
#include "board.h"

extern "C" {

// Seven arguments: four in registers, three on the stack.
__attribute__((noinline, used)) int weigh(int a, int b, int c, int d, int e, int f, int g) {
  return a + 2 * b + 3 * c + 4 * d + 5 * e + 6 * f + 7 * g;
}

__attribute__((noinline, used)) void say(const char* text) { uart0_puts(text); }

// The sum of n bytes at p, and each byte of p replaced by its double.
__attribute__((noinline, used)) uint32_t sum_and_double(uint8_t* p, uint32_t n) {
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; ++i) {
    sum += p[i];
    p[i] = static_cast<uint8_t>(2 * p[i]);
  }
  return sum;
}

// Reads one line from UART0 and returns its length (the line feed not counted).
__attribute__((noinline, used)) uint32_t read_line_length() {
  uint32_t n = 0;
  while (uart0_getchar() != '\n') ++n;
  return n;
}

__attribute__((noinline, used)) void set_up() {
  clock_init();
  uart0_init();
}

__attribute__((noinline, used, target("thumb"))) int thumb_triple(int x) { return 3 * x; }

__attribute__((noinline, used)) void fatal() {
  uart0_puts("fatal\n");
  SEGS = 0x75;
  halt();
}

}  // extern "C"

int main() {
  set_up();
  uart0_puts("hello from the test program\n");
  for (;;) {
    char c = uart0_getchar();
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    uart0_putchar(c);
  }
}
