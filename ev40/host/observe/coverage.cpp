#include "host/observe/coverage.h"

#include <algorithm>
#include <filesystem>
#include <map>

namespace ev40::host {

Coverage::Coverage(const Symbols& symbols)
    : symbols_(symbols), begin_(symbols.code_begin()), counts_((symbols.code_end() - symbols.code_begin()) / 2) {}

void Coverage::on_executed(std::span<const sim::ExecutedInstruction> instructions) {
  for (const sim::ExecutedInstruction& executed : instructions) {
    const uint32_t slot = (executed.pc - begin_) / 2;
    if (slot < counts_.size()) ++counts_[slot];
  }
}

void Coverage::on_skipped(std::span<const sim::ExecutedStep> steps, uint64_t times) {
  for (const sim::ExecutedStep& step : steps) {
    const uint32_t slot = (step.pc - begin_) / 2;
    if (slot < counts_.size()) counts_[slot] += times;
  }
}

uint64_t Coverage::count(uint32_t address) const {
  const uint32_t slot = (address - begin_) / 2;
  return slot < counts_.size() ? counts_[slot] : 0;
}

void Coverage::merge(const Coverage& other) {
  for (size_t i = 0; i < counts_.size() && i < other.counts_.size(); ++i) counts_[i] += other.counts_[i];
}

std::string Coverage::tracefile(const std::string& test) const {
  // Each line's count: the most executed of its instructions (its other ranges included).
  std::vector<std::map<int, uint64_t>> lines(symbols_.files().size());
  for (const Symbols::LineRange& range : symbols_.lines()) {
    uint64_t most = 0;
    for (uint32_t at = range.begin; at < range.end; at += 2) most = std::max(most, count(at));
    uint64_t& line = lines[range.file][range.line];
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
