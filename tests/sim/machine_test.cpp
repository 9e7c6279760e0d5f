#include "sim/machine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

namespace ev40::sim {
namespace {

// A machine with RAM at 0 holding a program.
struct MachineWithRam : ::testing::Test {
  Machine m;
  std::vector<uint8_t> ram = std::vector<uint8_t>(64 * 1024);
  void SetUp() override {
    m.bus().map_memory("ram", 0, static_cast<uint32_t>(ram.size()), ram.data(), true, {});
    m.cpu().reset();
  }
  // As a loader writes: through the bus, so that the core forgets what it decoded there.
  void put(uint32_t address, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
      ASSERT_TRUE(m.bus().poke_memory(address, &w, 4));
      address += 4;
    }
  }
};

TEST_F(MachineWithRam, TimeFollowsTheCoresCyclesAtMclk) {
  put(0, {0xe2800001, 0xeafffffd});  // loop: add r0, r0, #1; b loop  (1 + 3 cycles)
  m.run_until(kMillisecond);
  // 8 MHz: 8000 cycles in 1 ms, 4 cycles an iteration.
  EXPECT_NEAR(m.cpu().reg(0), 2000u, 1u);
  EXPECT_GE(m.now(), kMillisecond);
  EXPECT_LT(m.now(), kMillisecond + 4 * 125 * kNanosecond);
}

// Code the core has run and decoded, rewritten from outside (a loader through host_address,
// a bus master through write): the next pass runs the new instruction.
TEST_F(MachineWithRam, CodeRewrittenFromOutsideRunsAsWritten) {
  const uint32_t add16 = 0xe2800010;  // add r0, r0, #16
  const std::function<void()> writers[] = {
      [&] { ASSERT_TRUE(m.bus().poke_memory(0, &add16, 4)); },
      [&] { m.bus().write(0, cpu::Width::Word, add16, false); },
  };
  for (const auto& rewrite : writers) {
    m.cpu().reset();
    put(0, {0xe2800001, 0xeafffffd});  // loop: add r0, r0, #1; b loop
    m.cpu().set_reg(0, 0);
    m.run_until(m.now() + kMillisecond);
    const uint32_t passes = m.cpu().reg(0);
    ASSERT_GT(passes, 100u);
    rewrite();
    m.cpu().set_reg(0, 0);
    m.run_until(m.now() + kMillisecond);
    EXPECT_GE(m.cpu().reg(0), 16 * (passes - 1));
    EXPECT_LE(m.cpu().reg(0), 16 * (passes + 1));
  }
}

TEST_F(MachineWithRam, AFasterMclkRunsMoreCyclesInTheSameTime) {
  put(0, {0xe2800001, 0xeafffffd});
  m.run_until(kMillisecond);
  const uint32_t at_8mhz = m.cpu().reg(0);
  m.set_mclk_hz(64'000'000);
  m.run_until(2 * kMillisecond);
  EXPECT_NEAR(m.cpu().reg(0) - at_8mhz, 16000u, 2u);
  EXPECT_EQ(m.cycles_to_time(64'000'000), kSecond);
}

TEST_F(MachineWithRam, EventsFireOnTimeWhileTheCoreRuns) {
  put(0, {0xe2800001, 0xeafffffd});
  std::vector<Time> seen;
  Event e("probe", [&](Time late) {
    seen.push_back(m.now() - late);
    EXPECT_LT(late, 500 * kNanosecond);  // at most an instruction late
  });
  m.scheduler().schedule(e, 300 * kMicrosecond);
  m.run_until(kMillisecond);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], 300 * kMicrosecond);
}

TEST_F(MachineWithRam, AHaltWithInterruptsOffIsRecognisedAndTimeStillPasses) {
  put(0, {0xeafffffe});  // b .   (reset leaves IRQ and FIQ disabled)
  m.run_until(kMillisecond);
  EXPECT_TRUE(m.halted());
  bool fired = false;
  Event e("later", [&](Time) { fired = true; });
  m.scheduler().schedule(e, 10 * kSecond);
  m.run_until(20 * kSecond);
  EXPECT_TRUE(fired);
  EXPECT_EQ(m.now(), 20 * kSecond);
}

// Where the core's count stops at a halt does not depend on how the fast-forward cut the run
// into probes: a loop of register work (never skipped) then the halt, run with and without it,
// gives the same cycles, instructions and times at which the events are seen.
TEST(MachineHalt, IsRecognisedAtTheSamePointWithAndWithoutTheFastForward) {
  struct Run {
    uint64_t cycles, instructions;
    std::vector<Time> seen;
  };
  auto run = [](bool fast_forward) {
    Machine m;
    std::vector<uint8_t> ram(4096);
    m.bus().map_memory("ram", 0, static_cast<uint32_t>(ram.size()), ram.data(), true, {});
    m.cpu().reset();
    const uint32_t program[] = {
        0xe3a00a03,  // mov r0, #0x3000
        0xe2500001,  // loop: subs r0, r0, #1
        0x1afffffd,  //       bne loop
        0xeafffffe,  // b .   (IRQ and FIQ still disabled from reset)
    };
    m.bus().poke_memory(0, program, sizeof program);
    m.set_fast_forward(fast_forward);
    Run r{};
    Event e("probe", [&](Time late) {
      r.seen.push_back(m.now());
      m.scheduler().schedule(e, m.now() - late + 4 * kMillisecond + 3);
    });
    m.scheduler().schedule(e, 123 * kNanosecond);
    m.run_until(30 * kMillisecond);
    r.cycles = m.cpu().cycles();
    r.instructions = m.cpu().instructions();
    EXPECT_TRUE(m.halted());
    return r;
  };
  const Run with = run(true), without = run(false);
  EXPECT_EQ(with.cycles, without.cycles);
  EXPECT_EQ(with.instructions, without.instructions);
  EXPECT_EQ(with.seen, without.seen);
}

TEST_F(MachineWithRam, IdleStopsTheCoreUntilAnInterruptLine) {
  put(0, {0xe2800001, 0xeafffffd});
  m.set_idle(true);
  m.run_until(kMillisecond);
  EXPECT_EQ(m.cpu().reg(0), 0u);
  EXPECT_EQ(m.now(), kMillisecond);
  m.cpu().set_irq(true);  // masked in the core, but it ends IDLE all the same
  m.run_until(2 * kMillisecond);
  EXPECT_FALSE(m.idle());
  EXPECT_GT(m.cpu().reg(0), 0u);
}

TEST_F(MachineWithRam, ARunStopsBeforeABreakpointEvenWhereTheLastSliceEnded) {
  put(0, {0xe2800001, 0xeafffffd});  // loop: add r0, r0, #1; b loop
  m.run_until(kMillisecond);
  const uint32_t pc = m.cpu().reg(15), count = m.cpu().reg(0);
  const Time at = m.now();
  m.cpu().add_breakpoint(pc);  // where the core waits now, between two slices
  m.run_until(2 * kMillisecond);
  EXPECT_TRUE(m.at_breakpoint());
  EXPECT_EQ(m.cpu().reg(15), pc);
  EXPECT_EQ(m.cpu().reg(0), count);
  EXPECT_EQ(m.now(), at);
  // The next run executes it, goes round the loop once and stops there again.
  m.run_until(2 * kMillisecond);
  EXPECT_TRUE(m.at_breakpoint());
  EXPECT_EQ(m.cpu().reg(15), pc);
  EXPECT_EQ(m.cpu().reg(0), count + 1);
  m.cpu().clear_breakpoints();
  m.run_until(2 * kMillisecond);
  EXPECT_FALSE(m.at_breakpoint());
  EXPECT_GE(m.now(), 2 * kMillisecond);
}

TEST_F(MachineWithRam, StepExecutesOneInstructionAndSleepsInIdleUntilAnInterrupt) {
  put(0, {0xe3a00005, 0xe2800001, 0xeafffffe});  // mov r0, #5; add r0, r0, #1; b .
  m.cpu().add_breakpoint(0);  // breakpoints do not hold a step
  EXPECT_TRUE(m.step(kSecond));
  EXPECT_EQ(m.cpu().reg(0), 5u);
  EXPECT_EQ(m.cpu().reg(15), 4u);
  m.set_idle(true);
  const Time asleep = m.now();
  EXPECT_FALSE(m.step(asleep + kMillisecond));  // nothing wakes it: time passes, nothing runs
  EXPECT_EQ(m.now(), asleep + kMillisecond);
  EXPECT_EQ(m.cpu().reg(15), 4u);
  Event wake("wake", [&](Time) { m.cpu().set_irq(true); });  // masked in the core: wakes only
  m.scheduler().schedule(wake, m.now() + 300 * kMicrosecond);
  EXPECT_TRUE(m.step(m.now() + kMillisecond));
  EXPECT_FALSE(m.idle());
  EXPECT_EQ(m.cpu().reg(0), 6u);
  EXPECT_GE(m.now(), asleep + kMillisecond + 300 * kMicrosecond);
}

}  // namespace
}  // namespace ev40::sim
