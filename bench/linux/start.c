/* The benchmark's work as a Linux user program, the same bench_main as the image (its objects
   and libgcc, linked here with a start of its own): the frames come from the first argument,
   the checksum goes to standard output as eight hex digits and a newline. No C library: two
   system calls, write and exit, through the EABI's svc 0 with the number in r7. */
#include <stdint.h>

uint32_t bench_main(uint32_t frames);

enum { kWrite = 4, kExit = 1 };

static long system_call(long number, long a0, long a1, long a2) {
  register long r7 __asm__("r7") = number;
  register long r0 __asm__("r0") = a0;
  register long r1 __asm__("r1") = a1;
  register long r2 __asm__("r2") = a2;
  __asm__ volatile("svc #0" : "+r"(r0) : "r"(r7), "r"(r1), "r"(r2) : "memory");
  return r0;
}

static uint32_t parse_decimal(const char* text) {
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + (uint32_t)(*text - '0');
  return value;
}

/* From _start: the stack as the kernel left it (argc, then the argument pointers). */
__attribute__((noreturn, used)) void linux_main(const uint32_t* stack) {
  const uint32_t argc = stack[0];
  const char* const* argv = (const char* const*)(stack + 1);
  const uint32_t checksum = bench_main(argc > 1 ? parse_decimal(argv[1]) : 1);
  char line[9];
  for (int i = 0; i < 8; ++i) line[i] = "0123456789abcdef"[(checksum >> (28 - 4 * i)) & 15];
  line[8] = '\n';
  system_call(kWrite, 1, (long)line, sizeof line);
  for (;;) system_call(kExit, 0, 0, 0);
}

__asm__(
    "        .text\n"
    "        .arm\n"
    "        .global _start\n"
    "_start: mov     r0, sp\n"
    "        bl      linux_main\n");
