/*
 * Keeps a set of counters for each halfword of the code and turns them into lcov text. Executed
 * instructions raise their counter and leave a note of how their condition came out; skipped
 * repeats carry no flags and rely on that note, so the executed pass has to be reported first. The
 * report looks the counters up by address, through the line ranges and functions of the symbols,
 * which are held by reference and must outlive this object.
 */
#include "host/observe/coverage.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "cpu/alu.h"

namespace ev40::host {

Coverage::Coverage(const Symbols& symbols)
    : symbols_(symbols), begin_(symbols.code_begin()), counts_((symbols.code_end() - symbols.code_begin()) / 2),
      held_(counts_.size()), last_(counts_.size(), kNone) {}

void Coverage::on_executed(std::span<const sim::ExecutedInstruction> instructions) {
  for (const sim::ExecutedInstruction& executed : instructions) {
    // An address below begin_ wraps round to a huge slot, so the one size check rejects both
    // sides: with begin_ 0x100, pc 0xFE gives slot 0x7FFFFFFF. An ARM instruction uses only the
    // slot of its first halfword.
    const uint32_t slot = (executed.pc - begin_) / 2;
    if (slot >= counts_.size()) continue;
    // Counted whether or not the condition holds, so that count minus held gives the failures.
    ++counts_[slot];
    // 0xe: always; 0xf: never, which ARMv4 does not execute (nor is it a Thumb condition).
    if (executed.condition < sim::ExecutedInstruction::kAlways) [[unlikely]] {
      // The shift puts the four flags in bits 31 to 28, their place in the status register: 4
      // becomes 0x40000000, Z set.
      const bool held = cpu::alu::condition_passed(executed.condition, uint32_t{executed.flags} << 28);
      held_[slot] += held;
      last_[slot] = held ? kHeld : kFailed;
    }
  }
}

void Coverage::on_skipped(std::span<const sim::ExecutedStep> steps, uint64_t times) {
  for (const sim::ExecutedStep& step : steps) {
    const uint32_t slot = (step.pc - begin_) / 2;
    if (slot >= counts_.size()) continue;
    counts_[slot] += times;
    // After a held condition, 1000 repeats add 1000 to both counters; after a failed one, only to
    // counts_.
    if (last_[slot] == kHeld) held_[slot] += times;
  }
}

uint64_t Coverage::count(uint32_t address) const {
  const uint32_t slot = (address - begin_) / 2;
  return slot < counts_.size() ? counts_[slot] : 0;
}

uint64_t Coverage::condition_held(uint32_t address) const {
  const uint32_t slot = (address - begin_) / 2;
  return slot < held_.size() ? held_[slot] : 0;
}

void Coverage::merge(const Coverage& other) {
  for (size_t i = 0; i < counts_.size() && i < other.counts_.size(); ++i) {
    counts_[i] += other.counts_[i];
    held_[i] += other.held_[i];
    // An instruction that ran only in the other run needs its mark too, or tracefile() would give
    // it no branches.
    if (last_[i] == kNone) last_[i] = other.last_[i];
  }
}

std::string Coverage::tracefile(const std::string& test) const {
  // Each line's count: the most executed of its instructions (its other ranges included); and
  // its conditional instructions that executed, in address order.
  std::vector<std::map<int, uint64_t>> lines(symbols_.files().size());
  std::vector<std::map<int, std::vector<uint32_t>>> conditionals(symbols_.files().size());
  for (const Symbols::LineRange& range : symbols_.lines()) {
    uint64_t most = 0;
    for (uint32_t at = range.begin; at < range.end; at += 2) {
      most = std::max(most, count(at));
      const uint32_t slot = (at - begin_) / 2;
      if (slot < last_.size() && last_[slot] != kNone) conditionals[range.file][range.line].push_back(at);
    }
    uint64_t& line = lines[range.file][range.line];
    // The maximum, not the sum: ranges with 5 and 3 give 5. A line that never ran still gets its
    // entry, with 0.
    line = std::max(line, most);
  }
  std::vector<std::vector<const Symbols::Function*>> functions(symbols_.files().size());
  for (const Symbols::Function& f : symbols_.functions())
    if (f.file >= 0) functions[f.file].push_back(&f);

  std::string out;
  for (size_t file = 0; file < lines.size(); ++file) {
    // Sources not on this machine (the compiler's runtime library, built elsewhere) have
    // nothing to show a line of.
    std::error_code ec;
    if ((lines[file].empty() && functions[file].empty()) ||
        !std::filesystem::is_regular_file(symbols_.files()[file], ec))
      continue;
    out += "TN:" + test + "\nSF:" + symbols_.files()[file] + "\n";
    auto& fs = functions[file];
    std::sort(fs.begin(), fs.end(), [](auto* a, auto* b) { return a->line < b->line; });
    size_t hit = 0;
    for (const auto* f : fs) out += "FN:" + std::to_string(f->line) + "," + f->name + "\n";
    for (const auto* f : fs) {
      const uint64_t entered = count(f->begin);
      hit += entered > 0;
      out += "FNDA:" + std::to_string(entered) + "," + f->name + "\n";
    }
    out += "FNF:" + std::to_string(fs.size()) + "\nFNH:" + std::to_string(hit) + "\n";
    // Each conditional instruction a block of its line: branch 0 its condition held, 1 failed.
    size_t branches = 0, branches_hit = 0;
    for (auto& [line, addresses] : conditionals[file]) {
      // A line's ranges need not come in address order, and block numbers follow this order.
      std::sort(addresses.begin(), addresses.end());
      for (size_t block = 0; block < addresses.size(); ++block) {
        // Cannot go below zero, as held_ never grows without counts_. With 7 executed and 4 held,
        // the branches get 4 and 3.
        const uint64_t held = condition_held(addresses[block]), failed = count(addresses[block]) - held;
        const std::string prefix = "BRDA:" + std::to_string(line) + "," + std::to_string(block) + ",";
        out += prefix + "0," + std::to_string(held) + "\n" + prefix + "1," + std::to_string(failed) + "\n";
        branches += 2;
        branches_hit += (held > 0) + (failed > 0);
      }
    }
    if (branches) out += "BRF:" + std::to_string(branches) + "\nBRH:" + std::to_string(branches_hit) + "\n";
    size_t lines_hit = 0;
    for (const auto& [line, times] : lines[file]) {
      lines_hit += times > 0;
      out += "DA:" + std::to_string(line) + "," + std::to_string(times) + "\n";
    }
    out += "LF:" + std::to_string(lines[file].size()) + "\nLH:" + std::to_string(lines_hit) + "\nend_of_record\n";
  }
  return out;
}

}  // namespace ev40::host
