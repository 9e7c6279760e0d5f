// The ARM7TDMI: an interpreter of ARMv4T (ARM and Thumb states) with the core's S/N/I cycle
// timing. It reaches memory only through a Bus and has two interrupt inputs, IRQ and FIQ,
// sampled between instructions.
//
// Choices where the architecture leaves the ARM7TDMI's behaviour open:
//  - condition NV (0b1111): the instruction is not executed (ARMv4), one S cycle;
//  - ARMv5 encodings outside the NV space (BLX register, CLZ, BKPT, QADD.., SMLAxy..,
//    LDRD/STRD) and every coprocessor instruction raise the undefined-instruction exception,
//    as do the architecturally undefined spaces of both states;
//  - MUL/MLA/MULL/MLAL with S leave C unchanged (ARMv4 makes it meaningless);
//  - a mode field that names no mode is kept as written and uses the user bank, with no SPSR;
//  - MSR never changes the T bit; MSR to SPSR in user or system mode is ignored;
//  - a data abort leaves the base register written back (the ARM7TDMI's "base updated" abort
//    model); an aborted LDM stops loading at the aborted word and never loads the PC;
//  - code fetched from a region that is not direct memory costs the bus's waits for that
//    fetch; the refill after a branch to such a region costs one N and one S cycle.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/bus.h"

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
  uint32_t reg(int r) const;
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

  // Cycles spent since construction. During a bus access: the count before the instruction
  // that makes it.
  uint64_t cycles() const { return cycles_; }
  uint64_t instructions() const { return instructions_; }

  void add_breakpoint(uint32_t address);
  void remove_breakpoint(uint32_t address);
  void clear_breakpoints();
  bool has_breakpoint(uint32_t address) const { return at_breakpoint(address); }

  // The bus's direct regions changed (asks fast_regions() again).
  void invalidate_fast_regions();
  void set_tracer(Tracer* tracer);

 private:
  friend struct ArmOps;
  friend struct ThumbOps;

  enum Bank : uint8_t { kBankUser, kBankFiq, kBankIrq, kBankSvc, kBankAbt, kBankUnd, kBankCount };
  static Bank bank_of(uint32_t mode_bits);

  // Execution.
  template <bool Checked, bool Single>
  void run_loop();
  template <bool Thumb, bool Checked, bool Single>
  bool run_state(bool skip_breakpoint);
  void execute_arm(uint32_t pc, uint32_t op);
  void execute_thumb(uint32_t pc, uint32_t op);
  void take_interrupt();
  void enter_exception(Exception e, uint32_t return_link);
  void branch_to(uint32_t address);  // next PC, with the pipeline refill's cycles
  void switch_mode(uint32_t new_cpsr);
  void write_cpsr_fields(uint32_t value, uint32_t field_mask);
  void restore_cpsr_from_spsr();
  void update_slow_checks();

  // Memory. Addresses are aligned by the caller. Data accesses return false when the bus
  // aborted; the cycles are counted either way.
  template <Width W>
  bool load(uint32_t address, bool sequential, uint32_t& value);
  template <Width W>
  bool store(uint32_t address, uint32_t value, bool sequential);
  // LDRH (Sh 1), LDRSB (2), LDRSH (3) with the ARM7TDMI's rules for odd addresses: LDRH
  // rotates the aligned halfword right by 8, LDRSH loads the sign-extended byte.
  template <uint32_t Sh>
  bool load_halfword_or_signed(uint32_t address, uint32_t& value);
  // LDR/LDRB (and SWP/SWPB): a word from an unaligned address is the aligned word rotated
  // right by 8 bits a byte of misalignment.
  template <bool Byte>
  bool load_byte_or_word(uint32_t address, uint32_t& value);
  // The accesses that are not direct memory, kept out of line so the direct path stays short.
  [[gnu::noinline]] bool load_from_bus(uint32_t address, Width width, bool sequential, uint32_t& value);
  [[gnu::noinline]] bool store_to_bus(uint32_t address, Width width, uint32_t value, bool sequential);
  const FastRegion* region_at(uint32_t address) const {
    uint8_t index = page_region_[address >> 12];
    return index ? &regions_[index - 1] : nullptr;
  }
  void select_code_region(uint32_t address);

  void idle(uint32_t n) { inst_cycles_ += n; }
  // A store's own fetch is an N cycle, not the S counted at fetch time.
  void fetch_was_nonsequential() { inst_cycles_ += code_cost_n_ - code_cost_s_; }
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
  void update_interrupt_ready() { interrupt_ready_ = lines_ & ~cpsr_ & (psr::I | psr::F); }
  // Cycles before the instruction under way (what a device sees during its accesses), and
  // the cycles that instruction has cost so far. Kept apart so that the run loop carries the
  // total in a register rather than through memory.
  uint64_t cycles_ = 0;
  uint32_t inst_cycles_ = 0;
  bool branched_ = false;  // the instruction under way changed the PC (branch_to)
  uint64_t end_cycles_ = 0;
  uint64_t instructions_ = 0;
  StopReason stop_reason_ = StopReason::Budget;
  bool slow_checks_ = false;  // tracer or breakpoints present
  bool stop_requested_ = false;

  // Direct memory: page map (4 KB pages) to 1 + index into regions_, 0 for the bus.
  std::vector<FastRegion> regions_;
  std::vector<uint8_t> page_region_;
  // The code region of the current PC (nullptr: fetch from the bus), its S and N costs.
  const FastRegion* code_region_ = nullptr;
  bool code_region_thumb_ = false;  // the state code_cost_s_/n_ were computed for
  uint32_t code_cost_s_ = 1;
  uint32_t code_cost_n_ = 1;

  std::vector<uint32_t> breakpoints_;
  bool breakpoint_filter_[1024] = {};  // by address bits 10..1: most PCs need no search
  bool at_breakpoint(uint32_t address) const {
    return breakpoint_filter_[(address >> 1) & 1023] && breakpoint_listed(address);
  }
  bool breakpoint_listed(uint32_t address) const;
  Tracer* tracer_ = nullptr;
};

template <Width W>
inline bool Arm7tdmi::load(uint32_t address, bool sequential, uint32_t& value) {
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
  return load_from_bus(address, W, sequential, value);
}

template <Width W>
inline bool Arm7tdmi::store(uint32_t address, uint32_t value, bool sequential) {
  const FastRegion* r = region_at(address);
  if (r && r->writable) {
    uint32_t offset = address - r->base;
    uint8_t* p = r->host + offset;
    if constexpr (W == Width::Byte) {
      *p = static_cast<uint8_t>(value);
    } else if constexpr (W == Width::Half) {
      uint16_t v = static_cast<uint16_t>(value);
      __builtin_memcpy(p, &v, 2);
    } else {
      __builtin_memcpy(p, &value, 4);
    }
    if (r->dirty) r->dirty[offset / FastRegion::kFastPageSize] = 1;
    inst_cycles_ += 1 + r->waits[sequential][width_index(W)];
    return true;
  }
  return store_to_bus(address, W, value, sequential);
}

inline void Arm7tdmi::branch_to(uint32_t address) {
  const bool in_thumb = thumb();
  address &= in_thumb ? ~1u : ~3u;
  next_pc_ = address;
  branched_ = true;
  if (!code_region_ || address - code_region_->base >= code_region_->size ||
      code_region_thumb_ != in_thumb) [[unlikely]]
    select_code_region(address);
  inst_cycles_ += code_cost_n_ + code_cost_s_;
}

template <bool Byte>
inline bool Arm7tdmi::load_byte_or_word(uint32_t address, uint32_t& value) {
  if constexpr (Byte) return load<Width::Byte>(address, false, value);
  const bool ok = load<Width::Word>(address & ~3u, false, value);
  const uint32_t rotate = (address & 3) * 8;
  if (rotate) value = (value >> rotate) | (value << (32 - rotate));
  return ok;
}

template <uint32_t Sh>
inline bool Arm7tdmi::load_halfword_or_signed(uint32_t address, uint32_t& value) {
  if (Sh == 2 || (Sh == 3 && (address & 1))) {
    const bool ok = load<Width::Byte>(address, false, value);
    value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(value)));
    return ok;
  }
  const bool ok = load<Width::Half>(address & ~1u, false, value);
  if (Sh == 3) {
    value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(value)));
  } else if (address & 1) {
    value = (value >> 8) | (value << 24);
  }
  return ok;
}


}  // namespace ev40::cpu
