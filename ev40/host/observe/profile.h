// The cycles of a run per call stack, exact: every instruction's cycles go to the stack it ran
// under, the iterations the fast-forward applies included. The stack follows calls (a change
// of flow that leaves the link register at the address after the instruction: BL, the Thumb
// BL pair, MOV LR, PC before a jump) and returns (reaching a frame's return address by a change
// of flow, whatever the instruction: BX LR, POP {pc}, LDM with the PC, MOV PC, LR), in ARM and
// Thumb state. An exception's handler runs in a frame of its own above the code it interrupted,
// named "[irq] isr_tick" after the exception and the function; the entry's cycles, before the
// handler's first function, are "[irq]" alone. With Options::irq_root the handler's stacks are
// rooted there instead: "[irq];isr_tick", whatever it interrupted. Code outside any function is "[no symbol]";
// what it calls first (the boot code starting main) begins a stack of its own.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/observe/symbols.h"
#include "sim/execution_observer.h"
#include "sim/machine.h"

namespace ev40::host {

struct ProfileOptions {
  bool irq_root = false;  // an exception's handler a stack of its own, under its "[irq]"
};

class Profile final : public sim::ExecutionObserver {
 public:
  using Options = ProfileOptions;
  Profile(const Symbols& symbols, sim::Machine& machine, Options options = {});

  void on_executed(std::span<const sim::ExecutedRun> runs) override;
  bool begins_run(uint32_t address, bool thumb) const override;
  void on_exception(cpu::Exception exception, uint32_t return_link) override;
  void on_skipped(std::span<const sim::ExecutedStep> steps, uint64_t times) override;

  uint64_t total_cycles() const;
  // One line per stack that took cycles, "main;scale_getWeight 123456", in name order: the
  // collapsed stacks flame graph tools read.
  std::string collapsed() const;
  // The `count` frames with the most self cycles: cycles, share of the total, virtual
  // milliseconds and name, one a line under a heading.
  std::string top(size_t count) const;

 private:
  struct Node {
    uint32_t parent, name;
    uint64_t cycles = 0;
    double picoseconds = 0;  // the cycles at the MCLK of their time
  };
  // The last instruction: where, its size, the link register after it, its node.
  struct Last {
    bool valid = false;
    uint32_t pc = 0, size = 0, lr = 0, node = 0;
  };
  // A frame above the first: where it returns to, the node its code hangs from, and for an
  // exception's handler the prefix of its names and the last instruction before the entry
  // (what a call just made before it needs when the handler returns).
  struct Frame {
    uint32_t return_pc;
    uint32_t parent;
    int exception;  // index of the prefix; -1: a call
    Last interrupted;
  };
  bool follow_flow(uint32_t pc);
  uint32_t current_node(uint32_t function);
  uint32_t intern(const std::string& name);
  uint32_t node(uint32_t parent, uint32_t name);
  void add(uint32_t node, uint64_t cycles);

  sim::Machine& machine_;
  Options options_;
  uint32_t code_begin_;
  std::vector<uint32_t> function_of_;  // by halfword from code_begin_: 1 + index, 0 none
  // By halfword: the first halfword after it of another function (or none: the end).
  std::vector<uint32_t> same_until_;
  std::vector<std::string> names_;
  std::unordered_map<std::string, uint32_t> name_index_;
  static constexpr int kPrefixes = 5;
  std::vector<uint32_t> plain_names_, prefixed_names_[kPrefixes];  // by 1 + function index
  std::vector<Node> nodes_;  // [0]: the root
  std::unordered_map<uint64_t, uint32_t> children_;
  std::vector<Frame> frames_;
  Last last_;
  // The last instruction's function: 1 + index, 0 none; kNoFunction before the first and
  // after an exception's entry, where the node is to be found again.
  static constexpr uint32_t kNoFunction = ~0u;
  uint32_t last_function_ = kNoFunction;
  uint32_t last_run_end_ = 0;  // of last_function_'s run (0: to be looked up)
  static constexpr uint32_t kNoAddress = 1;  // no instruction is at an odd address
  // The nodes of the last instructions reported, for the iterations the fast-forward applies:
  // the instructions from each change of node on (by their number since the first) ran under
  // its node. The last kRecent instructions lie in the last kRecent + 1 runs at most.
  static constexpr size_t kRecent = 64;
  struct Run {
    uint64_t first;
    uint32_t node;
  };
  Run runs_[kRecent + 1] = {};
  uint64_t run_count_ = 1;  // [0]: the root's, from the first instruction
  uint64_t reported_ = 0;   // instructions
  uint64_t mclk_ = 0;
  double picoseconds_per_cycle_ = 0;
  // The nodes last looked up, by a hash of parent and name: most calls and returns find theirs
  // here, not in children_.
  struct NodeCacheSlot {
    uint64_t key = ~uint64_t{0};  // parent << 32 | name; no node has this one
    uint32_t node = 0;
  };
  static constexpr int kNodeCacheBits = 10;
  NodeCacheSlot node_cache_[1 << kNodeCacheBits];
};

}  // namespace ev40::host
