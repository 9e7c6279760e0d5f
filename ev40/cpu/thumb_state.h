// Thumb state (part of the core's implementation): the nineteen formats, one handler per pattern of bits 15..6, instantiated at
// compile time like the ARM table, with the same chained forms (Chained).
#pragma once

#include <array>
#include <utility>

#include "cpu/alu.h"
#include "cpu/arm7tdmi.h"

namespace ev40::cpu {

struct ThumbOps {
  using Handler = void (*)(Arm7tdmi&, uint32_t);

  // The chained form of the instructions that need calls (exceptions, changes of mode or
  // state, the swap's two accesses): their full handler runs them.
  static void bails(Arm7tdmi& c, uint32_t) { c.bail(); }

  static void undefined(Arm7tdmi& c, uint32_t) { c.undefined_instruction(); }

  static void set_flags(Arm7tdmi& c, uint32_t flags) {
    c.cpsr_ = (c.cpsr_ & 0x0fffffffu) | flags;
  }

  // Format 1: LSL/LSR/ASR Rd, Rs, #offset5.
  template <uint32_t Shift>
  static void shift_immediate(Arm7tdmi& c, uint32_t op) {
    shift_by<Shift>(c, op, (op >> 6) & 31);
  }
  // The same with the offset as a constant (the chains choose it by the instruction).
  template <uint32_t Shift, uint32_t Amount>
  static void shift_immediate_by(Arm7tdmi& c, uint32_t op) {
    shift_by<Shift>(c, op, Amount);
  }
  template <uint32_t Shift>
  [[gnu::always_inline]] static void shift_by(Arm7tdmi& c, uint32_t op, uint32_t amount) {
    uint32_t carry = (c.cpsr_ >> 29) & 1;
    const uint32_t r = alu::shift_by_immediate<Shift>(c.r_[(op >> 3) & 7], amount, carry);
    c.r_[op & 7] = r;
    set_flags(c, alu::nz(r) | (carry ? psr::C : 0) | (c.cpsr_ & psr::V));
  }

  // Format 2: ADD/SUB Rd, Rs, Rn or #offset3.
  template <bool Imm, bool Sub>
  static void add_subtract(Arm7tdmi& c, uint32_t op) {
    const uint32_t field = (op >> 6) & 7;
    const uint32_t b = Imm ? field : c.r_[field];
    uint32_t flags;
    const uint32_t a = c.r_[(op >> 3) & 7];
    c.r_[op & 7] = Sub ? alu::sub_flags(a, b, flags) : alu::add_flags(a, b, flags);
    set_flags(c, flags);
  }

  // Format 3: MOV/CMP/ADD/SUB Rd, #offset8.
  template <uint32_t Op, uint32_t Rd>
  static void immediate(Arm7tdmi& c, uint32_t op) {
    const uint32_t imm = op & 0xff;
    uint32_t flags;
    if constexpr (Op == 0) {
      c.r_[Rd] = imm;
      set_flags(c, alu::nz(imm) | (c.cpsr_ & (psr::C | psr::V)));
      return;
    } else if constexpr (Op == 1) {
      alu::sub_flags(c.r_[Rd], imm, flags);
    } else if constexpr (Op == 2) {
      c.r_[Rd] = alu::add_flags(c.r_[Rd], imm, flags);
    } else {
      c.r_[Rd] = alu::sub_flags(c.r_[Rd], imm, flags);
    }
    set_flags(c, flags);
  }

  // Format 4: the sixteen ALU operations on low registers.
  template <uint32_t Op>
  static void alu_operation(Arm7tdmi& c, uint32_t op) {
    const uint32_t rd = op & 7;
    const uint32_t a = c.r_[rd];
    const uint32_t b = c.r_[(op >> 3) & 7];
    uint32_t flags = c.cpsr_ & 0xf0000000u;
    uint32_t carry = (flags >> 29) & 1;
    uint32_t r;
    switch (Op) {
      case 0x0: r = alu::compute<alu::kAnd, true>(a, b, carry, flags); break;
      case 0x1: r = alu::compute<alu::kEor, true>(a, b, carry, flags); break;
      case 0x2: case 0x3: case 0x4: case 0x7: {
        c.idle(1);
        const uint32_t amount = b & 0xff;
        if constexpr (Op == 0x2) r = alu::shift_by_register<0>(a, amount, carry);
        else if constexpr (Op == 0x3) r = alu::shift_by_register<1>(a, amount, carry);
        else if constexpr (Op == 0x4) r = alu::shift_by_register<2>(a, amount, carry);
        else r = alu::shift_by_register<3>(a, amount, carry);
        flags = alu::nz(r) | (carry ? psr::C : 0) | (flags & psr::V);
        break;
      }
      case 0x5: r = alu::compute<alu::kAdc, true>(a, b, carry, flags); break;
      case 0x6: r = alu::compute<alu::kSbc, true>(a, b, carry, flags); break;
      case 0x8: alu::compute<alu::kTst, true>(a, b, carry, flags); set_flags(c, flags); return;
      case 0x9: r = alu::compute<alu::kRsb, true>(b, 0, carry, flags); break;  // NEG
      case 0xa: alu::compute<alu::kCmp, true>(a, b, carry, flags); set_flags(c, flags); return;
      case 0xb: alu::compute<alu::kCmn, true>(a, b, carry, flags); set_flags(c, flags); return;
      case 0xc: r = alu::compute<alu::kOrr, true>(a, b, carry, flags); break;
      case 0xd:  // MUL: the multiplier's early termination looks at Rd; C is left as it was
        c.idle(alu::multiplier_cycles(a, true));
        r = a * b;
        flags = alu::nz(r) | (flags & (psr::C | psr::V));
        break;
      case 0xe: r = alu::compute<alu::kBic, true>(a, b, carry, flags); break;
      default: r = alu::compute<alu::kMvn, true>(a, b, carry, flags); break;
    }
    c.r_[rd] = r;
    set_flags(c, flags);
  }

  // Format 5: ADD/CMP/MOV on any registers, and BX.
  template <uint32_t Op, bool H1, bool H2, bool Chained = false>
  static void high_register(Arm7tdmi& c, uint32_t op) {
    const uint32_t rd = (op & 7) | (H1 ? 8 : 0);
    const uint32_t value = c.r_[((op >> 3) & 7) | (H2 ? 8 : 0)];
    if constexpr (Chained && Op != 1)
      if (Op == 3 || rd == 15) return c.bail();  // BX, or a result to the PC
    if constexpr (Op == 0 || Op == 2) {
      const uint32_t r = Op == 0 ? c.r_[rd] + value : value;
      if (rd == 15)
        c.branch_in_state<true>(r);
      else
        c.r_[rd] = r;
    } else if constexpr (Op == 1) {
      uint32_t flags;
      alu::sub_flags(c.r_[rd], value, flags);
      set_flags(c, flags);
    } else {
      c.set_thumb_state(value & 1);
      c.branch_to(value);
    }
  }

  // Format 6: LDR Rd, [PC, #word8] (the PC rounded down to a word).
  template <uint32_t Rd, bool Chained = false>
  static void load_pc_relative(Arm7tdmi& c, uint32_t op) {
    uint32_t value;
    const uint32_t address = (c.r_[15] & ~2u) + (op & 0xff) * 4;
    const bool ok = Chained ? c.load_direct<Width::Word>(address, false, value)
                            : c.load<Width::Word>(address, false, value);
    if constexpr (Chained)
      if (!ok) return c.bail();
    c.idle(1);
    if (!ok) return c.data_abort();
    c.r_[Rd] = value;
  }

  // One load or store of formats 7 to 11. Kind: 0 STR, 1 STRB, 2 STRH, 3 LDR, 4 LDRB, 5 LDRH,
  // 6 LDSB, 7 LDSH. The word and byte forms try direct memory alone first (calling nothing on
  // that path, they save no registers).
  template <uint32_t Kind, bool Chained>
  static void transfer(Arm7tdmi& c, uint32_t address, uint32_t rd) {
    if constexpr (Chained && Kind == 2) {
      c.fetch_was_nonsequential();  // first, as the ARM chained stores
      if (!c.store_direct<Width::Half>(address & ~1u, c.r_[rd] & 0xffff, false)) return c.bail();
      return;
    } else if constexpr (Chained && Kind >= 5) {
      uint32_t value;
      if (!c.load_halfword_or_signed<Kind - 4, true>(address, value)) return c.bail();
      c.idle(1);
      c.r_[rd] = value;
      return;
    } else if constexpr (Kind == 0 || Kind == 1) {
      if constexpr (Chained) c.fetch_was_nonsequential();
      const bool stored = Kind == 0 ? c.store_direct<Width::Word>(address & ~3u, c.r_[rd], false)
                                    : c.store_direct<Width::Byte>(address, c.r_[rd] & 0xff, false);
      if (stored) [[likely]] {
        if constexpr (!Chained) c.fetch_was_nonsequential();
        return;
      }
    } else if constexpr (Kind == 3 || Kind == 4) {
      uint32_t value;
      if (c.load_byte_or_word_direct<Kind == 4>(address, value)) [[likely]] {
        c.idle(1);
        c.r_[rd] = value;
        return;
      }
    }
    if constexpr (Chained)
      c.bail();
    else
      transfer_any<Kind>(c, address, rd);
  }

  template <uint32_t Kind>
  [[gnu::noinline]] static void transfer_any(Arm7tdmi& c, uint32_t address, uint32_t rd) {
    if constexpr (Kind <= 2) {
      c.fetch_was_nonsequential();
      bool ok;
      if constexpr (Kind == 0) ok = c.store<Width::Word>(address & ~3u, c.r_[rd], false);
      else if constexpr (Kind == 1) ok = c.store<Width::Byte>(address, c.r_[rd] & 0xff, false);
      else ok = c.store<Width::Half>(address & ~1u, c.r_[rd] & 0xffff, false);
      if (!ok) c.data_abort();
    } else {
      uint32_t value;
      bool ok;
      if constexpr (Kind == 3 || Kind == 4) {
        ok = c.load_byte_or_word<Kind == 4>(address, value);
      } else {
        ok = c.load_halfword_or_signed<Kind - 4>(address, value);
      }
      c.idle(1);
      if (!ok) return c.data_abort();
      c.r_[rd] = value;
    }
  }

  // Formats 7 and 8: register offset.
  template <uint32_t Kind, bool Chained = false>
  static void transfer_register_offset(Arm7tdmi& c, uint32_t op) {
    transfer<Kind, Chained>(c, c.r_[(op >> 3) & 7] + c.r_[(op >> 6) & 7], op & 7);
  }

  // Formats 9 and 10: immediate offset scaled by the access size.
  template <uint32_t Kind, uint32_t Scale, bool Chained = false>
  static void transfer_immediate_offset(Arm7tdmi& c, uint32_t op) {
    transfer<Kind, Chained>(c, c.r_[(op >> 3) & 7] + ((op >> 6) & 31) * Scale, op & 7);
  }

  // Format 11: SP-relative.
  template <uint32_t Kind, uint32_t Rd, bool Chained = false>
  static void transfer_sp_relative(Arm7tdmi& c, uint32_t op) {
    transfer<Kind, Chained>(c, c.r_[13] + (op & 0xff) * 4, Rd);
  }

  // Format 12: ADD Rd, PC or SP, #word8.
  template <bool Sp, uint32_t Rd>
  static void load_address(Arm7tdmi& c, uint32_t op) {
    c.r_[Rd] = (Sp ? c.r_[13] : c.r_[15] & ~2u) + (op & 0xff) * 4;
  }

  // Format 13: ADD SP, #+/-word7.
  template <bool Negative>
  static void adjust_sp(Arm7tdmi& c, uint32_t op) {
    const uint32_t offset = (op & 0x7f) * 4;
    c.r_[13] = Negative ? c.r_[13] - offset : c.r_[13] + offset;
  }

  // Format 14: PUSH {rlist, LR} and POP {rlist, PC}.
  template <bool Load, bool R, bool Chained = false, bool Inline = !kChainTailCalls>
  static void push_pop(Arm7tdmi& c, uint32_t op) {
    if constexpr (Chained && !Inline) return out_of_line<&push_pop<Load, R, true, true>>(c, op);
    uint32_t rlist = op & 0xff;
    if constexpr (R) rlist |= Load ? 0x8000u : 0x4000u;
    Arm7tdmi::BlockTransfer t{13, rlist, !Load, Load, true, Load, false, false, 2};
    block_transfer<Chained>(c, t);
  }

  template <bool Chained>
  static void block_transfer(Arm7tdmi& c, const Arm7tdmi::BlockTransfer& t) {
    if constexpr (Chained) {
      if (!c.block_transfer_direct<true>(t)) c.bail();
    } else {
      c.block_transfer(t);
    }
  }

  // Format 15: LDMIA/STMIA Rb!, {rlist}.
  template <bool Load, uint32_t Rb, bool Chained = false, bool Inline = !kChainTailCalls>
  static void multiple(Arm7tdmi& c, uint32_t op) {
    if constexpr (Chained && !Inline) return out_of_line<&multiple<Load, Rb, true, true>>(c, op);
    Arm7tdmi::BlockTransfer t{Rb, op & 0xff, false, true, true, Load, false, false, 2};
    block_transfer<Chained>(c, t);
  }

  // A branch to `target`; the chained form bails out of the code region.
  template <bool Chained>
  static void branch_to(Arm7tdmi& c, uint32_t target) {
    if constexpr (Chained) {
      if (!c.branch_chained<true>(target)) c.bail();
    } else {
      c.branch_in_state<true>(target);
    }
  }

  // Format 16: B<cond> with a signed 8-bit halfword offset.
  template <uint32_t Cond, bool Chained = false>
  static void conditional_branch(Arm7tdmi& c, uint32_t op) {
    if (!alu::condition_passed(Cond, c.cpsr_)) return;
    const int32_t offset = static_cast<int32_t>(op << 24) >> 23;
    branch_to<Chained>(c, c.r_[15] + static_cast<uint32_t>(offset));
  }

  static void swi(Arm7tdmi& c, uint32_t) { c.software_interrupt(); }

  // Format 18: B with a signed 11-bit halfword offset.
  template <bool Chained = false>
  static void branch(Arm7tdmi& c, uint32_t op) {
    const int32_t offset = static_cast<int32_t>(op << 21) >> 20;
    branch_to<Chained>(c, c.r_[15] + static_cast<uint32_t>(offset));
  }

  // Format 19: the two halves of BL.
  static void branch_link_prefix(Arm7tdmi& c, uint32_t op) {
    const int32_t offset = static_cast<int32_t>(op << 21) >> 9;
    c.r_[14] = c.r_[15] + static_cast<uint32_t>(offset);
  }

  template <bool Chained = false>
  static void branch_link_suffix(Arm7tdmi& c, uint32_t op) {
    const uint32_t target = c.r_[14] + ((op & 0x7ff) << 1);
    if constexpr (Chained)
      if (!c.in_code_region<true>(target)) return c.bail();
    c.r_[14] = (c.r_[15] - 2) | 1;
    if constexpr (Chained)
      c.branch_in_region<true>(target);
    else
      c.branch_in_state<true>(target);
  }

  // K holds bits 15..6 of the instruction.
  template <uint32_t K, bool Chained = false>
  static constexpr Handler handler() {
    constexpr uint32_t op = K << 6;  // the instruction with bits 5..0 clear
    constexpr uint32_t rd8 = (op >> 8) & 7;
    if constexpr ((op >> 13) == 0b000) {
      if constexpr (((op >> 11) & 3) != 3) return &shift_immediate<(op >> 11) & 3>;
      else return &add_subtract<(op & 0x400) != 0, (op & 0x200) != 0>;
    } else if constexpr ((op >> 13) == 0b001) {
      return &immediate<(op >> 11) & 3, rd8>;
    } else if constexpr ((op >> 10) == 0b010000) {
      return &alu_operation<(op >> 6) & 15>;
    } else if constexpr ((op >> 10) == 0b010001) {
      constexpr uint32_t sub = (op >> 8) & 3;
      constexpr bool h1 = op & 0x80, h2 = op & 0x40;
      if constexpr (sub == 3 && h1) return Chained ? &bails : &undefined;  // BLX (ARMv5)
      else return &high_register<sub, h1, h2, Chained>;
    } else if constexpr ((op >> 11) == 0b01001) {
      return &load_pc_relative<rd8, Chained>;
    } else if constexpr ((op >> 12) == 0b0101) {
      // Format 7 (bit 9 clear): STR, STRB, LDR, LDRB; format 8: STRH, LDSB, LDRH, LDSH.
      constexpr uint32_t sel = (op >> 10) & 3;
      if constexpr ((op & 0x200) == 0) {
        constexpr uint32_t kinds[4] = {0, 1, 3, 4};
        return &transfer_register_offset<kinds[sel], Chained>;
      } else {
        constexpr uint32_t kinds[4] = {2, 6, 5, 7};
        return &transfer_register_offset<kinds[sel], Chained>;
      }
    } else if constexpr ((op >> 13) == 0b011) {
      constexpr bool byte = op & 0x1000, load = op & 0x800;
      return &transfer_immediate_offset<(load ? 3 : 0) + (byte ? 1 : 0), byte ? 1 : 4, Chained>;
    } else if constexpr ((op >> 12) == 0b1000) {
      return &transfer_immediate_offset<(op & 0x800) ? 5 : 2, 2, Chained>;
    } else if constexpr ((op >> 12) == 0b1001) {
      return &transfer_sp_relative<(op & 0x800) ? 3 : 0, rd8, Chained>;
    } else if constexpr ((op >> 12) == 0b1010) {
      return &load_address<(op & 0x800) != 0, rd8>;
    } else if constexpr ((op >> 8) == 0b10110000) {
      return &adjust_sp<(op & 0x80) != 0>;
    } else if constexpr ((op >> 12) == 0b1011) {
      if constexpr (((op >> 9) & 3) == 2) return &push_pop<(op & 0x800) != 0, (op & 0x100) != 0, Chained>;
      else return Chained ? &bails : &undefined;  // BKPT and the rest of the miscellaneous space
    } else if constexpr ((op >> 12) == 0b1100) {
      return &multiple<(op & 0x800) != 0, rd8, Chained>;
    } else if constexpr ((op >> 12) == 0b1101) {
      constexpr uint32_t cond = (op >> 8) & 15;
      if constexpr (cond == 0xe) return Chained ? &bails : &undefined;
      else if constexpr (cond == 0xf) return Chained ? &bails : &swi;
      else return &conditional_branch<cond, Chained>;
    } else if constexpr ((op >> 11) == 0b11100) {
      return &branch<Chained>;
    } else if constexpr ((op >> 11) == 0b11110) {
      return &branch_link_prefix;
    } else if constexpr ((op >> 11) == 0b11111) {
      return &branch_link_suffix<Chained>;
    } else {
      return Chained ? &bails : &undefined;  // 0xe800..0xefff: the BLX suffix of ARMv5
    }
  }

  // What the chains must know of handler<K, true>(), declared here with it (a new format says
  // both). Whether it reads R15: the chain sets it only for those that do. Formats 1 to 4, 7 to
  // 11, 12 from SP, 13 to 15 read none (their chained forms make no access that could abort,
  // nor store the PC).
  template <uint32_t K>
  static constexpr bool chained_reads_pc() {
    constexpr uint32_t op = K << 6;
    if constexpr ((op >> 13) == 0b000 || (op >> 13) == 0b001 || (op >> 10) == 0b010000) return false;
    else if constexpr ((op >> 12) == 0b0101 || (op >> 13) == 0b011 || (op >> 12) == 0b1000 ||
                       (op >> 12) == 0b1001) return false;
    else if constexpr ((op >> 11) == 0b10101 || (op >> 8) == 0b10110000) return false;
    else if constexpr ((op >> 12) == 0b1011 && ((op >> 9) & 3) == 2) return false;  // PUSH, POP
    else if constexpr ((op >> 12) == 0b1100) return false;
    else return true;
  }
  // Whether it may bail or branch (the chain tests for both after it; a test fused with the
  // B<cond> after it must do neither): all but formats 1 to 4, CMP of format 5, 12, 13 and the
  // first half of BL.
  template <uint32_t K>
  static constexpr bool chained_bails() {
    constexpr uint32_t op = K << 6;
    if constexpr ((op >> 13) == 0b000 || (op >> 13) == 0b001 || (op >> 10) == 0b010000) return false;
    else if constexpr ((op >> 10) == 0b010001 && ((op >> 8) & 3) == 1) return false;
    else if constexpr ((op >> 12) == 0b1010 || (op >> 8) == 0b10110000 || (op >> 11) == 0b11110) return false;
    else return true;
  }

  template <size_t... Keys>
  static inline constexpr std::array<Handler, sizeof...(Keys)> make_table(std::index_sequence<Keys...>) {
    return {handler<Keys>()...};
  }
};

inline constexpr std::array<ThumbOps::Handler, 1024> kThumbTable =
    ThumbOps::make_table(std::make_index_sequence<1024>{});

[[gnu::always_inline]] inline void Arm7tdmi::execute_thumb(uint32_t pc, uint32_t op) {
  next_pc_ = pc + 2;
  r_[15] = pc + 4;
  kThumbTable[op >> 6](*this, op);
}

}  // namespace ev40::cpu
