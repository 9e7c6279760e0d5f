// The machine's fast-forward of idle loops: when the core spins in a loop that only waits (a
// poll of a device register or of memory that only an event can change, or a delay loop that
// counts a word in memory down), the iterations up to the next event are applied at once
// instead of executed, with the cycles, the instruction count, the registers and the memory
// that executing them would give.
//
// A loop is found by what it does, wherever it is: a short backward branch ahead of the PC (or
// ahead of the return address, when the PC is in a leaf function the loop calls), and one
// iteration, executed for real by the core one instruction at a time, that comes back to
// where it began. Two kinds are skipped:
//  - a loop without stores whose reads have no side effect (memory; device registers that say
//    so, Device::read_steady_until), and whose iteration leaves every register and the CPSR as
//    they were: every further iteration repeats it exactly until one of the values it reads
//    changes, which is at the next event (the end of the run included, where front ends'
//    inputs come in) or, for a count derived from time, at that register's next change;
//  - a loop (ARM or Thumb) whose one store puts back a word of memory it loads, changed by an
//    odd constant, whose exits test that word for equality with a constant and whose other
//    values do not change: the iteration at which it leaves is then known. All but the last
//    iteration before the next event are applied; the core executes that last one, which
//    gives every register the value executing all of them would.
// A stationary loop whose skip ended where a value it reads changes (a timer's count, every
// few microseconds) is proven again at the core's full speed: its next iteration, executed
// and watched, must take the same cycles and instructions, store nothing and leave the
// registers as they were.
// The skip ends before the instruction boundary at which the run would have stopped for the
// next event, so interrupts, device events and front ends' inputs happen exactly where they
// would have. What is applied is reported to the machine's execution observers, as executed
// steps times the iterations. Nothing is skipped while a tracer, an I/O observer, a breakpoint or a
// watchpoint wants to see every instruction or access.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

#include "sim/execution_observer.h"
#include "sim/state_stream.h"
#include "sim/time.h"

namespace ev40::sim {

class Machine;

class FastForward {
 public:
  static constexpr int kMaxBody = 64;  // instructions in one iteration
  explicit FastForward(Machine& machine) : machine_(machine) {}

  // At an instruction boundary, the run to stop at the first boundary at or past the core's
  // cycle count `target`: probes the loop the core may be in (executing up to two of its
  // iterations) and applies the iterations it proves. True when it applied any.
  bool run(uint64_t target);

  // Cycles applied without executing them, since construction.
  uint64_t skipped_cycles() const { return skipped_cycles_; }
  // Told of each skip: the virtual times the applied iterations span.
  void set_skip_listener(std::function<void(Time from, Time to)> listener) { skip_listener_ = std::move(listener); }

  // The loop last proven and the count of cycles skipped: which loops are proven again
  // decides where the core's runs are cut, so a restored board goes on exactly as before.
  void save(StateWriter& w) const;
  void restore(StateReader& r);

 private:
  struct Iteration;
  // A stationary loop proven and skipped: where its iteration begins, what it costs and what
  // it executes.
  struct Proven {
    uint32_t head;
    bool thumb;
    uint64_t cycles, instructions;
    std::array<ExecutedStep, kMaxBody> executed;
  };
  bool reprove(const Proven& loop, uint64_t target);
  bool iterate(uint32_t head, bool thumb, uint64_t target, Iteration& it);
  bool skip_stationary(const Iteration& it, uint64_t target);
  bool skip_counter(const Iteration& it, uint64_t target);
  void apply(uint64_t cycles, uint64_t instructions);

  Machine& machine_;
  uint64_t skipped_cycles_ = 0;
  std::optional<Proven> proven_;
  std::function<void(Time, Time)> skip_listener_;
};

}  // namespace ev40::sim
