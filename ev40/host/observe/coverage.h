// Line coverage: how many times each instruction of an image's code executed, exactly (the
// iterations the fast-forward applies included), and the lcov tracefile made from it: per
// source file its functions with the times each was entered (FN, FNDA) and its lines with the
// times each executed (DA: the count of the line's most executed instruction), and for each
// conditional instruction that executed (a conditional branch, or any ARM instruction with a
// condition) the times its condition held and failed, as a branch pair of its line (BRDA).
// Sources that are not on this machine (the compiler's runtime library) are left out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/observe/symbols.h"
#include "sim/execution_observer.h"

namespace ev40::host {

class Coverage final : public sim::ExecutionObserver {
 public:
  // Counts the instructions in the symbols' code (code_begin() .. code_end()).
  explicit Coverage(const Symbols& symbols);

  void on_executed(std::span<const sim::ExecutedRun> runs) override;
  void on_skipped(std::span<const sim::ExecutedStep> steps, uint64_t times) override;

  // The times the instruction at `address` executed.
  uint64_t count(uint32_t address) const;
  // Of those, the times its condition held; for an instruction without one, 0.
  uint64_t condition_held(uint32_t address) const;
  // Adds another run's counts of the same image (scenarios merged into one report).
  void merge(const Coverage& other);

  // The lcov tracefile, its records under test name `test`.
  std::string tracefile(const std::string& test) const;

 private:
  const Symbols& symbols_;
  uint32_t begin_;
  // By halfword from begin_: the times executed, the times a condition held, and whether the
  // instruction is conditional and its condition held the last time (what the iterations the
  // fast-forward applies repeat).
  mutable std::vector<uint64_t> counts_;
  std::vector<uint64_t> held_;
  enum Condition : uint8_t { kNone, kFailed, kHeld };
  std::vector<Condition> last_;
  // The runs not yet in counts_, a run one more where it begins and one less where it ends (in
  // 64-bit wrapping sums): by halfword from begin_ (Thumb code) and by word from begin_ rounded
  // down (ARM code). settle() adds them in.
  mutable std::vector<uint64_t> thumb_edges_, arm_edges_;
  mutable bool unsettled_ = false;
  void settle() const;
};

}  // namespace ev40::host
