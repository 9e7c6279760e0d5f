// Random ARM and Thumb instructions with defined ARMv4T behaviour, chosen one plan at a time
// from the current register state (see generator.cpp for what is left out and why).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "machine.h"

namespace ev40::difftest {

enum class States { Arm, Thumb, Both };

// splitmix64: small, fast, and the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  uint32_t u32() { return static_cast<uint32_t>(next() >> 32); }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((uint64_t{u32()} * n) >> 32); }
  uint32_t range(uint32_t lo, uint32_t hi) { return lo + below(hi - lo + 1); }  // inclusive
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  uint64_t s_;
};

// A word written into memory (code or data window) of both cores before an instruction runs:
// a literal for a PC-relative load, or a branch target for a load into the PC.
struct Poke {
  uint32_t address = 0;
  uint32_t value = 0;
};

struct Insn {
  uint32_t address = 0;
  uint32_t word = 0;  // ARM word or Thumb halfword
  bool thumb = false;
  uint32_t unpredictable = 0;  // CPSR bits ARMv4T leaves unpredictable after it
  Poke pokes[2];
  int npokes = 0;
  const char* form = "";  // the generator's name for what it made (statistics, reports)
  unsigned size() const { return thumb ? 2 : 4; }
  bool bl_prefix() const { return thumb && (word >> 11) == 0x1e; }
};

class Generator {
 public:
  Generator(uint64_t seed, States states);

  // A random start: every bank, SPSRs with valid modes, stack pointers in the data window.
  FullState start_state();
  void fill_data(uint8_t* data, size_t size);

  // The instruction to write at s.r[15] and execute next.
  Insn next(const CpuState& s);
  // The planned instruction after the one next() returned (the suffix of a Thumb BL pair,
  // which Unicorn runs together with its prefix).
  Insn follow();

 private:
  // Planning: a plan is a few set-up instructions (unconditional, touching only their own
  // register, and in ARM state never the flags) followed by one instruction under test.
  // r_ and pc_ model the state as it will be when the next planned instruction runs.
  void plan();
  void plan_arm();
  void plan_thumb();
  Insn& emit(uint32_t word, const char* form, uint32_t unpredictable = 0);
  void poke(uint32_t address, uint32_t value);

  // Set-ups. `force_literal`: exactly one instruction (one PC-relative load; two for a Thumb
  // high register), so that the caller knows where the next instruction will be.
  void set_reg(int r, uint32_t value, bool force_literal = false);
  unsigned literal_setup_size(int r) const;
  void arm_literal(int r, uint32_t value);
  void arm_chain(int r, uint32_t value);
  void thumb_set_low(int r, uint32_t value, bool force_literal);
  uint32_t literal_slot(uint32_t lo, uint32_t hi, uint32_t step);
  uint32_t use(int r) {
    pinned_ |= 1u << r;
    return r_[r];
  }

  // Operand choices.
  int any_reg(uint32_t allowed);
  uint32_t cond();
  uint32_t interesting();
  uint32_t shift_amount_value();
  uint32_t data_address(unsigned align, uint32_t room = 0);
  uint32_t target(uint32_t lo, uint32_t hi, unsigned align);
  uint32_t abort_address(unsigned size, uint32_t room);
  uint32_t unmapped_target(unsigned align);
  bool thumb_target_allowed() const { return states_ != States::Arm; }
  bool arm_target_allowed() const { return states_ != States::Thumb; }
  bool spsr_returnable(uint32_t spsr) const;
  uint32_t valid_psr(bool allow_thumb);
  bool valid_return_link(uint32_t v, bool to_thumb) const;
  // Makes r_[base] + off an address inside the data window aligned to `size`, setting up the
  // base register when its current value does not already give one; returns the address.
  uint32_t address_via(int base, uint32_t off, unsigned size, uint32_t room = 0);

  // ARM forms.
  void arm_data_processing();
  void arm_data_processing_pc();
  void arm_psr_transfer();
  void arm_multiply();
  void arm_load_store();
  void arm_load_store_half();
  void arm_block_transfer();
  void arm_swap();
  void arm_branch();
  void arm_branch_exchange();
  void arm_branch_back();
  void arm_exception();
  void arm_exception_return();

  // Thumb formats.
  void thumb_shift_imm();
  void thumb_add_sub();
  void thumb_imm8();
  void thumb_alu();
  void thumb_hi_reg();
  void thumb_bx();
  void thumb_load_pc();
  void thumb_load_store_reg();
  void thumb_load_store_sign();
  void thumb_load_store_imm();
  void thumb_load_store_half();
  void thumb_load_store_sp();
  void thumb_add_pc_sp();
  void thumb_adjust_sp();
  void thumb_push_pop();
  void thumb_block_transfer();
  void thumb_cond_branch();
  void thumb_branch();
  void thumb_branch_link();
  void thumb_branch_back();

  Rng rng_;
  States states_;

  std::vector<Insn> plan_;
  size_t head_ = 0;
  uint32_t r_[16] = {};
  uint32_t cpsr_ = 0;
  uint32_t spsr_ = 0;
  bool thumb_ = false;
  uint32_t pc_ = 0;
  uint32_t plan_start_ = 0;
  uint32_t pinned_ = 0;               // registers the plan has set or read
  bool abort_ = false;                // the plan's access (if it has one) aborts
  std::vector<uint32_t> literals_;    // literal slots taken in this plan
};

}  // namespace ev40::difftest
