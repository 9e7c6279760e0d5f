// The chains: threaded code over the decode cache (decode_cache.cpp), beside the reference core
// (the run loop of arm7tdmi.cpp and the handlers of arm_state.h and thumb_state.h, which step()
// runs one by one). Same state, same cycles, same records: only faster.
//
// HOW AN INSTRUCTION RUNS
//
// Entry. run() -> run_loop -> run_state<Thumb, Traced, Single>, the loop of one state. It finds
// the PC's entry (code_entry: a DecodedOp for each ARM word or Thumb halfword of a page of direct
// memory that ran code; bus_entry_ for code anywhere else) and, when nothing needs the loop
// itself, calls the entry's chain, which returns when the run leaves the chains.
//
// Three paths. An instruction is executed by one of:
//  - its chain (this file). chain_step does what the loop does: the cycles before the
//    instruction, its condition, its fetch (start_instruction), R15, the handler's chained form
//    inlined (handler<K, true>: it calls nothing), then the jump to the next entry's chain
//    (chain_next), the counts and the entry kept in host registers;
//  - the logged chains (Logged = true): the same, adding the InstructionLog's records (log_run)
//    only where the flow changes (a branch taken: its target, where it came from) and before a
//    conditional instruction (its flags, for its condition), and at the runs an observer wants
//    begun (begins_run: the full handler's chain, conditional); the instructions between are the
//    straight runs from one record to the next. run_state adds the first one's where the flow
//    came from elsewhere. A page is decoded with one set or the other (chains_logged_), and
//    decoded again when the log comes or goes;
//  - run_state's own step: the full handler (handler<K>) called by the loop, as step() always
//    does (Single), and run() with a tracer, for an interrupt, at a breakpoint, for code outside
//    direct memory (fetched through the bus, decoded each time), and for an entry met undecoded
//    (prepare_entry decodes it; then its chain runs it, but with the log attached: once more by
//    the loop's step).
// The WebAssembly build runs ARM code by run_switch instead (EV40_CHAIN_SWITCH): one loop that
// switches on the entry's kind, the common chains' steps inlined as its cases (SwitchKinds).
//
// Bail. A chained form that meets what it does not do (the bus or a device, a store into a page
// holding code, a branch out of the code region, a loaded PC, an exception, a change of mode)
// sets kBail, and it must do so before it changes anything: registers, flags, memory, counts (the
// cycles it added are dropped). chain_step then gives the entry its full handler for good and runs
// the instruction again by it. The tests run every case through step() and run() for this rule.
//
// Branch. A handler that changes the PC sets kBranched with the refill's cycles (branch_in_region,
// branch_in_state); chain_branch finds the target's entry and jumps to its chain, or exits. B, BL
// and B<cond> within the page need no search: chain_near_branch moves branch_entries on. A test
// right before a near B<cond> is fused with it (fuse_pair): chain_test_branch runs both.
//
// Exit. chain_exit (also the chain of every entry no chain may run: not decoded, at a breakpoint,
// the page's end) and chain_exit_at store the counts and where to go on (chain_entry_ or
// chain_pc_) for run_state. A chain tests one bound, limit_: end_cycles_ at most kChainCycles on,
// or 0 while something must stop the run (an interrupt ready, a stop asked for, a new map or new
// breakpoints). A change of state (BX, an exception into ARM) exits at the branch.
//
// The tables, built by the compiler from the handler tables, each [0] plain and [1] logged:
//   kArmChains, kArmConditionalChains  by arm_key, the condition AL or another
//   kArmPlainChains                    data processing of a register as it is, by bits 24..20
//   kArmTestBranchChains               an ARM test fused with its B<cond>, by bits 25, 22..21, 7..4
//   kArmPlainTestBranchChains          a test of a register as it is fused, by bits 22..21
//   kThumbChains                       by bits 15..6
//   kThumbShiftChains                  LSL, LSR, ASR by an immediate, by bits 12..6
//   kThumbHighChains                   ADD, CMP, MOV of high registers but the PC, by bits 9..6
//   kThumbTestBranchChains             a Thumb test fused with its B<cond>, by bits 15..6
// decode() and fuse_pair() choose among them; each index is one function (*_index) and each
// builder reads its instruction back from its index (*_op); static_asserts tie each pair.
//
// ADDING AN INSTRUCTION
//  1. Its handler in arm_state.h or thumb_state.h, returned by handler<K>(): the reference core.
//     Its cycles: the fetch is counted already; idle() for internal cycles, the accesses count
//     theirs, fetch_was_nonsequential() for a store, branch_in_state() for a new PC.
//  2. Its chained form, handler<K, true>(): the same calling nothing (direct memory alone,
//     branch_chained, in_code_region), bailing first wherever it cannot; or `bails` when the
//     instruction is rare.
//  3. Beside handler(): chained_bails<K>() (may it bail or branch) and, in Thumb state,
//     chained_reads_pc<K>() (does it read R15: the chain sets it only then).
//  4. A table of its own only for a measured gain: the *_index and *_op pair and its
//     static_assert, the builder, decode()'s choice, and the kind in SwitchKinds::list().
//  5. Cases in tests/cpu/cases (with cycles=; each runs through step() and run()), then
//     `make difftest` and `make bench`.
#include <algorithm>
#include <type_traits>
#include <utility>

#include "cpu/arm7tdmi.h"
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

// The tables' indices: the index of an instruction (*_index), and the instruction an index
// stands for, the other bits clear (*_op, what the builders read).
constexpr uint32_t thumb_index(uint32_t op) { return op >> 6; }
constexpr uint32_t thumb_op(uint32_t index) { return index << 6; }
// LSL, LSR, ASR by an immediate: type (bits 12..11) and offset (10..6).
constexpr bool is_thumb_shift(uint32_t op) { return (op >> 13) == 0 && ((op >> 11) & 3) != 3; }
constexpr uint32_t thumb_shift_index(uint32_t op) { return ((op >> 6) & 0x60) | ((op >> 6) & 31); }
constexpr uint32_t thumb_shift_op(uint32_t index) { return ((index >> 5) << 11) | ((index & 31) << 6); }
// ADD, CMP, MOV of high registers (format 5 but BX): op and H1, H2 (bits 9..6); none the PC.
constexpr bool is_thumb_high(uint32_t op) {
  const uint32_t rd = (op & 7) | ((op >> 4) & 8), rs = (op >> 3) & 15;
  return (op >> 10) == 0b010001 && ((op >> 8) & 3) != 3 && rd != 15 && rs != 15;
}
constexpr uint32_t thumb_high_index(uint32_t op) { return (op >> 6) & 15; }
constexpr uint32_t thumb_high_op(uint32_t index) { return 0x4400 | (index << 6); }
// The Thumb tests fused with a B<cond>: CMP #imm8, TST, CMP, CMN of low registers.
constexpr bool is_thumb_test(uint32_t op) {
  return (op >> 11) == 0b00101 || (op >> 6) == 0x108 || (op >> 6) == 0x10a || (op >> 6) == 0x10b;
}
// ARM data processing with a register as it is (LSL #0), opcode and S (bits 24..20); not MRS,
// MSR, BX (the opcodes 8 to 11 without S).
constexpr bool is_arm_plain(uint32_t op) {
  return (op & 0x0e000ff0u) == 0 && (op & 0x01900000u) != 0x01000000u;
}
constexpr uint32_t arm_plain_index(uint32_t op) { return (op >> 20) & 31; }
constexpr uint32_t arm_plain_op(uint32_t index) { return index << 20; }
// TST, TEQ, CMP, CMN (opcodes 8 to 11 with S).
constexpr bool is_arm_test(uint32_t op) { return (op & 0x0d900000u) == 0x01100000u; }
// An ARM test fused with its B<cond>: immediate (bit 25), opcode (bits 22..21), bits 7..4. The
// multiply and halfword spaces (register form, bits 7 and 4 set) are no tests.
constexpr uint32_t arm_test_branch_index(uint32_t op) {
  return ((op >> 19) & 0x40) | ((op >> 17) & 0x30) | ((op >> 4) & 0xf);
}
constexpr uint32_t arm_test_branch_op(uint32_t index) {
  return ((index & 0x40) << 19) | ((8 + ((index >> 4) & 3)) << 21) | (1u << 20) | ((index & 0xf) << 4);
}
constexpr bool is_arm_test_branch(uint32_t index) { return (index & 0x40) || (index & 9) != 9; }
// A test of a register as it is fused: the opcode's low bits (22..21).
constexpr uint32_t arm_plain_test_branch_index(uint32_t op) { return (op >> 21) & 3; }
constexpr uint32_t arm_plain_test_branch_op(uint32_t index) { return ((8 + index) << 21) | (1u << 20); }

template <uint32_t N, typename Check>
constexpr bool every_index(Check check) {
  for (uint32_t i = 0; i < N; ++i)
    if (!check(i)) return false;
  return true;
}
static_assert(every_index<4096>([](uint32_t k) { return arm_key(arm_op_of_key(k)) == k; }));
static_assert(every_index<1024>([](uint32_t k) { return thumb_index(thumb_op(k)) == k; }));
static_assert(every_index<96>([](uint32_t i) {
  return is_thumb_shift(thumb_shift_op(i)) && thumb_shift_index(thumb_shift_op(i)) == i;
}));
static_assert(every_index<16>([](uint32_t i) {
  return thumb_high_index(thumb_high_op(i)) == i && (is_thumb_high(thumb_high_op(i)) || (i >> 2) == 3);
}));
static_assert(every_index<32>([](uint32_t i) {
  return arm_plain_index(arm_plain_op(i)) == i &&
         (is_arm_plain(arm_plain_op(i)) || ((i >> 1) >= 8 && (i >> 1) <= 11 && !(i & 1)));
}));
static_assert(every_index<128>([](uint32_t i) {
  return !is_arm_test_branch(i) ||
         (is_arm_test(arm_test_branch_op(i)) && arm_test_branch_index(arm_test_branch_op(i)) == i);
}));
static_assert(every_index<4>([](uint32_t i) {
  const uint32_t op = arm_plain_test_branch_op(i);
  return is_arm_test(op) && is_arm_plain(op) && arm_plain_test_branch_index(op) == i;
}));

}  // namespace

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
    set_chain(d, kThumbChains[logged][thumb_index(op)]);
    d.pass = 0xffff;
    if (is_thumb_shift(op)) set_chain(d, kThumbShiftChains[logged][thumb_shift_index(op)]);
    if (is_thumb_high(op)) set_chain(d, kThumbHighChains[logged][thumb_high_index(op)]);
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
    // A B<cond> to another page, logged: the conditional chain, which records its flags.
    if (logged && (op >> 12) == 0b1101 && cond < 0xe) set_chain(d, &chain_step<true, nullptr, true, true, true>);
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
    if (d.fn != arm_table_handler(op)) {  // a test writing the CPSR: its handler, called
      if (logged)
        set_chain(d, (op >> 28) == 0xe ? &chain_step<false, nullptr, false, true, true>
                                    : &chain_step<false, nullptr, true, true, true>);
      else
        set_chain(d, (op >> 28) == 0xe ? &chain_step<false, nullptr> : &chain_step<false, nullptr, true>);
    } else if (is_arm_plain(op)) {
      set_chain(d, kArmPlainChains[logged][(op >> 28) != 0xe][arm_plain_index(op)]);
    } else {
      set_chain(d, (op >> 28) == 0xe ? kArmChains[logged][arm_key(op)] : kArmConditionalChains[logged][arm_key(op)]);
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

template <bool Thumb>
Arm7tdmi::DecodedOp* Arm7tdmi::prepare_entry(DecodedOp* e, uint32_t pc) {
  if (e == bus_entry_ || e->pass == kPageEnd) {
    // Code outside direct memory, or past the end of a page: find where the PC is now.
    if (!code_region_ || pc - code_region_->base >= code_region_->size) select_code_region(pc);
    e = enter_code_page<Thumb>(pc);
    if (e == bus_entry_ || e->fn) return e;
  }
  decode<Thumb>(*e, entry_page_host_ + pc % FastRegion::kFastPageSize, pc, chains_logged_);
  // A run the log's owner wants begun here: the full handler's conditional chain, which adds a
  // record before the instruction (with its condition, kAlways for none).
  if (chains_logged_ && log_ && log_->begins_run(pc, Thumb)) [[unlikely]]
    set_chain(*e, &chain_step<Thumb, nullptr, true, true, true>);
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

namespace {

// The conditions of a branch's record: its own (bits 3-0) when it failed; when it was taken,
// kBranchHeld and its condition (bits 11-8) in the target's.
template <bool Thumb>
constexpr uint32_t failed_branch(uint32_t op) {
  return condition_of(op, Thumb) | (ExecutedRun::kAlways << 8);
}
template <bool Thumb, bool Conditional>
constexpr uint32_t taken_branch(uint32_t op) {
  return Conditional ? ExecutedRun::kAlways | ExecutedRun::kBranchHeld | condition_of(op, Thumb) << 8
                     : ExecutedRun::kAlways | (ExecutedRun::kAlways << 8);
}

}  // namespace

template <bool Thumb, bool Conditional, bool Link, bool Logged>
void Arm7tdmi::chain_near_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  constexpr uint32_t kStep = Thumb ? 2 : 4;
  if constexpr (Conditional)
    if (!e->passes(c.cpsr_)) {
      if constexpr (Logged) log_run(c, e->address, e->address, now, failed_branch<Thumb>(e->op));
      EV40_CHAIN_JUMP return chain_next<Thumb>(c, e + 1, now + c.failed_condition_cost(), executed + 1);
    }
  if constexpr (Link) c.r_[14] = e->address + 4;
  if constexpr (Logged)
    log_run(c, e[e->branch_entries].address, e->address + kStep, now + c.taken_branch_cost(),
            taken_branch<Thumb, Conditional>(e->op));
  EV40_CHAIN_JUMP return chain_next<Thumb>(c, e + e->branch_entries, now + c.taken_branch_cost(), executed + 1);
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
  if constexpr (Conditional) {
    // Logged: its record, which gives the flags its condition finds.
    if constexpr (Logged)
      log_run(c, e->address, e->address, now, condition_of(e->op, Thumb) | (ExecutedRun::kAlways << 8));
    if (!e->passes(c.cpsr_))
      EV40_CHAIN_JUMP return chain_next<Thumb>(c, e + 1, now + c.failed_condition_cost(), executed + 1);
  }
  // The chained forms call nothing: no device reads the cycles before the instruction.
  if constexpr (kFull) c.cycles_ = now;
  // Told that a fetch costs a few cycles, the compiler leaves the bits kBranched and kBail to the
  // handler, and the test for them goes where the handler sets neither.
  c.start_instruction();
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
      set_chain(*e, Conditional ? &chain_step<Thumb, nullptr, true, true, Logged>
                             : &chain_step<Thumb, nullptr, false, true, Logged>);
      EV40_CHAIN_JUMP return chain_step<Thumb, nullptr, false, true, Logged>(c, e, now, executed);
    }
    EV40_CHAIN_JUMP return chain_branch<Thumb, Logged>(c, e, now + spent - kBranched, executed + 1);
  }
  EV40_CHAIN_JUMP return chain_next<Thumb>(c, e + 1, now + spent, executed + 1);
}

template <bool Thumb>
[[gnu::always_inline]] inline void Arm7tdmi::chain_next(Arm7tdmi& c, DecodedOp* e, uint64_t now,
                                                       uint64_t executed) {
  if (now >= c.limit_) [[unlikely]]
    EV40_CHAIN_JUMP return chain_exit(c, e, now, executed);
  EV40_CHAIN_JUMP return e->chain(c, e, now, executed);
}

template <bool Thumb, bool Logged>
void Arm7tdmi::chain_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  const uint32_t pc = c.next_pc_;
  // Logged: the change of flow, wherever it goes (an exception's vector, the other state).
  if constexpr (Logged)
    log_run(c, pc, e->address + (Thumb ? 2 : 4), now, ExecutedRun::kAlways | (ExecutedRun::kAlways << 8));
  if (c.thumb() != Thumb || now >= c.limit_) return chain_exit_at(c, pc, now, executed);
  e = c.code_entry<Thumb>(pc);
  if (e == c.bus_entry_) return chain_exit_at(c, pc, now, executed);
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
      return &chain_step<true, ThumbOps::handler<K, true>(), false, ThumbOps::chained_reads_pc<K>()>;
    }),
    chain_table<1024>([]<size_t K>() -> Chain {
      return &chain_step<true, ThumbOps::handler<K, true>(), false, ThumbOps::chained_reads_pc<K>(), true>;
    })};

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
    if (test->chain == kThumbChains[logged][thumb_index(op)])
      fused = kThumbTestBranchChains[logged][thumb_index(op)];
  } else if (is_arm_test(op)) {
    if ((op >> 28) == 0xe && test->chain == kArmChains[logged][arm_key(op)])
      fused = kArmTestBranchChains[logged][arm_test_branch_index(op)];
    else if (test->chain == kArmPlainChains[logged][0][arm_plain_index(op)])
      fused = kArmPlainTestBranchChains[logged][arm_plain_test_branch_index(op)];
  }
  if (fused) set_chain(*test, fused);
}

template <bool Thumb, auto Handler, bool Logged>
void Arm7tdmi::chain_test_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  const uint32_t fetch = c.start_instruction();
  if constexpr (!Thumb) c.r_[15] = e->address + 8;  // the Thumb tests fused read no R15
  Handler(c, e->op);  // sets the flags, neither branches nor bails (the builders assert it)
  now += c.inst_cycles_;
  DecodedOp* const branch = e + 1;
  if (now >= c.limit_) [[unlikely]]
    EV40_CHAIN_JUMP return chain_exit(c, branch, now, executed + 1);
  if (!branch->passes(c.cpsr_)) {
    if constexpr (Logged) log_run(c, branch->address, branch->address, now, failed_branch<Thumb>(branch->op));
    EV40_CHAIN_JUMP return chain_next<Thumb>(c, branch + 1, now + failed_condition_cost(fetch), executed + 2);
  }
  if constexpr (Logged)
    log_run(c, branch[branch->branch_entries].address, branch->address + (Thumb ? 2 : 4),
            now + c.taken_branch_cost(fetch), taken_branch<Thumb, true>(branch->op));
  EV40_CHAIN_JUMP return chain_next<Thumb>(c, branch + branch->branch_entries, now + c.taken_branch_cost(fetch),
                                           executed + 2);
}

// The fused chains of the ARM tests, by immediate (bit 25), opcode (bits 22..21) and bits
// 7..4; nullptr where those name no test (the multiply and halfword spaces).
// Each table's chains, plain or logged (L).
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 128> Arm7tdmi::arm_test_branch_chains() {
  return chain_table<128>([]<size_t I>() -> Chain {
    constexpr uint32_t key = arm_key(arm_test_branch_op(I));
    if constexpr (is_arm_test_branch(I)) {
      static_assert(!ArmOps::chained_bails<key>());
      return &chain_test_branch<false, ArmOps::handler<key, true>(), L>;
    } else {
      return nullptr;
    }
  });
}
const std::array<Arm7tdmi::Chain, 128> Arm7tdmi::kArmTestBranchChains[2] = {arm_test_branch_chains<false>(),
                                                                            arm_test_branch_chains<true>()};

// The same of the Thumb tests, by bits 15..6.
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 1024> Arm7tdmi::thumb_test_branch_chains() {
  return chain_table<1024>([]<size_t K>() -> Chain {
    if constexpr (is_thumb_test(thumb_op(K))) {
      static_assert(!ThumbOps::chained_bails<K>() && !ThumbOps::chained_reads_pc<K>());
      return &chain_test_branch<true, ThumbOps::handler<K, true>(), L>;
    } else {
      return nullptr;
    }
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
    return &chain_step<false, ArmOps::plain_data_processing<arm_plain_op(I)>(), Conditional, true, L>;
  });
}
const std::array<Arm7tdmi::Chain, 32> Arm7tdmi::kArmPlainChains[2][2] = {
    {arm_plain_chains<false, false>(), arm_plain_chains<false, true>()},
    {arm_plain_chains<true, false>(), arm_plain_chains<true, true>()}};
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 4> Arm7tdmi::arm_plain_test_branch_chains() {
  return chain_table<4>([]<size_t I>() -> Chain {
    return &chain_test_branch<false, ArmOps::plain_data_processing<arm_plain_test_branch_op(I)>(), L>;
  });
}
const std::array<Arm7tdmi::Chain, 4> Arm7tdmi::kArmPlainTestBranchChains[2] = {
    arm_plain_test_branch_chains<false>(), arm_plain_test_branch_chains<true>()};

// The chains of ADD, CMP and MOV of high registers that name no PC (which then need no R15),
// by bits 9..6.
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 16> Arm7tdmi::thumb_high_chains() {
  return chain_table<16>([]<size_t I>() -> Chain {
    constexpr uint32_t op = thumb_high_op(I);
    return &chain_step<true, &ThumbOps::high_register<(op >> 8) & 3, (op & 0x80) != 0, (op & 0x40) != 0, true>,
                       false, false, L>;
  });
}
const std::array<Arm7tdmi::Chain, 16> Arm7tdmi::kThumbHighChains[2] = {thumb_high_chains<false>(),
                                                                       thumb_high_chains<true>()};

// The chains of the Thumb shifts by an immediate, by type (bits 12..11) and offset (10..6).
template <bool L>
constexpr std::array<Arm7tdmi::Chain, 96> Arm7tdmi::thumb_shift_chains() {
  return chain_table<96>([]<size_t I>() -> Chain {
    constexpr uint32_t op = thumb_shift_op(I);
    return &chain_step<true, &ThumbOps::shift_immediate_by<(op >> 11) & 3, (op >> 6) & 31>, false, false, L>;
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
  static constexpr size_t kMax = kConditionalKind;  // the kinds the switch has (EV40_KINDS_256)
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
  // 27..20 and 7..4), those a compiler makes most of, of any condition; the others run by their
  // full handler. The whole set in one function would be too large for the engine's best register
  // allocator (node's gives a function that large a simpler one, and takes seconds to compile
  // it): the loop stays at about 44 KB of WebAssembly (with the halfword transfers and shifts by
  // a register it was 51 KB or more, and a quarter slower).
  static constexpr bool common_arm(size_t key) {
    const size_t high = key >> 9, lo = key & 0xf, opcode = (key >> 5) & 15;
    const bool s = key & 0x10, p = key & 0x100, w = key & 0x20;
    const bool lsl = !(lo & 7);  // a register as it is, or shifted left by an immediate
    // AND, EOR, SUB, RSB, ADD, ORR, MOV, BIC, MVN; the tests; ANDS, SUBS, ADDS, ORRS, MOVS
    const bool common_operation = (opcode >= 8 && opcode <= 11) ? s
                                  : s ? opcode == 0 || opcode == 2 || opcode == 4 || opcode == 12 || opcode == 13
                                      : opcode <= 4 || opcode >= 12;
    if (high == 0b001) return common_operation;  // data processing with an immediate
    if (high == 0b000 && lo == 0b1001) return !(key & 0x1c0) || (key & 0x180) == 0x080;  // MUL, MLA, long ones
    if (high == 0b000) return common_operation && !(lo & 1);  // with a register shifted by an immediate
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
    l.add({Form::Full});  // kFullKind
    for (bool conditional : {false, true})
      for (bool link : {false, true}) l.add({Form::NearBranch, conditional, link});
    l.add_handlers({Form::Step}, handlers<4096>([]<size_t K>() -> Handler {
                     return common_arm(K) ? ArmOps::handler<K, true>() : nullptr;
                   }));
    const auto plain = handlers<32>([]<size_t I>() -> Handler {
      return ArmOps::plain_data_processing<arm_plain_op(I)>();
    });
    l.add_handlers({Form::Step}, plain);
    // The tests of an immediate or a register shifted by an immediate (not by a register: rare, and
    // 5 KB of the loop).
    l.add_handlers({Form::TestBranch}, handlers<128>([]<size_t I>() -> Handler {
                     if constexpr (is_arm_test_branch(I) && ((I & 0x40) || !(I & 1)))
                       return ArmOps::handler<arm_key(arm_test_branch_op(I)), true>();
                     else return nullptr;
                   }));
    l.add_handlers({Form::TestBranch}, handlers<4>([]<size_t I>() -> Handler {
                     return ArmOps::plain_data_processing<arm_plain_test_branch_op(I)>();
                   }));
    return l;
  }
  static const List kList;

  // The chain a kind does, for chain_kind; N + kConditionalKind: the conditional chain of a Step
  // or Full kind N (nullptr for the other kinds).
  template <size_t N>
  static constexpr Chain chain_of() {
    constexpr bool conditional = N >= kConditionalKind;
    constexpr Kind k = kList.kinds[N % kConditionalKind];
    if constexpr (k.form == Form::Full) return &chain_step<false, nullptr, conditional>;
    else if constexpr (k.form == Form::Step) return &chain_step<false, k.handler, conditional>;
    else if constexpr (conditional) return nullptr;
    else if constexpr (k.form == Form::Exit) return &chain_exit;
    else if constexpr (k.form == Form::NearBranch) return &chain_near_branch<false, k.conditional, k.link>;
    else return &chain_test_branch<false, k.handler>;
  }

  // The instruction of a Step or Full kind, as chain_step runs it once its condition passed: its
  // cycles, with kBranched or kBail as the handler set them; the loop goes on from there as
  // chain_step does.
  template <auto Handler>
  [[gnu::always_inline]] static uint32_t step(Arm7tdmi& c, DecodedOp* e, uint64_t now) {
    constexpr bool kFull = std::is_same_v<decltype(Handler), std::nullptr_t>;
    if constexpr (kFull) c.cycles_ = now;
    if (c.start_instruction() > 256) __builtin_unreachable();  // as in chain_step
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
      if (!e->passes(c.cpsr_)) {
        ++e;
        now += c.failed_condition_cost();
        return next(c, e, now, executed);
      }
    if constexpr (Link) c.r_[14] = e->address + 4;
    now += c.taken_branch_cost();
    e += e->branch_entries;
    return next(c, e, now, executed);
  }

  template <auto Handler>
  [[gnu::always_inline]] static bool test_branch(Arm7tdmi& c, DecodedOp*& e, uint64_t& now, uint64_t& executed) {
    const uint32_t fetch = c.start_instruction();
    c.r_[15] = e->address + 8;
    Handler(c, e->op);
    now += c.inst_cycles_;
    DecodedOp* const branch = e + 1;
    if (now >= c.limit_) [[unlikely]] {
      chain_exit(c, branch, now, executed + 1);
      return false;
    }
    executed += 2;
    if (!branch->passes(c.cpsr_)) {
      e = branch + 1;
      now += failed_condition_cost(fetch);
    } else {
      e = branch + branch->branch_entries;
      now += c.taken_branch_cost(fetch);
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
      return step<nullptr>(c, e, now);
    else
      return step<k.handler>(c, e, now);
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

// A Step or Full kind's conditional twin tests the condition, then goes on as the kind: one body
// for both.
#define EV40_KIND(n)                                                          \
  case (n) + kConditionalKind:                                                \
    if constexpr (case_of<(n)>() == Case::Step) {                             \
      if (!e->passes(c.cpsr_)) {                                              \
        spent = c.failed_condition_cost();                                    \
        break;                                                                \
      }                                                                       \
    } else {                                                                  \
      __builtin_unreachable();                                                \
    }                                                                         \
    [[fallthrough]];                                                          \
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
#define EV40_KINDS_256(n) EV40_KINDS_64(n) EV40_KINDS_64(n + 64) EV40_KINDS_64(n + 128) EV40_KINDS_64(n + 192)

// The loop: the Step and Full kinds end alike, after the switch, as chain_step ends.
void Arm7tdmi::SwitchKinds::run(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed) {
  static_assert(kMax == 256 && kList.count <= kMax);
  for (;;) {
    uint32_t spent;
    switch (e->kind) {
      EV40_KINDS_256(0)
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
#undef EV40_KINDS_256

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
      return std::array<std::pair<uintptr_t, uint16_t>, 2 * sizeof...(N)>{
          std::pair{reinterpret_cast<uintptr_t>(SwitchKinds::chain_of<N>()), static_cast<uint16_t>(N)}...,
          std::pair{reinterpret_cast<uintptr_t>(SwitchKinds::chain_of<N + kConditionalKind>()),
                    static_cast<uint16_t>(N + kConditionalKind)}...};
    }(std::make_index_sequence<SwitchKinds::kList.count>{});
    std::sort(kinds.begin(), kinds.end());
    return kinds;
  }();
  const auto key = reinterpret_cast<uintptr_t>(chain);
  const auto it = std::lower_bound(sorted.begin(), sorted.end(), std::pair{key, uint16_t{0}});
  if (it != sorted.end() && it->first == key) return it->second;
  static_assert(SwitchKinds::kList.kinds[kFullKind].form == SwitchKinds::Form::Full);
  return conditional ? kFullKind + kConditionalKind : kFullKind;
}

#else
uint16_t Arm7tdmi::chain_kind(Chain, bool) { return 0; }
void Arm7tdmi::run_switch(Arm7tdmi&, DecodedOp*, uint64_t, uint64_t) {}
#endif

template <bool Thumb>
Arm7tdmi::Chain Arm7tdmi::near_conditional_branch(bool logged) {
  return logged ? &chain_near_branch<Thumb, true, false, true> : &chain_near_branch<Thumb, true, false, false>;
}

// What the run loop (arm7tdmi.cpp) and the decode cache (decode_cache.cpp) call.
template Arm7tdmi::DecodedOp* Arm7tdmi::prepare_entry<false>(DecodedOp*, uint32_t);
template Arm7tdmi::DecodedOp* Arm7tdmi::prepare_entry<true>(DecodedOp*, uint32_t);
template Arm7tdmi::Chain Arm7tdmi::near_conditional_branch<false>(bool);
template Arm7tdmi::Chain Arm7tdmi::near_conditional_branch<true>(bool);

}  // namespace ev40::cpu
