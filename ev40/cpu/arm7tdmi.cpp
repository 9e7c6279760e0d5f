// The reference core, what both instruction sets share: the run loop (run_state, whose own step
// is the full handler, as step() runs every instruction), modes and banked registers,
// exceptions, the direct-memory map and the block transfers. The handlers are in arm_state.h and
// thumb_state.h; the decoded instructions in decode_cache.cpp; the threaded code that run()
// executes them by, and the page on how an instruction runs, in chains.cpp.
#include "cpu/arm7tdmi.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <limits>
#include <type_traits>

#include "cpu/arm_state.h"
#include "cpu/thumb_state.h"

namespace ev40::cpu {

namespace {

constexpr uint32_t kDefinedPsrBits = 0xf00000ffu;  // NZCV, I, F, T, mode: all the core has

struct ExceptionEntry {
  uint32_t vector;
  uint32_t mode;
  bool disables_fiq;
};

constexpr ExceptionEntry kEntries[] = {
    {0x00, 0x13, true},   // reset
    {0x04, 0x1b, false},  // undefined instruction
    {0x08, 0x13, false},  // software interrupt
    {0x0c, 0x17, false},  // prefetch abort
    {0x10, 0x17, false},  // data abort
    {0x18, 0x12, false},  // IRQ
    {0x1c, 0x11, true},   // FIQ
};

}  // namespace

Arm7tdmi::Arm7tdmi(Bus& bus) : bus_(bus), pages_(1u << 20) {
  invalidate_fast_regions();
  reset();
}

Arm7tdmi::Bank Arm7tdmi::bank_of(uint32_t mode_bits) {
  switch (mode_bits & psr::kModeMask) {
    case 0x11: return kBankFiq;
    case 0x12: return kBankIrq;
    case 0x13: return kBankSvc;
    case 0x17: return kBankAbt;
    case 0x1b: return kBankUnd;
    default: return kBankUser;  // user, system, and the values that name no mode
  }
}

void Arm7tdmi::reset() {
  // The registers' contents are unpredictable after a reset; here they start at zero.
  std::fill(std::begin(r_), std::end(r_), 0u);
  for (auto& bank : bank_r8_12_) std::fill(std::begin(bank), std::end(bank), 0u);
  for (auto& bank : bank_r13_14_) std::fill(std::begin(bank), std::end(bank), 0u);
  std::fill(std::begin(spsr_), std::end(spsr_), 0u);
  cpsr_ = static_cast<uint32_t>(Mode::Supervisor) | psr::I | psr::F;
  update_interrupt_ready();
  next_pc_ = 0;
  select_code_region(0);
  if (state_listener_) state_listener_();
}


// One state's loop. It keeps the PC, the cycle and instruction counts and the PC's decoded
// entry in registers; the members are stored for observers but not read back on the common
// path. It returns when the budget is spent, at a breakpoint, after one instruction (Single),
// or when the state changes. Traced: the tracer is called.
//
// Everything that must interrupt the straight run (the budget, request_stop, an interrupt
// that became ready) lowers limit_, so that the loop tests one bound an instruction; the
// entry of an instruction at a breakpoint is decoded with the kBreakpoint mark and no pass
// bit, so that the loop meets it on the path of entries to prepare and tests no address (the
// entries of a breakpoint's address are forgotten when it is set or removed); and the entry
// of the next instruction is the next entry of the page, whose end is an entry that is never
// decoded (as is the entry standing for code outside direct memory).
template <bool Thumb, bool Traced, bool Single>
bool Arm7tdmi::run_state() {
  constexpr uint32_t kStep = Thumb ? 2 : 4;
  uint64_t now = cycles_;
  uint64_t executed = instructions_;
  uint32_t pc = next_pc_ = next_pc_ & ~(kStep - 1);
  Tracer* const tracer = Traced ? tracer_ : nullptr;
  InstructionLog* const log = Traced ? log_ : nullptr;
  select_code_region(pc);
  dropped_code_pages_.clear();  // no run holds an entry of theirs any more
  uint32_t epoch = code_epoch_;
  DecodedOp* e = code_entry<Thumb>(pc);
  limit_ = interrupt_ready_ ? 0 : chain_limit(now);
  bool at_breakpoint_stop = false;
  for (;;) {
    bool interrupt = false;
    if (now >= limit_) [[unlikely]] {
      // The budget is spent, a stop was asked for, an interrupt is ready, or the map or the
      // breakpoints changed.
      if (!Single && now >= end_cycles_) break;
      if (epoch != code_epoch_) {
        epoch = code_epoch_;
        e = code_entry<Thumb>(pc);
      }
      interrupt = interrupt_ready_;
      if (!interrupt) limit_ = chain_limit(now);
      // A breakpoint stops the run before the interrupt is taken.
      if (!Single && interrupt && at_breakpoint(pc)) {
        at_breakpoint_stop = true;
        break;
      }
    }
    if constexpr (!Single) {
      // Decoded code runs by its chains; with a log but no tracer, by the logged chains, which
      // record where the flow changes: a record is added here when it came from elsewhere or
      // the log is empty.
      if (!interrupt && e->chain != &chain_exit && (!Traced || !tracer)) {
        if constexpr (Traced) {
          cycles_ = now;
          log->enter(pc, Thumb, now, r_[14], cpsr_, flow_from_);
          e->chain(*this, e, now, executed);
          flow_from_ = chain_pc_;
        } else if constexpr (kChainSwitch) {
          run_switch(*this, e, now, executed);
        } else {
          e->chain(*this, e, now, executed);
        }
        now = cycles_;
        pc = chain_pc_;
        executed = instructions_;
        if (thumb() != Thumb) break;
        e = chain_entry_ ? chain_entry_ : code_entry<Thumb>(pc);
        continue;
      }
    }
    cycles_ = now;
    bool via_bus = false;
    bool marked = false;  // at a breakpoint, in the single-instruction loop, which runs it
    uint32_t spent;  // the instruction's cycles, with kBranched when it branched
    if (interrupt) [[unlikely]] {
      next_pc_ = pc;
      inst_cycles_ = 0;
      take_interrupt();
      spent = inst_cycles_;
      limit_ = interrupt_ready_ ? 0 : chain_limit(now);
    } else {
      // An ARM entry that is not decoded has no condition bit set (nor has the page's end or
      // the bus entry), so one test finds both a failed condition and an entry to prepare.
      // Thumb entries pass every condition: theirs is the handler's test.
      // Most ARM instructions have the condition AL: their entries pass on one comparison.
      const bool passed = Thumb ? e->fn != nullptr
                                : e->pass == kAlwaysDecoded || e->passes(cpsr_);
      if (!passed && (Thumb || !(e->pass & kDecoded))) [[unlikely]] {
        e = prepare_entry<Thumb>(e, pc);
        via_bus = e == bus_entry_;
        if (via_bus ? at_breakpoint(pc) : (e->pass & kBreakpoint) != 0) {
          if (!Single) {
            at_breakpoint_stop = true;
            break;
          }
          marked = !via_bus;
        }
        // Decoded now: the chain runs it.
        if (!Traced && !Single && !via_bus) continue;
      }
      if (marked) [[unlikely]] {
        if constexpr (Traced) {
          next_pc_ = pc;
          if (log) {
            log->record(pc, e->op, Thumb, now, r_[14], cpsr_, flow_from_);
            flow_from_ = pc + kStep;
          }
          if (tracer) tracer->on_instruction(pc, e->op, Thumb);
        }
        ++executed;
        start_instruction();
        if constexpr (Thumb)
          execute_thumb(pc, e->op);
        else
          execute_arm(pc, e->op);
        spent = inst_cycles_;
      } else if (!via_bus) [[likely]] {
        if constexpr (Traced) {
          next_pc_ = pc;
          if (log) {
            log->record(pc, e->op, Thumb, now, r_[14], cpsr_, flow_from_);
            flow_from_ = pc + kStep;
          }
          if (tracer) tracer->on_instruction(pc, e->op, Thumb);
        }
        ++executed;
        // next_pc_ is not written unless the instruction branches: the loop knows the next
        // address, and the accesses that leave the core write it (publish_next_pc).
        // Thumb code has no condition field but in B<cond>, whose handler looks at it. An
        // instruction that fails its condition costs its fetch alone and needs no R15.
        if (Thumb || passed || e->passes(cpsr_)) {
          start_instruction();
          r_[15] = pc + 2 * kStep;
          e->fn(*this, e->op);
          spent = inst_cycles_;
        } else {
          // Its own way to the next entry: it cannot branch.
          now += failed_condition_cost();
          pc += kStep;
          ++e;
          if constexpr (Single) break;
          continue;
        }
      } else {
        next_pc_ = pc;
        const BusReply reply =
            bus_.read(pc, Thumb ? Width::Half : Width::Word, Access::Fetch, true);
        inst_cycles_ = 1 + reply.waits;
        if (reply.abort) [[unlikely]] {
          next_pc_ = pc;
          enter_exception(Exception::PrefetchAbort, pc + 4);
        } else {
          if constexpr (Traced) {
            if (log) {
              log->record(pc, reply.data, Thumb, now, r_[14], cpsr_, flow_from_);
              flow_from_ = pc + kStep;
            }
            if (tracer) tracer->on_instruction(pc, reply.data, Thumb);
          }
          ++executed;
          if constexpr (Thumb)
            execute_thumb(pc, reply.data);
          else
            execute_arm(pc, reply.data);
        }
        e = bus_entry_ - 1;  // the step below brings it back
        spent = inst_cycles_;
      }
    }
    now += spent;
    if (spent & kBranched) [[unlikely]] {
      now -= kBranched;
      pc = next_pc_;
      if (thumb() != Thumb) break;
      e = code_entry<Thumb>(pc);
    } else {
      pc += kStep;
      ++e;
    }
    if constexpr (Single) break;
  }
  next_pc_ = pc;  // after a branch, pc is already next_pc_
  cycles_ = now;
  instructions_ = executed;
  return at_breakpoint_stop;
}

template <bool Traced, bool Single>
void Arm7tdmi::run_loop() {
  // The instruction where a run starts always executes, even at a breakpoint: that one alone
  // goes through the single-instruction loop, which looks for no breakpoint.
  if (!Single && cycles_ < end_cycles_ && at_breakpoint(next_pc_ & (thumb() ? ~1u : ~3u))) {
    if (thumb())
      run_state<true, Traced, true>();
    else
      run_state<false, Traced, true>();
  }
  do {
    const bool at_breakpoint_stop =
        thumb() ? run_state<true, Traced, Single>() : run_state<false, Traced, Single>();
    if (at_breakpoint_stop) {
      stop_reason_ = StopReason::Breakpoint;
      return;
    }
  } while (!Single && cycles_ < end_cycles_);
}

uint64_t Arm7tdmi::run(uint64_t cycle_budget) {
  const uint64_t start = cycles_;
  end_cycles_ = cycle_budget > std::numeric_limits<uint64_t>::max() - start
                    ? std::numeric_limits<uint64_t>::max()
                    : start + cycle_budget;
  stop_requested_ = false;
  stop_reason_ = StopReason::Budget;
  running_ = true;
  if (tracer_ || log_)
    run_loop<true, false>();
  else
    run_loop<false, false>();
  running_ = false;
  if (stop_requested_) stop_reason_ = StopReason::Requested;
  stop_requested_ = false;
  return cycles_ - start;
}

bool Arm7tdmi::breakpoint_listed(uint32_t address) const {
  return std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
}

uint64_t Arm7tdmi::step() {
  const uint64_t start = cycles_;
  running_ = true;
  run_loop<true, true>();
  running_ = false;
  return cycles_ - start;
}

void Arm7tdmi::request_stop() {
  stop_requested_ = true;
  end_cycles_ = 0;
  limit_ = 0;
}

void Arm7tdmi::set_irq(bool asserted) {
  lines_ = asserted ? lines_ | psr::I : lines_ & ~psr::I;
  update_interrupt_ready();
}

void Arm7tdmi::set_fiq(bool asserted) {
  lines_ = asserted ? lines_ | psr::F : lines_ & ~psr::F;
  update_interrupt_ready();
}

void Arm7tdmi::take_interrupt() {
  // The interrupted instruction's fetch is spent, then the pipeline refills at the vector.
  inst_cycles_ += code_cost_s_;
  const bool fiq = (lines_ & psr::F) && !(cpsr_ & psr::F);
  enter_exception(fiq ? Exception::Fiq : Exception::Irq, next_pc_ + 4);
}

void Arm7tdmi::enter_exception(Exception e, uint32_t return_link) {
  const ExceptionEntry& entry = kEntries[static_cast<int>(e)];
  // Where the flow left: after the instruction that raised the exception, or (an interrupt, a
  // prefetch abort: before an instruction that never ran) where the run loop's flow is.
  const bool raised = e == Exception::Swi || e == Exception::Undefined || e == Exception::DataAbort;
  const uint32_t from = raised ? instruction_address() + (thumb() ? 2 : 4) : flow_from_;
  const uint32_t old = cpsr_;
  uint32_t next = (old & ~(psr::kModeMask | psr::T)) | entry.mode | psr::I;
  if (entry.disables_fiq) next |= psr::F;
  switch_mode(next);
  spsr_[bank_of(entry.mode)] = old;
  r_[14] = return_link;
  branch_to(entry.vector);
  if (log_) log_->on_exception(e, return_link, from);
  if (tracer_) tracer_->on_exception(e, return_link);
}

void Arm7tdmi::data_abort() { enter_exception(Exception::DataAbort, instruction_address() + 8); }

void Arm7tdmi::undefined_instruction() {
  enter_exception(Exception::Undefined, instruction_address() + (thumb() ? 2 : 4));
}

void Arm7tdmi::software_interrupt() {
  enter_exception(Exception::Swi, instruction_address() + (thumb() ? 2 : 4));
}

void Arm7tdmi::switch_mode(uint32_t new_cpsr) {
  const Bank from = bank_of(cpsr_);
  const Bank to = bank_of(new_cpsr);
  if (from != to) {
    bank_r13_14_[from][0] = r_[13];
    bank_r13_14_[from][1] = r_[14];
    if ((from == kBankFiq) != (to == kBankFiq)) {
      // r8..r12: park the outgoing set, bring in the other one.
      const int out = from == kBankFiq ? 1 : 0;
      std::copy(r_ + 8, r_ + 13, bank_r8_12_[out]);
      std::copy(bank_r8_12_[1 - out], bank_r8_12_[1 - out] + 5, r_ + 8);
    }
    r_[13] = bank_r13_14_[to][0];
    r_[14] = bank_r13_14_[to][1];
  }
  const uint32_t old = cpsr_;
  cpsr_ = new_cpsr & kDefinedPsrBits;
  update_interrupt_ready();
  if ((old ^ cpsr_) & (psr::kModeMask | psr::T) && state_listener_) state_listener_();
}

void Arm7tdmi::write_cpsr_fields(uint32_t value, uint32_t field_mask) {
  uint32_t mask = 0;
  if (field_mask & 8) mask |= 0xff000000u;
  if (mode() != Mode::User) {
    if (field_mask & 4) mask |= 0x00ff0000u;
    if (field_mask & 2) mask |= 0x0000ff00u;
    if (field_mask & 1) mask |= 0x000000ffu;
  }
  mask &= ~psr::T;  // only BX and exception returns change the state
  switch_mode((cpsr_ & ~mask) | (value & mask));
}

void Arm7tdmi::restore_cpsr_from_spsr() {
  const Bank bank = bank_of(cpsr_);
  if (bank == kBankUser) return;  // no SPSR in user and system mode: nothing to restore
  switch_mode(spsr_[bank]);
}

void Arm7tdmi::copy_spsr_keeping_state() {
  const Bank bank = bank_of(cpsr_);
  if (bank == kBankUser) return;  // user and system mode: the flags alone, already set
  switch_mode((spsr_[bank] & ~psr::T) | (cpsr_ & psr::T));
}

void Arm7tdmi::set_cpsr(uint32_t value) {
  switch_mode(value);
  select_code_region(next_pc_);
}

uint32_t Arm7tdmi::spsr() const {
  const Bank bank = bank_of(cpsr_);
  return bank == kBankUser ? cpsr_ : spsr_[bank];
}

void Arm7tdmi::set_spsr(uint32_t value) {
  const Bank bank = bank_of(cpsr_);
  if (bank != kBankUser) spsr_[bank] = value & kDefinedPsrBits;
}

uint32_t Arm7tdmi::banked_spsr(Mode m) const {
  const Bank bank = bank_of(static_cast<uint32_t>(m));
  return bank == kBankUser ? 0 : spsr_[bank];
}

void Arm7tdmi::set_banked_spsr(Mode m, uint32_t value) {
  const Bank bank = bank_of(static_cast<uint32_t>(m));
  if (bank != kBankUser) spsr_[bank] = value & kDefinedPsrBits;
}

void Arm7tdmi::set_reg(int r, uint32_t value) {
  if (r == 15) {
    next_pc_ = value & (thumb() ? ~1u : ~3u);
    select_code_region(next_pc_);
  } else {
    r_[r & 15] = value;
  }
}

uint32_t Arm7tdmi::banked_reg(Mode m, int r) const {
  r &= 15;
  if (r == 15) return next_pc_;
  if (r < 8) return r_[r];
  const Bank current = bank_of(cpsr_);
  const Bank wanted = bank_of(static_cast<uint32_t>(m));
  if (r < 13) {
    if ((current == kBankFiq) == (wanted == kBankFiq)) return r_[r];
    return bank_r8_12_[wanted == kBankFiq ? 1 : 0][r - 8];
  }
  return current == wanted ? r_[r] : bank_r13_14_[wanted][r - 13];
}

void Arm7tdmi::set_banked_reg(Mode m, int r, uint32_t value) {
  r &= 15;
  if (r == 15) return set_reg(15, value);
  if (r < 8) {
    r_[r] = value;
    return;
  }
  const Bank current = bank_of(cpsr_);
  const Bank wanted = bank_of(static_cast<uint32_t>(m));
  if (r < 13) {
    if ((current == kBankFiq) == (wanted == kBankFiq))
      r_[r] = value;
    else
      bank_r8_12_[wanted == kBankFiq ? 1 : 0][r - 8] = value;
    return;
  }
  if (current == wanted)
    r_[r] = value;
  else
    bank_r13_14_[wanted][r - 13] = value;
}

uint32_t& Arm7tdmi::user_reg(int r) {
  const Bank current = bank_of(cpsr_);
  if (current == kBankUser || r < 8 || r == 15) return r_[r];
  if (r < 13) return current == kBankFiq ? bank_r8_12_[0][r - 8] : r_[r];
  return bank_r13_14_[kBankUser][r - 13];
}

void Arm7tdmi::block_transfer(const BlockTransfer& t) {
  if (thumb() ? block_transfer_direct<true>(t) : block_transfer_direct<false>(t)) return;
  // An empty list transfers the PC alone and moves the base as if by sixteen registers.
  const uint32_t rlist = t.rlist ? t.rlist : 0x8000u;
  const uint32_t bytes = t.rlist ? 4u * count_registers(rlist) : 0x40u;
  const uint32_t base = r_[t.rn];
  const uint32_t new_base = t.up ? base + bytes : base - bytes;
  uint32_t address = t.up ? base + (t.pre ? 4 : 0) : base - bytes + (t.pre ? 0 : 4);
  address &= ~3u;

  if (!t.load) {
    fetch_was_nonsequential();
    bool ok = true;
    bool first = true;
    for (uint32_t list = rlist; list; list &= list - 1) {
      const int r = __builtin_ctz(list);
      uint32_t value = t.user_bank ? user_reg(r) : r_[r];
      if (r == 15) value += t.pc_store_offset;
      if (ok) ok = store<Width::Word>(address, value, !first);
      else inst_cycles_ += 1;  // the rest of the transfer still takes its cycles
      // The base is written back after the first transfer: a base stored first is the old one.
      if (first && t.writeback) r_[t.rn] = new_base;
      first = false;
      address += 4;
    }
    if (!ok) data_abort();
    return;
  }

  uint32_t loaded[16];
  uint32_t done = 0;  // registers loaded before an abort
  bool ok = true;
  bool first = true;
  for (uint32_t list = rlist; list; list &= list - 1) {
    const int r = __builtin_ctz(list);
    if (ok) {
      ok = load<Width::Word>(address, !first, loaded[r]);
      if (ok) done |= 1u << r;
    } else {
      inst_cycles_ += 1;
    }
    first = false;
    address += 4;
  }
  idle(1);
  if (t.writeback) r_[t.rn] = new_base;
  if (!ok) done &= ~((1u << 15) | (1u << t.rn));  // an aborted LDM loads neither PC nor base
  for (uint32_t list = done & 0x7fffu; list; list &= list - 1) {
    const int r = __builtin_ctz(list);
    (t.user_bank ? user_reg(r) : r_[r]) = loaded[r];
  }
  if (!ok) {
    data_abort();
    return;
  }
  if (done & 0x8000u) {
    if (t.restore_psr) restore_cpsr_from_spsr();
    branch_to(loaded[15]);
  }
}

void Arm7tdmi::publish_next_pc() {
  if (!branched()) next_pc_ = r_[15] - (thumb() ? 2 : 4);
}

bool Arm7tdmi::load_from_bus(uint32_t address, Width width, bool sequential, uint32_t& value) {
  publish_next_pc();
  const BusReply reply = bus_.read(address, width, Access::Load, sequential);
  inst_cycles_ += 1 + reply.waits;
  value = reply.data;
  return !reply.abort;
}

bool Arm7tdmi::store_to_bus(uint32_t address, Width width, uint32_t value, bool sequential) {
  publish_next_pc();
  ++stores_;
  const BusReply reply = bus_.write(address, width, value, sequential);
  inst_cycles_ += 1 + reply.waits;
  return !reply.abort;
}

// The pages wholly inside a region: only those go direct (a partial page is left to the bus).
static std::pair<uint64_t, uint64_t> whole_pages(const FastRegion& r) {
  constexpr uint64_t kPage = FastRegion::kFastPageSize;
  return {(uint64_t{r.base} + kPage - 1) / kPage, (uint64_t{r.base} + r.size) / kPage};
}

Arm7tdmi::State Arm7tdmi::state() const {
  State s;
  std::copy(std::begin(r_), std::end(r_), s.r);
  s.next_pc = next_pc_;
  s.cpsr = cpsr_;
  std::memcpy(s.bank_r8_12, bank_r8_12_, sizeof s.bank_r8_12);
  std::memcpy(s.bank_r13_14, bank_r13_14_, sizeof s.bank_r13_14);
  std::memcpy(s.spsr, spsr_, sizeof s.spsr);
  s.lines = lines_;
  s.cycles = cycles_;
  s.instructions = instructions_;
  s.stores = stores_;
  return s;
}

void Arm7tdmi::set_state(const State& s) {
  static_assert(sizeof s.bank_r13_14 == sizeof bank_r13_14_ && sizeof s.spsr == sizeof spsr_);
  std::copy(std::begin(s.r), std::end(s.r), r_);
  next_pc_ = s.next_pc;
  cpsr_ = s.cpsr;
  std::memcpy(bank_r8_12_, s.bank_r8_12, sizeof bank_r8_12_);
  std::memcpy(bank_r13_14_, s.bank_r13_14, sizeof bank_r13_14_);
  std::memcpy(spsr_, s.spsr, sizeof spsr_);
  lines_ = s.lines & (psr::I | psr::F);
  cycles_ = s.cycles;
  inst_cycles_ = 0;
  instructions_ = s.instructions;
  stores_ = s.stores;
  update_interrupt_ready();
  invalidate_fast_regions();  // also selects the code region of the restored PC
  if (state_listener_) state_listener_();
}

void Arm7tdmi::invalidate_fast_regions() {
  // Only the pages of the regions installed so far hold a region's or a code page's mark.
  for (uint32_t i = 1; i <= region_count_; ++i) {
    const auto [begin, end] = whole_pages(regions_[i]);
    for (uint64_t page = begin; page < end && page < pages_.size(); ++page) pages_[page] = 0;
  }
  region_count_ = 0;
  // The decoded code goes with the map. A run under way still holds an entry of its page:
  // the pages are kept until the next run starts, and the loop looks again at the PC's entry
  // before the next instruction (limit_).
  drop_code_pages();
  for (const FastRegion& r : bus_.fast_regions()) {
    if (!r.host || r.size == 0 || region_count_ >= kMaxRegions) continue;
    regions_[++region_count_] = r;
  }
  for (uint32_t i = 1; i <= region_count_; ++i) {
    const auto [begin, end] = whole_pages(regions_[i]);
    for (uint64_t page = begin; page < end && page < pages_.size(); ++page) pages_[page] = i;
  }
  select_code_region(next_pc_);
}

void Arm7tdmi::select_code_region(uint32_t address) {
  code_region_ = region_at(address);
  code_region_thumb_ = thumb();
  uint8_t waits[2][3];
  if (code_region_ || bus_.memory_waits(address, waits)) {
    const auto& table = code_region_ ? code_region_->waits : waits;
    const int w = code_region_thumb_ ? width_index(Width::Half) : width_index(Width::Word);
    code_cost_s_ = 1 + table[1][w];
    const uint32_t cost_n = 1 + table[0][w];
    code_cost_n_extra_ = cost_n - code_cost_s_;
    code_cost_refill_ = cost_n + code_cost_s_;
  } else {
    code_cost_s_ = 1;
    code_cost_n_extra_ = 0;
    code_cost_refill_ = 2;
  }
}

// The entries of a breakpoint's address are decoded again, with or without the mark.
void Arm7tdmi::add_breakpoint(uint32_t address) {
  if (std::find(breakpoints_.begin(), breakpoints_.end(), address) == breakpoints_.end())
    breakpoints_.push_back(address);
  update_breakpoint_filter();
  invalidate_code(address & ~3u, 4);
}

void Arm7tdmi::remove_breakpoint(uint32_t address) {
  breakpoints_.erase(std::remove(breakpoints_.begin(), breakpoints_.end(), address),
                     breakpoints_.end());
  update_breakpoint_filter();
  invalidate_code(address & ~3u, 4);
}

void Arm7tdmi::clear_breakpoints() {
  const std::vector<uint32_t> removed = std::move(breakpoints_);
  breakpoints_.clear();
  update_breakpoint_filter();
  for (uint32_t address : removed) invalidate_code(address & ~3u, 4);
}

void Arm7tdmi::set_tracer(Tracer* tracer) {
  tracer_ = tracer;
  update_breakpoint_filter();
}

void Arm7tdmi::update_breakpoint_filter() {
  std::fill(std::begin(breakpoint_filter_), std::end(breakpoint_filter_), false);
  for (uint32_t address : breakpoints_) breakpoint_filter_[(address >> 1) & 1023] = true;
  limit_ = 0;  // a run under way looks at the list again before its next instruction
}

}  // namespace ev40::cpu
