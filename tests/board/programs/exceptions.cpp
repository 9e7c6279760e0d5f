// Takes an SWI, an undefined instruction and a data abort through the boot code's vectors and
// the RAM handler table, and prints one verdict line for each:
//   "<name> ok", or "<name> FAIL <mask>" with the bits of what was wrong.
// Mask bits 0..12: r0..r12 differed after the return, 13 sp, 14 lr, 15 the CPSR; 16 the handler
// did not run (or ran more than once); 17 the handler found the registers changed on entry,
// 18 its lr, 19 its spsr, 20 its mode or interrupt masks, 21 its stack.
#include "board_io.h"

extern "C" {
extern const uint32_t patterns[14];
extern uint32_t saved_sp;
extern uint32_t expected_cpsr;
uint32_t try_swi();
uint32_t try_undef();
uint32_t try_dabort();
void swi_handler();
void undef_handler();
void dabort_handler();
extern const char swi_point[], undef_point[], dabort_point[];
void on_exception(uint32_t kind, const uint32_t* saved, uint32_t spsr, uint32_t cpsr);
}

namespace {

struct Kind {
  const char* name;
  uint32_t (*run)();
  void (*handler)();
  int slot;
  const char* point;
  uint32_t return_offset;  // lr on entry: the exception's instruction + this
  uint32_t mode;
  uint32_t stack_top;  // 0: the interrupted code's own (supervisor) stack
};

const Kind kKinds[] = {
    {"SWI", try_swi, swi_handler, io::kSwiSlot, swi_point, 4, 0x13, 0},
    {"UNDEF", try_undef, undef_handler, io::kUndefSlot, undef_point, 4, 0x1b, 0x0c7ffef0},
    {"DABORT", try_dabort, dabort_handler, io::kDabortSlot, dabort_point, 8, 0x17, 0x0c7ffc00},
};

constinit uint32_t runs = 0;
constinit uint32_t entry_errors = 0;

}  // namespace

// `saved` holds r0..r12 and lr as the handler found them, on its own mode's stack.
void on_exception(uint32_t kind, const uint32_t* saved, uint32_t spsr, uint32_t cpsr) {
  const Kind& k = kKinds[kind];
  ++runs;
  for (int r = 0; r < 13; ++r)
    if (saved[r] != patterns[r]) entry_errors |= 1u << 17;
  if (saved[13] != reinterpret_cast<uint32_t>(k.point) + k.return_offset) entry_errors |= 1u << 18;
  if (spsr != expected_cpsr) entry_errors |= 1u << 19;
  if ((cpsr & 0xff) != (0xc0u | k.mode)) entry_errors |= 1u << 20;  // I set, F as it was (set)
  // Where the handler's 14 words went: the mode's stack, whole, or below the caller's sp.
  const uint32_t top = k.stack_top ? k.stack_top : saved_sp;
  if (reinterpret_cast<uint32_t>(saved) != top - 56) entry_errors |= 1u << 21;
}

int main() {
  io::init();
  io::puts("exceptions\n");
  for (const Kind& k : kKinds) {
    io::slot(k.slot) = io::address_of(k.handler);
    runs = 0;
    entry_errors = 0;
    uint32_t mask = k.run();
    if (runs != 1) mask |= 1u << 16;
    mask |= entry_errors;
    io::puts(k.name);
    if (mask) {
      io::puts(" FAIL ");
      io::puthex(mask);
    } else {
      io::puts(" ok");
    }
    io::put('\n');
  }
  io::puts("done\n");
  io::halt();
}
