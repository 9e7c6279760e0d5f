// Line coverage: how many times each instruction of an image's code executed, exactly (the
// iterations the fast-forward applies included), and the lcov tracefile made from it: per
// source file its functions with the times each was entered (FN, FNDA) and its lines with the
// times each executed (DA: the count of the line's most executed instruction). Sources that are
// not on this machine (the compiler's runtime library) are left out.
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

  void on_executed(std::span<const sim::ExecutedInstruction> instructions) override;
  void on_skipped(std::span<const sim::ExecutedStep> steps, uint64_t times) override;

  // The times the instruction at `address` executed.
  uint64_t count(uint32_t address) const;
  // Adds another run's counts of the same image (scenarios merged into one report).
  void merge(const Coverage& other);

  // The lcov tracefile, its records under test name `test`.
  std::string tracefile(const std::string& test) const;

 private:
  const Symbols& symbols_;
  uint32_t begin_;
  std::vector<uint64_t> counts_;  // by halfword from begin_
};

}  // namespace ev40::host
