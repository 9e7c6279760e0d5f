// The two cores that run the benchmark image: ours and Unicorn (and, for the distance to a
// translator, QEMU's user mode on the same work as a Linux program). Both get the same machine
// (RAM at kRamBase, kRamSize bytes, zero-filled, the image loaded at its base) and the same
// start state (supervisor mode, IRQ and FIQ masked, r0 = frames, every other register 0),
// and run from the entry to `bench_done`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace ev40::bench {

constexpr uint32_t kRamBase = 0x0c000000;
constexpr uint32_t kRamSize = 8u << 20;
constexpr uint32_t kStartCpsr = 0xd3;  // supervisor, I and F set, ARM state

struct RunResult {
  bool finished = false;       // reached bench_done within the limit
  std::string error;           // why not, when not
  uint64_t instructions = 0;   // ours always; Unicorn's only when counted
  uint64_t cycles = 0;         // ours only
  double seconds = 0;          // wall time of the run alone
  uint32_t regs[16] = {};
  uint32_t cpsr = 0;
  std::vector<uint8_t> ram;    // the whole RAM at the end (when asked for)
};

struct RunOptions {
  uint32_t frames = 1;
  // Ours: stop after this many cycles. Unicorn: after this many instructions (0: no limit;
  // a limit makes Unicorn count through a hook, so timed runs have none).
  uint64_t limit = 0;
  bool count_instructions = false;  // Unicorn: count through a code hook (slow)
  // Ours: when not 0, no breakpoint; one run() of exactly this many cycles, which must end at
  // bench_done (the cycles of an earlier run with the breakpoint).
  uint64_t exact_cycles = 0;
  bool keep_ram = false;
};

RunResult run_ev40(const Image& image, const RunOptions& options);
RunResult run_unicorn(const Image& image, const RunOptions& options);
// The ARM image's work: options.frames alone counts; the checksum in regs[0], no other state.
RunResult run_qemu(const RunOptions& options);

}  // namespace ev40::bench
