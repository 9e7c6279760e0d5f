// The benchmark image on our core, on a MemoryBus of zero-wait RAM.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "cpu/arm7tdmi.h"
#include "cpu/memory_bus.h"
#include "runners.h"

namespace ev40::bench {

// Stops in one of two ways: at a breakpoint on image.done, or after options.exact_cycles cycles, a
// count ev40_options takes from the result.cycles of an earlier breakpoint run.
RunResult run_ev40(const Image& image, const RunOptions& options) {
  RunResult result;
  cpu::MemoryBus bus;
  uint8_t* ram = bus.add_ram(kRamBase, kRamSize);
  // The image must lie wholly within the RAM, since its base becomes a plain offset into the
  // buffer.
  std::memcpy(ram + (image.base - kRamBase), image.bytes.data(), image.bytes.size());

  cpu::Arm7tdmi core(bus);
  core.reset();
  core.set_cpsr(kStartCpsr);
  for (int r = 0; r < 15; ++r) core.set_reg(r, 0);
  // Must follow the loop, which clears r0 too; r0 takes the frame count in and holds the checksum
  // at the end.
  core.set_reg(0, options.frames);
  core.set_reg(15, image.entry);
  if (!options.exact_cycles) core.add_breakpoint(image.done);

  // run() returns at the breakpoint; the budget only bounds a run that went astray.
  const uint64_t limit = options.limit ? options.limit : UINT64_MAX / 4;
  constexpr uint64_t kChunk = uint64_t{1} << 40;
  auto start = std::chrono::steady_clock::now();
  if (options.exact_cycles) {
    core.run(options.exact_cycles);
  } else {
    do {
      // The inner min keeps the subtraction from wrapping below zero. With check()'s limit of 2^30
      // the first call gets the whole budget; with a limit of 0 it gets kChunk.
      core.run(std::min(kChunk, limit - std::min(limit, core.cycles())));
    } while (core.stop_reason() != cpu::StopReason::Breakpoint && core.cycles() < limit);
  }
  auto end = std::chrono::steady_clock::now();

  result.seconds = std::chrono::duration<double>(end - start).count();
  result.instructions = core.instructions();
  for (int r = 0; r < 16; ++r) result.regs[r] = core.reg(r);
  result.cpsr = core.cpsr();
  result.cycles = core.cycles();
  if (options.exact_cycles) {
    // The pc is tested as well, because a matching cycle count alone does not show where the run
    // ended.
    result.finished = core.cycles() == options.exact_cycles && core.reg(15) == image.done;
    if (!result.finished) result.error = "the exact cycle budget did not end at bench_done";
  } else {
    result.finished = core.stop_reason() == cpu::StopReason::Breakpoint && core.reg(15) == image.done;
    if (!result.finished) result.error = "did not reach bench_done within the cycle limit";
  }
  if (options.keep_ram) result.ram.assign(ram, ram + kRamSize);
  return result;
}

}  // namespace ev40::bench
