// ev40_speed: one measure of the board's speed by the same program natively (build/bench/ev40_speed)
// and in WebAssembly (build-wasm/ev40-speed.js, under node), for bench/wasm_speed.sh to set the
// two side by side. One line on standard output:
//   ev40_speed core FRAMES [thumb]
//                           the benchmark image (bench/image/, ARM code, or Thumb code) on the
//                           core alone, as ev40_bench times it: "INSTRUCTIONS SECONDS CHECKSUM"
//   ev40_speed checkout     the scripted checkout (bench/scenarios/checkout.yaml) with the
//                           fast-forward, as ev40_board_bench times it: "VIRTUAL_S WALL_S"
// Exit 1 when the run fails, 2 on a wrong command line.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "runners.h"

namespace {

using namespace ev40;

int core(uint32_t frames, bool thumb) {
  bench::RunOptions options;
  options.frames = frames;
  const bench::RunResult r = bench::run_ev40(thumb ? bench::kBenchThumbImage : bench::kBenchImage, options);
  if (!r.finished) {
    std::fprintf(stderr, "ev40_speed: %s\n", r.error.c_str());
    return 1;
  }
  std::printf("%" PRIu64 " %.6f 0x%08" PRIx32 "\n", r.instructions, r.seconds, r.regs[0]);
  return 0;
}

int checkout() {
  std::string error;
  const auto scenario = host::scenario::load_scenario(BENCH_SCENARIOS "/checkout.yaml", error);
  auto prepared = scenario ? host::scenario::prepare_board(*scenario, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error)
                           : std::nullopt;
  if (!prepared) {
    std::fprintf(stderr, "ev40_speed: %s\n", error.c_str());
    return 1;
  }
  prepared->board->machine().set_fast_forward(true);
  const auto start = std::chrono::steady_clock::now();
  const auto result = host::scenario::run_scenario(*prepared->board, *scenario, prepared->font, {});
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (result.outcome != host::scenario::RunResult::Outcome::Passed) {
    for (const auto& line : result.report) std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
  std::printf("%.6f %.6f\n", static_cast<double>(result.virtual_time) / static_cast<double>(sim::kSecond), wall);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool thumb = argc == 4 && std::strcmp(argv[3], "thumb") == 0;
  if ((argc == 3 || thumb) && std::strcmp(argv[1], "core") == 0) {
    char* end = nullptr;
    const unsigned long frames = std::strtoul(argv[2], &end, 10);
    if (*argv[2] && !*end && frames >= 1 && frames <= 1000000) return core(static_cast<uint32_t>(frames), thumb);
  }
  if (argc == 2 && std::strcmp(argv[1], "checkout") == 0) return checkout();
  std::fprintf(stderr, "usage: ev40_speed core FRAMES [thumb] | checkout\n");
  return 2;
}
