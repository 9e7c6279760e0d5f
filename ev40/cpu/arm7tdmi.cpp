// What both instruction sets share: the run loop, modes and banked registers, exceptions,
// the direct-memory map and the block transfers.
#include "cpu/arm7tdmi.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <limits>
#include <type_traits>

#include "cpu/arm_state.h"
#include "cpu/thumb_state.h"

// A chain's jump to the next one. Native compilers make these calls in tail position jumps by
// themselves; clang for WebAssembly (with its tail calls, -mtail-call) makes return_call only of
// a call that ends its own block, and not of the calls whose returns it merged, unless told to
// (EV40_CHAIN_TAIL_CALLS, the WebAssembly build): each instruction is then a call and a return
// down to the chain's depth.
#ifdef EV40_CHAIN_TAIL_CALLS
#define EV40_CHAIN_JUMP [[clang::musttail]]
#else
#define EV40_CHAIN_JUMP
#endif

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

template <bool Thumb>
uint32_t Arm7tdmi::fetch_word(const uint8_t* p) {
  if constexpr (Thumb) {
    uint16_t half;
    __builtin_memcpy(&half, p, 2);
    return half;
  } else {
    uint32_t word;
    __builtin_memcpy(&word, p, 4);
    return word;
  }
}

// The decoded form of the instruction whose bytes are at `p`.
// Logged: with the chains that add the log's records.
template <bool Thumb>
void Arm7tdmi::decode(DecodedOp& d, const uint8_t* p, uint32_t pc, bool logged) {
  constexpr uint32_t kPage = FastRegion::kFastPageSize;
  const uint32_t op = fetch_word<Thumb>(p);
  d.op = op;
  if constexpr (Thumb) {
    d.fn = kThumbTable[op >> 6];
    set_chain(d, kThumbChains[logged][op >> 6]);
    d.pass = 0xffff;
    if ((op >> 13) == 0 && ((op >> 11) & 3) != 3)  // LSL, LSR, ASR by an immediate
      set_chain(d, kThumbShiftChains[logged][((op >> 6) & 0x60) | ((op >> 6) & 31)]);
    const uint32_t rd = (op & 7) | ((op >> 4) & 8), rs = (op >> 3) & 15;
    if ((op >> 10) == 0b010001 && ((op >> 8) & 3) != 3 && rd != 15 && rs != 15)
      set_chain(d, kThumbHighChains[logged][(op >> 6) & 15]);  // ADD, CMP, MOV of high registers, no PC
    const uint32_t cond = (op >> 8) & 15;
    int32_t offset = 0;
    bool branch = false;
    if ((op >> 12) == 0b1101 && cond < 0xe) {
      d.pass = alu::kConditionTable[cond];
      offset = static_cast<int32_t>(op << 24) >> 23;
      branch = true;
    } else if ((op >> 11) == 0b11100) {
      offset = static_cast<int32_t>(op << 21) >> 20;
      branch = true;
    }
    const uint32_t target = pc + 4 + static_cast<uint32_t>(offset);
    if (branch && target / kPage == pc / kPage) {
      d.branch_entries = static_cast<int16_t>(static_cast<int32_t>(target - pc) / 2);
      if (logged)
        set_chain(d, (op >> 12) == 0b1101 ? &chain_near_branch<true, true, false, true>
                                       : &chain_near_branch<true, false, false, true>);
      else
        set_chain(d, (op >> 12) == 0b1101 ? &chain_near_branch<true, true, false>
                                       : &chain_near_branch<true, false, false>);
    }
  } else {
    d.fn = arm_handler(op);
    d.pass = alu::kConditionTable[op >> 28] | kDecoded;
    const uint32_t key = ((op >> 16) & 0xff0) | ((op >> 4) & 0xf);
    if (d.fn != arm_table_handler(op)) {  // a test writing the CPSR: its handler, called
      if (logged)
        set_chain(d, (op >> 28) == 0xe ? &chain_step<false, nullptr, false, true, true>
                                    : &chain_step<false, nullptr, true, true, true>);
      else
        set_chain(d, (op >> 28) == 0xe ? &chain_step<false, nullptr> : &chain_step<false, nullptr, true>);
    } else if ((op & 0x0e000ff0u) == 0 && (op & 0x01900000u) != 0x01000000u) {
      set_chain(d, kArmPlainChains[logged][(op >> 28) != 0xe][(op >> 20) & 31]);  // a register as it is
    } else {
      set_chain(d, (op >> 28) == 0xe ? kArmChains[logged][key] : kArmConditionalChains[logged][key]);
    }
    const uint32_t target = pc + 8 + static_cast<uint32_t>(static_cast<int32_t>(op << 8) >> 6);
    if ((op & 0x0e000000u) == 0x0a000000u && target / kPage == pc / kPage) {
      d.branch_entries = static_cast<int16_t>(static_cast<int32_t>(target - pc) / 4);
      const bool link = op & 0x01000000u;
      if (logged && (op >> 28) == 0xe)
        set_chain(d, link ? &chain_near_branch<false, false, true, true> : &chain_near_branch<false, false, false, true>);
      else if (logged)
        set_chain(d, link ? &chain_near_branch<false, true, true, true> : &chain_near_branch<false, true, false, true>);
      else if ((op >> 28) == 0xe)
        set_chain(d, link ? &chain_near_branch<false, false, true> : &chain_near_branch<false, false, false>);
      else
        set_chain(d, link ? &chain_near_branch<false, true, true> : &chain_near_branch<false, true, false>);
    }
  }
}

template <bool Thumb, bool Conditional, bool Link, bool Logged>
void Arm7tdmi::chain_near_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  if constexpr (Conditional)
    if (!((e->pass >> (c.cpsr_ >> 28)) & 1))
      EV40_CHAIN_JUMP return chain_next<Thumb, Logged>(c, e + 1, now + c.code_cost_s_, executed + 1);
  if constexpr (Link) c.r_[14] = e->address + 4;
  EV40_CHAIN_JUMP return chain_next<Thumb, Logged>(c, e + e->branch_entries,
                                                   now + c.code_cost_s_ + c.code_cost_refill_, executed + 1);
}

// The chains. Each does what the loop does for a decoded entry: the cycles before the
// instruction published, the fetch's S cycle, R15 as the instruction reads it, then the handler
// (inlined: a constant, in its chained form), then the next entry or the branch's target. A
// handler that bailed runs again as the full handler of its entry.
template <bool Thumb, auto Handler, bool Conditional, bool ReadsPc, bool Logged>
void Arm7tdmi::chain_step(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  constexpr uint32_t kStep = Thumb ? 2 : 4;
  // Handler nullptr: the entry's own full handler (known by its type: a sanitizer's build
  // takes a function's address for no constant).
  constexpr bool kFull = std::is_same_v<decltype(Handler), std::nullptr_t>;
  // An instruction that fails its condition costs its fetch alone and needs no R15.
  if constexpr (Conditional)
    if (!((e->pass >> (c.cpsr_ >> 28)) & 1))
      EV40_CHAIN_JUMP return chain_next<Thumb, Logged>(c, e + 1, now + c.code_cost_s_, executed + 1);
  // The chained forms call nothing: no device reads the cycles before the instruction.
  if constexpr (kFull) c.cycles_ = now;
  // A fetch costs a few cycles: the bits kBranched and kBail are the handler's alone, so that
  // the test for them goes where the handler sets neither.
  const uint32_t fetch = c.code_cost_s_;
  if (fetch > 256) __builtin_unreachable();  // 1 + a wait count of a byte
  c.inst_cycles_ = fetch;
  if constexpr (ReadsPc) c.r_[15] = e->address + 2 * kStep;
  if constexpr (kFull)
    e->fn(c, e->op);
  else
    Handler(c, e->op);
  const uint32_t spent = c.inst_cycles_;
  if (spent & (kBranched | kBail)) [[unlikely]] {
    if (!kFull && (spent & kBail)) {
      // Most likely to bail again (a device's register polled, a call to another region): the
      // entry keeps its full handler from now on.
      set_chain(*e, Conditional ? &chain_step<false, nullptr, true, true, Logged>
                             : &chain_step<Thumb, nullptr, false, true, Logged>);
      EV40_CHAIN_JUMP return chain_step<Thumb, nullptr, false, true, Logged>(c, e, now, executed);
    }
    EV40_CHAIN_JUMP return chain_branch<Thumb, Logged>(c, e, now + spent - kBranched, executed + 1);
  }
  EV40_CHAIN_JUMP return chain_next<Thumb, Logged>(c, e + 1, now + spent, executed + 1);
}

template <bool Thumb>
[[gnu::always_inline]] inline bool Arm7tdmi::log_chained(Arm7tdmi& c, const DecodedOp* e, uint64_t now) {
  InstructionLog& log = *c.log_;
  if (e->chain == &chain_exit || log.full()) [[unlikely]] return false;
  log.append(e->address, e->op, Thumb, now, c.r_[14], c.cpsr_);
  return true;
}

template <bool Thumb, bool Logged>
[[gnu::always_inline]] inline void Arm7tdmi::chain_next(Arm7tdmi& c, DecodedOp* e, uint64_t now,
                                                       uint64_t executed) {
  if (now >= c.limit_) [[unlikely]]
    EV40_CHAIN_JUMP return chain_exit(c, e, now, executed);
  if constexpr (Logged)
    if (!log_chained<Thumb>(c, e, now)) [[unlikely]]
      EV40_CHAIN_JUMP return chain_exit(c, e, now, executed);
  EV40_CHAIN_JUMP return e->chain(c, e, now, executed);
}

template <bool Thumb, bool Logged>
void Arm7tdmi::chain_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  const uint32_t pc = c.next_pc_;
  if (c.thumb() != Thumb || now >= c.limit_) return chain_exit_at(c, pc, now, executed);
  e = c.code_entry<Thumb>(pc);
  if (e == c.bus_entry_) return chain_exit_at(c, pc, now, executed);
  if constexpr (Logged)
    if (!log_chained<Thumb>(c, e, now)) return chain_exit(c, e, now, executed);
  EV40_CHAIN_JUMP return e->chain(c, e, now, executed);
}

void Arm7tdmi::chain_exit(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  c.chain_entry_ = e;
  c.chain_pc_ = e->address;
  c.cycles_ = now;
  c.instructions_ = executed;
}

void Arm7tdmi::chain_exit_at(Arm7tdmi& c, uint32_t pc, uint64_t now, uint64_t executed) {
  c.chain_entry_ = nullptr;
  c.chain_pc_ = pc;
  c.cycles_ = now;
  c.instructions_ = executed;
}

// Formats 1 to 4, 7 to 11, 12 from SP, 13 to 15 read no R15 (their chained forms make no
// access that could abort, nor a stored PC).
template <uint32_t K>
constexpr bool Arm7tdmi::thumb_reads_pc() {
  constexpr uint32_t op = K << 6;
  if constexpr ((op >> 13) == 0b000 || (op >> 13) == 0b001 || (op >> 10) == 0b010000) return false;
  else if constexpr ((op >> 12) == 0b0101 || (op >> 13) == 0b011 || (op >> 12) == 0b1000 ||
                     (op >> 12) == 0b1001) return false;
  else if constexpr ((op >> 11) == 0b10101 || (op >> 8) == 0b10110000) return false;
  else if constexpr ((op >> 12) == 0b1011 && ((op >> 9) & 3) == 2) return false;  // PUSH, POP
  else if constexpr ((op >> 12) == 0b1100) return false;
  else return true;
}

// The chains of the handler tables' entries (ArmOps::handler, ThumbOps::handler).
const std::array<Arm7tdmi::Chain, 4096> Arm7tdmi::kArmChains[2] = {
    chain_table<4096>([]<size_t K>() -> Chain { return &chain_step<false, ArmOps::handler<K, true>()>; }),
    chain_table<4096>([]<size_t K>() -> Chain {
      return &chain_step<false, ArmOps::handler<K, true>(), false, true, true>;
    })};
const std::array<Arm7tdmi::Chain, 4096> Arm7tdmi::kArmConditionalChains[2] = {
    chain_table<4096>([]<size_t K>() -> Chain { return &chain_step<false, ArmOps::handler<K, true>(), true>; }),
    chain_table<4096>([]<size_t K>() -> Chain {
      return &chain_step<false, ArmOps::handler<K, true>(), true, true, true>;
    })};
const std::array<Arm7tdmi::Chain, 1024> Arm7tdmi::kThumbChains[2] = {
    chain_table<1024>([]<size_t K>() -> Chain {
      return &chain_step<true, ThumbOps::handler<K, true>(), false, thumb_reads_pc<K>()>;
    }),
    chain_table<1024>([]<size_t K>() -> Chain {
      return &chain_step<true, ThumbOps::handler<K, true>(), false, thumb_reads_pc<K>(), true>;
    })};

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
      // Decoded code runs by its chains; with a log but no tracer, by the logged chains, the
      // first instruction's record added here.
      if (!interrupt && e->chain != &chain_exit && (!Traced || !tracer)) {
        if constexpr (Traced) {
          cycles_ = now;
          log->record(pc, e->op, Thumb, now, r_[14], cpsr_);
          e->chain(*this, e, now, executed);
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
                                : e->pass == kAlwaysDecoded || ((e->pass >> (cpsr_ >> 28)) & 1);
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
          if (log) log->record(pc, e->op, Thumb, now, r_[14], cpsr_);
          if (tracer) tracer->on_instruction(pc, e->op, Thumb);
        }
        ++executed;
        inst_cycles_ = code_cost_s_;
        if constexpr (Thumb)
          execute_thumb(pc, e->op);
        else
          execute_arm(pc, e->op);
        spent = inst_cycles_;
      } else if (!via_bus) [[likely]] {
        if constexpr (Traced) {
          next_pc_ = pc;
          if (log) log->record(pc, e->op, Thumb, now, r_[14], cpsr_);
          if (tracer) tracer->on_instruction(pc, e->op, Thumb);
        }
        ++executed;
        // next_pc_ is not written unless the instruction branches: the loop knows the next
        // address, and the accesses that leave the core write it (publish_next_pc).
        // Thumb code has no condition field but in B<cond>, whose handler looks at it. An
        // instruction that fails its condition costs its fetch alone and needs no R15.
        if (Thumb || passed || ((e->pass >> (cpsr_ >> 28)) & 1)) {
          inst_cycles_ = code_cost_s_;
          r_[15] = pc + 2 * kStep;
          e->fn(*this, e->op);
          spent = inst_cycles_;
        } else {
          // Its own way to the next entry: it cannot branch.
          now += code_cost_s_;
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
            if (log) log->record(pc, reply.data, Thumb, now, r_[14], cpsr_);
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

template <bool Thumb>
inline Arm7tdmi::DecodedOp* Arm7tdmi::code_entry(uint32_t pc) {
  constexpr uint32_t kPage = FastRegion::kFastPageSize;
  if (page_key(pc / kPage, Thumb) == entry_page_) [[likely]]
    return entry_page_entries_ + (pc % kPage) / (Thumb ? 2 : 4);
  return enter_code_page(pc, Thumb);
}

template <bool Thumb>
Arm7tdmi::DecodedOp* Arm7tdmi::prepare_entry(DecodedOp* e, uint32_t pc) {
  if (e == bus_entry_ || e->pass == kPageEnd) {
    // Code outside direct memory, or past the end of a page: find where the PC is now.
    if (!code_region_ || pc - code_region_->base >= code_region_->size) select_code_region(pc);
    e = enter_code_page(pc, Thumb);
    if (e == bus_entry_ || e->fn) return e;
  }
  decode<Thumb>(*e, entry_page_host_ + pc % FastRegion::kFastPageSize, pc, chains_logged_);
  if (at_breakpoint(pc)) [[unlikely]] {
    // Decoded, but met by the loop only on this path: no pass bit, no Thumb handler.
    e->pass = kBreakpoint;
    set_chain(*e, &chain_exit);
    if constexpr (Thumb) e->fn = nullptr;
    return e;
  }
  constexpr uint32_t kStep = Thumb ? 2 : 4, kCount = FastRegion::kFastPageSize / kStep;
  const uint32_t index = (pc % FastRegion::kFastPageSize) / kStep;
  if (index > 0) fuse_pair<Thumb>(e - 1, e);
  if (index + 1 < kCount) fuse_pair<Thumb>(e, e + 1);
  return e;
}

// A test (CMP, CMN, TST, TEQ; Thumb: CMP, CMN, TST of low registers) right before a near
// B<cond>: the test's entry runs both, the flags going from one to the other in a host
// register. Both must be decoded plainly (not at a breakpoint, not fused already).
template <bool Thumb>
void Arm7tdmi::fuse_pair(DecodedOp* test, DecodedOp* branch) {
  // Both decoded alike, plain or logged (a page is decoded one way).
  const bool logged = branch->chain == near_conditional_branch<Thumb>(true);
  if (!logged && branch->chain != near_conditional_branch<Thumb>(false)) return;
  const uint32_t op = test->op;
  Chain fused = nullptr;
  if constexpr (Thumb) {
    if (test->chain == kThumbChains[logged][op >> 6]) fused = kThumbTestBranchChains[logged][op >> 6];
  } else {
    const uint32_t key = ((op >> 16) & 0xff0) | ((op >> 4) & 0xf);
    const bool test_op = (op & 0x0d900000u) == 0x01100000u;  // opcode 8..11 with S
    if (test_op && (op >> 28) == 0xe && test->chain == kArmChains[logged][key])
      fused = kArmTestBranchChains[logged][((op >> 19) & 0x40) | ((op >> 17) & 0x30) | ((op >> 4) & 0xf)];
    else if (test_op && test->chain == kArmPlainChains[logged][0][(op >> 20) & 31])
      fused = kArmPlainTestBranchChains[logged][(op >> 21) & 3];
  }
  if (fused) set_chain(*test, fused);
}

template <bool Thumb, auto Handler, bool Logged>
void Arm7tdmi::chain_test_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  const uint32_t fetch = c.code_cost_s_;
  c.inst_cycles_ = fetch;
  if constexpr (!Thumb) c.r_[15] = e->address + 8;  // the Thumb tests fused read low registers
  Handler(c, e->op);  // sets the flags, cannot branch nor bail
  now += c.inst_cycles_;
  DecodedOp* const branch = e + 1;
  if (now >= c.limit_) [[unlikely]]
    EV40_CHAIN_JUMP return chain_exit(c, branch, now, executed + 1);
  if constexpr (Logged)
    if (!log_chained<Thumb>(c, branch, now)) [[unlikely]]
      EV40_CHAIN_JUMP return chain_exit(c, branch, now, executed + 1);
  if (!((branch->pass >> (c.cpsr_ >> 28)) & 1))
    EV40_CHAIN_JUMP return chain_next<Thumb, Logged>(c, branch + 1, now + fetch, executed + 2);
  EV40_CHAIN_JUMP return chain_next<Thumb, Logged>(c, branch + branch->branch_entries,
                                                   now + fetch + c.code_cost_refill_, executed + 2);
}

// The fused chains of the ARM tests, by immediate (bit 25), opcode (bits 22..21) and bits
// 7..4; nullptr where those name no test (the multiply and halfword spaces).
// Each table's chains, plain or logged (L).
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 128> Arm7tdmi::arm_test_branch_chains() {
  return chain_table<128>([]<size_t I>() -> Chain {
    constexpr bool imm = I & 0x40;
    constexpr uint32_t opcode = (I >> 4) & 3, lo = I & 0xf;
    constexpr uint32_t key = (((imm ? 0x31u : 0x11u) | (opcode << 1)) << 4) | lo;
    if constexpr (imm || (lo & 9) != 9)
      return &chain_test_branch<false, ArmOps::handler<key, true>(), L>;
    else
      return nullptr;
  });
}
const std::array<Arm7tdmi::Chain, 128> Arm7tdmi::kArmTestBranchChains[2] = {arm_test_branch_chains<false>(),
                                                                            arm_test_branch_chains<true>()};

// The same of the Thumb tests, by bits 15..6.
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 1024> Arm7tdmi::thumb_test_branch_chains() {
  return chain_table<1024>([]<size_t K>() -> Chain {
    constexpr uint32_t op = K << 6;
    if constexpr ((op >> 11) == 0b00101 || (op >> 6) == 0x108 || (op >> 6) == 0x10a || (op >> 6) == 0x10b)
      return &chain_test_branch<true, ThumbOps::handler<K, true>(), L>;
    else
      return nullptr;
  });
}
const std::array<Arm7tdmi::Chain, 1024> Arm7tdmi::kThumbTestBranchChains[2] = {thumb_test_branch_chains<false>(),
                                                                               thumb_test_branch_chains<true>()};

// The chains of the ARM data processing with a register operand as it is, by opcode and S
// (bits 24..20), with the condition AL or another; and of the tests among them fused with a
// branch. The opcodes 8 to 11 without S are no data processing: never chosen.
template <bool L, bool Conditional>
constexpr std::array<Arm7tdmi::Chain, 32> Arm7tdmi::arm_plain_chains() {
  return chain_table<32>([]<size_t I>() -> Chain {
    return &chain_step<false, &ArmOps::data_processing<(I >> 1), (I & 1) != 0, false, 0, false, true, true>,
                       Conditional, true, L>;
  });
}
const std::array<Arm7tdmi::Chain, 32> Arm7tdmi::kArmPlainChains[2][2] = {
    {arm_plain_chains<false, false>(), arm_plain_chains<false, true>()},
    {arm_plain_chains<true, false>(), arm_plain_chains<true, true>()}};
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 4> Arm7tdmi::arm_plain_test_branch_chains() {
  return chain_table<4>([]<size_t I>() -> Chain {
    return &chain_test_branch<false, &ArmOps::data_processing<8 + I, true, false, 0, false, true, true>, L>;
  });
}
const std::array<Arm7tdmi::Chain, 4> Arm7tdmi::kArmPlainTestBranchChains[2] = {
    arm_plain_test_branch_chains<false>(), arm_plain_test_branch_chains<true>()};

// The chains of ADD, CMP and MOV of high registers that name no PC (which then need no R15),
// by bits 9..6.
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 16> Arm7tdmi::thumb_high_chains() {
  return chain_table<16>([]<size_t I>() -> Chain {
    return &chain_step<true, &ThumbOps::high_register<(I >> 2), (I & 2) != 0, (I & 1) != 0, true>, false, false,
                       L>;
  });
}
const std::array<Arm7tdmi::Chain, 16> Arm7tdmi::kThumbHighChains[2] = {thumb_high_chains<false>(),
                                                                       thumb_high_chains<true>()};

// The chains of the Thumb shifts by an immediate, by type (bits 12..11) and offset (10..6).
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 96> Arm7tdmi::thumb_shift_chains() {
  return chain_table<96>([]<size_t I>() -> Chain {
    return &chain_step<true, &ThumbOps::shift_immediate_by<(I >> 5), I & 31>, false, false, L>;
  });
}
const std::array<Arm7tdmi::Chain, 96> Arm7tdmi::kThumbShiftChains[2] = {thumb_shift_chains<false>(),
                                                                        thumb_shift_chains<true>()};

#ifdef EV40_CHAIN_SWITCH
// The ARM chains as one loop, for WebAssembly: there an indirect call, even a tail call, costs a
// frame and the table's checks at each instruction, where a switch over a small number is one
// jump table (br_table) in the same function. The chains of the common instructions are kinds,
// each a case of the switch that does what its chain does, with the handler inlined, and goes
// round the loop instead of jumping to the next chain; the kinds are the chains' distinct
// template arguments, found at compile time (the tables repeat most handlers). The entries of the
// other chains run by their full handler (as a chain does when its chained form bails). Thumb
// code runs by its chains alone.
struct Arm7tdmi::SwitchKinds {
  using Handler = void (*)(Arm7tdmi&, uint32_t);
  // Exit: chain_exit; Full: chain_step with the entry's own handler (and any chain that is no
  // kind); Step: chain_step; NearBranch, TestBranch: chain_near_branch, chain_test_branch.
  enum class Form : uint8_t { Exit, Full, Step, NearBranch, TestBranch };
  struct Kind {
    Form form = Form::Exit;
    bool conditional = false, link = false;
    Handler handler = nullptr;
  };
  static constexpr size_t kMax = 512;  // the cases the switch has (EV40_KINDS_512)
  struct List {
    std::array<Kind, kMax> kinds{};
    size_t count = 0;
    constexpr void add(const Kind& k) { kinds[count++] = k; }
    // One kind of each form for every handler of `handlers` (nullptr: none), counted once.
    template <size_t N>
    constexpr void add_handlers(Kind k, const std::array<Handler, N>& handlers) {
      const size_t first = count;
      for (Handler h : handlers) {
        bool seen = !h;
        for (size_t i = first; i < count && !seen; ++i) seen = kinds[i].handler == h;
        if (!seen) add({k.form, k.conditional, k.link, h});
      }
    }
  };
  // The ARM instructions whose chains are cases of the switch (by the handler table's key, bits
  // 27..20 and 7..4), those a compiler makes most of; the others run by their full handler. The
  // whole set in one function would be too large for the engine's best register allocator
  // (node's gives a function that large a simpler one, and takes seconds to compile it).
  static constexpr bool common_arm(size_t key, bool conditional) {
    const size_t high = key >> 9, lo = key & 0xf, opcode = (key >> 5) & 15;
    const bool s = key & 0x10, p = key & 0x100, w = key & 0x20;
    const bool lsl = !(lo & 7);  // a register as it is, or shifted left by an immediate
    // AND, EOR, SUB, RSB, ADD, ORR, MOV, BIC, MVN; the tests; ANDS, SUBS, ADDS, ORRS, MOVS
    const bool common_operation = (opcode >= 8 && opcode <= 11) ? s
                                  : s ? opcode == 0 || opcode == 2 || opcode == 4 || opcode == 12 || opcode == 13
                                      : opcode <= 4 || opcode >= 12;
    if (high == 0b001) return common_operation;  // data processing with an immediate
    if (high == 0b000) return common_operation && lsl;  // with a register
    if (conditional) return false;
    // Loads and stores, pre-indexed, or post-indexed without W (with it, the user-mode forms).
    if (high == 0b010) return p || !w;  // with an immediate offset
    if (high == 0b011) return lsl && (p || !w);  // with a register
    if (high == 0b100) return !(key & 0x40);  // block transfers without the S bit
    return high == 0b101;  // branches
  }
  template <size_t N, typename Make>
  static constexpr std::array<Handler, N> handlers(Make make) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return std::array<Handler, N>{make.template operator()<I>()...};
    }(std::make_index_sequence<N>{});
  }
  static constexpr List list() {
    List l;
    l.add({Form::Exit});
    l.add({Form::Full, false});  // kFullKind
    l.add({Form::Full, true});
    for (bool conditional : {false, true})
      for (bool link : {false, true}) l.add({Form::NearBranch, conditional, link});
    l.add_handlers({Form::Step, false}, handlers<4096>([]<size_t K>() -> Handler {
                     return common_arm(K, false) ? ArmOps::handler<K, true>() : nullptr;
                   }));
    l.add_handlers({Form::Step, true}, handlers<4096>([]<size_t K>() -> Handler {
                     return common_arm(K, true) ? ArmOps::handler<K, true>() : nullptr;
                   }));
    const auto plain = handlers<32>([]<size_t I>() -> Handler {
      return &ArmOps::data_processing<(I >> 1), (I & 1) != 0, false, 0, false, true, true>;
    });
    l.add_handlers({Form::Step, false}, plain);
    l.add_handlers({Form::Step, true}, plain);
    l.add_handlers({Form::TestBranch}, handlers<128>([]<size_t I>() -> Handler {
                     constexpr bool imm = I & 0x40;
                     constexpr uint32_t opcode = (I >> 4) & 3, lo = I & 0xf;
                     constexpr uint32_t key = (((imm ? 0x31u : 0x11u) | (opcode << 1)) << 4) | lo;
                     if constexpr (imm || (lo & 9) != 9) return ArmOps::handler<key, true>();
                     else return nullptr;
                   }));
    l.add_handlers({Form::TestBranch}, handlers<4>([]<size_t I>() -> Handler {
                     return &ArmOps::data_processing<8 + I, true, false, 0, false, true, true>;
                   }));
    return l;
  }
  static const List kList;

  // The chain a kind does, for chain_kind.
  template <size_t N>
  static constexpr Chain chain_of() {
    constexpr Kind k = kList.kinds[N];
    if constexpr (k.form == Form::Exit) return &chain_exit;
    else if constexpr (k.form == Form::Full) return &chain_step<false, nullptr, k.conditional>;
    else if constexpr (k.form == Form::NearBranch) return &chain_near_branch<false, k.conditional, k.link>;
    else if constexpr (k.form == Form::TestBranch) return &chain_test_branch<false, k.handler>;
    else return &chain_step<false, k.handler, k.conditional>;
  }

  // The instruction of a Step or Full kind, as chain_step runs it: its cycles, with kBranched or
  // kBail as the handler set them; the loop goes on from there as chain_step does.
  template <auto Handler, bool Conditional>
  [[gnu::always_inline]] static uint32_t step(Arm7tdmi& c, DecodedOp* e, uint64_t now) {
    constexpr bool kFull = std::is_same_v<decltype(Handler), std::nullptr_t>;
    if constexpr (Conditional)
      if (!((e->pass >> (c.cpsr_ >> 28)) & 1)) return c.code_cost_s_;
    if constexpr (kFull) c.cycles_ = now;
    const uint32_t fetch = c.code_cost_s_;
    if (fetch > 256) __builtin_unreachable();
    c.inst_cycles_ = fetch;
    c.r_[15] = e->address + 8;
    if constexpr (kFull)
      e->fn(c, e->op);
    else
      Handler(c, e->op);
    return c.inst_cycles_;
  }

  // The other kinds run their entry to the next one themselves (as their chains do), leaving it
  // in `e` with the counts: false when the run ends there (chain_exit or chain_exit_at done).
  [[gnu::always_inline]] static bool next(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
    if (now >= c.limit_) [[unlikely]] {
      chain_exit(c, e, now, executed);
      return false;
    }
    return true;
  }

  template <bool Conditional, bool Link>
  [[gnu::always_inline]] static bool near_branch(Arm7tdmi& c, DecodedOp*& e, uint64_t& now, uint64_t& executed) {
    ++executed;
    if constexpr (Conditional)
      if (!((e->pass >> (c.cpsr_ >> 28)) & 1)) {
        ++e;
        now += c.code_cost_s_;
        return next(c, e, now, executed);
      }
    if constexpr (Link) c.r_[14] = e->address + 4;
    now += c.code_cost_s_ + c.code_cost_refill_;
    e += e->branch_entries;
    return next(c, e, now, executed);
  }

  template <auto Handler>
  [[gnu::always_inline]] static bool test_branch(Arm7tdmi& c, DecodedOp*& e, uint64_t& now, uint64_t& executed) {
    const uint32_t fetch = c.code_cost_s_;
    c.inst_cycles_ = fetch;
    c.r_[15] = e->address + 8;
    Handler(c, e->op);
    now += c.inst_cycles_;
    DecodedOp* const branch = e + 1;
    if (now >= c.limit_) [[unlikely]] {
      chain_exit(c, branch, now, executed + 1);
      return false;
    }
    executed += 2;
    if (!((branch->pass >> (c.cpsr_ >> 28)) & 1)) {
      e = branch + 1;
      now += fetch;
    } else {
      e = branch + branch->branch_entries;
      now += fetch + c.code_cost_refill_;
    }
    return next(c, e, now, executed);
  }

  // Kind N: a step (Step, Full), an entry that moves on by itself (the others), or none.
  enum class Case : uint8_t { Step, Moves, None };
  template <size_t N>
  static constexpr Case case_of() {
    if constexpr (N >= kList.count) return Case::None;
    else if constexpr (kList.kinds[N].form == Form::Step || kList.kinds[N].form == Form::Full) return Case::Step;
    else return Case::Moves;
  }
  template <size_t N>
  [[gnu::always_inline]] static uint32_t run_step(Arm7tdmi& c, DecodedOp* e, uint64_t now) {
    constexpr Kind k = kList.kinds[N];
    if constexpr (k.form == Form::Full)
      return step<nullptr, k.conditional>(c, e, now);
    else
      return step<k.handler, k.conditional>(c, e, now);
  }
  template <size_t N>
  [[gnu::always_inline]] static bool run_moves(Arm7tdmi& c, DecodedOp*& e, uint64_t& now, uint64_t& executed) {
    constexpr Kind k = kList.kinds[N];
    if constexpr (k.form == Form::Exit) {
      chain_exit(c, e, now, executed);
      return false;
    } else if constexpr (k.form == Form::NearBranch) {
      return near_branch<k.conditional, k.link>(c, e, now, executed);
    } else {
      return test_branch<k.handler>(c, e, now, executed);
    }
  }

  static void run(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed);
};

constexpr Arm7tdmi::SwitchKinds::List Arm7tdmi::SwitchKinds::kList = list();

#define EV40_KIND(n)                                                          \
  case (n):                                                                   \
    if constexpr (case_of<(n)>() == Case::Step) {                             \
      spent = run_step<(n)>(c, e, now);                                       \
      break;                                                                  \
    } else if constexpr (case_of<(n)>() == Case::Moves) {                     \
      if (run_moves<(n)>(c, e, now, executed)) continue;                      \
      return;                                                                 \
    } else {                                                                  \
      __builtin_unreachable();                                                \
    }
#define EV40_KINDS_8(n) \
  EV40_KIND(n) EV40_KIND(n + 1) EV40_KIND(n + 2) EV40_KIND(n + 3) EV40_KIND(n + 4) EV40_KIND(n + 5) \
  EV40_KIND(n + 6) EV40_KIND(n + 7)
#define EV40_KINDS_64(n) \
  EV40_KINDS_8(n) EV40_KINDS_8(n + 8) EV40_KINDS_8(n + 16) EV40_KINDS_8(n + 24) EV40_KINDS_8(n + 32) \
  EV40_KINDS_8(n + 40) EV40_KINDS_8(n + 48) EV40_KINDS_8(n + 56)
#define EV40_KINDS_512(n) \
  EV40_KINDS_64(n) EV40_KINDS_64(n + 64) EV40_KINDS_64(n + 128) EV40_KINDS_64(n + 192) \
  EV40_KINDS_64(n + 256) EV40_KINDS_64(n + 320) EV40_KINDS_64(n + 384) EV40_KINDS_64(n + 448)

// The loop: the Step and Full kinds end alike, after the switch, as chain_step ends.
void Arm7tdmi::SwitchKinds::run(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  static_assert(kMax == 512 && kList.count <= kMax);
  for (;;) {
    uint32_t spent;
    switch (e->kind) {
      EV40_KINDS_512(0)
      default: __builtin_unreachable();
    }
    if (spent & (kBranched | kBail)) [[unlikely]] {
      if (spent & kBail) {
        // Most likely to bail again: the entry's full handler from now on, run by the next turn
        // (its condition, passed, finds the same flags: a bail changes nothing).
        set_chain(*e, (e->op >> 28) != 0xe ? &chain_step<false, nullptr, true> : &chain_step<false, nullptr>);
        continue;
      }
      now += spent - kBranched;
      ++executed;
      const uint32_t pc = c.next_pc_;
      if (c.thumb() || now >= c.limit_) return chain_exit_at(c, pc, now, executed);
      e = c.code_entry<false>(pc);
      if (e == c.bus_entry_) return chain_exit_at(c, pc, now, executed);
      continue;
    }
    now += spent;
    ++e;
    ++executed;
    if (now >= c.limit_) [[unlikely]] return chain_exit(c, e, now, executed);
  }
}
#undef EV40_KIND
#undef EV40_KINDS_8
#undef EV40_KINDS_64
#undef EV40_KINDS_512

void Arm7tdmi::run_switch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  if (c.thumb())
    e->chain(c, e, now, executed);
  else
    SwitchKinds::run(c, e, now, executed);
}

uint16_t Arm7tdmi::chain_kind(Chain chain, bool conditional) {
  // The kinds' chains by address, sorted once.
  static const auto sorted = [] {
    auto kinds = [&]<size_t... N>(std::index_sequence<N...>) {
      return std::array<std::pair<uintptr_t, uint16_t>, sizeof...(N)>{
          std::pair{reinterpret_cast<uintptr_t>(SwitchKinds::chain_of<N>()), static_cast<uint16_t>(N)}...};
    }(std::make_index_sequence<SwitchKinds::kList.count>{});
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }();
  const auto key = reinterpret_cast<uintptr_t>(chain);
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair{key, uint16_t{0}});
  if (it != sorted.end() && it->first == key) return it->second;
  static_assert(SwitchKinds::kList.kinds[kFullKind].form == SwitchKinds::Form::Full &&
                SwitchKinds::kList.kinds[kFullKind + 1].conditional);
  return conditional ? kFullKind + 1 : kFullKind;
}

#else
uint16_t Arm7tdmi::chain_kind(Chain, bool) { return 0; }
void Arm7tdmi::run_switch(Arm7tdmi&, DecodedOp*, uint64_t, uint64_t) {}
#endif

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
  if (tracer_ || log_)
    run_loop<true, false>();
  else
    run_loop<false, false>();
  if (stop_requested_) stop_reason_ = StopReason::Requested;
  stop_requested_ = false;
  return cycles_ - start;
}

bool Arm7tdmi::breakpoint_listed(uint32_t address) const {
  return std::find(breakpoints_.begin(), breakpoints_.end(), address) != breakpoints_.end();
}

uint64_t Arm7tdmi::step() {
  const uint64_t start = cycles_;
  run_loop<true, true>();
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
  const uint32_t old = cpsr_;
  uint32_t next = (old & ~(psr::kModeMask | psr::T)) | entry.mode | psr::I;
  if (entry.disables_fiq) next |= psr::F;
  switch_mode(next);
  spsr_[bank_of(entry.mode)] = old;
  r_[14] = return_link;
  branch_to(entry.vector);
  if (log_) log_->on_exception(e, return_link);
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

Arm7tdmi::DecodedOp* Arm7tdmi::enter_code_page(uint32_t address, bool thumb) {
  constexpr uint32_t kPage = FastRegion::kFastPageSize;
  uint32_t& page = pages_[address / kPage];
  const FastRegion* r = region_at(address);
  entry_page_ = kNoPage;
  if (!r) return bus_entry_;
  if (!(page >> kPageCodeShift)) {
    code_pages_.emplace_back();
    page |= static_cast<uint32_t>(code_pages_.size()) << kPageCodeShift;
  }
  CodePage& code = code_pages_[(page >> kPageCodeShift) - 1];
  std::unique_ptr<DecodedOp[]>& entries = thumb ? code.thumb : code.arm;
  const uint32_t count = kPage / (thumb ? 2 : 4);
  if (!entries) {
    entries = std::make_unique<DecodedOp[]>(count + 1);
    const uint32_t base = address & ~(kPage - 1);
    for (uint32_t i = 0; i <= count; ++i) entries[i].address = base + i * (thumb ? 2 : 4);
    entries[count].pass = kPageEnd;  // never decoded: the loop's step out of the page
  }
  entry_page_ = page_key(address / kPage, thumb);
  entry_page_entries_ = entries.get();
  entry_page_host_ = r->host + ((address & ~(kPage - 1)) - r->base);
  return entries.get() + (address % kPage) / (thumb ? 2 : 4);
}

void Arm7tdmi::forget_code(uint32_t slot, uint32_t offset, uint32_t size) {
  CodePage& code = code_pages_[slot - 1];
  const uint32_t end = offset + size;
  // A test fused with the B<cond> after it (fuse_pair) goes with that branch: the instruction
  // before the first is forgotten too, unless it is such a branch itself (which the test
  // before it still runs, and which depends on nothing after it).
  if (code.arm) {
    const uint32_t first = offset / 4;
    if (first > 0 && code.arm[first - 1].chain != near_conditional_branch<false>(false) &&
        code.arm[first - 1].chain != near_conditional_branch<false>(true))
      code.arm[first - 1].forget();
    for (uint32_t a = offset & ~3u; a < end; a += 4) code.arm[a / 4].forget();  // no pass bit
  }
  if (code.thumb) {
    const uint32_t first = offset / 2;
    if (first > 0 && code.thumb[first - 1].chain != near_conditional_branch<true>(false) &&
        code.thumb[first - 1].chain != near_conditional_branch<true>(true))
      code.thumb[first - 1].forget();
    for (uint32_t a = offset & ~1u; a < end; a += 2) code.thumb[a / 2].forget();
  }
}

void Arm7tdmi::invalidate_code(uint32_t address, uint32_t size) {
  constexpr uint64_t kPage = FastRegion::kFastPageSize;
  const uint64_t end = std::min<uint64_t>(uint64_t{address} + size, uint64_t{1} << 32);
  for (uint64_t at = address; at < end;) {
    const uint64_t page_end = (at / kPage + 1) * kPage;
    const uint64_t stop = std::min(end, page_end);
    if (const uint32_t slot = pages_[at / kPage] >> kPageCodeShift)
      forget_code(slot, static_cast<uint32_t>(at % kPage), static_cast<uint32_t>(stop - at));
    at = stop;
  }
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

void Arm7tdmi::set_instruction_log(InstructionLog* log) {
  log_ = log;
  // The chains that add the log's records, or those that do not: the code is decoded again.
  if (chains_logged_ != (log != nullptr)) {
    chains_logged_ = log != nullptr;
    drop_code_pages();
  }
  update_breakpoint_filter();  // a run under way takes the loop that keeps it
}

void Arm7tdmi::drop_code_pages() {
  // A run under way still holds an entry of its page: the pages are kept until the next run
  // starts, and the loop looks again at the PC's entry before the next instruction (limit_).
  for (CodePage& page : code_pages_) dropped_code_pages_.push_back(std::move(page));
  code_pages_.clear();
  ++code_epoch_;
  entry_page_ = kNoPage;
  limit_ = 0;
}

void Arm7tdmi::update_breakpoint_filter() {
  std::fill(std::begin(breakpoint_filter_), std::end(breakpoint_filter_), false);
  for (uint32_t address : breakpoints_) breakpoint_filter_[(address >> 1) & 1023] = true;
  limit_ = 0;  // a run under way looks at the list again before its next instruction
}

}  // namespace ev40::cpu
