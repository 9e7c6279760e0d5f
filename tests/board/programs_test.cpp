// Small ARM programs (programs/) loaded by the loader and started by the boot code, reporting
// on UART0: exceptions and timer interrupts through the handler table, each returning into
// the interrupted code with every register intact.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "board_test_util.h"

namespace ev40::board {
namespace {

using testing::options;

// Runs a program for `limit` of virtual time; what it sent on UART0.
std::string run(S3cev40& board, const char* program, sim::Time limit) {
  std::string error;
  if (!load_elf(board, testing::program_path(program), error)) return "load failed: " + error;
  std::string out;
  board.set_uart0_receiver([&](uint8_t byte) { out.push_back(static_cast<char>(byte)); });
  board.machine().run_until(limit);
  return out;
}

TEST(Programs, ExceptionsReturnIntoTheInterruptedCodeWithEveryRegisterIntact) {
  S3cev40 board(options(/*strict=*/true));
  EXPECT_EQ(run(board, "exceptions", 20 * sim::kMillisecond),
            "exceptions\nSWI ok\nUNDEF ok\nDABORT ok\ndone\n");
  EXPECT_TRUE(board.machine().halted());
}

// Without strict, the load from nothing reads 0 and no abort is taken: the handler never
// runs (bit 16) and r2 holds the 0 read (bit 2).
TEST(Programs, WithoutStrictALoadFromNothingReadsZeroAndDoesNotAbort) {
  S3cev40 board(options(/*strict=*/false));
  EXPECT_EQ(run(board, "exceptions", 20 * sim::kMillisecond),
            "exceptions\nSWI ok\nUNDEF ok\nDABORT FAIL 00010004\ndone\n");
}

class TimerInterrupts : public ::testing::TestWithParam<const char*> {};

// The program stops after 400 interrupts; each one must have come at a different point of
// the loop often enough that every instruction of it was interrupted at least once.
TEST_P(TimerInterrupts, ReturnIntoTheLoopWithEveryRegisterIntact) {
  const std::string program = GetParam();
  S3cev40 board(options());
  const std::string out = run(board, program.c_str(), 50 * sim::kMillisecond);
  const std::string mode = program == "irq_vectored" ? "vectored" : "non-vectored";
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "IRQ " + mode + " ok\n") << out;
  unsigned count = 0, hit = 0, length = 0;
  ASSERT_EQ(std::sscanf(out.c_str() + out.find('\n') + 1, "interrupts %u, positions %u of %u", &count,
                        &hit, &length), 3) << out;
  EXPECT_GE(count, 400u);
  EXPECT_LT(count, 410u);
  EXPECT_GT(length, 30u);
  EXPECT_EQ(hit, length) << "an interrupt at every instruction of the loop";
  EXPECT_TRUE(board.machine().halted());
}

INSTANTIATE_TEST_SUITE_P(BootCode, TimerInterrupts, ::testing::Values("irq_vectored", "irq_non_vectored"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace ev40::board
