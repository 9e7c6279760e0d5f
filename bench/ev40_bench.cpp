// ev40_bench: the throughput of our ARM7TDMI core against Unicorn on the same CPU-bound image
// (drawing into a 4-bit frame buffer and integer division, memory only).
//
//   ev40_bench            timed runs, best of a few, of the image as ARM code and as Thumb
//                         code; the last line is "ratio R", R being our instructions per
//                         second over Unicorn's (same instruction count) on the ARM code, the
//                         line before it "thumb ratio R" on the Thumb code
//   ev40_bench --check    a short run of each image on both cores, compared in full (registers, RAM and the
//                         instruction count); no timing. Exit 1 when they differ.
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

struct Figures {
  double ratio = 0;
  bool ok = false;
};

// Timed runs of both cores on one image; prints its table and returns the ratio.
Figures bench_image(const char* title, const Image& image, uint32_t frames, int repeat,
                    bool no_breakpoint) {
  RunOptions options;
  options.frames = frames;
  const RunOptions our_options = ev40_options(image, frames, no_breakpoint);
  RunResult best_ours, best_theirs;
  for (int i = 0; i < repeat; ++i) {
    RunResult ours = run_ev40(image, our_options);
    RunResult theirs = run_unicorn(image, options);
    bool failed = report_failure("ev40", ours);
    failed |= report_failure("unicorn", theirs);
    if (failed) return {};
    if (!same_state(ours, theirs, false)) {
      std::fprintf(stderr, "ev40_bench: FAILED: the cores end in different states (%s)\n", title);
      return {};
    }
    if (i == 0 || ours.seconds < best_ours.seconds) best_ours = ours;
    if (i == 0 || theirs.seconds < best_theirs.seconds) best_theirs = theirs;
  }

  // Unicorn runs without hooks, so it counts nothing: both rates use our count (--check shows
  // that the two counts agree).
  const double instructions = static_cast<double>(best_ours.instructions);
  const double ours_mips = instructions / best_ours.seconds / 1e6;
  const double theirs_mips = instructions / best_theirs.seconds / 1e6;
  std::printf("ev40_bench: %s: %u frames of drawing and division, best of %d runs%s\n", title,
              frames, repeat, no_breakpoint ? ", ev40 without a breakpoint" : "");
  std::printf("%-14s %16s %16s\n", "", "ev40", "unicorn");
  std::printf("%-14s %16" PRIu64 " %16" PRIu64 "\n", "instructions", best_ours.instructions,
              best_ours.instructions);
  std::printf("%-14s %16.3f %16.3f\n", "seconds", best_ours.seconds, best_theirs.seconds);
  std::printf("%-14s %16.1f %16.1f\n", "MIPS", ours_mips, theirs_mips);
  char ours_sum[16], theirs_sum[16];
  std::snprintf(ours_sum, sizeof ours_sum, "0x%08" PRIx32, best_ours.regs[0]);
  std::snprintf(theirs_sum, sizeof theirs_sum, "0x%08" PRIx32, best_theirs.regs[0]);
  std::printf("%-14s %16s %16s\n", "checksum (r0)", ours_sum, theirs_sum);
  return {ours_mips / theirs_mips, true};
}

// The ARM image's ratio is the last line, the Thumb image's the line before it.
int bench(uint32_t frames, int repeat, bool no_breakpoint) {
  const Figures arm = bench_image("ARM code", kBenchImage, frames, repeat, no_breakpoint);
  if (!arm.ok) return 1;
  const Figures thumb = bench_image("Thumb code", kBenchThumbImage, frames, repeat, no_breakpoint);
  if (!thumb.ok) return 1;
  if (arm.ratio < 1.0 || thumb.ratio < 1.0)
    std::printf("warning: our core is slower than Unicorn on one of the images\n");
  std::printf("thumb ratio %.2f\n", thumb.ratio);
  std::printf("ratio %.2f\n", arm.ratio);
  return 0;
}

}  // namespace
}  // namespace ev40::bench

int main(int argc, char** argv) {
  CLI::App app{"Throughput of the ev40 ARM7TDMI core against Unicorn"};
  bool check = false;
  uint32_t frames = ev40::bench::kBenchFrames;
  int repeat = 3;
  app.add_flag("--check", check, "run a short image on both cores and compare, no timing");
  app.add_option("--frames", frames, "frames the image draws")->check(CLI::Range(1u, 1000000u));
  app.add_option("--repeat", repeat, "timed runs of each core (the best counts)")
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
    return arm | thumb;
  }
  const ev40::bench::Image& image =
      thumb ? ev40::bench::kBenchThumbImage : ev40::bench::kBenchImage;
  if (!only.empty())
    return ev40::bench::bench_one(image, frames, repeat, only == "ev40", no_breakpoint);
  return ev40::bench::bench(frames, repeat, no_breakpoint);
}
