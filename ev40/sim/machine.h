// The machine: the core, the bus and its memories, the event queue and the clock that turns
// the core's cycles into virtual time. The chip's blocks and the board's parts are attached
// to it by the board (board/s3cev40).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "cpu/arm7tdmi.h"
#include "sim/execution_observer.h"
#include "sim/fast_forward.h"
#include "sim/scheduler.h"
#include "sim/state_stream.h"
#include "sim/system_bus.h"
#include "sim/time.h"

namespace ev40::sim {

class Machine {
 public:
  Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  cpu::Arm7tdmi& cpu() { return cpu_; }
  SystemBus& bus() { return bus_; }
  Scheduler& scheduler() { return scheduler_; }

  // Virtual time now; during an instruction's device access, the time that instruction began.
  Time now() const;
  // When a change made now happened: within an event, the time the event was due (the machine
  // fires it after the instruction under way, a little later), else now(). What observes the
  // board's lines dates each change by it, so that every output gives one event one time.
  Time change_time() const { return std::min(now(), scheduler_.firing_time()); }
  // MCLK, which clocks the core and every peripheral.
  uint64_t mclk_hz() const { return mclk_hz_; }
  void set_mclk_hz(uint64_t hz);
  void add_mclk_listener(std::function<void()> listener) { mclk_listeners_.push_back(std::move(listener)); }
  // Length of n MCLK cycles (rounded to the picosecond).
  Time cycles_to_time(uint64_t cycles) const;
  // The core's cycle count at which virtual time reaches `t` (t at or after the current slice).
  uint64_t cycles_at(Time t) const;

  // Idle loops skipped at once rather than executed (sim/fast_forward.h); on by default. Runs
  // with and without it give the same results.
  void set_fast_forward(bool on) { fast_forward_on_ = on; }
  bool fast_forward() const { return fast_forward_on_; }
  uint64_t fast_forwarded_cycles() const { return fast_forward_.skipped_cycles(); }
  // Told of each skip of an idle loop: the virtual times it spans.
  void set_skip_listener(std::function<void(Time from, Time to)> listener) {
    fast_forward_.set_skip_listener(std::move(listener));
  }

  // Sees every instruction before it executes and every exception entry (--trace); the
  // fast-forward skips nothing while it is set. nullptr: none.
  void set_tracer(cpu::Tracer* tracer);
  cpu::Tracer* tracer() const { return tracer_; }
  // Observers of what executes, with its cycles (coverage, profiles): the fast-forward stays
  // on and reports what it applies. Removing one reports the last instruction to it first.
  void add_execution_observer(ExecutionObserver* observer);
  void remove_execution_observer(ExecutionObserver* observer);
  // The fast-forward, about to apply `times` iterations of `steps`, tells the observers.
  void report_skip(std::span<const ExecutedStep> steps, uint64_t times);

  // Runs the core and the events until `end`, until request_stop(), or until the core is at
  // one of its breakpoints (at_breakpoint()), before that instruction. A run that starts where
  // the last one stopped at a breakpoint executes that instruction first. It also executes
  // nothing at or past the core's cycle count `cycle_end`, where time still passes until `end`
  // while the core sleeps: a replay reaches a moment of an earlier run (its cycles and its
  // time) exactly, whatever the slices of that run were.
  void run_until(Time end, uint64_t cycle_end = ~uint64_t{0});
  bool at_breakpoint() const { return parked_at_breakpoint_; }
  // One instruction (or the entry into an interrupt the core takes before it), with the events
  // due before and after it; breakpoints do not count. In IDLE the core first sleeps, time
  // passing from event to event, until an interrupt wakes it (and while MCLK is held, until
  // the hold ends): when that has not happened by `limit`, nothing is executed and it returns
  // false (call again to sleep on).
  bool step(Time limit);
  void request_stop();
  bool stop_requested() const { return stop_requested_; }

  // IDLE mode: the core's clock stops until the interrupt controller asserts IRQ or FIQ.
  void set_idle(bool idle) { idle_ = idle; }
  bool idle() const { return idle_; }

  // MCLK held until `until` (the PLL locking while it gives MCLK): the core executes nothing,
  // time passes from event to event as in IDLE, and no interrupt ends it. A hold that starts
  // or grows tells the hold listeners by how much, so that the blocks clocked by MCLK put
  // off what they count; 0 ends it. set_mclk_held_until sets it without telling anyone (a
  // restored board, whose blocks were saved postponed already).
  void hold_mclk(Time until);
  void set_mclk_held_until(Time until) { held_until_ = until; }
  Time mclk_held_until() const { return held_until_; }
  bool mclk_held() const { return now() < held_until_; }
  void add_mclk_hold_listener(std::function<void(Time length)> listener) {
    hold_listeners_.push_back(std::move(listener));
  }
  // The firmware is in an endless loop ("b .") with IRQ and FIQ disabled: nothing but a
  // reset changes its state. Time still passes for the devices.
  bool halted() const;

 // The core's and the clock's state, the fast-forward's and how the run is cut into probes:
  // sections "core", "mach" and "ffwd". The events are the board's to save (it knows which
  // are its own), memory and the devices too. Listeners, the tracer, the observers and a
  // breakpoint the run was parked at belong to the front ends and stay as they are. A hold
  // of MCLK is not saved: restore() ends it, and the clock's owner derives it again.
  void save(StateWriter& w) const;
  void restore(StateReader& r);

 private:
  void rebase();  // starts a new slice at now()
  // The core's instruction log while anyone observes: once their cycles are known (at the next
  // change of flow, exception entry or skip), the runs go to the execution observers, a batch
  // at a time.
  class Observation final : public cpu::InstructionLog {
   public:
    explicit Observation(Machine& machine) : machine_(machine) {}
    void on_full(uint32_t from) override { report_pending(from); }
    void on_exception(cpu::Exception exception, uint32_t return_link, uint32_t from) override;
    bool begins_run(uint32_t address, bool thumb) override;
    // Everything held, the last run ending at `from` with its cycles so far.
    void report_pending(uint32_t from);
    void report_pending() { report_pending(machine_.cpu_.flow_from()); }  // between runs
    void report_complete();  // everything held but the instruction under way
    void skipped(std::span<const ExecutedStep> steps, uint64_t times);
    void restart();  // counts on from the core's cycle count now (a restored one)

   private:
    // The first n records, records[n] the one after them (that completes the last).
    void deliver(size_t n);
    Machine& machine_;
    // The cycle count from which the first record's cycles count: after a report of what was
    // held, an exception's entry or a skip go with the next record.
    uint64_t mark_ = 0;
    bool first_from_mark_ = false;
  };
  // The core's tracer is the tracer itself (or none); its log observation_ when anyone
  // observes.
  void attach_observation();
  uint64_t time_to_cycles_ceil(Time t) const;

  SystemBus bus_;
  cpu::Arm7tdmi cpu_;
  Scheduler scheduler_;
  uint64_t mclk_hz_ = 8'000'000;  // the crystal until the PLL is programmed
  std::vector<std::function<void()>> mclk_listeners_;
  Time held_until_ = 0;
  std::vector<std::function<void(Time)>> hold_listeners_;
  Time slice_time_ = 0;       // virtual time at the start of the current slice
  uint64_t slice_cycles_ = 0;  // the core's cycle count then
  bool idle_ = false;
  bool stop_requested_ = false;
  bool parked_at_breakpoint_ = false;  // stopped before the instruction at parked_pc_
  uint32_t parked_pc_ = 0;
  FastForward fast_forward_{*this};
  bool fast_forward_on_ = true;
  // With the fast-forward on, the core runs in probes of this many cycles between looks at
  // where it is: short after a skip, longer while it finds no loop.
  static constexpr uint64_t kMinProbe = 256, kMaxProbe = 8192;
  uint64_t probe_ = kMinProbe;
  bool probe_due_ = true;  // false right after a probe that found nothing to skip
  uint64_t stop_requests_ = 0;  // the core's runs cut short by an event, MCLK or request_stop
  cpu::Tracer* tracer_ = nullptr;
  std::vector<ExecutionObserver*> observers_;
  Observation observation_{*this};
};

}  // namespace ev40::sim
