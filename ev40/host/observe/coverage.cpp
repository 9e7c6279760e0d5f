#include "host/observe/coverage.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <map>

#include "cpu/alu.h"

namespace ev40::host {

Coverage::Coverage(const Symbols& symbols)
    : symbols_(symbols), begin_(symbols.code_begin()), counts_((symbols.code_end() - symbols.code_begin()) / 2),
      held_(counts_.size()), last_(counts_.size(), kNone), thumb_edges_(counts_.size() + 1),
      arm_edges_((begin_ % 4 + 2 * counts_.size()) / 4 + 2) {}

void Coverage::on_executed(std::span<const sim::ExecutedRun> runs) {
  const sim::ExecutedRun* const records = runs.data();  // and records[runs.size()]
  const uint32_t code_end = begin_ + 2 * static_cast<uint32_t>(counts_.size()), arm_base = begin_ & ~3u;
  uint64_t* const thumb_edges = thumb_edges_.data();
  uint64_t* const arm_edges = arm_edges_.data();
  auto condition = [&](uint32_t pc, bool held) {
    const uint32_t slot = (pc - begin_) / 2;
    if (slot >= counts_.size()) return;
    held_[slot] += held;
    last_[slot] = held ? kHeld : kFailed;
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    const sim::ExecutedRun& run = records[i];
    const uint32_t end = records[i + 1].from;
    // 0xe: always; 0xf: never, which ARMv4 does not execute (nor is it a Thumb condition).
    if (run.condition() < sim::ExecutedRun::kAlways) [[unlikely]]
      condition(run.pc, cpu::alu::condition_passed(run.condition(), run.flags()));
    // Its instructions within the code, each once.
    const uint32_t first = std::max(run.pc, begin_), last = std::min(end, code_end);
    if (run.thumb()) {
      if (first < last) {
        ++thumb_edges[(first - begin_) / 2];
        --thumb_edges[(last - begin_ + 1) / 2];
      }
      if (records[i + 1].branch_held()) condition(end - 2, true);
    } else {
      // ARM instructions are words: from the first word at or after the code's beginning.
      const uint32_t word = (first - arm_base + 3) / 4;
      const uint32_t after = (last - arm_base + 3) / 4;
      if (first < last && word < after) {
        ++arm_edges[word];
        --arm_edges[after];
      }
      if (records[i + 1].branch_held()) condition(end - 4, true);
    }
  }
  unsettled_ = true;
}

void Coverage::settle() const {
  if (!unsettled_) return;
  unsettled_ = false;
  const uint32_t arm_base = begin_ & ~3u;
  uint64_t thumb = 0, arm = 0;
  for (size_t slot = 0; slot < counts_.size(); ++slot) {
    thumb += thumb_edges_[slot];
    const uint32_t address = begin_ + 2 * static_cast<uint32_t>(slot);
    if (address % 4 == 0) arm += arm_edges_[(address - arm_base) / 4];
    counts_[slot] += thumb + (address % 4 == 0 ? arm : 0);
  }
  std::fill(thumb_edges_.begin(), thumb_edges_.end(), 0);
  std::fill(arm_edges_.begin(), arm_edges_.end(), 0);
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
  settle();
  const uint32_t slot = (address - begin_) / 2;
  return slot < counts_.size() ? counts_[slot] : 0;
}

uint64_t Coverage::condition_held(uint32_t address) const {
  const uint32_t slot = (address - begin_) / 2;
  return slot < held_.size() ? held_[slot] : 0;
}

void Coverage::merge(const Coverage& other) {
  settle();
  other.settle();
  for (size_t i = 0; i < counts_.size() && i < other.counts_.size(); ++i) {
    counts_[i] += other.counts_[i];
    held_[i] += other.held_[i];
    if (last_[i] == kNone) last_[i] = other.last_[i];
  }
}

namespace {

// The most of the counts in any range of halfwords with little work: the counts of its ends
// one by one, the blocks of 64 between by a table of the most of each run of 2^k blocks.
class RangeMost {
 public:
  explicit RangeMost(const std::vector<uint64_t>& counts) : counts_(counts) {
    std::vector<uint64_t> blocks((counts.size() + kBlock - 1) / kBlock);
    for (size_t i = 0; i < counts.size(); ++i) blocks[i / kBlock] = std::max(blocks[i / kBlock], counts[i]);
    levels_.push_back(std::move(blocks));
    for (size_t width = 2; width <= levels_[0].size(); width *= 2) {
      const std::vector<uint64_t>& below = levels_.back();
      std::vector<uint64_t> level(levels_[0].size() - width + 1);
      for (size_t i = 0; i < level.size(); ++i) level[i] = std::max(below[i], below[i + width / 2]);
      levels_.push_back(std::move(level));
    }
  }
  // Of [first, last), both within the counts; 0 for an empty range.
  uint64_t most(size_t first, size_t last) const {
    uint64_t most = 0;
    const size_t first_block = (first + kBlock - 1) / kBlock, last_block = last / kBlock;
    if (first_block >= last_block) {
      for (size_t i = first; i < last; ++i) most = std::max(most, counts_[i]);
      return most;
    }
    for (size_t i = first; i < first_block * kBlock; ++i) most = std::max(most, counts_[i]);
    for (size_t i = last_block * kBlock; i < last; ++i) most = std::max(most, counts_[i]);
    const int k = std::bit_width(last_block - first_block) - 1;
    return std::max({most, levels_[k][first_block], levels_[k][last_block - (size_t{1} << k)]});
  }

 private:
  static constexpr size_t kBlock = 64;
  const std::vector<uint64_t>& counts_;
  std::vector<std::vector<uint64_t>> levels_;
};

}  // namespace

std::string Coverage::tracefile(const std::string& test) const {
  settle();
  // Each line's count: the most executed of its instructions (its other ranges included, and
  // the code it counts for beside its own: merged statements, inlined calls); and its
  // conditional instructions that executed, in address order. A line's counts are gathered as
  // they come, one for each of its ranges, and its most found once they are sorted.
  std::vector<std::vector<std::pair<int, uint64_t>>> lines(symbols_.files().size());
  std::vector<std::map<int, std::vector<uint32_t>>> conditionals(symbols_.files().size());
  for (const Symbols::LineRange& range : symbols_.lines()) {
    uint64_t most = 0;
    for (uint32_t at = range.begin; at < range.end; at += 2) {
      const uint32_t slot = (at - begin_) / 2;
      if (slot >= counts_.size()) continue;  // counts nothing
      most = std::max(most, counts_[slot]);
      if (last_[slot] != kNone) conditionals[range.file][range.line].push_back(at);
    }
    auto& counts = lines[range.file];
    if (!counts.empty() && counts.back().first == range.line)
      counts.back().second = std::max(counts.back().second, most);
    else
      counts.emplace_back(range.line, most);
  }
  if (!symbols_.also_lines().empty()) {
    const RangeMost counts(counts_);
    for (const Symbols::LineRange& range : symbols_.also_lines()) {
      const size_t first = std::min<size_t>((range.begin - begin_) / 2, counts_.size());
      const size_t last = std::min<size_t>((range.end - begin_ + 1) / 2, counts_.size());
      lines[range.file].emplace_back(range.line, counts.most(first, last));
    }
  }
  // Each function's calls: the times its out-of-line code was entered and those of each
  // instance the compiler inlined, one record for a name declared at one line.
  struct Entered {
    int line;
    std::string name;
    uint64_t times;
  };
  std::vector<std::vector<Entered>> functions(symbols_.files().size());
  std::vector<std::map<std::pair<int, std::string>, size_t>> function_index(symbols_.files().size());
  auto enter = [&](int file, int line, const std::string& name, uint64_t times) {
    const auto [it, added] = function_index[file].try_emplace({line, name}, functions[file].size());
    if (added) functions[file].push_back({line, name, 0});
    functions[file][it->second].times += times;
  };
  for (const Symbols::Function& f : symbols_.functions())
    if (f.file >= 0) enter(f.file, f.line, f.name, count(f.begin));
  for (const Symbols::InlinedCall& call : symbols_.inlined_calls()) enter(call.file, call.line, call.name, count(call.entry));

  for (auto& counts : lines) {
    std::sort(counts.begin(), counts.end());
    size_t kept = 0;
    for (const auto& [line, times] : counts) {
      if (kept && counts[kept - 1].first == line)
        counts[kept - 1].second = times;  // sorted: the last of a line is its most
      else
        counts[kept++] = {line, times};
    }
    counts.resize(kept);
  }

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
    std::stable_sort(fs.begin(), fs.end(), [](const Entered& a, const Entered& b) { return a.line < b.line; });
    size_t hit = 0;
    for (const Entered& f : fs) out += "FN:" + std::to_string(f.line) + "," + f.name + "\n";
    for (const Entered& f : fs) {
      hit += f.times > 0;
      out += "FNDA:" + std::to_string(f.times) + "," + f.name + "\n";
    }
    out += "FNF:" + std::to_string(fs.size()) + "\nFNH:" + std::to_string(hit) + "\n";
    // Each conditional instruction a block of its line: branch 0 its condition held, 1 failed.
    size_t branches = 0, branches_hit = 0;
    for (auto& [line, addresses] : conditionals[file]) {
      std::sort(addresses.begin(), addresses.end());
      for (size_t block = 0; block < addresses.size(); ++block) {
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
