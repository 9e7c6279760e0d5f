// The boot code on the board: what it sets up before the image starts, and that each exception
// and each interrupt source reaches the handler in its own slot, in its own mode, on its own
// stack, with every register as the interrupted code left it.
#include <gtest/gtest.h>

#include "board/boot_rom.h"
#include "board_test_util.h"
#include "chip_registers.h"
#include "soc/interrupt_sources.h"

namespace ev40::board {
namespace {

using cpu::Mode;
using cpu::Width;
using testing::kBranchToSelf;
using testing::kImageBase;
using testing::options;
using testing::word_at;

using chip_registers::kIntcon;
using chip_registers::kIntmod;
using chip_registers::kIntmsk;

uint32_t stack_top(Mode mode) {
  switch (mode) {
    case Mode::Undefined: return boot_rom::kUndefinedStack;
    case Mode::Abort: return boot_rom::kAbortStack;
    case Mode::Fiq: return boot_rom::kFiqStack;
    case Mode::Irq: return boot_rom::kIrqStack;
    case Mode::System: case Mode::User: return boot_rom::kSystemStack;
    case Mode::Supervisor: return boot_rom::kSupervisorStack;
  }
  return 0;
}

// A board whose boot code has run and started an image that loops at kImageBase.
class Booted : public ::testing::Test {
 protected:
  explicit Booted(bool strict = false) : board_(options(strict)) {
    testing::put_code(board_, kImageBase, {kBranchToSelf});
    board_.machine().run_until(sim::kMillisecond);
  }
  cpu::Arm7tdmi& cpu() { return board_.machine().cpu(); }
  S3cev40 board_;
};

TEST_F(Booted, TheImageStartsInSupervisorModeWithInterruptsOffAndClearedRegisters) {
  EXPECT_EQ(cpu().reg(15), kImageBase);
  EXPECT_EQ(cpu().mode(), Mode::Supervisor);
  EXPECT_EQ(cpu().cpsr() & (cpu::psr::I | cpu::psr::F | cpu::psr::T), cpu::psr::I | cpu::psr::F);
  for (int r = 0; r <= 11; ++r) EXPECT_EQ(cpu().reg(r), 0u) << "r" << r;
  EXPECT_EQ(cpu().reg(13), boot_rom::kSupervisorStack);
  EXPECT_LT(cpu().reg(14), S3cev40::kRomSize) << "main returns into the boot code";
  EXPECT_TRUE(board_.machine().halted());
}

TEST_F(Booted, EveryModeHasItsStackBelowTheHandlerTable) {
  for (Mode mode : {Mode::Undefined, Mode::Abort, Mode::Fiq, Mode::Irq, Mode::System, Mode::Supervisor})
    EXPECT_EQ(cpu().banked_reg(mode, 13), stack_top(mode)) << static_cast<int>(mode);
  EXPECT_LT(boot_rom::kUndefinedStack, boot_rom::kEntryWord);
  EXPECT_LT(boot_rom::kEntryWord, boot_rom::kHandlerTable);
}

TEST_F(Booted, TheWatchdogIsOffAndTheMemoryControllerSetUp) {
  EXPECT_EQ(word_at(board_, 0x01d30000) & (1u << 5), 0u) << "WTCON: not counting";
  EXPECT_EQ(word_at(board_, kIntmsk), 0x07ffffffu) << "INTMSK: all masked";
  for (int i = 0; i < 13; ++i) {
    const uint32_t read_only = i == 0 ? 7 : 0;  // BWSCON's pins
    EXPECT_EQ(word_at(board_, 0x01c80000 + 4 * i) & ~read_only,
              boot_rom::kMemoryControllerSetup[i] & ~read_only) << "register " << i;
  }
}

TEST_F(Booted, EverySlotButResetAndReservedHoldsItsOwnStop) {
  for (int slot = 0; slot < boot_rom::kSlots; ++slot) {
    const uint32_t expected = slot == boot_rom::kResetSlot || slot == boot_rom::kReservedSlot
                                  ? 0
                                  : boot_rom::kDefaultHandlers + boot_rom::kDefaultHandlerSize * slot;
    EXPECT_EQ(word_at(board_, boot_rom::slot_address(slot)), expected) << "slot " << slot;
  }
}

TEST(BootCode, StopsWhenNoImageWasLoaded) {
  S3cev40 board(options());
  board.machine().run_until(sim::kMillisecond);
  EXPECT_TRUE(board.machine().halted());
  EXPECT_LT(board.machine().cpu().reg(15), S3cev40::kRomSize);
}

// --- Entries -----------------------------------------------------------------------------------
// Each slot points at its own `b .` in SDRAM; the core runs from the event until it gets to one.
constexpr uint32_t kHandlers = 0x0c200000;
constexpr uint32_t handler(int slot) { return kHandlers + 16u * static_cast<uint32_t>(slot); }

struct Entry {
  std::string name;
  int slot;
  Mode mode;
  uint32_t code[2];      // at kImageBase, where the core is when the event comes
  uint32_t return_link;  // lr on entry
  std::function<void(S3cev40&)> raise;  // nullptr: the code raises it
};

void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }

constexpr uint32_t kNothing = 0x0a000000;  // bank 5: nothing mapped

std::vector<Entry> entries() {
  auto irq = [](uint32_t intcon, unsigned source, bool fiq) {
    return [=](S3cev40& board) {
      sim::SystemBus& bus = board.machine().bus();
      bus.write(kIntmod, Width::Word, fiq ? 1u << source : 0, false);
      bus.write(kIntcon, Width::Word, intcon, false);
      bus.write(kIntmsk, Width::Word, ~((1u << 26) | (1u << source)) & 0x07ffffff, false);
      board.intc().request(source);
    };
  };
  std::vector<Entry> list = {
      {"Undefined", 1, Mode::Undefined, {0xe7f000f0, kBranchToSelf}, kImageBase + 4, nullptr},
      {"Swi", 2, Mode::Supervisor, {0xef000000, kBranchToSelf}, kImageBase + 4, nullptr},
      {"PrefetchAbort", 3, Mode::Abort, {0xe51ff004, kNothing}, kNothing + 4, nullptr},  // ldr pc, [pc, #-4]
      {"DataAbort", 4, Mode::Abort, {0xe5912000, kBranchToSelf}, kImageBase + 8, nullptr},  // ldr r2, [r1]
      {"NonVectoredIrq", 6, Mode::Irq, {kBranchToSelf, 0}, kImageBase + 4, irq(5, soc::irq::kTimer0, false)},
      {"Fiq", 7, Mode::Fiq, {kBranchToSelf, 0}, kImageBase + 4, irq(6, soc::irq::kTimer0, true)},
  };
  for (unsigned source = 0; source < soc::irq::kSourceCount; ++source)
    list.push_back({"VectoredIrqOfSource" + std::to_string(source), 8 + static_cast<int>(source),
                    Mode::Irq, {kBranchToSelf, 0}, kImageBase + 4, irq(1, source, false)});
  return list;
}

class EntryTest : public ::testing::TestWithParam<Entry> {};

TEST_P(EntryTest, RunsTheHandlerInItsSlotWithEveryRegisterIntact) {
  const Entry& e = GetParam();
  S3cev40 board(options(/*strict=*/true));
  constexpr uint32_t kIdle = kImageBase + 0x100;
  testing::put_code(board, kIdle, {kBranchToSelf});
  testing::put_code(board, kImageBase, {e.code[0], e.code[1]}, false);
  cpu::Arm7tdmi& cpu = board.machine().cpu();
  board.machine().run_until(sim::kMillisecond);
  ASSERT_EQ(cpu.reg(15), kIdle) << "the boot code started the image";
  // The image's handlers, installed as the firmware does: one store into each slot.
  for (int slot = 0; slot < boot_rom::kSlots; ++slot) {
    testing::put_code(board, handler(slot), {kBranchToSelf}, false);
    const uint32_t address = handler(slot);
    board.machine().bus().poke_memory(boot_rom::slot_address(slot), &address, 4);
  }

  // Supervisor mode with interrupts on, flags set, a pattern in every register.
  const uint32_t cpsr = cpu::psr::N | cpu::psr::C | static_cast<uint32_t>(Mode::Supervisor);
  cpu.set_cpsr(cpsr);
  uint32_t patterns[15];
  for (int r = 0; r < 15; ++r) {
    patterns[r] = r == 1 ? kNothing : r == 13 ? boot_rom::kSupervisorStack : 0x11111111u * r + 0x01020304u;
    cpu.set_reg(r, patterns[r]);
  }
  cpu.set_reg(15, kImageBase);
  if (e.raise) e.raise(board);
  for (int i = 0; i < 100 && (cpu.reg(15) < kHandlers || cpu.reg(15) >= handler(boot_rom::kSlots)); ++i)
    cpu.step();

  EXPECT_EQ(cpu.reg(15), handler(e.slot));
  EXPECT_EQ(cpu.mode(), e.mode);
  EXPECT_TRUE(cpu.cpsr() & cpu::psr::I);
  EXPECT_EQ(cpu.spsr(), cpsr);
  const int banked_from = e.mode == Mode::Fiq ? 8 : 13;
  for (int r = 0; r < banked_from; ++r) EXPECT_EQ(cpu.reg(r), patterns[r]) << "r" << r;
  for (int r = banked_from; r < 13; ++r)
    EXPECT_EQ(cpu.banked_reg(Mode::Supervisor, r), patterns[r]) << "r" << r << " (supervisor's)";
  EXPECT_EQ(cpu.reg(13), stack_top(e.mode)) << "the mode's stack, as the boot code set it";
  EXPECT_EQ(cpu.reg(14), e.return_link);
  if (e.mode != Mode::Supervisor) {
    EXPECT_EQ(cpu.banked_reg(Mode::Supervisor, 14), patterns[14]) << "the interrupted lr";
  }
}

INSTANTIATE_TEST_SUITE_P(BootCode, EntryTest, ::testing::ValuesIn(entries()),
                         [](const auto& info) { return info.param.name; });

// Without a handler of the image's, the boot code's own stops the board in the exception's mode.
TEST(BootCode, AnExceptionWithoutAHandlerStopsTheBoardInItsMode) {
  S3cev40 board(options());
  testing::put_code(board, kImageBase, {0xe7f000f0});
  board.machine().run_until(sim::kMillisecond);
  EXPECT_TRUE(board.machine().halted());
  EXPECT_EQ(board.machine().cpu().mode(), Mode::Undefined);
  EXPECT_EQ(board.machine().cpu().reg(15), boot_rom::kDefaultHandlers + 8 * 1 + 4);
}

}  // namespace
}  // namespace ev40::board
