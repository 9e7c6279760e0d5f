#include "sim/machine.h"

#include <algorithm>

namespace ev40::sim {

Machine::Machine() : cpu_(bus_) {
  bus_.set_on_map_changed([this] { cpu_.invalidate_fast_regions(); });
  bus_.set_on_memory_written([this](uint32_t address, uint32_t size) {
    cpu_.invalidate_code(address, size);
  });
  scheduler_.set_on_earlier([this] {
    ++stop_requests_;
    cpu_.request_stop();
  });
}

Time Machine::now() const {
  return slice_time_ + cycles_to_time(cpu_.cycles() - slice_cycles_);
}

Time Machine::cycles_to_time(uint64_t cycles) const {
  return mul_div(cycles, kSecond, mclk_hz_, mclk_hz_ / 2);
}

// Fits 64 bits: the clock is far below 1 THz, so there are fewer cycles than picoseconds.
uint64_t Machine::time_to_cycles_ceil(Time t) const { return mul_div(t, mclk_hz_, kSecond, kSecond - 1); }

uint64_t Machine::cycles_at(Time t) const {
  if (t <= slice_time_) return slice_cycles_;
  const uint64_t cycles = time_to_cycles_ceil(t - slice_time_);
  return cycles > ~uint64_t{0} - slice_cycles_ ? ~uint64_t{0} : slice_cycles_ + cycles;
}

void Machine::rebase() {
  slice_time_ = now();
  slice_cycles_ = cpu_.cycles();
}

void Machine::set_mclk_hz(uint64_t hz) {
  if (hz == 0 || hz == mclk_hz_) return;
  // What executed before goes to the observers at the rate it ran at.
  if (!observers_.empty()) observation_.report_complete();
  rebase();
  mclk_hz_ = hz;
  ++stop_requests_;
  cpu_.request_stop();  // the slice's budget was counted at the old rate
  for (auto& listener : mclk_listeners_) listener();
}

void Machine::hold_mclk(Time until) {
  const Time from = std::max(now(), held_until_);
  held_until_ = until;
  if (until <= from) return;
  ++stop_requests_;
  cpu_.request_stop();  // the core stops after the access that started it
  for (auto& listener : hold_listeners_) listener(until - from);
}

void Machine::request_stop() {
  stop_requested_ = true;
  ++stop_requests_;
  cpu_.request_stop();
}

bool Machine::halted() const {
  const uint32_t stopped = cpu::psr::I | cpu::psr::F;
  if ((cpu_.cpsr() & stopped) != stopped) return false;
  uint32_t word = 0;
  const uint32_t pc = cpu_.reg(15);
  if (cpu_.thumb()) return bus_.peek(pc, cpu::Width::Half, word) && word == 0xe7fe;  // b .
  return bus_.peek(pc, cpu::Width::Word, word) && (word & 0x0fffffff) == 0x0afffffe &&
         (word >> 28) == 0xe;
}

void Machine::run_until(Time end, uint64_t cycle_end) {
  stop_requested_ = false;
  // True when the last round ended only because the fast-forward cut the run into probes: the
  // core goes on as it would have in one run. A halt is recognised only where a run without
  // the fast-forward would look for one (at an event, a stop or a new run), since the moment
  // the core's cycles stop counting must not depend on the probes.
  bool probing = false;
  while (!stop_requested_) {
    const bool may_halt = !probing;
    probing = false;
    const Time t = now();
    scheduler_.run_due(t);
    if (stop_requested_ || t >= end) break;
    const Time next = std::min(end, scheduler_.next_time());
    if (next <= t) continue;
    if (t < held_until_) {
      slice_time_ = std::min(next, held_until_);
      slice_cycles_ = cpu_.cycles();
      continue;
    }
    if (idle_ && (cpu_.irq_line() || cpu_.fiq_line())) idle_ = false;
    if (idle_ || (may_halt && halted())) {
      // Nothing for the core to do: let time pass to the next event.
      slice_time_ = next;
      slice_cycles_ = cpu_.cycles();
      continue;
    }
    if (cpu_.cycles() >= cycle_end) break;
    const uint32_t pc = cpu_.reg(15);
    if (cpu_.has_breakpoint(pc) && !(parked_at_breakpoint_ && parked_pc_ == pc)) {
      // A slice that ended just before a breakpoint: the core would not stop there by itself.
      parked_at_breakpoint_ = true;
      parked_pc_ = pc;
      break;
    }
    // The run stops at the first instruction boundary at or past `target`, however it is cut
    // into probes and skips.
    const uint64_t target = std::max(std::min(cycles_at(next), cycle_end), cpu_.cycles() + 1);
    uint64_t stop = target;
    if (fast_forward_on_) {
      if (probe_due_) {
        const uint64_t before = cpu_.cycles();
        const uint64_t requests = stop_requests_;
        if (fast_forward_.run(target)) {
          probe_ = kMinProbe;
          probing = true;
          continue;
        }
        // What the probe executed may have moved the next event: look again before running.
        if (cpu_.cycles() != before) {
          probe_due_ = false;
          probing = stop_requests_ == requests && cpu_.cycles() < target;
          continue;
        }
      }
      stop = std::min(target, cpu_.cycles() + probe_);
      probe_ = std::min(probe_ * 2, kMaxProbe);
      probe_due_ = true;
    }
    const uint64_t requests = stop_requests_;
    cpu_.run(stop - cpu_.cycles());
    probing = cpu_.cycles() < target && stop_requests_ == requests &&
              cpu_.stop_reason() == cpu::StopReason::Budget;
    parked_at_breakpoint_ = cpu_.stop_reason() == cpu::StopReason::Breakpoint;
    parked_pc_ = cpu_.reg(15);
    if (parked_at_breakpoint_) break;
  }
}

void Machine::set_tracer(cpu::Tracer* tracer) {
  tracer_ = tracer;
  attach_observation();
}

void Machine::add_execution_observer(ExecutionObserver* observer) {
  observation_.report_pending();  // to those already watching; the new one starts here
  observers_.push_back(observer);
  attach_observation();
}

void Machine::remove_execution_observer(ExecutionObserver* observer) {
  observation_.report_pending();
  std::erase(observers_, observer);
  attach_observation();
}

void Machine::attach_observation() {
  cpu_.set_tracer(tracer_);
  cpu_.set_instruction_log(observers_.empty() ? nullptr : &observation_);
}

void Machine::report_skip(std::span<const ExecutedStep> steps, uint64_t times) {
  if (!observers_.empty()) observation_.skipped(steps, times);
}

void Machine::Observation::deliver(size_t n) {
  if (first_from_mark_) records[0].start = static_cast<uint32_t>(mark_);
  first_from_mark_ = false;
  for (ExecutionObserver* o : machine_.observers_) o->on_executed({records.data(), n});
}

void Machine::Observation::report_pending(uint32_t from) {
  const cpu::Arm7tdmi& cpu = machine_.cpu_;
  const uint64_t now = cpu.cycles();
  ExecutedRun last{0, from, static_cast<uint32_t>(now), cpu.reg(14), InstructionLog::state(0, cpu.thumb(), ExecutedRun::kAlways)};
  // A record whose run has not begun (a branch's target not reached yet) is not reported: the
  // completing record takes where the flow came from, and the branch.
  if (count > 0 && records[count - 1].pc == from) {
    const ExecutedRun& empty = records[count - 1];
    last.from = empty.from;
    last.state = (empty.state & (ExecutedRun::kThumb | ExecutedRun::kBranchMask)) | ExecutedRun::kAlways;
    --count;
  }
  if (count > 0) {
    records[count] = last;
    deliver(count);
    count = 0;
  } else if (first_from_mark_) {
    return;  // nothing reported since the mark: its cycles still go with the next record
  }
  mark_ = now;
  first_from_mark_ = true;
}

void Machine::Observation::restart() {
  count = 0;
  mark_ = machine_.cpu_.cycles();
  first_from_mark_ = true;
}

void Machine::Observation::report_complete() {
  const cpu::Arm7tdmi& cpu = machine_.cpu_;
  if (!cpu.running()) return report_pending();
  // During an instruction: what ran before it, and a record of its own to go on from.
  const uint32_t pc = cpu.executing_address();
  if (count == 0) return;
  if (records[count - 1].pc == pc) {
    if (count < 2) return;
    deliver(count - 1);
    records[0] = records[count - 1];
    count = 1;
    return;
  }
  const ExecutedRun under_way{pc, pc, static_cast<uint32_t>(cpu.cycles()), cpu.reg(14),
                              InstructionLog::state(cpu.cpsr(), cpu.thumb(), ExecutedRun::kAlways)};
  records[count] = under_way;
  deliver(count);
  records[0] = under_way;
  count = 1;
}

void Machine::Observation::on_exception(cpu::Exception exception, uint32_t return_link, uint32_t from) {
  report_pending(from);
  for (ExecutionObserver* o : machine_.observers_) o->on_exception(exception, return_link);
}

bool Machine::Observation::begins_run(uint32_t address, bool thumb) {
  for (ExecutionObserver* o : machine_.observers_)
    if (o->begins_run(address, thumb)) return true;
  return false;
}

void Machine::Observation::skipped(std::span<const ExecutedStep> steps, uint64_t times) {
  report_pending();
  for (ExecutionObserver* o : machine_.observers_) o->on_skipped(steps, times);
  uint64_t cycles = 0;
  for (const ExecutedStep& step : steps) cycles += step.cycles;
  mark_ += cycles * times;  // applied by the fast-forward right after this
}

bool Machine::step(Time limit) {
  for (;;) {
    const Time t = now();
    scheduler_.run_due(t);
    const bool held = t < held_until_;
    if (!held && idle_ && (cpu_.irq_line() || cpu_.fiq_line())) idle_ = false;
    if (!held && !idle_) break;
    if (t >= limit) return false;
    slice_time_ = std::min({limit, scheduler_.next_time(), held ? held_until_ : kNever});
    slice_cycles_ = cpu_.cycles();
  }
  cpu_.step();
  parked_at_breakpoint_ = false;
  scheduler_.run_due(now());
  return true;
}

void Machine::save(StateWriter& w) const {
  const cpu::Arm7tdmi::State s = cpu_.state();
  w.begin_section("core");
  for (uint32_t v : s.r) w.u32(v);
  w.u32(s.next_pc);
  w.u32(s.cpsr);
  for (const auto& bank : s.bank_r8_12)
    for (uint32_t v : bank) w.u32(v);
  for (const auto& bank : s.bank_r13_14)
    for (uint32_t v : bank) w.u32(v);
  for (uint32_t v : s.spsr) w.u32(v);
  w.u32(s.lines);
  w.u64(s.cycles);
  w.u64(s.instructions);
  w.u64(s.stores);
  w.end_section();

  w.begin_section("mach");
  w.u64(mclk_hz_);
  w.u64(slice_time_);
  w.u64(slice_cycles_);
  w.flag(idle_);
  w.flag(fast_forward_on_);
  w.u64(probe_);
  w.flag(probe_due_);
  w.u64(stop_requests_);
  w.end_section();
  fast_forward_.save(w);
}

void Machine::restore(StateReader& r) {
  cpu::Arm7tdmi::State s{};
  r.begin_section("core");
  for (uint32_t& v : s.r) v = r.u32();
  s.next_pc = r.u32();
  s.cpsr = r.u32();
  for (auto& bank : s.bank_r8_12)
    for (uint32_t& v : bank) v = r.u32();
  for (auto& bank : s.bank_r13_14)
    for (uint32_t& v : bank) v = r.u32();
  for (uint32_t& v : s.spsr) v = r.u32();
  s.lines = r.u32();
  s.cycles = r.u64();
  s.instructions = r.u64();
  s.stores = r.u64();
  r.end_section();

  r.begin_section("mach");
  const uint64_t hz = r.u64();
  if (hz == 0) r.fail("MCLK at 0 Hz");
  const Time slice_time = r.u64();
  const uint64_t slice_cycles = r.u64();
  if (slice_cycles > s.cycles) r.fail("a slice that began after the core's cycle count");
  const bool idle = r.flag();
  const bool fast_forward_on = r.flag();
  const uint64_t probe = r.u64();
  if (probe < kMinProbe || probe > kMaxProbe) r.fail("a probe of " + std::to_string(probe) + " cycles");
  const bool probe_due = r.flag();
  const uint64_t stop_requests = r.u64();
  r.end_section();
  fast_forward_.restore(r);

  observation_.report_pending();  // the last run of the history left behind
  cpu_.set_state(s);
  observation_.restart();  // nothing pending now: counts on from the restored cycles
  mclk_hz_ = hz;
  slice_time_ = slice_time;
  slice_cycles_ = slice_cycles;
  idle_ = idle;
  fast_forward_on_ = fast_forward_on;
  probe_ = probe;
  probe_due_ = probe_due;
  stop_requests_ = stop_requests;
  stop_requested_ = false;
  parked_at_breakpoint_ = false;
  held_until_ = 0;
}

}  // namespace ev40::sim
