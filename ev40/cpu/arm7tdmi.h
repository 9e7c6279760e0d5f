// The ARM7TDMI: an interpreter of ARMv4T (ARM and Thumb states) with the core's S/N/I cycle
// timing. It reaches memory only through a Bus and has two interrupt inputs, IRQ and FIQ,
// sampled between instructions.
//
// step() runs the reference interpreter, one full handler an instruction (arm7tdmi.cpp,
// arm_state.h, thumb_state.h). run() executes code in direct memory through a cache of decoded
// instructions (decode_cache.cpp) by threaded code, each instruction's chain jumping to the
// next one's (chains.cpp, whose first page tells how an instruction runs), to the same state,
// cycle for cycle.
//
// Choices where the architecture leaves the ARM7TDMI's behaviour open:
//  - condition NV (0b1111): the instruction is not executed (ARMv4), one S cycle;
//  - ARMv5 encodings outside the NV space (BLX register, CLZ, BKPT, QADD.., SMLAxy..,
//    LDRD/STRD) and every coprocessor instruction raise the undefined-instruction exception,
//    as do the architecturally undefined spaces of both states;
//  - MUL/MLA/MULL/MLAL with S leave C unchanged (ARMv4 makes it meaningless);
//  - a mode field that names no mode is kept as written and uses the user bank, with no SPSR;
//  - MSR never changes the T bit; MSR to SPSR in user or system mode is ignored; in user mode
//    MSR to the CPSR writes the flags field alone (the control, extension and status fields
//    are ignored, whatever the field mask says);
//  - TST, TEQ, CMP and CMN with Rd = 15 (the old "P" form) set the flags and then copy the
//    SPSR of the current mode into the CPSR (mode, banks, I, F and flags) without writing the
//    PC or refilling the pipeline: the next instruction in memory runs next, in the new mode,
//    and the cycles are those of a plain compare. In user and system mode only the flags
//    change. The SPSR's T bit is ignored (the core stays in ARM state): a change of state
//    without a refill has no defined next instruction;
//  - a data-processing instruction with a register-specified shift reads R15 as Rm or Rn as
//    the instruction + 12 (the extra cycle), as Rs as + 8 (Rs is read in the first cycle);
//  - LDM with the S bit and without R15 loads the user-mode registers; a write-back goes to
//    the base register of the current mode. With R15 (a return) the base is written back in
//    the mode of the LDM, before the CPSR comes back from the SPSR;
//  - STM with the S bit stores the user-mode registers, at addresses from the current mode's
//    base; a write-back goes to that base (after the first transfer, as for every STM), so a
//    banked base in the list is stored as the user mode's register, untouched;
//  - LDM/STM with an empty list transfer R15 alone and move the base by 0x40 (16 words);
//  - MUL/MLA (and Thumb MUL) with Rd = Rm give the product as if the registers were apart;
//  - SWP with Rn = Rd reads the address before the swap and writes Rd last (Rd gets the old
//    word); with Rn = Rm the address itself is stored;
//  - a data abort leaves the base register written back (the ARM7TDMI's "base updated" abort
//    model); an aborted LDM stops loading at the aborted word and never loads the PC;
//  - there is no prefetch buffer: a store into the next instruction (or the one after) is
//    seen when that instruction runs, where the chip's pipeline may already hold the old one;
//    decoded instructions are forgotten for every byte written (the core's stores, and
//    invalidate_code for writes from outside), so code that writes code runs as written.
//    A memory mapped at two addresses would need both forgotten: no machine here has one;
//  - code fetched from a region that is not direct memory costs the bus's waits for that
//    fetch; the refill after a branch to such a region costs one N and one S cycle, with the
//    wait states of the memory there when it is memory kept off the direct path (a watched
//    page, Bus::memory_waits), as it would cost direct.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "cpu/bus.h"
#include "cpu/zeroed_array.h"

namespace ev40::cpu {

enum class Mode : uint8_t {
  User = 0x10,
  Fiq = 0x11,
  Irq = 0x12,
  Supervisor = 0x13,
  Abort = 0x17,
  Undefined = 0x1b,
  System = 0x1f,
};

enum class Exception : uint8_t { Reset, Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

// Why the last run() returned.
// The WebAssembly build's chains jump to each other by tail calls (EV40_CHAIN_TAIL_CALLS, see
// chains.cpp). clang 14 for WebAssembly restores its stack pointer after such a return_call,
// not before: a chain keeping anything in memory would leak that frame at every instruction. The
// chained handlers that do (block transfers, whose BlockTransfer is passed by reference) are then
// called out of line, their frame in a function that returns.
#ifdef EV40_CHAIN_TAIL_CALLS
inline constexpr bool kChainTailCalls = true;
#else
inline constexpr bool kChainTailCalls = false;
#endif
#ifdef EV40_CHAIN_SWITCH
inline constexpr bool kChainSwitch = true;
#else
inline constexpr bool kChainSwitch = false;
#endif
template <auto Handler>
[[gnu::noinline]] void out_of_line(class Arm7tdmi& c, uint32_t op) {
  Handler(c, op);
}

enum class StopReason : uint8_t { Budget, Requested, Breakpoint };

namespace psr {
constexpr uint32_t N = 1u << 31, Z = 1u << 30, C = 1u << 29, V = 1u << 28;
constexpr uint32_t I = 1u << 7, F = 1u << 6, T = 1u << 5;
constexpr uint32_t kModeMask = 0x1f;
}  // namespace psr

// Observer of execution, for traces. Called before each instruction executes and after each
// exception entry.
class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void on_instruction(uint32_t address, uint32_t opcode, bool thumb) = 0;
  virtual void on_exception(Exception, uint32_t /*return_link*/) {}
};

// Where the flow of execution arrived, as the core writes it: a straight run of instructions
// begins at `pc`, and it goes on, instruction after instruction, to where the next record says
// it ended (its `from`). The core writes a record where the flow changes (a branch taken, an
// exception's entry: `from` is then the address after the instruction that left), before a
// conditional instruction (whose condition and flags it gives), before the first instruction of a
// run after a report, and where an observer asked for one (begins_run); and one for each
// instruction it executes one by one (its own loop's step, a tracer attached). No run is empty:
// a record written where the last one's run has not begun replaces it, taking its `from` and its
// branch.
struct ExecutedRun {
  uint32_t pc;
  // The address after the last instruction executed before this one: pc where the flow ran on.
  uint32_t from;
  uint32_t start;  // the cycle count where pc's instruction begins (its low 32 bits)
  uint32_t link;   // the link register of the mode pc's instruction runs in, as the flow left it
  // NZCV in bits 31-28 as the CPSR has them, kThumb; in bits 3-0 the condition of pc's
  // instruction when this record is the one written before it executes (an ARM instruction's
  // top four bits, in Thumb code B<cond>'s), else kAlways; kBranchHeld when a B<cond> (or B, BL
  // with a condition) took the flow here, its condition in bits 11-8.
  uint32_t state;
  static constexpr uint8_t kAlways = 0xe;
  static constexpr uint32_t kThumb = 0x20;
  static constexpr uint32_t kBranchHeld = 1u << 12;
  static constexpr uint32_t kBranchMask = kBranchHeld | 0xf00;
  bool thumb() const { return state & kThumb; }
  uint32_t size() const { return thumb() ? 2 : 4; }
  uint32_t condition() const { return state & 0xf; }
  uint32_t flags() const { return state & 0xf0000000u; }
  // The instruction before `from` was a conditional branch that was taken.
  bool branch_held() const { return state & kBranchHeld; }
  uint32_t branch_condition() const { return (state >> 8) & 0xf; }
};

// The condition an instruction's record gives (ExecutedRun::state's bits 3-0): Thumb code has
// one in B<cond> alone (0xd0xx to 0xddxx; 0xde and 0xdf are not).
constexpr uint32_t condition_of(uint32_t opcode, bool thumb) {
  return !thumb                         ? opcode >> 28
         : (opcode & 0xf000) == 0xd000 ? (opcode >> 8) & 0xf
                                       : ExecutedRun::kAlways;
}

// The runs executed, written by the core itself while the log is attached (with no call for
// each, as a Tracer's).
class InstructionLog {
 public:
  virtual ~InstructionLog() = default;
  // The log is full: its owner hands the records on (count to 0); the flow is at `from` (the
  // address after the last instruction executed). Then the core adds the next record.
  virtual void on_full(uint32_t from) = 0;
  // After the core entered an exception (before a Tracer hears of it), the flow having left at
  // `from`: after the instruction that raised it, or before the one an interrupt came before.
  virtual void on_exception(Exception, uint32_t /*return_link*/, uint32_t /*from*/) {}
  // Whether a straight run that reaches `address` (in Thumb state or not) is to begin a record
  // there. Asked when the instruction there is decoded.
  virtual bool begins_run(uint32_t /*address*/, bool /*thumb*/) { return false; }

  static constexpr size_t kCapacity = 512;
  // The records a chain may add once the log is full, before it stops (at most two an
  // instruction), and after the last the one its owner puts there to complete it (where the run
  // ended, its cycle count and link register).
  static constexpr size_t kSlack = 4;
  std::array<ExecutedRun, kCapacity + kSlack + 1> records;
  size_t count = 0;

  bool full() const { return count >= kCapacity; }
  // Adds a record to a log with room; true when it is full now. Where the last record's run has
  // not begun (the new one comes from its pc), the new one takes its place, its from and branch.
  [[gnu::always_inline]] bool add(ExecutedRun r) {
    if (count > 0 && r.from == records[count - 1].pc) [[unlikely]] {
      const ExecutedRun& last = records[count - 1];
      r.from = last.from;
      r.state |= last.state & ExecutedRun::kBranchMask;
      records[count - 1] = r;
      return full();
    }
    records[count++] = r;
    return full();
  }
  // The record of an instruction about to execute, its condition with it, called with the
  // cycles before it, the link register and the CPSR as the instructions before it left them.
  void record(uint32_t address, uint32_t opcode, bool thumb, uint64_t now, uint32_t link, uint32_t cpsr,
              uint32_t from) {
    if (full()) [[unlikely]] on_full(from);
    add({address, from, static_cast<uint32_t>(now), link, state(cpsr, thumb, condition_of(opcode, thumb))});
  }
  // Before a straight run that the core does not record one by one: a record where the flow
  // arrived from elsewhere, or in a log emptied by its owner (else the last record's run goes on).
  void enter(uint32_t address, bool thumb, uint64_t now, uint32_t link, uint32_t cpsr, uint32_t from) {
    if (full()) [[unlikely]] on_full(from);
    if (count == 0 || from != address)
      add({address, from, static_cast<uint32_t>(now), link, state(cpsr, thumb, ExecutedRun::kAlways)});
  }
  static uint32_t state(uint32_t cpsr, bool thumb, uint32_t condition) {
    return (cpsr & 0xf0000000u) | (thumb ? ExecutedRun::kThumb : 0u) | condition;
  }
};

class Arm7tdmi {
 public:
  explicit Arm7tdmi(Bus& bus);

  // Takes the reset exception: supervisor mode, IRQ and FIQ disabled, ARM state, PC 0.
  void reset();

  // Runs until at least `cycle_budget` cycles have been spent, request_stop() is called, or a
  // breakpoint is reached (before executing its instruction; the instruction at the PC where
  // run() starts is executed even if it has a breakpoint). Returns the cycles spent.
  uint64_t run(uint64_t cycle_budget);
  // Executes one instruction, or takes one pending interrupt. Returns the cycles spent.
  uint64_t step();
  // Ends the current run() after the instruction under way (callable from the bus).
  void request_stop();
  StopReason stop_reason() const { return stop_reason_; }

  void set_irq(bool asserted);
  void set_fiq(bool asserted);
  bool irq_line() const { return lines_ & psr::I; }
  bool fiq_line() const { return lines_ & psr::F; }

  // Registers of the current mode. r15 is the address of the next instruction to execute.
  uint32_t reg(int r) const { return r == 15 ? next_pc_ : r_[r & 15]; }
  void set_reg(int r, uint32_t value);
  // Registers as seen from a given mode (r0..r15; the bank of that mode).
  uint32_t banked_reg(Mode mode, int r) const;
  void set_banked_reg(Mode mode, int r, uint32_t value);
  uint32_t cpsr() const { return cpsr_; }
  void set_cpsr(uint32_t value);  // whole register: flags, mode (banks switch), I, F, T
  // SPSR of the current mode (the CPSR in user and system mode, where writes are ignored).
  uint32_t spsr() const;
  void set_spsr(uint32_t value);
  uint32_t banked_spsr(Mode mode) const;
  void set_banked_spsr(Mode mode, uint32_t value);
  bool thumb() const { return cpsr_ & psr::T; }
  Mode mode() const { return static_cast<Mode>(cpsr_ & psr::kModeMask); }

  // The architectural state, for saving and restoring a whole machine: every register of every
  // bank, the SPSRs, the CPSR, the next instruction's address (the core keeps no prefetched
  // instruction, so that is all of the pipeline), the interrupt inputs and the counts.
  struct State {
    uint32_t r[16];
    uint32_t next_pc;
    uint32_t cpsr;
    uint32_t bank_r8_12[2][5];
    uint32_t bank_r13_14[6][2];
    uint32_t spsr[6];
    uint32_t lines;
    uint64_t cycles, instructions, stores;
  };
  State state() const;
  // Decoded instructions and the code region are caches of memory: they are forgotten, since
  // memory is restored with the core.
  void set_state(const State& state);

  // Cycles spent since construction. During a bus access: the count before the instruction
  // that makes it.
  uint64_t cycles() const { return cycles_; }
  uint64_t instructions() const { return instructions_; }
  // Data stores made (to memory or a device), since construction: the fast-forward's proof
  // that a loop's iteration wrote nothing.
  uint64_t stores() const { return stores_; }
  // Counts `cycles` and `instructions` as spent without executing anything: the machine's
  // fast-forward, having proven what a loop's iterations do, applies them at once.
  void advance(uint64_t cycles, uint64_t instructions) {
    cycles_ += cycles;
    instructions_ += instructions;
  }

  void add_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);
  void clear_breakpoints();
  bool has_breakpoint(uint32_t address) const { return at_breakpoint(address); }
  bool has_breakpoints() const { return !breakpoints_.empty(); }
  const std::vector<uint32_t>& breakpoints() const { return breakpoints_; }

  // The bus's direct regions changed (asks fast_regions() again).
  void invalidate_fast_regions();
  // Memory in [address, address + size) was written behind the core's back (a loader, a
  // debugger, a device, a test writing through a host pointer): the decoded instructions of
  // those bytes are forgotten. The core's own stores need no call.
  void invalidate_code(uint32_t address, uint32_t size);
  void set_tracer(Tracer* tracer);
  Tracer* tracer() const { return tracer_; }
  // The log the core keeps of each instruction it executes (nullptr: none). With a tracer as
  // well, an instruction goes into the log before the tracer hears of it.
  void set_instruction_log(InstructionLog* log);
  // For the log's owner: the address after the last instruction executed while the log was
  // attached (between runs); whether a run() or step() is under way; and during an instruction's
  // access to the bus, the instruction's address.
  uint32_t flow_from() const { return flow_from_; }
  bool running() const { return running_; }
  uint32_t executing_address() const { return instruction_address(); }
  // Told whenever the mode or the Thumb state changes (exception entries and returns, MSR,
  // BX, a reset, a debugger's write), during the instruction that changes it.
  void set_state_listener(std::function<void()> listener) { state_listener_ = std::move(listener); }

 private:
  friend struct ArmOps;
  friend struct ThumbOps;

  enum Bank : uint8_t { kBankUser, kBankFiq, kBankIrq, kBankSvc, kBankAbt, kBankUnd, kBankCount };
  static Bank bank_of(uint32_t mode_bits);

  // Execution.
  template <bool Traced, bool Single>
  void run_loop();
  template <bool Thumb, bool Traced, bool Single>
  bool run_state();
  void execute_arm(uint32_t pc, uint32_t op);
  void execute_thumb(uint32_t pc, uint32_t op);
  void take_interrupt();
  void enter_exception(Exception e, uint32_t return_link);
  void branch_to(uint32_t address);  // next PC, with the pipeline refill's cycles
  // The same from an instruction that knows the state it runs in (and keeps).
  template <bool Thumb>
  void branch_in_state(uint32_t address);
  // Whether branch_in_state(address) stays in the code region (needs no select_code_region),
  // and the branch when it does.
  template <bool Thumb>
  bool in_code_region(uint32_t address) const {
    address &= Thumb ? ~1u : ~3u;
    return code_region_ && address - code_region_->base < code_region_->size &&
           code_region_thumb_ == Thumb;
  }
  template <bool Thumb>
  void branch_in_region(uint32_t address) {
    next_pc_ = address & (Thumb ? ~1u : ~3u);
    inst_cycles_ |= kBranched;
    inst_cycles_ += code_cost_refill_;
  }
  // Branches of the handlers' chained forms: false (nothing done) out of the code region.
  template <bool Thumb>
  bool branch_chained(uint32_t address) {
    if (!in_code_region<Thumb>(address)) return false;
    branch_in_region<Thumb>(address);
    return true;
  }
  void switch_mode(uint32_t new_cpsr);
  // BX: the state the target's bit 0 names.
  void set_thumb_state(bool thumb) {
    const uint32_t old = cpsr_;
    cpsr_ = thumb ? cpsr_ | psr::T : cpsr_ & ~psr::T;
    if (cpsr_ != old && state_listener_) [[unlikely]] state_listener_();
  }
  void write_cpsr_fields(uint32_t value, uint32_t field_mask);
  void restore_cpsr_from_spsr();
  // TST, TEQ, CMP and CMN with Rd = 15: the CPSR from the SPSR but the T bit, no refill.
  void copy_spsr_keeping_state();
  void update_breakpoint_filter();

  // Memory. Addresses are aligned by the caller. Data accesses return false when the bus
  // aborted; the cycles are counted either way.
  template <Width W>
  bool load(uint32_t address, bool sequential, uint32_t& value);
  template <Width W>
  bool store(uint32_t address, uint32_t value, bool sequential);
  // LDRH (Sh 1), LDRSB (2), LDRSH (3) with the ARM7TDMI's rules for odd addresses: LDRH
  // rotates the aligned halfword right by 8, LDRSH loads the sign-extended byte. DirectOnly:
  // false (nothing done) anywhere but direct memory.
  template <uint32_t Sh, bool DirectOnly = false>
  bool load_halfword_or_signed(uint32_t address, uint32_t& value);
  // LDR/LDRB (and SWP/SWPB): a word from an unaligned address is the aligned word rotated
  // right by 8 bits a byte of misalignment.
  template <bool Byte>
  bool load_byte_or_word(uint32_t address, uint32_t& value);
  // The same in direct memory only: false (nothing done) anywhere else. store_direct also
  // leaves pages holding decoded code to the full path.
  template <bool Byte>
  bool load_byte_or_word_direct(uint32_t address, uint32_t& value);
  template <Width W>
  bool load_direct(uint32_t address, bool sequential, uint32_t& value);
  template <Width W>
  bool store_direct(uint32_t address, uint32_t value, bool sequential);
  // The accesses that are not direct memory, kept out of line so the direct path stays short.
  // Before an access that leaves the core: next_pc_ for whoever asks for r15 during it (the run
  // loop keeps the PC to itself otherwise).
  void publish_next_pc();
  [[gnu::noinline]] bool load_from_bus(uint32_t address, Width width, bool sequential, uint32_t& value);
  [[gnu::noinline]] bool store_to_bus(uint32_t address, Width width, uint32_t value, bool sequential);
  const FastRegion* region_at(uint32_t address) const {
    const uint32_t index = pages_[address >> 12] & kPageRegionMask;
    return index ? &regions_[index] : nullptr;
  }
  void select_code_region(uint32_t address);

  // The cycle rules every path shares (the reference loop, the chains, the switch), each here
  // alone. An instruction starts with its fetch: one S cycle of the code region (a store makes it
  // an N, fetch_was_nonsequential). Returns that cost, at most 256 (1 + a wait count of a byte),
  // for a path that prices a second instruction of the same region with it.
  [[gnu::always_inline]] uint32_t start_instruction() {
    const uint32_t fetch = code_cost_s_;
    if (fetch > 256) __builtin_unreachable();
    inst_cycles_ = fetch;
    return fetch;
  }
  // An instruction that fails its condition costs its fetch alone (and reads no R15). Given the
  // fetch's cost, as a fused pair holds it across the test's handler (where the member would be
  // read again).
  static uint32_t failed_condition_cost(uint32_t fetch) { return fetch; }
  uint32_t failed_condition_cost() const { return failed_condition_cost(code_cost_s_); }
  // A branch of the chains' own (B, BL, B<cond> to the same page) taken: the fetch, then the
  // refill at the target (N + S).
  uint64_t taken_branch_cost(uint32_t fetch) const { return uint64_t{fetch} + code_cost_refill_; }
  uint64_t taken_branch_cost() const { return taken_branch_cost(code_cost_s_); }

  void idle(uint32_t n) { inst_cycles_ += n; }
  // A store's own fetch is an N cycle, not the S counted at fetch time.
  void fetch_was_nonsequential() { inst_cycles_ += code_cost_n_extra_; }
  // The user-mode register r (for LDM/STM with the S bit), whatever the current mode.
  uint32_t& user_reg(int r);
  // LDM/STM and the Thumb forms that share their semantics.
  struct BlockTransfer {
    uint32_t rn, rlist;
    bool pre, up, writeback, load;
    bool user_bank;    // S bit without a loaded PC: the user-mode registers
    bool restore_psr;  // S bit with a loaded PC: CPSR from SPSR
    uint32_t pc_store_offset;  // added to r_[15] when the PC is stored
  };
  void block_transfer(const BlockTransfer& t);
  // The same when the words stay in one page of direct memory (for a store, writable and
  // holding no decoded code), without the user-mode registers nor a stored PC, and a loaded PC
  // stays in the code region with no CPSR to restore: the transfer through the host pointer,
  // with the cycles, counts and dirty mark of the access-by-access path. Else false, and
  // nothing done.
  template <bool Thumb>
  bool block_transfer_direct(const BlockTransfer& t);
  static uint32_t count_registers(uint32_t list) {
    // Not __builtin_popcount: a host compiler targeting no POPCNT instruction calls libgcc.
    list = list - ((list >> 1) & 0x5555u);
    list = (list & 0x3333u) + ((list >> 2) & 0x3333u);
    list = (list + (list >> 4)) & 0x0f0fu;
    return (list + (list >> 8)) & 0x1fu;
  }
  void data_abort();
  void undefined_instruction();
  void software_interrupt();
  uint32_t instruction_address() const { return r_[15] - (thumb() ? 4 : 8); }

  Bus& bus_;
  uint32_t r_[16] = {};      // current view; r_[15] reads as instruction address + 8 / + 4
  uint32_t next_pc_ = 0;     // address of the next instruction to execute
  uint32_t cpsr_ = 0;
  uint32_t bank_r8_12_[2][5] = {};        // [0] all modes but FIQ, [1] FIQ
  uint32_t bank_r13_14_[kBankCount][2] = {};
  uint32_t spsr_[kBankCount] = {};

  uint32_t lines_ = 0;  // psr::I while IRQ is asserted, psr::F while FIQ is asserted
  // An asserted line that the CPSR does not mask: recomputed whenever lines_ or the CPSR's
  // I and F bits change (set_irq, set_fiq, switch_mode), so that the loop tests one flag.
  bool interrupt_ready_ = false;
  void update_interrupt_ready() {
    interrupt_ready_ = lines_ & ~cpsr_ & (psr::I | psr::F);
    if (interrupt_ready_) limit_ = 0;
  }
  // Cycles before the instruction under way (what a device sees during its accesses), and
  // the cycles that instruction has cost so far. Kept apart so that the run loop carries the
  // total in a register rather than through memory. The top bit of inst_cycles_ is no cycle:
  // set, it tells that the instruction under way changed the PC (branch_to), so that the loop
  // learns the cost and the branch from one load.
  static constexpr uint32_t kBranched = 1u << 31;
  uint64_t cycles_ = 0;
  uint32_t inst_cycles_ = 0;
  uint64_t stores_ = 0;
  bool branched() const { return inst_cycles_ & kBranched; }
  // Neither is a cycle either: set by a handler's chained form (the handler tables' Chained
  // instances, which call nothing) when its instruction needs what it does not do (the bus, a
  // branch out of the code region, an abort): it has changed nothing, and the chain runs the
  // instruction again through its full handler.
  static constexpr uint32_t kBail = 1u << 30;
  void bail() { inst_cycles_ |= kBail; }
  uint64_t end_cycles_ = 0;
  // The run loop's one bound: end_cycles_, or 0 while something else must stop the straight
  // run (an interrupt ready, a stop requested, a change of the map or of the breakpoints).
  uint64_t limit_ = 0;
  uint64_t instructions_ = 0;
  StopReason stop_reason_ = StopReason::Budget;
  bool stop_requested_ = false;

  // Direct memory: page map (4 KB pages). Bits 7..0: the index into regions_, 0 for the bus;
  // bits 31..8: 1 + index into code_pages_ once the page has run code, else 0.
  static constexpr uint32_t kPageRegionMask = 0xff;
  static constexpr uint32_t kPageCodeShift = 8;
  // Slot 0 unused (the page map's 0 is the bus): a region is found with no subtraction and no
  // pointer of a container to load.
  static constexpr uint32_t kMaxRegions = 255;
  std::array<FastRegion, kMaxRegions + 1> regions_{};
  uint32_t region_count_ = 0;
  ZeroedArray<uint32_t> pages_;

  // The decode cache (decode_cache.cpp): the decoded instructions of the pages of direct memory
  // that ran code, one per ARM word or Thumb halfword, decoded when first run and forgotten when
  // their bytes are written (a store by the core, invalidate_code). fn == nullptr and pass == 0:
  // not decoded (yet, or any more); a condition that never passes (NV) still has kDecoded.
  struct DecodedOp;
  // The threaded form of an entry: it executes the entry's instruction and goes on to the
  // next one by a jump (see chain_step); chain_exit for an entry it cannot run.
  using Chain = void (*)(Arm7tdmi&, DecodedOp*, uint64_t now, uint64_t executed);
  struct DecodedOp {
    Chain chain = &chain_exit;
    void (*fn)(Arm7tdmi&, uint32_t) = nullptr;
    uint32_t op = 0;
    // Bit NZCV set when the condition passes with those flags; kDecoded in a decoded ARM entry.
    // A Thumb B<cond> has its condition's bits too (the loop does not look at them).
    uint32_t pass = 0;
    // A branch to an address in the same page: its target's entry, this many entries on (a page
    // has at most 2048).
    int16_t branch_entries = 0;
    // The chain's number among those the switch of the WebAssembly build runs (kChainSwitch; 0,
    // chain_exit's, in the other builds), set with the chain (set_chain).
    uint16_t kind = 0;
    // The instruction's address (set for every entry of a code page, and its end; not for the
    // entries standing for code outside direct memory): the chains' PC.
    uint32_t address = 0;
    // Whether the instruction's condition passes with the flags of `cpsr`.
    bool passes(uint32_t cpsr) const { return (pass >> (cpsr >> 28)) & 1; }
    void forget() {  // not decoded any more; the address stays
      chain = &chain_exit;
      kind = 0;
      fn = nullptr;
      op = pass = 0;
      branch_entries = 0;
    }
  };
  static_assert(sizeof(DecodedOp) == (sizeof(void*) == 8 ? 32 : 24));  // 24 with 32-bit pointers (WebAssembly)
  struct CodePage {
    // 1024 words, 2048 halfwords (made when the page first runs in that state), and the
    // page's end entry after them.
    std::unique_ptr<DecodedOp[]> arm, thumb;
  };
  std::vector<CodePage> code_pages_;
  std::vector<CodePage> dropped_code_pages_;  // dropped during a run: freed when the next starts
  // Changes whenever code_pages_ is dropped (the map changed): the run loop finds its entry
  // again.
  uint32_t code_epoch_ = 0;
  // The last page the run loop entered: its number and state (page_key; kNoPage: none, and
  // none after a change of the map), entries and bytes. Entries have one more at the end,
  // marked kPageEnd and never decoded.
  static constexpr uint32_t kNoPage = ~0u;
  static constexpr uint32_t kPageEnd = 0x10000;
  static constexpr uint32_t kDecoded = 0x20000;
  static constexpr uint32_t kAlwaysDecoded = 0xffff | kDecoded;  // condition AL
  // The entry of an instruction at a breakpoint: decoded (op), but with no pass bit and no
  // kDecoded (nor a Thumb handler), so that the loop takes it for an entry to prepare.
  static constexpr uint32_t kBreakpoint = 0x40000;
  static constexpr uint32_t page_key(uint32_t page, bool thumb) {
    return thumb ? page | 0x80000000u : page;
  }
  uint32_t entry_page_ = kNoPage;
  DecodedOp* entry_page_entries_ = nullptr;
  const uint8_t* entry_page_host_ = nullptr;
  // Stands for every instruction outside direct memory (never decoded), and one before it.
  DecodedOp bus_entries_[2];
  DecodedOp* const bus_entry_ = &bus_entries_[1];
  // The entry of the instruction at `address` in a state: of its decoded page (made when
  // missing), or bus_entry_.
  template <bool Thumb>
  DecodedOp* code_entry(uint32_t address);
  template <bool Thumb>
  [[gnu::noinline]] DecodedOp* enter_code_page(uint32_t address);
  // An entry the loop found undecoded: decoded now, or (the page's end, bus_entry_) the
  // entry of the PC where it is now.
  template <bool Thumb>
  [[gnu::noinline]] DecodedOp* prepare_entry(DecodedOp* e, uint32_t pc);
  // Threaded execution (chains.cpp, whose first page tells how an instruction runs): from an
  // entry, each instruction's chain runs it and jumps to the next entry's, with the counts and
  // the entry in host registers (the PC is the entry's address), until an entry it cannot run
  // (not decoded, at a breakpoint, outside direct memory, the page's end), a change of state, or
  // limit_. It leaves where it stopped in chain_entry_ (nullptr: the entry of chain_pc_ is to be
  // found), chain_pc_, cycles_ and instructions_.
  // Handler nullptr: the entry's own (fn), called. Conditional: an ARM instruction whose
  // condition is not AL.
  // ReadsPc: R15 is set for the handler (Thumb handlers that never read it go without).
  // Logged: the chains while the instruction log is attached, which add its records where the
  // flow changes and before each conditional instruction (those of a page decoded with the log
  // attached; the pages are decoded again when it comes or goes).
  template <bool Thumb, auto Handler, bool Conditional = false, bool ReadsPc = true, bool Logged = false>
  static void chain_step(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed);
  // B, BL (ARM), B and B<cond> (Thumb) to an address in the same page: the target's entry is
  // branch_entries on, in the code region, with no handler and no page to find.
  template <bool Thumb, bool Conditional, bool Link, bool Logged = false>
  static void chain_near_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed);
  template <bool Thumb>
  static void chain_next(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed);
  // Adds a record to the log from a chain, which calls no owner: once the log is full the run
  // stops before the next instruction (limit_), and the loop hands the records on.
  [[gnu::always_inline]] static void log_run(Arm7tdmi& c, uint32_t pc, uint32_t from, uint64_t now,
                                             uint32_t conditions) {
    if (c.log_->add({pc, from, static_cast<uint32_t>(now), c.r_[14],
                     (c.cpsr_ & (0xf0000000u | psr::T)) | conditions})) [[unlikely]]
      c.limit_ = 0;
  }
  template <bool Thumb, bool Logged = false>
  // The branch taken from `e`: its target's entry (a chain's signature, for the jump to it).
  [[gnu::noinline]] static void chain_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed);
  [[gnu::noinline]] static void chain_exit(Arm7tdmi& c, DecodedOp* e, uint64_t now,
                                           uint64_t executed);
  [[gnu::noinline]] static void chain_exit_at(Arm7tdmi& c, uint32_t pc, uint64_t now,
                                              uint64_t executed);
  // The tables of chains: entry I is make.template operator()<I>().
  template <size_t N, typename Make>
  static constexpr std::array<Chain, N> chain_table(Make make) {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return std::array<Chain, N>{make.template operator()<I>()...};
    }(std::make_index_sequence<N>{});
  }
  // Each table twice: [0] plain, [1] logged.
  static const std::array<Chain, 4096> kArmChains[2], kArmConditionalChains[2];
  static const std::array<Chain, 1024> kThumbChains[2];
  // Whether the pages decoded now take the logged chains (the log is attached).
  bool chains_logged_ = false;
  // Forgets every decoded page (see invalidate_fast_regions).
  void drop_code_pages();
  // A test and the near B<cond> after it, run by the test's entry.
  template <bool Thumb>
  static void fuse_pair(DecodedOp* test, DecodedOp* branch);
  template <bool Thumb, auto Handler, bool Logged = false>
  static void chain_test_branch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed);
  static const std::array<Chain, 128> kArmTestBranchChains[2];
  static const std::array<Chain, 32> kArmPlainChains[2][2];  // [logged][conditional]
  static const std::array<Chain, 4> kArmPlainTestBranchChains[2];
  static const std::array<Chain, 96> kThumbShiftChains[2];
  static const std::array<Chain, 16> kThumbHighChains[2];
  static const std::array<Chain, 1024> kThumbTestBranchChains[2];
  template <bool L>
  static constexpr std::array<Chain, 128> arm_test_branch_chains();
  template <bool L>
  static constexpr std::array<Chain, 1024> thumb_test_branch_chains();
  template <bool L, bool Conditional>
  static constexpr std::array<Chain, 32> arm_plain_chains();
  template <bool L>
  static constexpr std::array<Chain, 4> arm_plain_test_branch_chains();
  template <bool L>
  static constexpr std::array<Chain, 16> thumb_high_chains();
  template <bool L>
  static constexpr std::array<Chain, 96> thumb_shift_chains();
  // The near B<cond>'s chain, plain or logged.
  template <bool Thumb>
  static Chain near_conditional_branch(bool logged);
  // The WebAssembly build (kChainSwitch) runs ARM code by one loop (run_switch) that dispatches
  // on each entry's kind by a switch, a jump table (br_table), instead of an indirect call to
  // each instruction's chain: the chains' steps, inlined into one function (see chains.cpp).
  // An entry's chain is set with its op, which tells a conditional instruction.
  static void set_chain(DecodedOp& d, Chain chain) {
    d.chain = chain;
    if constexpr (kChainSwitch) d.kind = chain_kind(chain, (d.op >> 28) != 0xe);
  }
  // The kind of an ARM entry's chain (of a condition other than AL: `conditional`).
  static uint16_t chain_kind(Chain chain, bool conditional);
  static constexpr uint16_t kFullKind = 1;  // the entry's full handler, called
  // Added to the kind of a chain_step: the same chain of a condition other than AL.
  static constexpr uint16_t kConditionalKind = 256;
  static void run_switch(Arm7tdmi& c, DecodedOp* e, uint64_t now, uint64_t executed);
  struct SwitchKinds;
  DecodedOp* chain_entry_ = nullptr;
  uint32_t chain_pc_ = 0;
  // A chain runs at most this many cycles before it returns to the loop, so that its depth is
  // bounded where the compiler makes its jumps calls (builds without sibling-call optimisation).
  static constexpr uint64_t kChainCycles = 4096;
  uint64_t chain_limit(uint64_t now) const {
    return now < end_cycles_ && end_cycles_ - now > kChainCycles ? now + kChainCycles
                                                                 : end_cycles_;
  }
  template <bool Thumb>
  static uint32_t fetch_word(const uint8_t* p);
  template <bool Thumb>
  static void decode(DecodedOp& d, const uint8_t* p, uint32_t pc, bool logged);
  // Forgets the decoded instructions of [offset, offset + size) in a code page (1 + index).
  [[gnu::noinline]] void forget_code(uint32_t slot, uint32_t offset, uint32_t size);
  // The code region of the current PC (nullptr: fetch from the bus), its S and N costs.
  const FastRegion* code_region_ = nullptr;
  bool code_region_thumb_ = false;  // the state the code costs were computed for
  // Kept as the handlers use them: the S cost, N minus S, and a refill's N plus S.
  uint32_t code_cost_s_ = 1;
  uint32_t code_cost_n_extra_ = 0;
  uint32_t code_cost_refill_ = 2;

  std::vector<uint32_t> breakpoints_;
  bool breakpoint_filter_[1024] = {};  // by address bits 10..1: most PCs need no search
  bool at_breakpoint(uint32_t address) const {
    return breakpoint_filter_[(address >> 1) & 1023] && breakpoint_listed(address);
  }
  bool breakpoint_listed(uint32_t address) const;
  Tracer* tracer_ = nullptr;
  InstructionLog* log_ = nullptr;
  // Where the flow left the last instruction executed with the log attached (the address after
  // it): kept by the run loop, whose chains leave it at the PC they stop at (having logged every
  // change of flow).
  uint32_t flow_from_ = 0;
  bool running_ = false;
  std::function<void()> state_listener_;
};

template <Width W>
inline bool Arm7tdmi::load(uint32_t address, bool sequential, uint32_t& value) {
  return load_direct<W>(address, sequential, value) ||
         load_from_bus(address, W, sequential, value);
}

// A store of width W into host memory: the guest's bytes, little-endian like the host.
template <Width W>
inline void put_host(uint8_t* p, uint32_t value) {
  if constexpr (W == Width::Byte) {
    *p = static_cast<uint8_t>(value);
  } else if constexpr (W == Width::Half) {
    const uint16_t v = static_cast<uint16_t>(value);
    __builtin_memcpy(p, &v, 2);
  } else {
    __builtin_memcpy(p, &value, 4);
  }
}

template <Width W>
inline bool Arm7tdmi::store_direct(uint32_t address, uint32_t value, bool sequential) {
  const uint32_t page = pages_[address >> 12];
  if (!(page & kPageRegionMask) || (page >> kPageCodeShift)) return false;
  const FastRegion* r = &regions_[page & kPageRegionMask];
  if (!r->writable) return false;
  const uint32_t offset = address - r->base;
  // The guest's bytes last: a host store of a byte may alias anything, and the members would
  // be read again after it.
  inst_cycles_ += 1 + r->waits[sequential][width_index(W)];
  ++stores_;
  if (r->dirty) r->dirty[offset / FastRegion::kFastPageSize] = 1;
  put_host<W>(r->host + offset, value);
  return true;
}

template <Width W>
inline bool Arm7tdmi::load_direct(uint32_t address, bool sequential, uint32_t& value) {
  if (const FastRegion* r = region_at(address)) {
    const uint8_t* p = r->host + (address - r->base);
    if constexpr (W == Width::Byte) {
      value = *p;
    } else if constexpr (W == Width::Half) {
      uint16_t v;
      __builtin_memcpy(&v, p, 2);
      value = v;
    } else {
      __builtin_memcpy(&value, p, 4);
    }
    inst_cycles_ += 1 + r->waits[sequential][width_index(W)];
    return true;
  }
  return false;
}

template <Width W>
inline bool Arm7tdmi::store(uint32_t address, uint32_t value, bool sequential) {
  const uint32_t page = pages_[address >> 12];
  const FastRegion* r = (page & kPageRegionMask) ? &regions_[page & kPageRegionMask] : nullptr;
  if (r && r->writable) {
    uint32_t offset = address - r->base;
    uint8_t* p = r->host + offset;
    put_host<W>(p, value);
    ++stores_;
    if (r->dirty) r->dirty[offset / FastRegion::kFastPageSize] = 1;
    if (page >> kPageCodeShift) [[unlikely]]
      forget_code(page >> kPageCodeShift, address & (FastRegion::kFastPageSize - 1),
                  static_cast<uint32_t>(W));
    inst_cycles_ += 1 + r->waits[sequential][width_index(W)];
    return true;
  }
  return store_to_bus(address, W, value, sequential);
}

template <bool Thumb>
inline bool Arm7tdmi::block_transfer_direct(const BlockTransfer& t) {
  // An empty list (PC alone, the base moved by 0x40) and the S bit go access by access.
  if (t.user_bank || t.restore_psr || !t.rlist || (!t.load && (t.rlist & 0x8000u))) return false;
  const uint32_t transfers = count_registers(t.rlist);
  const uint32_t bytes = 4u * transfers;
  const uint32_t base = r_[t.rn];
  const uint32_t new_base = t.up ? base + bytes : base - bytes;
  const uint32_t address = (t.up ? base + (t.pre ? 4 : 0) : base - bytes + (t.pre ? 0 : 4)) & ~3u;
  if ((address % FastRegion::kFastPageSize) + bytes > FastRegion::kFastPageSize) return false;
  const uint32_t page = pages_[address >> 12];
  const FastRegion* direct = region_at(address);
  if (!direct || (!t.load && (!direct->writable || (page >> kPageCodeShift)))) return false;
  uint8_t* p = direct->host + (address - direct->base);
  uint32_t pc = 0;
  if (t.rlist & 0x8000u) {
    __builtin_memcpy(&pc, p + bytes - 4, 4);
    if (!in_code_region<Thumb>(pc)) return false;
  }
  inst_cycles_ += transfers + direct->waits[0][width_index(Width::Word)] +
                  (transfers - 1) * direct->waits[1][width_index(Width::Word)];
  if (!t.load) {
    fetch_was_nonsequential();
    stores_ += transfers;
    if (direct->dirty) direct->dirty[(address - direct->base) / FastRegion::kFastPageSize] = 1;
    put_host<Width::Word>(p, r_[__builtin_ctz(t.rlist)]);
    if (t.writeback) r_[t.rn] = new_base;  // after the first transfer: a base stored later is new
    for (uint32_t list = t.rlist & (t.rlist - 1); list; list &= list - 1)
      put_host<Width::Word>(p += 4, r_[__builtin_ctz(list)]);
    return true;
  }
  idle(1);
  if (t.writeback) r_[t.rn] = new_base;  // a loaded base overwrites it
  for (uint32_t list = t.rlist & 0x7fffu; list; list &= list - 1, p += 4)
    __builtin_memcpy(&r_[__builtin_ctz(list)], p, 4);
  if (t.rlist & 0x8000u) branch_in_region<Thumb>(pc);
  return true;
}

template <bool Thumb>
inline Arm7tdmi::DecodedOp* Arm7tdmi::code_entry(uint32_t pc) {
  constexpr uint32_t kPage = FastRegion::kFastPageSize;
  if (page_key(pc / kPage, Thumb) == entry_page_) [[likely]]
    return entry_page_entries_ + (pc % kPage) / (Thumb ? 2 : 4);
  return enter_code_page<Thumb>(pc);
}

template <bool Thumb>
inline void Arm7tdmi::branch_in_state(uint32_t address) {
  if (!in_code_region<Thumb>(address)) [[unlikely]]
    select_code_region(address & (Thumb ? ~1u : ~3u));
  branch_in_region<Thumb>(address);
}

inline void Arm7tdmi::branch_to(uint32_t address) {
  if (thumb())
    branch_in_state<true>(address);
  else
    branch_in_state<false>(address);
}

template <bool Byte>
inline bool Arm7tdmi::load_byte_or_word(uint32_t address, uint32_t& value) {
  if constexpr (Byte) return load<Width::Byte>(address, false, value);
  const bool ok = load<Width::Word>(address & ~3u, false, value);
  const uint32_t rotate = (address & 3) * 8;
  if (rotate) value = (value >> rotate) | (value << (32 - rotate));
  return ok;
}

template <bool Byte>
inline bool Arm7tdmi::load_byte_or_word_direct(uint32_t address, uint32_t& value) {
  if constexpr (Byte) return load_direct<Width::Byte>(address, false, value);
  if (!load_direct<Width::Word>(address & ~3u, false, value)) return false;
  const uint32_t rotate = (address & 3) * 8;
  if (rotate) value = (value >> rotate) | (value << (32 - rotate));
  return true;
}

template <uint32_t Sh, bool DirectOnly>
inline bool Arm7tdmi::load_halfword_or_signed(uint32_t address, uint32_t& value) {
  if (Sh == 2 || (Sh == 3 && (address & 1))) {
    const bool ok = DirectOnly ? load_direct<Width::Byte>(address, false, value)
                               : load<Width::Byte>(address, false, value);
    if (DirectOnly && !ok) return false;
    value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value)));
    return ok;
  }
  const bool ok = DirectOnly ? load_direct<Width::Half>(address & ~1u, false, value)
                             : load<Width::Half>(address & ~1u, false, value);
  if (DirectOnly && !ok) return false;
  if (Sh == 3) {
    value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
  } else if (address & 1) {
    value = (value >> 8) | (value << 24);
  }
  return ok;
}


}  // namespace ev40::cpu
