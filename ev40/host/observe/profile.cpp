#include "host/observe/profile.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "sim/time.h"

namespace ev40::host {

namespace {

constexpr const char* kPrefixNames[] = {"[undef]", "[swi]", "[abort]", "[irq]", "[fiq]"};

int prefix_of(cpu::Exception e) {
  switch (e) {
    case cpu::Exception::Undefined: return 0;
    case cpu::Exception::Swi: return 1;
    case cpu::Exception::PrefetchAbort:
    case cpu::Exception::DataAbort: return 2;
    case cpu::Exception::Irq: return 3;
    case cpu::Exception::Fiq: return 4;
    case cpu::Exception::Reset: break;
  }
  return -1;
}

// Where an exception's handler returns to, from the core's return link.
uint32_t resumes_at(cpu::Exception e, uint32_t link) {
  switch (e) {
    case cpu::Exception::Irq:
    case cpu::Exception::Fiq:
    case cpu::Exception::PrefetchAbort: return link - 4;
    case cpu::Exception::DataAbort: return link - 8;  // the load or store again
    default: return link;
  }
}

}  // namespace

Profile::Profile(const Symbols& symbols, sim::Machine& machine, Options options)
    : machine_(machine), options_(options), code_begin_(symbols.code_begin()),
      function_of_((symbols.code_end() - symbols.code_begin()) / 2) {
  // Each function's halfwords, and each run of halfwords of one function its end, filled a
  // range at a time: these tables are built for every profile, over the whole code.
  // The table changes only where a function begins or ends: between those cuts a run goes on
  // or ends where the next stretch holds another function.
  const auto& functions = symbols.functions();
  const size_t slots = function_of_.size();
  std::vector<size_t> cuts{0, slots};
  for (size_t i = 0; i < functions.size(); ++i) {
    const Symbols::Function& f = functions[i];
    if (f.end <= f.begin) continue;
    const size_t first = (f.begin - code_begin_) / 2, last = first + (f.end - f.begin + 1) / 2;
    std::fill(function_of_.begin() + first, function_of_.begin() + last, static_cast<uint32_t>(i + 1));
    cuts.push_back(first);
    cuts.push_back(last);
  }
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  same_until_.resize(slots);
  for (size_t k = 0; k + 1 < cuts.size();) {
    const size_t run = cuts[k];
    while (k + 2 < cuts.size() && function_of_[cuts[k + 1]] == function_of_[run]) ++k;
    const size_t end = cuts[++k];
    std::fill(same_until_.begin() + run, same_until_.begin() + end, static_cast<uint32_t>(end));
  }
  plain_names_.push_back(intern("[no symbol]"));
  for (int p = 0; p < kPrefixes; ++p) prefixed_names_[p].push_back(intern(kPrefixNames[p]));
  for (const Symbols::Function& f : functions) {
    plain_names_.push_back(intern(f.name));
    for (int p = 0; p < kPrefixes; ++p) prefixed_names_[p].push_back(intern(std::string(kPrefixNames[p]) + " " + f.name));
  }
  nodes_.push_back({0, 0});
}

uint32_t Profile::intern(const std::string& name) {
  const auto [it, added] = name_index_.try_emplace(name, static_cast<uint32_t>(names_.size()));
  if (added) names_.push_back(name);
  return it->second;
}

uint32_t Profile::node(uint32_t parent, uint32_t name) {
  const uint64_t key = uint64_t{parent} << 32 | name;
  NodeCacheSlot& slot = node_cache_[(key * 0x9e3779b97f4a7c15ull) >> (64 - kNodeCacheBits)];
  if (slot.key == key) return slot.node;
  auto [it, added] = children_.try_emplace(key, static_cast<uint32_t>(nodes_.size()));
  if (added) nodes_.push_back({parent, name});
  slot = {key, it->second};
  return it->second;
}

void Profile::add(uint32_t at, uint64_t cycles) {
  if (machine_.mclk_hz() != mclk_) {
    mclk_ = machine_.mclk_hz();
    picoseconds_per_cycle_ = static_cast<double>(sim::kSecond) / static_cast<double>(mclk_);
  }
  nodes_[at].cycles += cycles;
  nodes_[at].picoseconds += static_cast<double>(cycles) * picoseconds_per_cycle_;
}

// The stack as the change of flow from the last instruction to `pc` leaves it; whether that
// changed it.
bool Profile::follow_flow(uint32_t pc) {
  if (!last_.valid || pc == last_.pc + last_.size) return false;
  if (!frames_.empty() && frames_.back().return_pc == pc) {
    const Frame frame = frames_.back();
    frames_.pop_back();
    // Back from an exception to an instruction whose own change of flow (a call) is still
    // to be followed.
    if (frame.exception >= 0) {
      last_ = frame.interrupted;
      follow_flow(pc);
    }
    return true;
  }
  const uint32_t after = last_.pc + last_.size;
  if (last_.lr != (last_.size == 2 ? after | 1 : after)) return false;
  // What the boot code starts (main) is a stack's first frame, not a callee of code without a
  // symbol.
  const Node& caller = nodes_[last_.node];
  const bool from_boot = caller.parent == 0 && caller.name == plain_names_[0];
  frames_.push_back({after, from_boot ? 0 : last_.node, -1, {}});
  return true;
}

// The node of an instruction in `function` under the stack as it is.
uint32_t Profile::current_node(uint32_t function) {
  uint32_t parent = 0, name = plain_names_[function];
  if (!frames_.empty()) {
    const Frame& top = frames_.back();
    parent = top.parent;
    if (top.exception >= 0 && options_.irq_root) {
      // Under the exception's root node: its entry's cycles there, the handler's functions
      // above it.
      if (function == 0) return parent;
    } else if (top.exception >= 0) {
      name = prefixed_names_[top.exception][function];
    }
  }
  return node(parent, name);
}

bool Profile::begins_run(uint32_t address, bool thumb) const {
  // Where on_executed finds the function's run of code at its end: the instruction at `address`
  // lies at or past the end of the run of the one before it.
  const uint32_t before = address - (thumb ? 2 : 4);
  const uint32_t slot = (before - code_begin_) / 2;
  const uint32_t run_end = slot < function_of_.size() ? code_begin_ + 2 * same_until_[slot]
                           : before < code_begin_     ? code_begin_
                                                      : ~0u;
  return address >= run_end;
}

void Profile::on_executed(std::span<const sim::ExecutedRun> runs) {
  // The stack changes only where the flow does, and the function only there or where the code
  // runs on into the next one (where the core begins a record: begins_run): the cycles of the
  // runs between go to one node at once, from where the first began to where the next change's
  // first begins.
  const size_t n = runs.size();
  const sim::ExecutedRun* const records = runs.data();  // and records[n]
  uint32_t at = last_.node, function = last_function_;
  // Where the function's run of code ends: a run that follows the last one's end before it is
  // in the same function, with no look-up. The address a run that follows the last has, or
  // kNoAddress where that would be at or past the run's end: one test finds both a change of
  // flow and the code running on into the next function.
  uint32_t run_end = last_run_end_;
  uint32_t sequential = last_.valid && last_.pc + last_.size < run_end ? last_.pc + last_.size : kNoAddress;
  uint32_t run_start = n ? records[0].start : 0;
  uint64_t executed = 0;  // the instructions of the runs before, in this batch
  const uint32_t* const function_of = function_of_.data();
  const size_t slots = function_of_.size();
  const uint32_t* const same_until = same_until_.data();
  for (size_t i = 0; i < n; ++i) {
    const sim::ExecutedRun& run = records[i];
    if (i > 0) sequential = run.from < run_end ? run.from : kNoAddress;
    if (run.pc != sequential) {
      const uint32_t slot = (run.pc - code_begin_) / 2;
      const uint32_t here = slot < slots ? function_of[slot] : 0;
      run_end = slot < slots               ? code_begin_ + 2 * same_until[slot]
                : run.pc < code_begin_ ? code_begin_
                                       : ~0u;
      // The last instruction before: the last run's (it came from there), or the last report's.
      Last previous = last_;
      if (i > 0) {
        const uint32_t size = records[i - 1].size();
        previous = {true, run.from - size, size, run.link, at};
      }
      // A jump within the function (a loop's) leaves the node as it is: one that neither
      // returns to the top frame nor leaves the link register at the address after it is found
      // so without follow_flow.
      const uint32_t after = previous.pc + previous.size;
      const bool loop_jump = here == function && previous.valid && run.pc != after &&
                             previous.lr != (previous.size == 2 ? after | 1 : after) &&
                             (frames_.empty() || frames_.back().return_pc != run.pc);
      if (!loop_jump) last_ = previous;
      if (!loop_jump && (follow_flow(run.pc) || here != function)) {
        add(at, run.start - run_start);
        run_start = run.start;
        function = here;
        at = current_node(here);
        runs_[run_count_++ % (kRecent + 1)] = {reported_ + executed, at};
      }
    }
    executed += (records[i + 1].from - run.pc) / run.size();
  }
  if (n == 0) return;
  add(at, records[n].start - run_start);
  reported_ += executed;
  const uint32_t size = records[n - 1].size();
  last_ = {true, records[n].from - size, size, records[n].link, at};
  last_function_ = function;
  last_run_end_ = run_end;
}

void Profile::on_exception(cpu::Exception exception, uint32_t return_link) {
  const int prefix = prefix_of(exception);
  last_function_ = kNoFunction;  // the handler's first instruction takes a node of its own
  last_run_end_ = 0;
  if (prefix < 0) {  // reset: nothing to return to
    frames_.clear();
    last_ = {};
    return;
  }
  // The link register the interrupted code had: its mode's, which the SPSR names.
  cpu::Arm7tdmi& cpu = machine_.cpu();
  if (last_.valid) last_.lr = cpu.banked_reg(static_cast<cpu::Mode>(cpu.spsr() & cpu::psr::kModeMask), 14);
  const uint32_t parent = options_.irq_root ? node(0, prefixed_names_[prefix][0]) : last_.valid ? last_.node : 0;
  frames_.push_back({resumes_at(exception, return_link), parent, prefix, last_});
  last_ = {};
}

void Profile::on_skipped(std::span<const sim::ExecutedStep> steps, uint64_t times) {
  // The steps are the last instructions reported: each adds to the node it ran under then,
  // those of one node at once.
  const size_t n = steps.size();
  const bool known = n <= kRecent && reported_ >= n;
  // The run of the first step: the last that began at or before it.
  uint64_t run = run_count_ - 1;
  const uint64_t first = reported_ - n;
  while (known && run > 0 && runs_[run % (kRecent + 1)].first > first) --run;
  uint32_t at = 0;
  uint64_t cycles = 0;
  for (size_t i = 0; i < n; ++i) {
    while (known && run + 1 < run_count_ && runs_[(run + 1) % (kRecent + 1)].first <= first + i) ++run;
    const uint32_t node = known ? runs_[run % (kRecent + 1)].node : last_.node;
    if (node != at) {
      add(at, cycles * times);
      at = node;
      cycles = 0;
    }
    cycles += steps[i].cycles;
  }
  add(at, cycles * times);
}

uint64_t Profile::total_cycles() const {
  uint64_t total = 0;
  for (const Node& n : nodes_) total += n.cycles;
  return total;
}

std::string Profile::collapsed() const {
  std::vector<std::string> lines;
  for (size_t i = 1; i < nodes_.size(); ++i) {
    if (nodes_[i].cycles == 0) continue;
    std::string stack = names_[nodes_[i].name];
    for (uint32_t up = nodes_[i].parent; up != 0; up = nodes_[up].parent) stack = names_[nodes_[up].name] + ";" + stack;
    lines.push_back(stack + " " + std::to_string(nodes_[i].cycles) + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

std::string Profile::top(size_t count) const {
  struct Self {
    uint64_t cycles = 0;
    double picoseconds = 0;
  };
  std::map<uint32_t, Self> self;
  for (size_t i = 1; i < nodes_.size(); ++i) {
    Self& s = self[nodes_[i].name];
    s.cycles += nodes_[i].cycles;
    s.picoseconds += nodes_[i].picoseconds;
  }
  std::vector<std::pair<uint32_t, Self>> ranked(self.begin(), self.end());
  std::sort(ranked.begin(), ranked.end(), [this](const auto& a, const auto& b) {
    return a.second.cycles != b.second.cycles ? a.second.cycles > b.second.cycles : names_[a.first] < names_[b.first];
  });
  const uint64_t total = total_cycles();
  std::string out = "        cycles    share   virtual ms  function (self)\n";
  for (size_t i = 0; i < ranked.size() && i < count && ranked[i].second.cycles; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "  %12llu  %6.2f%%  %11.3f  ", static_cast<unsigned long long>(ranked[i].second.cycles),
                  total ? 100.0 * static_cast<double>(ranked[i].second.cycles) / static_cast<double>(total) : 0.0,
                  ranked[i].second.picoseconds / static_cast<double>(sim::kMillisecond));
    out += line + names_[ranked[i].first] + "\n";
  }
  return out;
}

}  // namespace ev40::host
