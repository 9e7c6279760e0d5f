// The board's own figures, each measured side by side in one run on this machine:
//  - the scripted checkout (two orders of four purchases) through the scenario runner, which
//    runs unpaced, in virtual seconds per wall second, with and without the fast-forward, and
//    with the fast-forward and a waveform of every line (--vcd) against without;
//  - the host CPU used per wall second while the firmware waits for a touch in a real-time
//    run (the session paced by the wall clock), with and without the fast-forward;
//  - the wall time from start (the image loaded) to the banner on UART0;
//  - the scripted checkout's wall time with the fast-forward, plain, counting coverage and
//    profiling (the files made at the end included);
//  - a snapshot of the whole board at the checkout's end: its file's size, and the wall time to
//    make the file's bytes and to restore the board from them;
//  - the wall latency of one reverse-stepi 10 s of virtual time into the scripted checkout
//    under gdb.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "host/gdb/gdb_stub.h"
#include "host/observe/coverage.h"
#include "host/observe/logic_analyzer.h"
#include "host/observe/profile.h"
#include "host/observe/symbols.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "host/session/serial_port.h"
#include "host/session/session.h"
#include "host/session/snapshot_file.h"

namespace {

using namespace ev40;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

std::optional<host::scenario::PreparedBoard> prepare(const std::string& file,
                                                     std::optional<host::scenario::Scenario>& scenario) {
  std::string error;
  scenario = host::scenario::load_scenario(file, error);
  if (scenario) {
    auto prepared = host::scenario::prepare_board(*scenario, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error);
    if (prepared) return prepared;
  }
  std::fprintf(stderr, "ev40_board_bench: %s\n", error.c_str());
  return std::nullopt;
}

// Virtual seconds per wall second of the whole scripted checkout; 0 when it fails. `skipped`
// gets the share of the core's cycles the fast-forward applied without executing them.
// With `vcd`, every line of the board goes to a VCD file as the run goes (written and put in
// place within the time measured).
double checkout(bool fast_forward, double& skipped, bool vcd = false) {
  std::optional<host::scenario::Scenario> scenario;
  auto prepared = prepare(BENCH_SCENARIOS "/checkout.yaml", scenario);
  if (!prepared) return 0;
  prepared->board->machine().set_fast_forward(fast_forward);
  const Clock::time_point start = Clock::now();
  host::VcdChoice choice;
  choice.path = (std::filesystem::temp_directory_path() / "ev40_board_bench.vcd").string();
  std::string error;
  std::unique_ptr<host::LogicAnalyzer> analyzer;
  if (vcd && !(analyzer = host::LogicAnalyzer::open(*prepared->board, choice, nullptr, error))) {
    std::fprintf(stderr, "ev40_board_bench: %s\n", error.c_str());
    return 0;
  }
  const auto result = host::scenario::run_scenario(*prepared->board, *scenario, prepared->font, {});
  if (analyzer && !analyzer->finish(error)) {
    std::fprintf(stderr, "ev40_board_bench: %s\n", error.c_str());
    return 0;
  }
  const double wall = seconds_since(start);
  analyzer.reset();
  if (vcd) std::filesystem::remove(choice.path);
  const sim::Machine& machine = prepared->board->machine();
  skipped = static_cast<double>(machine.fast_forwarded_cycles()) /
            static_cast<double>(std::max<uint64_t>(1, prepared->board->machine().cpu().cycles()));
  if (result.outcome != host::scenario::RunResult::Outcome::Passed) {
    for (const auto& line : result.report) std::fprintf(stderr, "%s\n", line.c_str());
    return 0;
  }
  return static_cast<double>(result.virtual_time) / static_cast<double>(sim::kSecond) / wall;
}

// Wall seconds of the scripted checkout (with the fast-forward) with coverage or a profile
// observing it, or neither; 0 when it fails.
enum class Observing { Nothing, Coverage, Profile };
double observed_checkout(Observing what, const host::Symbols& symbols) {
  std::optional<host::scenario::Scenario> scenario;
  auto prepared = prepare(BENCH_SCENARIOS "/checkout.yaml", scenario);
  if (!prepared) return 0;
  sim::Machine& machine = prepared->board->machine();
  std::optional<host::Coverage> coverage;
  std::optional<host::Profile> profile;
  const Clock::time_point start = Clock::now();
  if (what == Observing::Coverage) machine.add_execution_observer(&coverage.emplace(symbols));
  if (what == Observing::Profile) machine.add_execution_observer(&profile.emplace(symbols, machine));
  const auto result = host::scenario::run_scenario(*prepared->board, *scenario, prepared->font, {});
  size_t made = 0;
  if (coverage) {
    machine.remove_execution_observer(&*coverage);
    made = coverage->tracefile("checkout").size();
  }
  if (profile) {
    machine.remove_execution_observer(&*profile);
    made = profile->collapsed().size();
  }
  const double wall = seconds_since(start);
  if (result.outcome != host::scenario::RunResult::Outcome::Passed || (what != Observing::Nothing && made == 0))
    return 0;
  return wall;
}

// Wall seconds from loading the image to the banner's last byte; a negative value on failure.
double wall_to_banner() {
  const Clock::time_point start = Clock::now();
  std::optional<host::scenario::Scenario> scenario;
  auto prepared = prepare(BENCH_SCENARIOS "/banner.yaml", scenario);
  if (!prepared) return -1;
  const auto result = host::scenario::run_scenario(*prepared->board, *scenario, prepared->font, {});
  const double wall = seconds_since(start);
  return result.outcome == host::scenario::RunResult::Outcome::Passed ? wall : -1;
}

// A serial port with nobody on it: the session's waits are plain sleeps.
class QuietPort : public host::SerialPort {
 public:
  void write(uint8_t) override {}
  bool poll(int64_t timeout_ns, std::string&, size_t) override {
    if (timeout_ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(timeout_ns));
    return true;
  }
};

// Samples the host's CPU time and the wall clock from virtual time `from` on.
class CpuWatch : public host::FrontEnd {
 public:
  explicit CpuWatch(sim::Time from) : from_(from) {}
  void service(board::S3cev40& board) override {
    if (board.machine().now() < from_) return;
    if (!started_) {
      started_ = true;
      wall_start_ = Clock::now();
      cpu_start_ = cpu_seconds();
    }
    wall_ = seconds_since(wall_start_);
    cpu_ = cpu_seconds() - cpu_start_;
  }
  double share() const { return wall_ > 0 ? cpu_ / wall_ : -1; }

 private:
  sim::Time from_;
  bool started_ = false;
  Clock::time_point wall_start_;
  double cpu_start_ = 0, wall_ = 0, cpu_ = 0;
};

// The share of one core used while the firmware, started and showing its calibration screen,
// waits for a touch (from 2 s to 5 s of a real-time run).
double waiting_cpu_share(bool fast_forward) {
  std::optional<host::scenario::Scenario> scenario;
  auto prepared = prepare(BENCH_SCENARIOS "/banner.yaml", scenario);
  if (!prepared) return -1;
  prepared->board->machine().set_fast_forward(fast_forward);
  QuietPort port;
  CpuWatch watch(2 * sim::kSecond);
  host::SessionConfig config;
  config.until = 5 * sim::kSecond;
  config.front_ends = {&watch};
  host::run_session(*prepared->board, port, config);
  return watch.share();
}

// A snapshot at the end of the scripted checkout: the file's bytes, and the best wall times of
// `runs` saves (the board to the file's bytes) and restores (the bytes back onto the board, the
// checks included). False when the checkout or a restore fails.
struct SnapshotFigures {
  size_t bytes = 0;
  double save = 0, restore = 0;  // seconds
};
bool snapshot_at_checkout_end(int runs, SnapshotFigures& figures) {
  std::optional<host::scenario::Scenario> scenario;
  auto prepared = prepare(BENCH_SCENARIOS "/checkout.yaml", scenario);
  if (!prepared) return false;
  board::S3cev40& board = *prepared->board;
  if (host::scenario::run_scenario(board, *scenario, prepared->font, {}).outcome !=
      host::scenario::RunResult::Outcome::Passed)
    return false;
  host::SnapshotOrigin origin;
  std::string error;
  if (!host::snapshot_origin({{EV40_FIRMWARE_ELF, std::nullopt}}, EV40_PICTURES_DIR, origin, error)) {
    std::fprintf(stderr, "ev40_board_bench: %s\n", error.c_str());
    return false;
  }
  std::vector<uint8_t> file;
  figures.save = figures.restore = 1e9;
  for (int i = 0; i < runs; ++i) {
    Clock::time_point start = Clock::now();
    file = host::snapshot_bytes(board, origin);
    figures.save = std::min(figures.save, seconds_since(start));
    start = Clock::now();
    if (!host::restore_snapshot_bytes(file, board, origin, error)) {
      std::fprintf(stderr, "ev40_board_bench: %s\n", error.c_str());
      return false;
    }
    figures.restore = std::min(figures.restore, seconds_since(start));
  }
  figures.bytes = file.size();
  return true;
}

// A debugger attached from the start of a run, so that the board's history is recorded as it
// goes; at virtual time `at` it stops the board (Ctrl-C) and times reverse steps (bs packets)
// from there, each to its stop reply: the first from the present, where the steps before it
// are found anew, then the next ones, which go back among those.
class ReverseStepper : public host::FrontEnd {
 public:
  static constexpr int kSteps = 20;
  ReverseStepper(board::S3cev40& board, sim::Time at)
      : stub_(board, [this](std::string_view bytes) { sent_ += bytes; }), at_(at) {
    stub_.attach();
    stub_.receive("$c#63");
  }
  void service(board::S3cev40& board) override {
    stub_.service();
    if (done_ || board.machine().now() < at_) return;
    done_ = true;
    stub_.receive("\x03");
    for (int i = 0; i < kSteps; ++i) {
      sent_.clear();
      const Clock::time_point start = Clock::now();
      stub_.receive("$bs#d5");
      const double wall = seconds_since(start);
      if (sent_.find("$T05#") == std::string::npos) return;  // not a step back
      if (i == 0)
        first_ = wall;
      else
        next_ = std::max(next_, wall);
    }
    snapshots_ = stub_.history().snapshots();
    bytes_ = stub_.history().bytes();
  }
  bool done() const { return done_; }
  double first() const { return first_; }
  double next() const { return next_; }  // the slowest of them
  size_t snapshots() const { return snapshots_; }
  uint64_t bytes() const { return bytes_; }

 private:
  host::gdb::GdbStub stub_;
  std::string sent_;
  sim::Time at_;
  bool done_ = false;
  double first_ = -1, next_ = -1;
  size_t snapshots_ = 0;
  uint64_t bytes_ = 0;
};

// One reverse-stepi 10 s into the scripted checkout: wall seconds of the first (negative on
// failure); the slowest of the next ones, and the history kept, in the others.
double reverse_step_latency(double& next, size_t& snapshots, uint64_t& bytes) {
  std::optional<host::scenario::Scenario> scenario;
  auto prepared = prepare(BENCH_SCENARIOS "/checkout.yaml", scenario);
  if (!prepared) return -1;
  ReverseStepper stepper(*prepared->board, 10 * sim::kSecond);
  host::scenario::RunHooks hooks;
  hooks.front_ends = {&stepper};
  hooks.keep_going = [&] { return !stepper.done(); };
  host::scenario::run_scenario(*prepared->board, *scenario, prepared->font, hooks);
  next = stepper.next();
  snapshots = stepper.snapshots();
  bytes = stepper.bytes();
  return stepper.first();
}

}  // namespace

// The best of a few runs (0 as soon as one fails): the machine's other work only ever slows
// a run down.
template <class Run>
double best_of(int runs, Run run) {
  double best = run();
  for (int i = 1; i < runs && best > 0; ++i) {
    const double next = run();
    if (next <= 0) return next;
    best = std::max(best, next);
  }
  return best;
}

int main() {
  constexpr int kRuns = 3;
  // The first run only: what starting the board costs, the files not yet read.
  const double banner = wall_to_banner();
  std::printf("wall time to the banner: %.1f ms (goal 20 ms or less)\n", banner * 1e3);
  double skipped = 0, none = 0;
  const double with = best_of(kRuns, [&] { return checkout(true, skipped); });
  const double without = best_of(kRuns, [&] { return checkout(false, none); });
  std::printf("scripted checkout, virtual s per wall s, best of %d: %.0f with the fast-forward (%.1f %% of the cycles "
              "skipped), %.0f without (goal 100 or more)\n",
              kRuns, with, skipped * 100, without);
  // Side by side: each run with the waveform follows one without, so that the machine's other
  // work weighs on both alike.
  constexpr int kVcdPairs = 5;
  double ignored = 0, traced = 0, untraced = 0;
  for (int i = 0; i < kVcdPairs; ++i) {
    const double plain_run = checkout(true, ignored), traced_run = checkout(true, ignored, true);
    if (plain_run <= 0 || traced_run <= 0) {
      traced = 0;
      break;
    }
    untraced = std::max(untraced, plain_run);
    traced = std::max(traced, traced_run);
  }
  std::printf("scripted checkout with every line in a VCD file, virtual s per wall s, best of %d taken in turns: %.0f "
              "against %.0f without: %.2fx the wall time (goal 1.5x or less)\n",
              kVcdPairs, traced, untraced, traced > 0 ? untraced / traced : 0.0);
  constexpr int kSnapshotRuns = 20;
  SnapshotFigures snapshot;
  const bool snapshots = snapshot_at_checkout_end(kSnapshotRuns, snapshot);
  std::printf("snapshot of the whole board at the checkout's end: %.1f KB; save %.2f ms, restore %.2f ms (best of %d)\n",
              snapshot.bytes / 1024.0, snapshot.save * 1e3, snapshot.restore * 1e3, kSnapshotRuns);
  std::string error;
  const auto symbols = host::Symbols::load(EV40_FIRMWARE_ELF, error);
  if (!symbols) std::fprintf(stderr, "ev40_board_bench: %s\n", error.c_str());
  // The fastest wall time of each, the three run in turn round after round, so that what else
  // the machine does meanwhile falls on all three alike.
  constexpr int kObservedRounds = 5;
  double plain = 0, covered = 0, profiled = 0;
  bool failed = !symbols;
  auto time = [&](Observing what, double& fastest) {
    const double wall = observed_checkout(what, *symbols);
    failed = failed || wall <= 0;
    if (fastest == 0 || wall < fastest) fastest = wall;
  };
  for (int round = 0; !failed && round < kObservedRounds; ++round) {
    time(Observing::Nothing, plain);
    time(Observing::Coverage, covered);
    time(Observing::Profile, profiled);
  }
  const bool observed = !failed && plain > 0 && covered > 0 && profiled > 0 && std::isfinite(plain + covered + profiled);
  std::printf("scripted checkout's wall time, best of %d rounds of the three in turn: %.3f s plain, %.3f s with "
              "coverage (%.2fx), %.3f s with a profile (%.2fx) (goal 1.5x or less each)\n",
              kObservedRounds, plain, covered, covered / plain, profiled, profiled / plain);
  double reverse_first = -1, reverse_next = -1;
  size_t history_snapshots = 0;
  uint64_t history_bytes = 0;
  for (int i = 0; i < kRuns; ++i) {
    double next = 0;
    const double first = reverse_step_latency(next, history_snapshots, history_bytes);
    if (first < 0 || next < 0) {
      reverse_first = -1;
      break;
    }
    if (reverse_first < 0 || first < reverse_first) reverse_first = first;
    if (reverse_next < 0 || next < reverse_next) reverse_next = next;
  }
  std::printf("reverse-stepi 10 s into the scripted checkout under gdb, best of %d: %.1f ms from the present, then "
              "%.1f ms at most for each of the next %d (history: %zu snapshots, %.0f MiB) (goal 100 ms or less)\n",
              kRuns, reverse_first * 1e3, reverse_next * 1e3, ReverseStepper::kSteps - 1, history_snapshots,
              static_cast<double>(history_bytes) / (1 << 20));
  const double idle_with = waiting_cpu_share(true), idle_without = waiting_cpu_share(false);
  std::printf("host CPU while waiting for a touch in real time: %.1f %% with the fast-forward, %.1f %% without (goal 2 %% or less)\n",
              idle_with * 100, idle_without * 100);
  return banner < 0 || with == 0 || without == 0 || traced == 0 || idle_with < 0 || idle_without < 0 || !observed ||
                 !snapshots || reverse_first < 0
             ? 1
             : 0;
}
