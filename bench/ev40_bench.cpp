// ev40_bench: the throughput of our ARM7TDMI core against Unicorn on the same CPU-bound image
// (drawing into a 4-bit frame buffer and integer division, memory only).
//
//   ev40_bench            rounds of timed runs, each engine in turn, of the image as ARM code
//                         and as Thumb code, and of its work as a Linux program under QEMU's
//                         user-mode translator; the last line is "ratio R (...)", R being our
//                         instructions per second over Unicorn's (same instruction count) on
//                         the ARM code, of each one's best run, with the lowest and highest
//                         ratio of one round; the line before it "thumb ratio R (...)" on the
//                         Thumb code, the one before that "jit ratio R (...)", ours over QEMU's
//                         on the ARM code (QEMU's start, a run of no frames, taken off)
//   ev40_bench --check    a short run of each image on both cores, compared in full (registers, RAM and the
//                         instruction count), and of the Linux program under QEMU (its
//                         checksum); no timing. Exit 1 when they differ.
//   ev40_bench --only ev40|unicorn
//                         one core alone, e.g. under perf; --frames and --repeat apply,
//                         --thumb takes the Thumb image.
//   --no-breakpoint       our core stops by an exact cycle budget (counted by an untimed run
//                         with the breakpoint) instead of a breakpoint at bench_done: it then
//                         runs its loop without the per-instruction breakpoint check.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "runners.h"

namespace ev40::bench {
namespace {

// About 1-3 s on our core on a current x86 host.
constexpr uint32_t kBenchFrames = 200;
constexpr uint32_t kCheckFrames = 2;
constexpr uint32_t kCpsrCompared = 0xf00000ff;  // NZCV, I, F, T, mode

bool report_failure(const char* core, const RunResult& r) {
  if (r.finished) return false;
  std::fprintf(stderr, "ev40_bench: %s: %s (pc 0x%08" PRIx32 ", cpsr 0x%08" PRIx32 ")\n", core,
               r.error.c_str(), r.regs[15], r.cpsr);
  return true;
}

// Compares the end states; prints every difference. Returns true when they are the same.
bool same_state(const RunResult& ours, const RunResult& theirs, bool with_ram) {
  bool same = true;
  for (int r = 0; r < 16; ++r)
    if (ours.regs[r] != theirs.regs[r]) {
      std::fprintf(stderr, "ev40_bench: r%d differs: ev40 0x%08" PRIx32 ", unicorn 0x%08" PRIx32 "\n",
                   r, ours.regs[r], theirs.regs[r]);
      same = false;
    }
  if ((ours.cpsr & kCpsrCompared) != (theirs.cpsr & kCpsrCompared)) {
    std::fprintf(stderr, "ev40_bench: cpsr differs: ev40 0x%08" PRIx32 ", unicorn 0x%08" PRIx32 "\n",
                 ours.cpsr, theirs.cpsr);
    same = false;
  }
  if (with_ram && ours.ram != theirs.ram) {
    size_t n = std::min(ours.ram.size(), theirs.ram.size());
    size_t at = 0;
    while (at < n && ours.ram[at] == theirs.ram[at]) ++at;
    std::fprintf(stderr, "ev40_bench: RAM differs, first at 0x%08" PRIx32 "\n",
                 static_cast<uint32_t>(kRamBase + at));
    same = false;
  }
  return same;
}

int check(const char* title, const Image& image) {
  RunOptions options;
  options.frames = kCheckFrames;
  options.keep_ram = true;
  options.limit = uint64_t{1} << 30;  // cycles: far beyond what the short run needs
  RunResult ours = run_ev40(image, options);
  options.count_instructions = true;
  options.limit = 1u << 30;  // instructions
  RunResult theirs = run_unicorn(image, options);
  bool failed = report_failure("ev40", ours);
  failed |= report_failure("unicorn", theirs);
  if (failed) return 1;

  bool same = same_state(ours, theirs, true);
  if (ours.instructions != theirs.instructions) {
    std::fprintf(stderr, "ev40_bench: instruction counts differ: ev40 %" PRIu64 ", unicorn %" PRIu64 "\n",
                 ours.instructions, theirs.instructions);
    same = false;
  }
  std::printf("check: %s: %u frames, %" PRIu64 " instructions, checksum 0x%08" PRIx32
              " (ev40) 0x%08" PRIx32 " (unicorn): %s\n",
              title, kCheckFrames, ours.instructions, ours.regs[0], theirs.regs[0], same ? "same" : "DIFFERENT");
  return same ? 0 : 1;
}

// The Linux program under QEMU gives the ARM image's checksum.
int check_qemu() {
  RunOptions options;
  options.frames = kCheckFrames;
  options.limit = uint64_t{1} << 30;
  const RunResult ours = run_ev40(kBenchImage, options);
  const RunResult qemu = run_qemu(options);
  bool failed = report_failure("ev40", ours);
  failed |= report_failure("qemu", qemu);
  if (failed) return 1;
  const bool same = ours.regs[0] == qemu.regs[0];
  std::printf("check: QEMU user mode: %u frames, checksum 0x%08" PRIx32 " (ev40) 0x%08" PRIx32
              " (qemu): %s\n",
              kCheckFrames, ours.regs[0], qemu.regs[0], same ? "same" : "DIFFERENT");
  return same ? 0 : 1;
}

// Our core's options: with --no-breakpoint, the exact cycles of the run, from an untimed run.
RunOptions ev40_options(const Image& image, uint32_t frames, bool no_breakpoint) {
  RunOptions options;
  options.frames = frames;
  if (no_breakpoint) options.exact_cycles = run_ev40(image, options).cycles;
  return options;
}

// One core alone (for a profiler): its best run, no comparison and no ratio.
int bench_one(const Image& image, uint32_t frames, int repeat, bool ours, bool no_breakpoint) {
  RunOptions options = ours ? ev40_options(image, frames, no_breakpoint) : RunOptions{};
  options.frames = frames;
  RunResult best;
  for (int i = 0; i < repeat; ++i) {
    RunResult r = ours ? run_ev40(image, options) : run_unicorn(image, options);
    if (report_failure(ours ? "ev40" : "unicorn", r)) return 1;
    if (i == 0 || r.seconds < best.seconds) best = r;
  }
  std::printf("%s: %u frames, best of %d runs: %.3f s", ours ? "ev40" : "unicorn", frames, repeat,
              best.seconds);
  if (ours)
    std::printf(", %" PRIu64 " instructions, %.1f MIPS", best.instructions,
                static_cast<double>(best.instructions) / best.seconds / 1e6);
  std::printf(", checksum 0x%08" PRIx32 "\n", best.regs[0]);
  return 0;
}

// One image on two engines over the rounds: each one's best run, and the ratio of each round
// (its two runs side by side), lowest and highest. Both rates use our instruction count: the
// others count nothing while timed (--check shows that Unicorn's count agrees; QEMU runs the
// same objects of the work).
struct Series {
  RunResult best_ours, best_theirs;
  double lowest = 0, highest = 0;
  int rounds = 0;

  void add(const RunResult& ours, const RunResult& theirs) {
    const double ratio = theirs.seconds / ours.seconds;
    if (rounds == 0 || ours.seconds < best_ours.seconds) best_ours = ours;
    if (rounds == 0 || theirs.seconds < best_theirs.seconds) best_theirs = theirs;
    lowest = rounds == 0 ? ratio : std::min(lowest, ratio);
    highest = rounds == 0 ? ratio : std::max(highest, ratio);
    ++rounds;
  }
  // Our instructions per second over theirs, of the two best runs.
  double ratio() const { return best_theirs.seconds / best_ours.seconds; }
};

void print_table(const char* title, const char* theirs_name, const Series& s, uint32_t frames,
                 bool no_breakpoint) {
  const double instructions = static_cast<double>(s.best_ours.instructions);
  std::printf("ev40_bench: %s: %u frames of drawing and division, best of %d runs%s\n", title,
              frames, s.rounds, no_breakpoint ? ", ev40 without a breakpoint" : "");
  std::printf("%-14s %16s %16s\n", "", "ev40", theirs_name);
  std::printf("%-14s %16" PRIu64 " %16" PRIu64 "\n", "instructions", s.best_ours.instructions,
              s.best_ours.instructions);
  std::printf("%-14s %16.3f %16.3f\n", "seconds", s.best_ours.seconds, s.best_theirs.seconds);
  std::printf("%-14s %16.1f %16.1f\n", "MIPS", instructions / s.best_ours.seconds / 1e6,
              instructions / s.best_theirs.seconds / 1e6);
  char ours_sum[16], theirs_sum[16];
  std::snprintf(ours_sum, sizeof ours_sum, "0x%08" PRIx32, s.best_ours.regs[0]);
  std::snprintf(theirs_sum, sizeof theirs_sum, "0x%08" PRIx32, s.best_theirs.regs[0]);
  std::printf("%-14s %16s %16s\n", "checksum (r0)", ours_sum, theirs_sum);
}

void print_ratio(const char* name, const Series& s) {
  std::printf("%s %.2f (each of %d rounds: %.2f to %.2f)\n", name, s.ratio(), s.rounds, s.lowest,
              s.highest);
}

// Runs our core and another engine on one image; false (after saying why) when a run fails or
// the two end in different states.
bool run_pair(const char* title, const RunResult& ours, const RunResult& theirs, bool full_state) {
  bool failed = report_failure("ev40", ours);
  failed |= report_failure(title, theirs);
  if (failed) return false;
  const bool same = full_state ? same_state(ours, theirs, false) : ours.regs[0] == theirs.regs[0];
  if (!same) std::fprintf(stderr, "ev40_bench: FAILED: the engines end in different states (%s)\n", title);
  return same;
}

// Rounds of timed runs, each engine in turn within a round (QEMU, ours on ARM code, Unicorn on
// it, ours on Thumb code, Unicorn on it), so that a change of the host's speed reaches every
// figure alike. The last line is the ARM image's ratio, the line before it the Thumb image's,
// the one before that ours over QEMU's on the ARM image.
int bench(uint32_t frames, int repeat, bool no_breakpoint) {
  RunOptions options;
  options.frames = frames;
  const RunOptions arm_options = ev40_options(kBenchImage, frames, no_breakpoint);
  const RunOptions thumb_options = ev40_options(kBenchThumbImage, frames, no_breakpoint);
  // QEMU's own start (a run of no frames), taken off the time of each of its runs: the
  // distance to a translator is on the work alone. The fastest start of all rounds is taken
  // off, after them: a start slowed by the host would leave a round less than no time.
  RunOptions no_frames;
  no_frames.frames = 0;
  double qemu_start = 0;
  Series arm, thumb, jit;
  std::vector<std::pair<RunResult, RunResult>> qemu_rounds;  // ours on ARM code, QEMU
  for (int round = 0; round < repeat; ++round) {
    const RunResult start = run_qemu(no_frames);
    const RunResult qemu = run_qemu(options);
    if (report_failure("qemu", start)) return 1;
    qemu_start = round == 0 ? start.seconds : std::min(qemu_start, start.seconds);
    const RunResult ours_arm = run_ev40(kBenchImage, arm_options);
    const RunResult unicorn_arm = run_unicorn(kBenchImage, options);
    const RunResult ours_thumb = run_ev40(kBenchThumbImage, thumb_options);
    const RunResult unicorn_thumb = run_unicorn(kBenchThumbImage, options);
    if (!run_pair("unicorn", ours_arm, unicorn_arm, true) ||
        !run_pair("unicorn", ours_thumb, unicorn_thumb, true) ||
        !run_pair("qemu", ours_arm, qemu, false))
      return 1;
    arm.add(ours_arm, unicorn_arm);
    thumb.add(ours_thumb, unicorn_thumb);
    qemu_rounds.emplace_back(ours_arm, qemu);
  }
  for (auto& [ours, qemu] : qemu_rounds) {
    qemu.seconds -= qemu_start;
    if (qemu.seconds > 0) jit.add(ours, qemu);
  }
  if (jit.rounds == 0) {
    std::fprintf(stderr, "ev40_bench: every QEMU run took no longer than its start\n");
    return 1;
  }
  print_table("ARM code", "unicorn", arm, frames, no_breakpoint);
  print_table("Thumb code", "unicorn", thumb, frames, no_breakpoint);
  print_table("ARM code, QEMU user mode", "qemu", jit, frames, no_breakpoint);
  std::printf("%-14s %16s %16.3f (taken off each QEMU run above)\n", "qemu's start", "", qemu_start);
  if (arm.ratio() < 1.0 || thumb.ratio() < 1.0)
    std::printf("warning: our core is slower than Unicorn on one of the images\n");
  print_ratio("jit ratio", jit);
  print_ratio("thumb ratio", thumb);
  print_ratio("ratio", arm);
  return 0;
}

}  // namespace
}  // namespace ev40::bench

int main(int argc, char** argv) {
  CLI::App app{"Throughput of the ev40 ARM7TDMI core against Unicorn"};
  bool check = false;
  uint32_t frames = ev40::bench::kBenchFrames;
  int repeat = 5;
  app.add_flag("--check", check, "run a short image on both cores and compare, no timing");
  app.add_option("--frames", frames, "frames the image draws")->check(CLI::Range(1u, 1000000u));
  app.add_option("--repeat", repeat, "rounds of timed runs (each engine's best counts)")
      ->check(CLI::Range(1, 100));
  bool no_breakpoint = false;
  app.add_flag("--no-breakpoint", no_breakpoint,
               "stop our core by an exact cycle budget instead of a breakpoint at bench_done");
  std::string only;
  app.add_option("--only", only, "time one core alone, e.g. under a profiler")
      ->check(CLI::IsMember({"ev40", "unicorn"}));
  bool thumb = false;
  app.add_flag("--thumb", thumb, "with --only: the Thumb image");
  CLI11_PARSE(app, argc, argv);

  if (check) {
    const int arm = ev40::bench::check("ARM code", ev40::bench::kBenchImage);
    const int thumb = ev40::bench::check("Thumb code", ev40::bench::kBenchThumbImage);
    return arm | thumb | ev40::bench::check_qemu();
  }
  const ev40::bench::Image& image =
      thumb ? ev40::bench::kBenchThumbImage : ev40::bench::kBenchImage;
  if (!only.empty())
    return ev40::bench::bench_one(image, frames, repeat, only == "ev40", no_breakpoint);
  return ev40::bench::bench(frames, repeat, no_breakpoint);
}
