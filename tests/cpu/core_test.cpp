// Direct tests of the core where a row of the case files does not fit: reset, the condition
// field over every combination of flags, interrupt lines that change between steps or during
// a bus access, run() against step(), breakpoints, what a bus access sees of the core, and
// code rewritten behind the core's back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "test_machine.h"

namespace ev40::cpu::test {
namespace {

constexpr uint32_t kCode = 0x1000;

void put32(TestMemory& m, uint32_t address, uint32_t word) {
  std::memcpy(m.bus.host(address), &word, 4);
}
void put16(TestMemory& m, uint32_t address, uint16_t half) {
  std::memcpy(m.bus.host(address), &half, 2);
}

// Whether condition `cond` passes with the flags NZCV (bits 3..0), as the architecture
// lists them.
bool condition_passes(int cond, uint32_t nzcv) {
  const bool n = nzcv & 8, z = nzcv & 4, c = nzcv & 2, v = nzcv & 1;
  switch (cond) {
    case 0x0: return z;               // EQ
    case 0x1: return !z;              // NE
    case 0x2: return c;               // CS
    case 0x3: return !c;              // CC
    case 0x4: return n;               // MI
    case 0x5: return !n;              // PL
    case 0x6: return v;               // VS
    case 0x7: return !v;              // VC
    case 0x8: return c && !z;         // HI
    case 0x9: return !c || z;         // LS
    case 0xa: return n == v;          // GE
    case 0xb: return n != v;          // LT
    case 0xc: return !z && n == v;    // GT
    case 0xd: return z || n != v;     // LE
    case 0xe: return true;            // AL
    default: return false;            // NV: never on ARMv4
  }
}

TEST(Core, ResetEntersSupervisorArmStateAtZeroWithInterruptsMasked) {
  TestMemory mem;
  Arm7tdmi cpu(mem.bus);
  cpu.set_cpsr(0xf0000030);  // user, Thumb, flags set, I and F clear
  cpu.set_reg(15, 0x3000);
  put32(mem, 0, 0xe3a00005);  // mov r0, #5
  cpu.reset();
  EXPECT_EQ(cpu.mode(), Mode::Supervisor);
  EXPECT_TRUE(cpu.cpsr() & psr::I);
  EXPECT_TRUE(cpu.cpsr() & psr::F);
  EXPECT_FALSE(cpu.thumb());
  EXPECT_EQ(cpu.reg(15), 0u);
  EXPECT_EQ(cpu.step(), 1u);
  EXPECT_EQ(cpu.reg(0), 5u);
  EXPECT_EQ(cpu.reg(15), 4u);
}

TEST(Core, ArmConditionFieldOverEveryFlagCombination) {
  for (int cond = 0; cond < 16; ++cond) {
    for (uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
      SCOPED_TRACE(testing::Message() << "cond " << cond << " nzcv " << nzcv);
      TestMemory mem;
      put32(mem, kCode, (static_cast<uint32_t>(cond) << 28) | 0x03a00001);  // mov<cond> r0, #1
      Arm7tdmi cpu(mem.bus);
      cpu.set_cpsr((nzcv << 28) | 0xd3);
      cpu.set_reg(15, kCode);
      EXPECT_EQ(cpu.step(), 1u);
      EXPECT_EQ(cpu.reg(0), condition_passes(cond, nzcv) ? 1u : 0u);
      EXPECT_EQ(cpu.reg(15), kCode + 4);
      EXPECT_EQ(cpu.cpsr(), (nzcv << 28) | 0xd3);
    }
  }
}

TEST(Core, ThumbConditionalBranchOverEveryFlagCombination) {
  for (int cond = 0; cond < 14; ++cond) {
    for (uint32_t nzcv = 0; nzcv < 16; ++nzcv) {
      SCOPED_TRACE(testing::Message() << "cond " << cond << " nzcv " << nzcv);
      TestMemory mem;
      put16(mem, kCode, static_cast<uint16_t>(0xd004 | (cond << 8)));  // b<cond> .+12
      Arm7tdmi cpu(mem.bus);
      cpu.set_cpsr((nzcv << 28) | 0xf3);
      cpu.set_reg(15, kCode);
      const bool taken = condition_passes(cond, nzcv);
      EXPECT_EQ(cpu.step(), taken ? 3u : 1u);
      EXPECT_EQ(cpu.reg(15), taken ? kCode + 12 : kCode + 2);
    }
  }
}

TEST(Core, InterruptLineSampledBetweenSteps) {
  TestMemory mem;
  for (int i = 0; i < 4; ++i) put32(mem, kCode + 4 * i, 0xe2800001);  // add r0, r0, #1
  Arm7tdmi cpu(mem.bus);
  cpu.set_cpsr(0x13);  // supervisor, I and F clear
  cpu.set_reg(15, kCode);
  cpu.step();
  cpu.set_irq(true);
  cpu.set_irq(false);  // dropped before the core looked: nothing happens
  cpu.step();
  EXPECT_EQ(cpu.reg(0), 2u);
  cpu.set_irq(true);
  EXPECT_EQ(cpu.step(), 3u);
  EXPECT_EQ(cpu.mode(), Mode::Irq);
  EXPECT_EQ(cpu.reg(15), 0x18u);
  EXPECT_EQ(cpu.reg(14), kCode + 8 + 4);  // the instruction not executed + 4
  EXPECT_EQ(cpu.spsr(), 0x13u);
  EXPECT_EQ(cpu.reg(0), 2u);
}

TEST(Core, InterruptBeforeAFetchThatWouldAbort) {
  TestMemory mem;
  put32(mem, kCode, 0xe12fff10);  // bx r0
  Arm7tdmi cpu(mem.bus);
  cpu.set_cpsr(0x13);
  cpu.set_reg(0, 0x8000000);
  cpu.set_reg(15, kCode);
  cpu.step();
  cpu.set_irq(true);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Irq);
  EXPECT_EQ(cpu.reg(15), 0x18u);
  EXPECT_EQ(cpu.reg(14), 0x8000004u);
}

// A bus that calls `hook` on every data access (not on fetches), through Bus::read/write.
class HookBus : public ForwardingBus {
 public:
  using ForwardingBus::ForwardingBus;
  std::function<void(uint32_t)> hook;
  BusReply read(uint32_t a, Width w, Access k, bool seq) override {
    if (k != Access::Fetch && hook) hook(a);
    return ForwardingBus::read(a, w, k, seq);
  }
  BusReply write(uint32_t a, Width w, uint32_t v, bool seq) override {
    if (hook) hook(a);
    return ForwardingBus::write(a, w, v, seq);
  }
};

TEST(Core, InterruptRaisedDuringLdmIsTakenAfterItCompletes) {
  TestMemory mem;
  HookBus bus(mem.bus);
  put32(mem, kCode, 0xe8b0000e);  // ldmia r0!, {r1-r3}
  put32(mem, 0x2000, 1);
  put32(mem, 0x2004, 2);
  put32(mem, 0x2008, 3);
  Arm7tdmi cpu(bus);
  bus.hook = [&](uint32_t) { cpu.set_irq(true); };
  cpu.set_cpsr(0x13);
  cpu.set_reg(0, 0x2000);
  cpu.set_reg(15, kCode);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Supervisor);
  EXPECT_EQ(cpu.reg(3), 3u);
  EXPECT_EQ(cpu.reg(0), 0x200cu);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Irq);
  EXPECT_EQ(cpu.reg(14), kCode + 8);
}

// A data abort and an FIQ together: the abort is entered first (it leaves F clear), and the
// FIQ is taken right after, with LR pointing into the abort vector.
TEST(Core, DataAbortTogetherWithFiqEntersAbortThenFiq) {
  TestMemory mem;
  HookBus bus(mem.bus);
  put32(mem, kCode, 0xe5910000);  // ldr r0, [r1]
  Arm7tdmi cpu(bus);
  bus.hook = [&](uint32_t) { cpu.set_fiq(true); };
  cpu.set_cpsr(0x10);  // user, I and F clear
  cpu.set_reg(1, 0x8000000);
  cpu.set_reg(15, kCode);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Abort);
  EXPECT_EQ(cpu.reg(14), kCode + 8);
  EXPECT_EQ(cpu.reg(15), 0x10u);
  cpu.step();
  EXPECT_EQ(cpu.mode(), Mode::Fiq);
  EXPECT_EQ(cpu.reg(15), 0x1cu);
  EXPECT_EQ(cpu.reg(14), 0x14u);
  EXPECT_EQ(cpu.spsr() & psr::kModeMask, static_cast<uint32_t>(Mode::Abort));
  EXPECT_EQ(cpu.banked_spsr(Mode::Abort), 0x10u);
}

// A loop that counts down, with a Thumb subroutine called through BX: run() must end in the
// same state with the same cycles as the same number of step() calls.
TEST(Core, RunMatchesStep) {
  auto program = [](TestMemory& mem) {
    const uint32_t arm[] = {
        0xe3a0000a,  // mov r0, #10
        0xe28f1005,  // add r1, pc, #5     (0x1010 | 1: the Thumb code)
        0xe12fff11,  // bx r1
    };
    for (int i = 0; i < 3; ++i) put32(mem, kCode + 4 * i, arm[i]);
    const uint16_t thumb[] = {
        0x3801,  // 0x1010: subs r0, #1
        0x3201,  //         adds r2, #1
        0x2800,  //         cmp r0, #0
        0xd1fb,  //         bne 0x1010
        0x4778,  // 0x1018: bx pc        (to ARM at 0x101c)
    };
    for (int i = 0; i < 5; ++i) put16(mem, kCode + 0x10 + 2 * i, thumb[i]);
    put32(mem, kCode + 0x1c, 0xeafffffe);  // 0x101c: b .
  };
  TestMemory a, b;
  program(a);
  program(b);
  Arm7tdmi stepped(a.bus), ran(b.bus);
  stepped.set_reg(15, kCode);
  ran.set_reg(15, kCode);
  uint64_t step_cycles = 0;
  for (int i = 0; i < 60; ++i) step_cycles += stepped.step();
  const uint64_t run_cycles = ran.run(step_cycles);
  EXPECT_EQ(run_cycles, step_cycles);
  EXPECT_EQ(ran.instructions(), stepped.instructions());
  for (int r = 0; r < 16; ++r) EXPECT_EQ(ran.reg(r), stepped.reg(r)) << "r" << r;
  EXPECT_EQ(ran.cpsr(), stepped.cpsr());
  EXPECT_EQ(stepped.reg(2), 10u);
  EXPECT_EQ(stepped.reg(15), kCode + 0x1c);
  EXPECT_FALSE(stepped.thumb());
}

// A compare and the conditional branch after it run as one: a store into the branch is seen
// the next time the compare runs.
TEST(Core, ACompareRunWithItsBranchSeesAStoreIntoTheBranch) {
  TestMemory mem;
  const uint32_t program[] = {
      0xe3a00000,  // 0x1000: mov r0, #0
      0xe59f1018,  // 0x1004: ldr r1, [pc, #24]    (the word at 0x1024)
      0xe2800001,  // 0x1008: add r0, r0, #1
      0xe3500005,  // 0x100c: cmp r0, #5
      0x1afffffc,  // 0x1010: bne 0x1008
      0xe50f100c,  // 0x1014: str r1, [pc, #-12]   (over the bne)
      0xeafffffb,  // 0x1018: b 0x100c
      0xeafffffe,  // 0x101c: b .
      0xeafffffe,  // 0x1020: b .
      0xea000001,  // 0x1024: b 0x101c, for 0x1010
  };
  for (int i = 0; i < 10; ++i) put32(mem, kCode + 4 * i, program[i]);
  Arm7tdmi cpu(mem.bus);
  cpu.set_reg(15, kCode);
  cpu.run(2000);
  EXPECT_EQ(cpu.reg(15), kCode + 0x1c);
  EXPECT_EQ(cpu.reg(0), 5u);
}

// A device: sixteen registers reached only through Bus::read/write (two wait states), the first
// a counter that each read advances; every access is logged with what the core shows during it.
class DeviceBus : public Bus {
 public:
  static constexpr uint32_t kBase = 0x8000000;
  explicit DeviceBus(MemoryBus& memory) : memory_(memory) {}
  Arm7tdmi* cpu = nullptr;
  struct Seen {
    uint32_t address, value, pc;
    uint64_t cycles;
    bool write;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> log;
  uint32_t regs[16] = {};
  BusReply read(uint32_t a, Width w, Access k, bool seq) override {
    if (a - kBase >= sizeof regs) return memory_.read(a, w, k, seq);
    const uint32_t value = (a - kBase) < 4 ? ++regs[0] : regs[(a - kBase) / 4];
    log.push_back({a, value, cpu->reg(15), cpu->cycles(), false});
    return {value, 2, false};
  }
  BusReply write(uint32_t a, Width w, uint32_t v, bool seq) override {
    if (a - kBase >= sizeof regs) return memory_.write(a, w, v, seq);
    regs[(a - kBase) / 4] = v;
    log.push_back({a, v, cpu->reg(15), cpu->cycles(), true});
    return {0, 2, false};
  }
  std::span<const FastRegion> fast_regions() override { return memory_.fast_regions(); }

 private:
  MemoryBus& memory_;
};

// The chained forms bail on an access outside direct memory, before they change anything, and
// the full handler makes it: run() sees the device as step() does (each access, the PC and the
// cycles during it, the end state), the first time an instruction runs and in loops, where its
// entry keeps the full handler. A poll loop (load, compare, B<cond>), a store loop, halfwords,
// block transfers and a swap, in either state.
TEST(Core, RunMakesDeviceAccessesAsStepDoes) {
  const std::vector<uint32_t> arm = {
      0xe5910000,  // 0x00: ldr r0, [r1]
      0xe3500005,  // 0x04: cmp r0, #5
      0x1afffffc,  // 0x08: bne 0x00
      0xe5812004,  // 0x0c: str r2, [r1, #4]
      0xe2822001,  // 0x10: add r2, r2, #1
      0xe3520004,  // 0x14: cmp r2, #4
      0x1afffffb,  // 0x18: bne 0x0c
      0xe1d100b0,  // 0x1c: ldrh r0, [r1]
      0xe1c100b8,  // 0x20: strh r0, [r1, #8]
      0xe8910018,  // 0x24: ldmia r1, {r3, r4}
      0xe9810018,  // 0x28: stmib r1, {r3, r4}
      0xe1010092,  // 0x2c: swp r0, r2, [r1]
      0xeafffffe,  // 0x30: b .
  };
  const std::vector<uint16_t> thumb = {
      0x6808,  // 0x00: ldr r0, [r1]
      0x2805,  // 0x02: cmp r0, #5
      0xd1fc,  // 0x04: bne 0x00
      0x604a,  // 0x06: str r2, [r1, #4]
      0x3201,  // 0x08: adds r2, #1
      0x2a04,  // 0x0a: cmp r2, #4
      0xd1fb,  // 0x0c: bne 0x06
      0x8808,  // 0x0e: ldrh r0, [r1]
      0x8108,  // 0x10: strh r0, [r1, #8]
      0xc918,  // 0x12: ldmia r1!, {r3, r4}
      0xc118,  // 0x14: stmia r1!, {r3, r4}
      0xe7fe,  // 0x16: b .
  };
  for (const bool in_thumb : {false, true}) {
    SCOPED_TRACE(in_thumb ? "Thumb" : "ARM");
    const uint32_t end = kCode + (in_thumb ? 2 * (thumb.size() - 1) : 4 * (arm.size() - 1));
    TestMemory a, b;
    for (TestMemory* m : {&a, &b}) {
      if (in_thumb)
        for (size_t i = 0; i < thumb.size(); ++i) put16(*m, kCode + 2 * i, thumb[i]);
      else
        for (size_t i = 0; i < arm.size(); ++i) put32(*m, kCode + 4 * i, arm[i]);
    }
    DeviceBus stepped_bus(a.bus), ran_bus(b.bus);
    Arm7tdmi stepped(stepped_bus), ran(ran_bus);
    stepped_bus.cpu = &stepped;
    ran_bus.cpu = &ran;
    for (Arm7tdmi* cpu : {&stepped, &ran}) {
      if (in_thumb) cpu->set_cpsr(cpu->cpsr() | psr::T);
      cpu->set_reg(1, DeviceBus::kBase);
      cpu->set_reg(15, kCode);
    }
    uint64_t cycles = 0;
    for (int i = 0; i < 200 && stepped.reg(15) != end; ++i) cycles += stepped.step();
    ASSERT_EQ(stepped.reg(15), end);
    EXPECT_EQ(ran.run(cycles), cycles);
    EXPECT_EQ(ran.instructions(), stepped.instructions());
    for (int r = 0; r < 16; ++r) EXPECT_EQ(ran.reg(r), stepped.reg(r)) << "r" << r;
    EXPECT_EQ(ran.cpsr(), stepped.cpsr());
    EXPECT_TRUE(ran_bus.log == stepped_bus.log);
    // 5 polls, 4 stores, LDRH, STRH, LDM and STM (2 each), the swap's read and write (r2, 4).
    EXPECT_EQ(stepped_bus.log.size(), in_thumb ? 15u : 17u);
    EXPECT_EQ(stepped_bus.regs[0], in_thumb ? 7u : 4u);
  }
}

// A loop counting r0 to 3, then a halt: breakpoints stop run() before their instruction,
// reached straight or by a branch back; the instruction where run() starts always executes.
TEST(Core, RunStopsAtBreakpointsBeforeTheirInstruction) {
  TestMemory mem;
  const uint32_t program[] = {
      0xe3a00000,  // 0x1000: mov r0, #0
      0xe2800001,  // 0x1004: add r0, r0, #1
      0xe3500003,  // 0x1008: cmp r0, #3
      0x1afffffc,  // 0x100c: bne 0x1004
      0xeafffffe,  // 0x1010: b .
  };
  for (int i = 0; i < 5; ++i) put32(mem, kCode + 4 * i, program[i]);
  Arm7tdmi cpu(mem.bus);
  cpu.set_reg(15, kCode);
  cpu.add_breakpoint(kCode + 4);
  cpu.run(1000);
  EXPECT_EQ(cpu.stop_reason(), StopReason::Breakpoint);
  EXPECT_EQ(cpu.reg(15), kCode + 4);
  EXPECT_EQ(cpu.reg(0), 0u);
  EXPECT_EQ(cpu.instructions(), 1u);
  cpu.run(1000);  // from the breakpoint: its instruction runs, the branch back stops again
  EXPECT_EQ(cpu.stop_reason(), StopReason::Breakpoint);
  EXPECT_EQ(cpu.reg(15), kCode + 4);
  EXPECT_EQ(cpu.reg(0), 1u);
  EXPECT_EQ(cpu.instructions(), 4u);
  cpu.remove_breakpoint(kCode + 4);
  cpu.add_breakpoint(kCode + 0x10);
  cpu.add_breakpoint(kCode + 0x400);  // never reached
  cpu.run(1000);
  EXPECT_EQ(cpu.stop_reason(), StopReason::Breakpoint);
  EXPECT_EQ(cpu.reg(15), kCode + 0x10);
  EXPECT_EQ(cpu.reg(0), 3u);
  cpu.clear_breakpoints();
  EXPECT_EQ(cpu.run(30), 30u);  // b . for good: the budget ends it
  EXPECT_EQ(cpu.stop_reason(), StopReason::Budget);
}

// A breakpoint set on a loop that has already run (its instructions decoded) stops the next
// pass before its instruction, in either state; step() runs that instruction; removed, it
// stops nothing more.
TEST(Core, BreakpointOnCodeThatHasRunStopsIt) {
  for (const bool thumb : {false, true}) {
    SCOPED_TRACE(thumb ? "Thumb" : "ARM");
    TestMemory mem;
    const uint32_t step = thumb ? 2 : 4;
    if (thumb) {
      put16(mem, kCode, 0x3001);      // adds r0, #1
      put16(mem, kCode + 2, 0xe7fd);  // b kCode
    } else {
      put32(mem, kCode, 0xe2800001);      // add r0, r0, #1
      put32(mem, kCode + 4, 0xeafffffd);  // b kCode
    }
    Arm7tdmi cpu(mem.bus);
    if (thumb) cpu.set_cpsr(cpu.cpsr() | psr::T);
    cpu.set_reg(15, kCode);
    cpu.run(100);
    ASSERT_EQ(cpu.stop_reason(), StopReason::Budget);
    cpu.add_breakpoint(kCode);
    cpu.run(1000);
    EXPECT_EQ(cpu.stop_reason(), StopReason::Breakpoint);
    EXPECT_EQ(cpu.reg(15), kCode);
    const uint32_t count = cpu.reg(0);
    cpu.step();
    EXPECT_EQ(cpu.reg(0), count + 1);
    EXPECT_EQ(cpu.reg(15), kCode + step);
    cpu.remove_breakpoint(kCode);
    EXPECT_GE(cpu.run(100), 100u);
    EXPECT_EQ(cpu.stop_reason(), StopReason::Budget);
  }
}

// A breakpoint added during run() (here by a device the code writes to) stops it when the
// code reaches it, also by branches that stay on the side of the run's start that had none.
TEST(Core, BreakpointAddedDuringRunIsReachedByBranches) {
  TestMemory mem;
  HookBus bus(mem.bus);
  const uint32_t program[] = {
      0xe5810000,  // 0x1000: str r0, [r1]   (the device adds a breakpoint at 0x1008)
      0xea000000,  // 0x1004: b 0x100c
      0xe2822001,  // 0x1008: add r2, r2, #1
      0xeafffffd,  // 0x100c: b 0x1008
  };
  for (int i = 0; i < 4; ++i) put32(mem, kCode + 4 * i, program[i]);
  Arm7tdmi cpu(bus);
  bus.hook = [&](uint32_t) { cpu.add_breakpoint(kCode + 8); };
  cpu.set_reg(1, 0x2000);
  cpu.set_reg(15, kCode);
  cpu.run(1000);
  EXPECT_EQ(cpu.stop_reason(), StopReason::Breakpoint);
  EXPECT_EQ(cpu.reg(15), kCode + 8);
  EXPECT_EQ(cpu.reg(2), 0u);
  EXPECT_EQ(cpu.instructions(), 3u);
}

// During a data access through the bus, r15 is the next instruction and the cycles are those
// before the instruction; an interrupt raised there is taken right after it, and a stop asked
// for there ends run() after it.
TEST(Core, WhatABusAccessSeesAndDoesDuringRun) {
  TestMemory mem;
  HookBus bus(mem.bus);
  put32(mem, kCode, 0xe1a00000);      // nop
  put32(mem, kCode + 4, 0xe5810000);  // str r0, [r1]
  for (int i = 2; i < 8; ++i) put32(mem, kCode + 4 * i, 0xe2822001);  // add r2, r2, #1
  for (int with_irq = 0; with_irq < 2; ++with_irq) {
    SCOPED_TRACE(with_irq ? "IRQ raised" : "stop asked for");
    Arm7tdmi cpu(bus);
    uint32_t seen_pc = 0;
    uint64_t seen_cycles = 0;
    bus.hook = [&](uint32_t) {
      seen_pc = cpu.reg(15);
      seen_cycles = cpu.cycles();
      if (with_irq)
        cpu.set_irq(true);
      else
        cpu.request_stop();
    };
    cpu.set_cpsr(0x13);  // supervisor, I and F clear
    cpu.set_reg(1, 0x2000);
    cpu.set_reg(15, kCode);
    cpu.run(with_irq ? 10 : 1000);
    EXPECT_EQ(seen_pc, kCode + 8);
    EXPECT_EQ(seen_cycles, 1u);
    EXPECT_EQ(cpu.reg(2), 0u);
    if (with_irq) {
      EXPECT_EQ(cpu.mode(), Mode::Irq);
      EXPECT_EQ(cpu.reg(14), kCode + 8 + 4);
    } else {
      EXPECT_EQ(cpu.stop_reason(), StopReason::Requested);
      EXPECT_EQ(cpu.reg(15), kCode + 8);
      EXPECT_EQ(cpu.cycles(), 3u);  // nop 1S, str 2N
    }
  }
}

// A loader writing over code the core has run: with invalidate_code the new code runs, in
// either state, whole pages or a few bytes.
TEST(Core, InvalidateCodeMakesRewrittenCodeRun) {
  TestMemory mem;
  put32(mem, kCode, 0xe2800001);      // add r0, r0, #1
  put32(mem, kCode + 4, 0xeafffffd);  // b kCode
  Arm7tdmi cpu(mem.bus);
  cpu.set_reg(15, kCode);
  cpu.run(40);  // 10 passes of 4 cycles
  EXPECT_EQ(cpu.reg(0), 10u);
  put32(mem, kCode, 0xe2800010);  // add r0, r0, #16
  cpu.invalidate_code(kCode, 4);
  cpu.run(40);
  EXPECT_EQ(cpu.reg(0), 10u + 160u);
  // The same page as Thumb code, rewritten by a copy of a whole page.
  put16(mem, kCode, 0x3001);  // adds r0, #1
  put16(mem, kCode + 2, 0xe7fd);  // b kCode
  cpu.set_cpsr(cpu.cpsr() | psr::T);
  cpu.set_reg(15, kCode);
  cpu.run(40);
  EXPECT_EQ(cpu.reg(0), 170u + 10u);
  put16(mem, kCode, 0x3010);  // adds r0, #16
  cpu.invalidate_code(kCode & ~0xfffu, 0x1000);
  cpu.run(40);
  EXPECT_EQ(cpu.reg(0), 180u + 160u);
}

}  // namespace
}  // namespace ev40::cpu::test
