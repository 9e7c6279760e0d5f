// ARM state (part of the core's implementation). One handler per pattern of bits 27..20 and 7..4, instantiated at compile time so
// that every field those bits hold is a constant inside its handler; the 4096-entry table is
// built by the compiler. The handlers of the common instructions have a chained form as well
// (Chained): it calls nothing, and where its instruction needs a call it bails (see
// Arm7tdmi::kBail) before it has changed anything.
#pragma once

#include <array>
#include <utility>

#include "cpu/arm7tdmi.h"
#include "cpu/alu.h"

namespace ev40::cpu {

// The ARM decode key: bits 27..20 of the instruction in bits 11..4, bits 7..4 in bits 3..0. The
// handler table, the chain tables and the fused pairs are indexed by it.
constexpr uint32_t arm_key(uint32_t op) { return ((op >> 16) & 0xff0) | ((op >> 4) & 0xf); }
// The instruction a key stands for, the bits outside the key clear.
constexpr uint32_t arm_op_of_key(uint32_t key) { return ((key & 0xff0) << 16) | ((key & 0xf) << 4); }

struct ArmOps {
  using Handler = void (*)(Arm7tdmi&, uint32_t);

  // The chained form of the instructions that need calls (exceptions, changes of mode or
  // state, the swap's two accesses): their full handler runs them.
  static void bails(Arm7tdmi& c, uint32_t) { c.bail(); }

  static void undefined(Arm7tdmi& c, uint32_t) {
    c.undefined_instruction();
  }

  // --- data processing ---------------------------------------------------------------------

  // A result written to the PC; with S, the CPSR comes back from the SPSR (exception return).
  [[gnu::noinline]] static void write_pc(Arm7tdmi& c, uint32_t value, bool restore_psr) {
    if (restore_psr) c.restore_cpsr_from_spsr();
    c.branch_to(value);
  }

  // Plain: a register operand as it is (LSL #0), for the chains that choose it by the
  // instruction.
  template <uint32_t Opcode, bool S, bool Imm, uint32_t Shift, bool RegShift, bool Chained = false,
            bool Plain = false>
  static void data_processing(Arm7tdmi& c, uint32_t op) {
    constexpr bool kLogical = alu::is_logical(Opcode);
    const uint32_t rn = (op >> 16) & 15;
    const uint32_t rd = (op >> 12) & 15;
    if constexpr (Chained && !alu::is_test(Opcode))
      if (rd == 15) return c.bail();
    uint32_t carry = (c.cpsr_ >> 29) & 1;
    uint32_t a = c.r_[rn];
    uint32_t b;
    if constexpr (Imm) {
      const uint32_t rotate = (op >> 7) & 0x1e;
      b = alu::ror(op & 0xff, rotate);
      if constexpr (S && kLogical)
        if (rotate) carry = b >> 31;
    } else if constexpr (Plain) {
      b = c.r_[op & 15];
    } else if constexpr (RegShift) {
      // The shift amount is read in an extra internal cycle, by which time the PC reads +12.
      c.idle(1);
      const uint32_t rm = op & 15;
      const uint32_t value = c.r_[rm] + (rm == 15 ? 4 : 0);
      if (rn == 15) a += 4;
      b = alu::shift_by_register<Shift>(value, c.r_[(op >> 8) & 15] & 0xff, carry);
    } else {
      b = alu::shift_by_immediate<Shift>(c.r_[op & 15], (op >> 7) & 31, carry);
    }

    uint32_t flags = c.cpsr_ & 0xf0000000u;
    const uint32_t result = alu::compute<Opcode, S>(a, b, carry, flags);
    if constexpr (alu::is_test(Opcode)) {
      // With Rd = 15 the instruction is decoded to test_writing_psr, which comes next.
      c.cpsr_ = (c.cpsr_ & 0x0fffffffu) | flags;
    } else if (rd == 15) [[unlikely]] {
      return write_pc(c, result, S);
    } else {
      c.r_[rd] = result;
      if constexpr (S) c.cpsr_ = (c.cpsr_ & 0x0fffffffu) | flags;
    }
  }

  // The chained form of data processing with a register as it is, of the instruction Op (its
  // opcode and S).
  template <uint32_t Op>
  static constexpr Handler plain_data_processing() {
    return &data_processing<(Op >> 21) & 15, (Op & (1u << 20)) != 0, false, 0, false, true, true>;
  }

  // TST, TEQ, CMP, CMN with Rd = 15: the test, then the CPSR from the SPSR.
  static void test_writing_psr(Arm7tdmi& c, uint32_t op);

  // --- status register transfers -----------------------------------------------------------

  template <bool Spsr>
  static void mrs(Arm7tdmi& c, uint32_t op) {
    c.r_[(op >> 12) & 15] = Spsr ? c.spsr() : c.cpsr_;
  }

  template <bool Spsr, bool Imm>
  static void msr(Arm7tdmi& c, uint32_t op) {
    const uint32_t value = Imm ? alu::ror(op & 0xff, (op >> 7) & 0x1e) : c.r_[op & 15];
    const uint32_t fields = (op >> 16) & 15;
    if constexpr (Spsr) {
      if (c.mode() == Mode::User) return;
      uint32_t mask = 0;
      for (int f = 0; f < 4; ++f)
        if (fields & (1u << f)) mask |= 0xffu << (8 * f);
      c.set_spsr((c.spsr() & ~mask) | (value & mask));
    } else {
      c.write_cpsr_fields(value, fields);
    }
  }

  // --- multiplies --------------------------------------------------------------------------

  template <bool Accumulate, bool S>
  static void multiply(Arm7tdmi& c, uint32_t op) {
    const uint32_t rs = c.r_[(op >> 8) & 15];
    uint32_t result = c.r_[op & 15] * rs;
    if constexpr (Accumulate) {
      result += c.r_[(op >> 12) & 15];
      c.idle(1);
    }
    c.idle(alu::multiplier_cycles(rs, true));
    const uint32_t rd = (op >> 16) & 15;
    if (rd != 15) c.r_[rd] = result;
    if constexpr (S) c.cpsr_ = (c.cpsr_ & 0x3fffffffu) | alu::nz(result);
  }

  template <bool Signed, bool Accumulate, bool S>
  static void multiply_long(Arm7tdmi& c, uint32_t op) {
    const uint32_t rs = c.r_[(op >> 8) & 15];
    const uint32_t rm = c.r_[op & 15];
    const uint32_t rd_hi = (op >> 16) & 15;
    const uint32_t rd_lo = (op >> 12) & 15;
    uint64_t result;
    if constexpr (Signed)
      result = static_cast<uint64_t>(int64_t{static_cast<int32_t>(rm)} * static_cast<int32_t>(rs));
    else
      result = uint64_t{rm} * rs;
    if constexpr (Accumulate) {
      result += (uint64_t{c.r_[rd_hi]} << 32) | c.r_[rd_lo];
      c.idle(1);
    }
    c.idle(1 + alu::multiplier_cycles(rs, Signed));
    if (rd_lo != 15) c.r_[rd_lo] = static_cast<uint32_t>(result);
    if (rd_hi != 15) c.r_[rd_hi] = static_cast<uint32_t>(result >> 32);
    if constexpr (S) {
      const uint32_t n = static_cast<uint32_t>(result >> 32) & psr::N;
      c.cpsr_ = (c.cpsr_ & 0x3fffffffu) | n | (result == 0 ? psr::Z : 0);
    }
  }

  // --- single data swap --------------------------------------------------------------------

  template <bool Byte>
  static void swap(Arm7tdmi& c, uint32_t op) {
    const uint32_t address = c.r_[(op >> 16) & 15];
    const uint32_t source = c.r_[op & 15];
    const uint32_t rd = (op >> 12) & 15;
    uint32_t value;
    bool ok = c.load_byte_or_word<Byte>(address, value);
    if (!ok)
      c.idle(1);  // an aborted load suppresses the write, not its cycle
    else if constexpr (Byte)
      ok = c.store<Width::Byte>(address, source, false);
    else
      ok = c.store<Width::Word>(address & ~3u, source, false);
    c.idle(1);
    if (!ok) return c.data_abort();
    if (rd != 15) c.r_[rd] = value;
  }

  // --- single data transfers ---------------------------------------------------------------

  // Post-indexed transfers always write back; with W set they are the T forms (an access
  // as if in user mode, which this bus does not distinguish).
  // Shift: the register offset's shift type (bits 6..5, part of the table's key). The handler
  // in the table tries direct memory only (it calls nothing, so it saves no registers); for
  // any other address it hands the instruction, untouched, to its ViaBus form.
  template <bool RegOffset, bool Pre, bool Up, bool Byte, bool Writeback, bool Load, uint32_t Shift,
            bool ViaBus = false, bool Chained = false>
  static void single_transfer(Arm7tdmi& c, uint32_t op) {
    const uint32_t rn = (op >> 16) & 15;
    const uint32_t rd = (op >> 12) & 15;
    if constexpr (Chained)
      if (rd == 15) return c.bail();  // a load to the PC, or the PC stored as + 12
    uint32_t offset;
    if constexpr (RegOffset) {
      uint32_t carry = (c.cpsr_ >> 29) & 1;
      const uint32_t amount = (op >> 7) & 31;
      offset = alu::shift_by_immediate<Shift>(c.r_[op & 15], amount, carry);
    } else {
      offset = op & 0xfff;
    }
    const uint32_t base = c.r_[rn];
    const uint32_t moved = Up ? base + offset : base - offset;
    const uint32_t address = Pre ? moved : base;
    constexpr bool kWriteback = !Pre || Writeback;

    if constexpr (Load) {
      uint32_t value;
      bool ok = true;
      if constexpr (ViaBus)
        ok = c.load_byte_or_word<Byte>(address, value);
      else if (!c.load_byte_or_word_direct<Byte>(address, value)) [[unlikely]]
        return Chained ? c.bail()
                       : single_transfer_via_bus<RegOffset, Pre, Up, Byte, Writeback, Load, Shift>(c, op);
      c.idle(1);
      if constexpr (kWriteback) c.r_[rn] = moved;
      if (!ok) return c.data_abort();
      if (rd == 15)
        c.branch_in_state<false>(value);  // no change of state on a load: bits 1..0 are dropped
      else
        c.r_[rd] = value;
    } else {
      const uint32_t value = c.r_[rd] + (rd == 15 ? 4 : 0);  // the PC is stored as + 12
      bool ok = true;
      if constexpr (ViaBus) {
        c.fetch_was_nonsequential();
        if constexpr (Byte)
          ok = c.store<Width::Byte>(address, value & 0xff, false);
        else
          ok = c.store<Width::Word>(address & ~3u, value, false);
      } else {
        // The chained form counts the fetch's N cycle first (a bail forgets it): nothing is
        // read again after the store.
        if constexpr (Chained) c.fetch_was_nonsequential();
        const bool stored = Byte ? c.store_direct<Width::Byte>(address, value & 0xff, false)
                                 : c.store_direct<Width::Word>(address & ~3u, value, false);
        if (!stored) [[unlikely]]
          return Chained ? c.bail()
                         : single_transfer_via_bus<RegOffset, Pre, Up, Byte, Writeback, Load, Shift>(c, op);
        if constexpr (!Chained) c.fetch_was_nonsequential();
      }
      if constexpr (kWriteback) c.r_[rn] = moved;
      if (!ok) c.data_abort();
    }
  }

  // The ViaBus form out of line, so that the direct path reaches it by a jump and keeps no
  // stack frame of its own.
  template <bool RegOffset, bool Pre, bool Up, bool Byte, bool Writeback, bool Load, uint32_t Shift>
  [[gnu::noinline]] static void single_transfer_via_bus(Arm7tdmi& c, uint32_t op) {
    single_transfer<RegOffset, Pre, Up, Byte, Writeback, Load, Shift, true>(c, op);
  }

  // Halfword and signed transfers. Sh: 1 unsigned halfword, 2 signed byte, 3 signed halfword.
  template <bool Pre, bool Up, bool ImmOffset, bool Writeback, bool Load, uint32_t Sh,
            bool Chained = false>
  static void halfword_transfer(Arm7tdmi& c, uint32_t op) {
    const uint32_t rn = (op >> 16) & 15;
    const uint32_t rd = (op >> 12) & 15;
    if constexpr (Chained && Load)
      if (rd == 15) return c.bail();
    const uint32_t offset = ImmOffset ? ((op >> 4) & 0xf0) | (op & 0xf) : c.r_[op & 15];
    const uint32_t base = c.r_[rn];
    const uint32_t moved = Up ? base + offset : base - offset;
    const uint32_t address = Pre ? moved : base;
    constexpr bool kWriteback = !Pre || Writeback;

    if constexpr (Load) {
      uint32_t value;
      const bool ok = c.load_halfword_or_signed<Sh, Chained>(address, value);
      if constexpr (Chained)
        if (!ok) return c.bail();
      c.idle(1);
      if constexpr (kWriteback) c.r_[rn] = moved;
      if (!ok) return c.data_abort();
      if (rd == 15)
        c.branch_in_state<false>(value);
      else
        c.r_[rd] = value;
    } else {
      const uint32_t value = c.r_[rd] + (rd == 15 ? 4 : 0);
      if constexpr (Chained) {
        c.fetch_was_nonsequential();
        if (!c.store_direct<Width::Half>(address & ~1u, value & 0xffff, false)) return c.bail();
        if constexpr (kWriteback) c.r_[rn] = moved;
        return;
      }
      c.fetch_was_nonsequential();
      const bool ok = c.store<Width::Half>(address & ~1u, value & 0xffff, false);
      if constexpr (kWriteback) c.r_[rn] = moved;
      if (!ok) c.data_abort();
    }
  }

  // --- block transfers ---------------------------------------------------------------------

  template <bool Pre, bool Up, bool S, bool Writeback, bool Load, bool Chained = false,
            bool Inline = !kChainTailCalls>
  static void block_transfer(Arm7tdmi& c, uint32_t op) {
    if constexpr (Chained && !Inline)
      return out_of_line<&block_transfer<Pre, Up, S, Writeback, Load, true, true>>(c, op);
    const uint32_t rlist = op & 0xffff;
    const bool loads_pc = Load && (rlist & 0x8000u);
    Arm7tdmi::BlockTransfer t{(op >> 16) & 15, rlist, Pre, Up, Writeback, Load,
                              S && !loads_pc, S && loads_pc, 4};
    if constexpr (Chained) {
      if (!c.block_transfer_direct<false>(t)) c.bail();
    } else {
      c.block_transfer(t);
    }
  }

  // --- branches ----------------------------------------------------------------------------

  template <bool Link, bool Chained = false>
  static void branch(Arm7tdmi& c, uint32_t op) {
    const int32_t offset = static_cast<int32_t>(op << 8) >> 6;
    const uint32_t target = c.r_[15] + static_cast<uint32_t>(offset);
    if constexpr (Chained)
      if (!c.in_code_region<false>(target)) return c.bail();
    if constexpr (Link) c.r_[14] = c.r_[15] - 4;
    if constexpr (Chained)
      c.branch_in_region<false>(target);
    else
      c.branch_in_state<false>(target);
  }

  static void branch_exchange(Arm7tdmi& c, uint32_t op) {
    const uint32_t target = c.r_[op & 15];
    c.set_thumb_state(target & 1);
    c.branch_to(target);
  }

  static void swi(Arm7tdmi& c, uint32_t) { c.software_interrupt(); }

  // --- decoding ----------------------------------------------------------------------------

  // K: the instruction's arm_key.
  template <uint32_t K, bool Chained = false>
  static constexpr Handler handler() {
    constexpr uint32_t hi = K >> 4;
    constexpr uint32_t lo = K & 0xf;
    constexpr bool P = hi & 0x10, U = hi & 0x08, B = hi & 0x04, W = hi & 0x02, L = hi & 0x01;
    if constexpr ((hi >> 5) == 0b000) {
      if constexpr ((lo & 0b1001) == 0b1001) {
        if constexpr (lo == 0b1001) {
          if constexpr ((hi & 0xfc) == 0x00) return &multiply<(hi & 2) != 0, (hi & 1) != 0>;
          else if constexpr ((hi & 0xf8) == 0x08)
            return &multiply_long<(hi & 4) != 0, (hi & 2) != 0, (hi & 1) != 0>;
          else if constexpr ((hi & 0xfb) == 0x10) return Chained ? &bails : &swap<(hi & 4) != 0>;
          else return Chained ? &bails : &undefined;
        } else {
          constexpr uint32_t sh = (lo >> 1) & 3;
          if constexpr (!L && sh != 1) return Chained ? &bails : &undefined;  // LDRD / STRD
          else return &halfword_transfer<P, U, B, W, L, sh, Chained>;
        }
      } else if constexpr ((hi & 0xd9) == 0x10) {
        // TST..CMN without S: the status register transfers and BX.
        if constexpr (lo == 0 && (hi & 3) == 0) return Chained ? &bails : &mrs<(hi & 4) != 0>;
        else if constexpr (lo == 0 && (hi & 3) == 2) return Chained ? &bails : &msr<(hi & 4) != 0, false>;
        else if constexpr (lo == 1 && hi == 0x12) return Chained ? &bails : &branch_exchange;
        else return Chained ? &bails : &undefined;  // BLX, CLZ, BKPT, QADD.., SMLAxy.. (ARMv5)
      } else {
        return &data_processing<(hi >> 1) & 15, (hi & 1) != 0, false, (lo >> 1) & 3,
                                (lo & 1) != 0, Chained>;
      }
    } else if constexpr ((hi >> 5) == 0b001) {
      if constexpr ((hi & 0xd9) == 0x10) {
        if constexpr ((hi & 2) != 0) return Chained ? &bails : &msr<(hi & 4) != 0, true>;
        else return Chained ? &bails : &undefined;
      } else {
        return &data_processing<(hi >> 1) & 15, (hi & 1) != 0, true, 0, false, Chained>;
      }
    } else if constexpr ((hi >> 5) == 0b010) {
      return &single_transfer<false, P, U, B, W, L, 0, false, Chained>;
    } else if constexpr ((hi >> 5) == 0b011) {
      if constexpr ((lo & 1) != 0) return Chained ? &bails : &undefined;
      else return &single_transfer<true, P, U, B, W, L, (lo >> 1) & 3, false, Chained>;
    } else if constexpr ((hi >> 5) == 0b100) {
      return &block_transfer<P, U, B, W, L, Chained>;
    } else if constexpr ((hi >> 5) == 0b101) {
      return &branch<(hi & 0x10) != 0, Chained>;
    } else if constexpr ((hi >> 4) == 0xf) {
      return Chained ? &bails : &swi;
    } else {
      return Chained ? &bails : &undefined;  // coprocessor instructions: there is no coprocessor
    }
  }

  // What the chains must know of handler<K, true>(), declared here with it: whether it may bail
  // or branch (the chain tests for both after it; a test fused with the B<cond> after it must do
  // neither). Every ARM chained form may read R15: the chains set it for all.
  template <uint32_t K>
  static constexpr bool chained_bails() {
    constexpr uint32_t hi = K >> 4, lo = K & 0xf;
    constexpr bool multiply = lo == 0b1001 && ((hi & 0xfc) == 0x00 || (hi & 0xf8) == 0x08);
    constexpr bool test = (hi & 0xd9) == 0x11 && ((hi & 0x20) || (lo & 0b1001) != 0b1001);
    return !multiply && !test;
  }

  template <size_t... Keys>
  static inline constexpr std::array<Handler, sizeof...(Keys)> make_table(std::index_sequence<Keys...>) {
    return {handler<Keys>()...};
  }
};

inline constexpr std::array<ArmOps::Handler, 4096> kArmTable =
    ArmOps::make_table(std::make_index_sequence<4096>{});

inline ArmOps::Handler arm_table_handler(uint32_t op) { return kArmTable[arm_key(op)]; }

// The handler of an ARM instruction: the table's, but for the test instructions with Rd = 15
// (data processing, opcode 8..11 with S, Rd = 15; not the halfword transfers that share the
// encoding space, register form with bits 7 and 4 set).
inline ArmOps::Handler arm_handler(uint32_t op) {
  if ((op & 0x0d90f000u) == 0x0110f000u && (op & 0x02000090u) != 0x00000090u) [[unlikely]]
    return &ArmOps::test_writing_psr;
  return arm_table_handler(op);
}

inline void ArmOps::test_writing_psr(Arm7tdmi& c, uint32_t op) {
  arm_table_handler(op)(c, op);
  c.copy_spsr_keeping_state();
}

[[gnu::always_inline]] inline void Arm7tdmi::execute_arm(uint32_t pc, uint32_t op) {
  next_pc_ = pc + 4;
  r_[15] = pc + 8;
  if ((op >> 28) != 0xe && !alu::condition_passed(op >> 28, cpsr_)) return;
  arm_handler(op)(*this, op);
}

}  // namespace ev40::cpu
