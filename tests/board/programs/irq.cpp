// Timer 0 interrupts a loop that checks every register (irq_loop.S) a few hundred times, through
// the boot code's IRQ entry: in vectored mode (IRQ_VECTORED 1) the source's own slot, otherwise
// pISR_IRQ. The handler is a GCC interrupt handler like the firmware's, behind three
// instructions that note where the interrupt came. Prints
//   "IRQ <vectored|non-vectored> ok" or "... FAIL <mask>"
// (mask bits 0..15 as irq_loop.S gives them; 16 the handler found itself in the wrong mode or
// on the wrong stack, 17 I_ISPR or INTPND without timer 0), then
//   "interrupts <count>, positions <hit> of <length>": how many interrupts were taken (a few
// more than the 400 that end the loop come before it turns IRQ off) and at how many of the
// loop's instructions one came.
#include "board_io.h"

#ifndef IRQ_VECTORED
#error "IRQ_VECTORED must be 0 or 1"
#endif

extern "C" {
uint32_t irq_loop();
extern const char irq_loop_start[], irq_loop_end[];
void timer0_entry();  // irq_loop.S: sets interrupted_at, then runs timer0_isr
void timer0_isr();
constinit volatile uint32_t interrupted_at = 0;
}

namespace {

constexpr uint32_t kInterrupts = 400;
constexpr uint32_t kDoneFlag = 0x0c600000;
constexpr uint32_t kIrqStackTop = 0x0c7ff000, kIrqStackSize = 8 * 1024;

constinit volatile uint32_t count = 0;
constinit volatile uint32_t errors = 0;
constinit volatile uint32_t positions[8] = {};

}  // namespace

extern "C" __attribute__((interrupt("IRQ"))) void timer0_isr() {
  uint32_t sp, cpsr;
  asm volatile("mov %0, sp" : "=r"(sp));
  asm volatile("mrs %0, cpsr" : "=r"(cpsr));
  if ((cpsr & 0x1f) != 0x12 || !(cpsr & 0x80) || sp >= kIrqStackTop ||
      sp < kIrqStackTop - kIrqStackSize)
    errors = errors | (1u << 16);
  if (io::reg(io::I_ISPR) != io::BIT_TIMER0 || !(io::reg(io::INTPND) & io::BIT_TIMER0))
    errors = errors | (1u << 17);
  const uint32_t start = reinterpret_cast<uint32_t>(irq_loop_start);
  const uint32_t interrupted = interrupted_at;
  const uint32_t index = (interrupted - start) / 4;
  if (interrupted >= start && index < 32 * 8) positions[index / 32] = positions[index / 32] | (1u << (index % 32));
  const uint32_t n = count + 1;
  count = n;
  // A period that changes every time, so that the interrupts fall all over the loop.
  io::reg(io::TCNTB0) = 150 + (n * 37) % 101;
  if (n == kInterrupts) io::reg(kDoneFlag) = 1;
  io::reg(io::I_ISPC) = io::BIT_TIMER0;
}

int main() {
  io::init();
  io::reg(io::INTMSK) = 0x07ffffff;
  io::reg(io::INTMOD) = 0;
  io::reg(io::I_ISPC) = 0x03ffffff;
  io::reg(kDoneFlag) = 0;
  if (IRQ_VECTORED)
    io::source_slot(13) = io::address_of(timer0_entry);
  else
    io::slot(io::kIrqSlot) = io::address_of(timer0_entry);
  io::reg(io::INTCON) = IRQ_VECTORED ? 1 : 5;  // FIQ line off; IRQ on, vectored or not

  // Timer 0 at MCLK / 1 / 2, auto-reload.
  io::reg(io::TCFG0) = 0;
  io::reg(io::TCFG1) = 0;
  io::reg(io::TCNTB0) = 200;
  io::reg(io::TCMPB0) = 0;
  io::reg(io::TCON) = (1u << 1) | (1u << 3);  // manual update, auto-reload
  io::reg(io::TCON) = (1u << 0) | (1u << 3);  // start, auto-reload
  io::reg(io::INTMSK) = ~(io::BIT_GLOBAL | io::BIT_TIMER0) & 0x07ffffff;
  asm volatile("msr cpsr_c, #0x53");  // supervisor, IRQ on, FIQ off

  uint32_t mask = irq_loop();

  asm volatile("msr cpsr_c, #0xd3");
  io::reg(io::TCON) = 0;
  io::reg(io::INTMSK) = 0x07ffffff;
  mask |= errors;
  io::puts(IRQ_VECTORED ? "IRQ vectored " : "IRQ non-vectored ");
  if (mask) {
    io::puts("FAIL ");
    io::puthex(mask);
  } else {
    io::puts("ok");
  }
  io::put('\n');

  const uint32_t length = (reinterpret_cast<uint32_t>(irq_loop_end) - reinterpret_cast<uint32_t>(irq_loop_start)) / 4;
  uint32_t hit = 0;
  for (uint32_t i = 0; i < length; ++i) hit += (positions[i / 32] >> (i % 32)) & 1;
  io::puts("interrupts ");
  io::putdec(count);
  io::puts(", positions ");
  io::putdec(hit);
  io::puts(" of ");
  io::putdec(length);
  io::put('\n');
  io::halt();
}
