// The processor-status macros of the system header, in a small image built against it:
// critical sections that restore rather than force, the byte spin lock, and IRQ nesting from
// a handler that a higher-priority source interrupts.
#include <gtest/gtest.h>

#include <cstdint>

#include "host/fixture/fixture.h"
#include "soc/interrupt_controller.h"
#include "soc/interrupt_sources.h"

namespace ev40::host {
namespace {

using sim::kMillisecond;

constexpr uint32_t kIrqFiq = cpu::psr::I | cpu::psr::F;

TEST(CriticalSections, DisableBothAndRestoreTheEarlierStateWhenNested) {
  Fixture f(STATUS_MACROS_ELF);
  struct Case {
    bool irq, fiq;
  };
  for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "IRQ " << c.irq << ", FIQ " << c.fiq);
    f.set_interrupts(c.irq, c.fiq);
    const auto r = f.call("critical_sections", {}, kMillisecond);
    ASSERT_TRUE(r.returned);
    const uint32_t before = (c.irq ? 0 : cpu::psr::I) | (c.fiq ? 0 : cpu::psr::F);
    EXPECT_EQ(f.read32(f.symbol("outer_cpsr")) & kIrqFiq, kIrqFiq);
    EXPECT_EQ(f.read32(f.symbol("inner_cpsr")) & kIrqFiq, kIrqFiq);
    EXPECT_EQ(f.read32(f.symbol("between_cpsr")) & kIrqFiq, kIrqFiq);  // the inner pair restores "off"
    EXPECT_EQ(r.r0 & kIrqFiq, before);
    EXPECT_EQ(r.r0 & 0x1f, 0x13u);  // still supervisor mode
  }
}

TEST(Mutex, LockTakesAFreeByteSpinsOnATakenOneAndUnlockFreesIt) {
  Fixture f(STATUS_MACROS_ELF);
  const uint32_t word = f.scratch(4);
  f.write32(word, 0xa5a500a5);  // the mutex is byte 1
  const uint32_t mutex = word + 1;
  ASSERT_TRUE(f.call("lock", {mutex}, kMillisecond).returned);
  EXPECT_EQ(f.read32(word), 0xa5a501a5u);
  EXPECT_FALSE(f.call("lock", {mutex}, kMillisecond).returned);  // taken: spins
  ASSERT_TRUE(f.call("unlock", {mutex}, kMillisecond).returned);
  EXPECT_EQ(f.read32(word), 0xa5a500a5u);
  EXPECT_TRUE(f.call("lock", {mutex}, kMillisecond).returned);
}

TEST(IrqNesting, AHigherSourceRunsInsideTheHandlerAndBothReturnToTheInterruptedCode) {
  Fixture f(STATUS_MACROS_ELF);
  f.set_interrupts(true, false);
  ASSERT_TRUE(f.call("nesting_setup", {}, kMillisecond).returned);
  soc::InterruptController& intc = f.board().intc();
  const auto word = [&](const char* name) { return f.read32(f.symbol(name)); };

  intc.request(soc::irq::kAdc);
  f.run_for(kMillisecond);
  EXPECT_EQ(word("outer_runs"), 0u);  // waiting in system mode with IRQs let in
  EXPECT_EQ(word("outer_mode_while_nested") & (0x1f | kIrqFiq), 0x1fu);

  intc.request(soc::irq::kEint0);
  f.run_for(kMillisecond);
  EXPECT_EQ(word("inner_runs"), 1u);
  EXPECT_EQ(word("outer_runs"), 1u);
  EXPECT_EQ(intc.pending(), 0u);
  EXPECT_EQ(intc.in_service(), 0u);
  // Back where the IRQ came in: supervisor mode, IRQ on, and the board is not stopped.
  const cpu::Arm7tdmi& core = f.machine().cpu();
  EXPECT_EQ(core.mode(), cpu::Mode::Supervisor);
  EXPECT_EQ(core.cpsr() & cpu::psr::I, 0u);
  EXPECT_EQ(core.reg(15), Fixture::kReturnAddress);
  // And it takes the next one the same way.
  intc.request(soc::irq::kAdc);
  f.run_for(kMillisecond);
  intc.request(soc::irq::kEint0);
  f.run_for(kMillisecond);
  EXPECT_EQ(word("outer_runs"), 2u);
  EXPECT_EQ(word("inner_runs"), 2u);
}

}  // namespace
}  // namespace ev40::host
