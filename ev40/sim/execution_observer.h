// What the core executes, for coverage and profiles: the machine reports the straight runs of
// instructions once their cycles are known, in batches (one call for many, which keeps an
// observer's work a tight loop), and the iterations of an idle loop that the fast-forward
// applies without executing them, so that an observer sees the same counts and cycles with the
// fast-forward as without it.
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

using cpu::ExecutedRun;

class ExecutionObserver {
 public:
  virtual ~ExecutionObserver() = default;
  // The runs executed since the last report, in order: each record where the flow arrived, its
  // instructions those from its pc to where the next one says the flow came from (its from), a
  // conditional one's flags in the record written before it or (a taken branch) the
  // kBranchHeld of its target's (ExecutedRun); after the last the record that completes it
  // (runs.data()[runs.size()]: its from where the last run ended, its start where its cycles
  // end, its link the link register the last instruction left, and the branch that ended it).
  // The first record's from and branch are the last report's. A run's cycles are from its
  // start to the next one's. An exception's entry counts with the first instruction of its
  // vector; an instruction that raises one (SWI, an abort, an undefined instruction) is
  // reported with no cycles, its own going with that entry. Everything executed before an
  // exception, a skip, an MCLK change or the observer's removal is reported before it.
  virtual void on_executed(std::span<const ExecutedRun> runs) = 0;
  // Whether the observer needs a straight run that reaches `address` (in that state) to begin a
  // record there, as where the code runs on into another function; asked as code is decoded.
  virtual bool begins_run(uint32_t /*address*/, bool /*thumb*/) const { return false; }
  // The core entered an exception, after the instruction before it was reported.
  virtual void on_exception(cpu::Exception /*exception*/, uint32_t /*return_link*/) {}
  // The fast-forward applied `times` more iterations of a loop whose iteration is `steps`:
  // the last steps.size() instructions reported, in that order, back where they began.
  virtual void on_skipped(std::span<const ExecutedStep> steps, uint64_t times) = 0;
};

}  // namespace ev40::sim
