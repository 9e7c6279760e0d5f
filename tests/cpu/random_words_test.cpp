// Arbitrary 32-bit words, executed in both states and every mode, with random registers,
// flags, SPSRs and interrupt lines, at random addresses (some in RAM, some at the end of a
// block, some outside every block, where the bus aborts). Nothing here checks results: only
// that the core never crashes (this test also runs under ASan and UBSan) and stays in a
// defined state after every step: a valid mode unless an instruction wrote one, a PC aligned
// for its state, a sane cycle count. A fixed seed makes the run the same every time.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include "cpu/arm7tdmi.h"
#include "cpu/memory_bus.h"
#include "test_machine.h"

namespace ev40::cpu {
namespace {

using test::ForwardingBus;
using test::kModes;

// splitmix64: small, fast, and the same on every host.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t word() { return static_cast<uint32_t>(next() >> 32); }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) % n); }
  bool one_in(uint32_t n) { return below(n) == 0; }

 private:
  uint64_t state_;
};

struct Block {
  uint32_t base, size;
};
constexpr Block kBlocks[] = {
    {0x00000000, 0x10000},   // vectors and low memory
    {0x00100000, 0x10000},   // with wait states
    {0x0c000000, 0x1000},    // one page: its end is near
};

bool valid_mode(uint32_t cpsr) {
  for (Mode m : kModes)
    if ((cpsr & psr::kModeMask) == static_cast<uint32_t>(m)) return true;
  return false;
}

// ARM instructions that can put an arbitrary value in the mode field: MSR (to either PSR: an
// SPSR written now may be restored later), data processing with S and Rd = R15, LDM with the
// S bit and R15 in the list.
bool may_write_mode(uint32_t op) {
  const bool msr = (op & 0x0fb00000) == 0x01200000 || (op & 0x0fb00000) == 0x03200000;
  const bool dp_s_pc = (op & 0x0c10f000) == 0x0010f000;
  const bool ldm_s_pc = (op & 0x0e508000) == 0x08508000;
  return msr || dp_s_pc || ldm_s_pc;
}

class Watcher : public Tracer {
 public:
  void on_instruction(uint32_t, uint32_t opcode, bool thumb) override {
    ++executed;
    if (!thumb && (opcode >> 28) != 0xf && may_write_mode(opcode)) mode_written = true;
  }
  void on_exception(Exception e, uint32_t) override { ++exceptions[static_cast<int>(e)]; }
  bool mode_written = false;
  uint64_t executed = 0;
  std::array<uint64_t, 7> exceptions{};
};

uint32_t random_address(Rng& rng) {
  const Block& b = kBlocks[rng.below(3)];
  if (rng.one_in(4)) return b.base + b.size - 4 * (1 + rng.below(4));  // at the end of a block
  return b.base + rng.below(b.size);
}

uint32_t random_value(Rng& rng) {
  switch (rng.below(8)) {
    case 0:
    case 1:
    case 2: return random_address(rng);
    case 3:
    case 4: return rng.below(64);
    case 5: return rng.word() | 0xffffff00u;
    default: return rng.word();
  }
}

uint32_t random_psr(Rng& rng) {
  if (rng.one_in(16)) return rng.word();
  return (rng.word() & 0xf00000e0u) | static_cast<uint32_t>(kModes[rng.below(7)]);
}

void place(MemoryBus& bus, uint32_t address, uint32_t word) {
  for (int i = 0; i < 4; ++i)
    if (uint8_t* p = bus.host(address + i)) *p = static_cast<uint8_t>(word >> (8 * i));
}

// One run over `words` words on a bus with direct memory or one without.
void run_words(uint64_t seed, int words, bool direct, std::array<uint64_t, 7>& exceptions) {
  MemoryBus memory;
  for (const Block& b : kBlocks) {
    const bool slow = b.base == 0x00100000;
    memory.add_ram(b.base, b.size, slow ? 3 : 0, slow ? 1 : 0);
  }
  ForwardingBus forwarding(memory);
  Bus& bus = direct ? static_cast<Bus&>(memory) : static_cast<Bus&>(forwarding);
  Arm7tdmi cpu(bus);
  Watcher watcher;
  cpu.set_tracer(&watcher);
  Rng rng(seed);

  for (int i = 0; i < words; ++i) {
    const uint32_t word = rng.word();
    const bool thumb = rng.one_in(2);
    uint32_t cpsr = (rng.word() & 0xf00000c0u) | static_cast<uint32_t>(kModes[rng.below(7)]);
    if (thumb) cpsr |= psr::T;
    cpu.set_cpsr(cpsr);
    for (Mode m : kModes)
      for (int r = 0; r < 15; ++r) cpu.set_banked_reg(m, r, random_value(rng));
    for (Mode m : kModes) cpu.set_banked_spsr(m, random_psr(rng));
    uint32_t pc = rng.one_in(8) ? rng.word() : random_address(rng);
    pc &= thumb ? ~1u : ~3u;
    place(memory, pc, word);
    cpu.invalidate_code(pc, 4);  // written through a host pointer, behind the core's back
    cpu.set_reg(15, pc);
    cpu.set_irq(rng.one_in(8));
    cpu.set_fiq(rng.one_in(12));

    watcher.mode_written = false;
    for (int s = 0; s < 3; ++s) {
      const uint64_t cycles = cpu.step();
      const uint32_t now = cpu.cpsr();
      const uint32_t next = cpu.reg(15);
      // Any failure here stops the run: the state below it is already undefined.
      ASSERT_GE(cycles, 1u) << "word " << i << " " << std::hex << word;
      ASSERT_LE(cycles, 200u) << "word " << i << " " << std::hex << word;
      ASSERT_EQ(next & (cpu.thumb() ? 1u : 3u), 0u)
          << "misaligned PC " << std::hex << next << " after word " << word;
      ASSERT_TRUE(valid_mode(now) || watcher.mode_written)
          << "mode " << std::hex << (now & 0x1f) << " after word " << word;
      uint32_t sink = cpu.spsr();
      for (Mode m : kModes) {
        for (int r = 0; r < 16; ++r) sink ^= cpu.banked_reg(m, r);
        sink ^= cpu.banked_spsr(m);
      }
      (void)sink;
    }
  }
  EXPECT_GT(watcher.executed, static_cast<uint64_t>(words));
  exceptions = watcher.exceptions;
}

// Enough words that every kind of exception is entered many times; small enough to stay far
// below a minute under the sanitizers.
constexpr int kWords = 1500000;

TEST(RandomWords, DirectMemory) {
  std::array<uint64_t, 7> exceptions{};
  run_words(0x5eed0001, kWords, true, exceptions);
  for (int e = static_cast<int>(Exception::Undefined); e <= static_cast<int>(Exception::Fiq); ++e)
    EXPECT_GT(exceptions[e], 100u) << "exception " << e << " was hardly ever entered";
}

TEST(RandomWords, ThroughTheBus) {
  std::array<uint64_t, 7> exceptions{};
  run_words(0x5eed0002, kWords / 3, false, exceptions);
  for (int e = static_cast<int>(Exception::Undefined); e <= static_cast<int>(Exception::Fiq); ++e)
    EXPECT_GT(exceptions[e], 30u) << "exception " << e << " was hardly ever entered";
}

// A run executes decoded instructions by their threaded handlers, a step by the
// single-instruction loop: from the same state over the same memory, a run of N cycles must
// end exactly where steps until N cycles end (every register of every bank, the PSRs, the
// counts and memory). Memory is random words, half of them ARM instructions with the condition
// AL and branches kept near, so that straight runs, loops, conditions, stores into code, page
// ends, wait states, aborts, exceptions and interrupts all come up.
uint32_t biased_word(Rng& rng) {
  uint32_t word = rng.word();
  if (rng.one_in(2)) word = (word & 0x0fffffffu) | 0xe0000000u;
  if ((word & 0x0e000000u) == 0x0a000000u)  // B, BL: a few words either way
    word = (word & 0xff000000u) | ((rng.below(32) - 16) & 0x00ffffffu);
  return word;
}

void expect_same(const Arm7tdmi& ran, const Arm7tdmi& stepped, const std::string& where) {
  ASSERT_EQ(ran.cycles(), stepped.cycles()) << where;
  ASSERT_EQ(ran.instructions(), stepped.instructions()) << where;
  ASSERT_EQ(ran.stores(), stepped.stores()) << where;
  ASSERT_EQ(ran.cpsr(), stepped.cpsr()) << where;
  for (Mode m : kModes) {
    for (int r = 0; r < 16; ++r)
      ASSERT_EQ(ran.banked_reg(m, r), stepped.banked_reg(m, r))
          << where << " r" << r << " of mode " << test::mode_name(m);
    ASSERT_EQ(ran.banked_spsr(m), stepped.banked_spsr(m)) << where;
  }
}

TEST(RandomWords, RunEndsWhereStepsEnd) {
  Rng rng(0x5eed0003);
  for (int program = 0; program < 300; ++program) {
    MemoryBus memory[2];
    for (MemoryBus& bus : memory)
      for (const Block& b : kBlocks) {
        const bool slow = b.base == 0x00100000;
        bus.add_ram(b.base, b.size, slow ? 3 : 0, slow ? 1 : 0);
      }
    for (const Block& b : kBlocks)
      for (uint32_t a = b.base; a < b.base + b.size; a += 4) {
        const uint32_t word = biased_word(rng);
        place(memory[0], a, word);
        place(memory[1], a, word);
      }
    Arm7tdmi ran(memory[0]), stepped(memory[1]);
    const bool thumb = rng.one_in(2);
    uint32_t cpsr = (rng.word() & 0xf00000c0u) | static_cast<uint32_t>(kModes[rng.below(7)]);
    if (thumb) cpsr |= psr::T;
    const uint32_t pc = random_address(rng) & (thumb ? ~1u : ~3u);
    for (Arm7tdmi* cpu : {&ran, &stepped}) cpu->set_cpsr(cpsr);
    for (Mode m : kModes) {
      for (int r = 0; r < 15; ++r) {
        const uint32_t value = random_value(rng);
        ran.set_banked_reg(m, r, value);
        stepped.set_banked_reg(m, r, value);
      }
      const uint32_t spsr = random_psr(rng);
      ran.set_banked_spsr(m, spsr);
      stepped.set_banked_spsr(m, spsr);
    }
    for (Arm7tdmi* cpu : {&ran, &stepped}) cpu->set_reg(15, pc);

    // A few slices, the interrupt lines changing between them.
    for (int slice = 0; slice < 4; ++slice) {
      const bool irq = rng.one_in(3), fiq = rng.one_in(5);
      for (Arm7tdmi* cpu : {&ran, &stepped}) {
        cpu->set_irq(irq);
        cpu->set_fiq(fiq);
      }
      const uint64_t budget = 1 + rng.below(3000);
      const uint64_t end = ran.cycles() + budget;
      ran.run(budget);
      while (stepped.cycles() < end) stepped.step();
      const std::string where = "program " + std::to_string(program) + " slice " +
                                std::to_string(slice);
      expect_same(ran, stepped, where);
      for (const Block& b : kBlocks)
        ASSERT_EQ(std::memcmp(memory[0].host(b.base), memory[1].host(b.base), b.size), 0)
            << where << ": memory at 0x" << std::hex << b.base;
    }
  }
}

}  // namespace
}  // namespace ev40::cpu
