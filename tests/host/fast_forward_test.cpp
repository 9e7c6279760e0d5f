// The fast-forward of idle loops changes nothing but the host's time: the firmware's scenarios
// and a program of timer, delay and UART waits (ARM and Thumb) run with and without it give
// the same UART0 bytes at the same virtual times, the same screen at every slice, the same
// final cycle and instruction counts; and with it, most of the cycles are skipped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "host/session/session.h"

namespace ev40::host::scenario {
namespace {

namespace fs = std::filesystem;

struct Trace {
  std::vector<std::pair<uint8_t, sim::Time>> bytes;
  std::vector<std::pair<sim::Time, std::vector<uint8_t>>> screens;  // at each slice, when changed
  RunResult::Outcome outcome{};
  uint64_t cycles = 0, instructions = 0, skipped = 0;
};

// Keeps the screen as it is between slices.
class ScreenWatch : public FrontEnd {
 public:
  explicit ScreenWatch(Trace& trace) : trace_(trace) {}
  void service(board::S3cev40& board) override {
    const soc::LcdFrame frame = board.lcd_frame();
    std::vector<uint8_t> levels = frame.levels;
    levels.push_back(frame.video_on);
    if (trace_.screens.empty() || trace_.screens.back().second != levels)
      trace_.screens.emplace_back(board.machine().now(), std::move(levels));
  }

 private:
  Trace& trace_;
};

Trace run(const std::string& file, bool fast_forward) {
  Trace trace;
  std::string error;
  auto scenario = load_scenario(file, error);
  EXPECT_TRUE(scenario) << error;
  if (!scenario) return trace;
  auto prepared = prepare_board(*scenario, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error);
  EXPECT_TRUE(prepared) << error;
  if (!prepared) return trace;
  board::S3cev40& board = *prepared->board;
  board.machine().set_fast_forward(fast_forward);
  ScreenWatch watch(trace);
  RunHooks hooks;
  hooks.uart_out = [&](uint8_t byte) { trace.bytes.emplace_back(byte, board.machine().now()); };
  hooks.front_ends = {&watch};
  trace.outcome = run_scenario(board, *scenario, prepared->font, hooks).outcome;
  trace.cycles = board.machine().cpu().cycles();
  trace.instructions = board.machine().cpu().instructions();
  trace.skipped = board.machine().fast_forwarded_cycles();
  return trace;
}

// `skipped_share`: the share of the cycles the run with the fast-forward must have skipped.
void expect_same(const std::string& file, double skipped_share = 0.5) {
  SCOPED_TRACE(file);
  const Trace with = run(file, true);
  const Trace without = run(file, false);
  EXPECT_EQ(with.outcome, RunResult::Outcome::Passed);
  EXPECT_EQ(without.outcome, RunResult::Outcome::Passed);
  EXPECT_EQ(without.skipped, 0u);
  EXPECT_GT(static_cast<double>(with.skipped), static_cast<double>(with.cycles) * skipped_share)
      << "the waits were not skipped";
  ASSERT_EQ(with.bytes.size(), without.bytes.size());
  for (size_t i = 0; i < with.bytes.size(); ++i) {
    ASSERT_EQ(with.bytes[i], without.bytes[i]) << "UART0 byte " << i;
  }
  ASSERT_EQ(with.screens.size(), without.screens.size());
  for (size_t i = 0; i < with.screens.size(); ++i) {
    EXPECT_EQ(with.screens[i].first, without.screens[i].first) << "screen " << i;
    EXPECT_TRUE(with.screens[i].second == without.screens[i].second) << "screen " << i;
  }
  EXPECT_EQ(with.cycles, without.cycles);
  EXPECT_EQ(with.instructions, without.instructions);
}

// Ends in a halt while UART0 still sends: the bytes that leave then are seen at the same time
// whether the halt's spin was entered from a probe or from a slice.
TEST(FastForward, TimerDelayAndUartWaitsGiveTheSameRun) {
  const fs::path file = fs::path(testing::TempDir()) / "idle_loops.yaml";
  std::ofstream(file) << "image: " << HOST_PROGRAMS << "/idle_loops.elf\n"
                      << "steps:\n"
                         "  - wait-serial: \"delay\\n\"\n"
                         "  - wait: 30ms\n"
                         "  - type: \"ab\"\n"
                         "  - wait: 50ms\n"
                         "  - type: \"c.\"\n"
                         "  - wait-serial: \"done\\n\"\n";
  expect_same(file.string(), 0.95);
}

// A wait through leaf calls whose reading follows a timer's count and restarts another timer
// at each change: skipped between the changes, probed again at each, ARM and Thumb.
TEST(FastForward, WaitsThroughCallsGiveTheSameRun) {
  const fs::path file = fs::path(testing::TempDir()) / "leaf_waits.yaml";
  std::ofstream(file) << "image: " << HOST_PROGRAMS << "/leaf_waits.elf\n"
                      << "steps:\n"
                         "  - wait-serial: \"start\\n375\\n375\\ndone\\n\"\n";
  expect_same(file.string(), 0.8);
}

TEST(FastForward, TheFirmwaresScenariosGiveTheSameRuns) {
  for (const auto& entry : fs::directory_iterator(SCENARIOS_DIR))
    if (entry.path().extension() == ".yaml") expect_same(entry.path().string());
}

// Two orders of four purchases: the weighing's waits go through calls (the scale's reading,
// the settling time-out) and read timer counts that change every few microseconds.
TEST(FastForward, TheBenchsCheckoutGivesTheSameRun) { expect_same(BENCH_SCENARIOS "/checkout.yaml", 0.9); }

}  // namespace
}  // namespace ev40::host::scenario
