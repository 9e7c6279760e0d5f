// What the core executes, instruction by instruction, for coverage and profiles: the machine
// reports the instructions once their cycles are known, in batches (one call for many, which
// keeps an observer's work a tight loop), and the iterations of an idle loop that the
// fast-forward applies without executing them, so that an observer sees the same counts and
// cycles with the fast-forward as without it.
#pragma once

#include <cstdint>
#include <span>

#include "cpu/arm7tdmi.h"

namespace ev40::sim {

// One instruction of a loop's iteration, as the core executed it.
struct ExecutedStep {
  uint32_t pc;
  uint32_t cycles;
  bool thumb;
};

using cpu::ExecutedInstruction;

class ExecutionObserver {
 public:
  virtual ~ExecutionObserver() = default;
  // The instructions executed since the last report, in order, and after the last of them the
  // record that completes it (instructions.data()[instructions.size()]: its start is where the
  // last one's cycles end, its link the link register the last one left). An exception's entry
  // counts with the first instruction of its vector; an instruction that raises one (SWI, an
  // abort, an undefined instruction) is reported with no cycles, its own going with that
  // entry. Everything executed before an exception, a skip, an MCLK change or the observer's
  // removal is reported before it.
  virtual void on_executed(std::span<const ExecutedInstruction> instructions) = 0;
  // The core entered an exception, after the instruction before it was reported.
  virtual void on_exception(cpu::Exception /*exception*/, uint32_t /*return_link*/) {}
  // The fast-forward applied `times` more iterations of a loop whose iteration is `steps`:
  // the last steps.size() instructions reported, in that order, back where they began.
  virtual void on_skipped(std::span<const ExecutedStep> steps, uint64_t times) = 0;
};

}  // namespace ev40::sim
