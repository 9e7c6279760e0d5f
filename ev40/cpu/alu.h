// The arithmetic both instruction sets share: the barrel shifter, the sixteen data-processing
// operations with their flags, conditions and the multiplier's early termination.
#pragma once

#include <array>
#include <cstdint>

#include "cpu/arm7tdmi.h"

namespace ev40::cpu::alu {

enum Opcode : uint32_t {
  kAnd, kEor, kSub, kRsb, kAdd, kAdc, kSbc, kRsc, kTst, kTeq, kCmp, kCmn, kOrr, kMov, kBic, kMvn
};

constexpr bool is_logical(uint32_t op) {
  return op == kAnd || op == kEor || op == kTst || op == kTeq || op == kOrr || op == kMov ||
         op == kBic || op == kMvn;
}
constexpr bool is_test(uint32_t op) { return op >= kTst && op <= kCmn; }

constexpr uint32_t ror(uint32_t v, uint32_t n) {
  n &= 31;
  return n ? (v >> n) | (v << (32 - n)) : v;
}

constexpr uint32_t nz(uint32_t result) { return (result & psr::N) | (result == 0 ? psr::Z : 0); }

// Shift types: 0 LSL, 1 LSR, 2 ASR, 3 ROR. `carry` (0 or 1) comes in as C and leaves as the
// shifter's carry out.
template <uint32_t Shift>
inline uint32_t shift_by_immediate(uint32_t v, uint32_t amount, uint32_t& carry) {
  if constexpr (Shift == 0) {
    if (amount == 0) return v;
    carry = (v >> (32 - amount)) & 1;
    return v << amount;
  } else if constexpr (Shift == 1) {
    if (amount == 0) {  // LSR #32
      carry = v >> 31;
      return 0;
    }
    carry = (v >> (amount - 1)) & 1;
    return v >> amount;
  } else if constexpr (Shift == 2) {
    if (amount == 0) amount = 32;  // ASR #32
    const int32_t s = static_cast<int32_t>(v);
    carry = static_cast<uint32_t>(s >> (amount - 1)) & 1;
    return static_cast<uint32_t>(s >> (amount == 32 ? 31 : amount));
  } else {
    if (amount == 0) {  // RRX
      const uint32_t out = v & 1;
      v = (carry << 31) | (v >> 1);
      carry = out;
      return v;
    }
    v = ror(v, amount);
    carry = v >> 31;
    return v;
  }
}

// Amount is the bottom byte of a register, 0..255.
template <uint32_t Shift>
inline uint32_t shift_by_register(uint32_t v, uint32_t amount, uint32_t& carry) {
  if (amount == 0) return v;
  if constexpr (Shift == 0) {
    if (amount < 32) {
      carry = (v >> (32 - amount)) & 1;
      return v << amount;
    }
    carry = amount == 32 ? v & 1 : 0;
    return 0;
  } else if constexpr (Shift == 1) {
    if (amount < 32) {
      carry = (v >> (amount - 1)) & 1;
      return v >> amount;
    }
    carry = amount == 32 ? v >> 31 : 0;
    return 0;
  } else if constexpr (Shift == 2) {
    const int32_t s = static_cast<int32_t>(v);
    if (amount < 32) {
      carry = static_cast<uint32_t>(s >> (amount - 1)) & 1;
      return static_cast<uint32_t>(s >> amount);
    }
    carry = v >> 31;
    return static_cast<uint32_t>(s >> 31);
  } else {
    v = ror(v, amount);
    carry = v >> 31;
    return v;
  }
}

inline uint32_t pack_flags(uint32_t r, bool carry, bool overflow) {
  return nz(r) | (carry ? psr::C : 0) | (overflow ? psr::V : 0);
}

#if defined(__x86_64__)
// The host's own flags after an addition or a subtraction, as LAHF leaves them in AH (SF, ZF,
// AF, PF and CF in bits 7, 6, 4, 2 and 0; bit 3 always clear) with OF put into bit 3: the
// instruction's NZCV in bits 31..28. The host's CF is the carry of an addition and the borrow
// of a subtraction, whose ARM C is its inverse.
constexpr std::array<uint32_t, 256> make_host_flag_table(bool subtraction) {
  std::array<uint32_t, 256> table{};
  for (uint32_t ah = 0; ah < 256; ++ah) {
    const bool carry = (ah & 1) != subtraction;
    table[ah] = (ah & 0x80 ? psr::N : 0) | (ah & 0x40 ? psr::Z : 0) | (carry ? psr::C : 0) |
                (ah & 0x08 ? psr::V : 0);
  }
  return table;
}
inline constexpr std::array<uint32_t, 256> kAddHostFlags = make_host_flag_table(false);
inline constexpr std::array<uint32_t, 256> kSubHostFlags = make_host_flag_table(true);

// r += b or r -= b, returning NZCV from the host's flags.
template <bool Subtract>
inline uint32_t host_operation_flags(uint32_t& r, uint32_t b) {
  uint32_t ah;  // AH with OF in bit 3, as make_host_flag_table reads it
#define EV40_FLAGS_TO_AH "\n\tlahf\n\tseto %%al\n\tshlb $3, %%al\n\torb %%al, %%ah\n\tmovzbl %%ah, %%eax"
  if constexpr (Subtract)
    asm("subl %[b], %[r]" EV40_FLAGS_TO_AH : [r] "+r"(r), "=a"(ah) : [b] "r"(b) : "cc");
  else
    asm("addl %[b], %[r]" EV40_FLAGS_TO_AH : [r] "+r"(r), "=a"(ah) : [b] "r"(b) : "cc");
#undef EV40_FLAGS_TO_AH
  return Subtract ? kSubHostFlags[ah] : kAddHostFlags[ah];
}
#endif

inline uint32_t add_flags(uint32_t a, uint32_t b, uint32_t& flags) {
#if defined(__x86_64__)
  uint32_t r = a;
  flags = host_operation_flags<false>(r, b);
  return r;
#else
  uint32_t r;
  int32_t ignored;
  const bool carry = __builtin_add_overflow(a, b, &r);
  const bool overflow =
      __builtin_add_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &ignored);
  flags = pack_flags(r, carry, overflow);
  return r;
#endif
}

// C is "no borrow".
inline uint32_t sub_flags(uint32_t a, uint32_t b, uint32_t& flags) {
#if defined(__x86_64__)
  uint32_t r = a;
  flags = host_operation_flags<true>(r, b);
  return r;
#else
  uint32_t r;
  int32_t ignored;
  const bool borrow = __builtin_sub_overflow(a, b, &r);
  const bool overflow =
      __builtin_sub_overflow(static_cast<int32_t>(a), static_cast<int32_t>(b), &ignored);
  flags = pack_flags(r, !borrow, overflow);
  return r;
#endif
}

inline uint32_t add_with_carry_flags(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t& flags) {
  const uint64_t wide = uint64_t{a} + b + carry_in;
  const uint32_t r = static_cast<uint32_t>(wide);
  flags = pack_flags(r, wide >> 32, (~(a ^ b) & (a ^ r)) >> 31);
  return r;
}

// a - b - (1 - carry_in).
inline uint32_t sub_with_carry_flags(uint32_t a, uint32_t b, uint32_t carry_in, uint32_t& flags) {
  return add_with_carry_flags(a, ~b, carry_in, flags);
}

// Returns the result; when S, `flags` (NZCV in bits 31..28, holding the old flags on entry)
// becomes the new flags. `shifter_carry` is the barrel shifter's carry out.
template <uint32_t Op, bool S>
inline uint32_t compute(uint32_t a, uint32_t b, uint32_t shifter_carry, uint32_t& flags) {
  const uint32_t c_in = (flags >> 29) & 1;
  uint32_t r;
  if constexpr (is_logical(Op)) {
    if constexpr (Op == kAnd || Op == kTst) r = a & b;
    else if constexpr (Op == kEor || Op == kTeq) r = a ^ b;
    else if constexpr (Op == kOrr) r = a | b;
    else if constexpr (Op == kMov) r = b;
    else if constexpr (Op == kBic) r = a & ~b;
    else r = ~b;
    if constexpr (S) flags = nz(r) | (shifter_carry ? psr::C : 0) | (flags & psr::V);
    return r;
  } else {
    uint32_t f;
    if constexpr (!S) {
      if constexpr (Op == kSub || Op == kCmp) return a - b;
      else if constexpr (Op == kRsb) return b - a;
      else if constexpr (Op == kAdd || Op == kCmn) return a + b;
      else if constexpr (Op == kAdc) return a + b + c_in;
      else if constexpr (Op == kSbc) return a - b - (1 - c_in);
      else return b - a - (1 - c_in);
    }
    if constexpr (Op == kSub || Op == kCmp) r = sub_flags(a, b, f);
    else if constexpr (Op == kRsb) r = sub_flags(b, a, f);
    else if constexpr (Op == kAdd || Op == kCmn) r = add_flags(a, b, f);
    else if constexpr (Op == kAdc) r = add_with_carry_flags(a, b, c_in, f);
    else if constexpr (Op == kSbc) r = sub_with_carry_flags(a, b, c_in, f);
    else r = sub_with_carry_flags(b, a, c_in, f);  // RSC
    flags = f;
    return r;
  }
}

// Internal cycles of the multiplier for the operand in Rs: it stops early when the remaining
// bits are all zeros (or, for signed operands, all ones).
inline uint32_t multiplier_cycles(uint32_t rs, bool sign_ones) {
  uint32_t m = 4;
  if ((rs >> 8) == 0 || (sign_ones && (rs >> 8) == 0xffffff)) m = 1;
  else if ((rs >> 16) == 0 || (sign_ones && (rs >> 16) == 0xffff)) m = 2;
  else if ((rs >> 24) == 0 || (sign_ones && (rs >> 24) == 0xff)) m = 3;
  return m;
}

// For each condition, the set of NZCV values (as a 16-bit mask) under which it passes.
constexpr std::array<uint16_t, 16> make_condition_table() {
  std::array<uint16_t, 16> table{};
  for (uint32_t cond = 0; cond < 16; ++cond) {
    for (uint32_t f = 0; f < 16; ++f) {
      const bool n = f & 8, z = f & 4, c = f & 2, v = f & 1;
      bool pass = false;
      switch (cond) {
        case 0x0: pass = z; break;
        case 0x1: pass = !z; break;
        case 0x2: pass = c; break;
        case 0x3: pass = !c; break;
        case 0x4: pass = n; break;
        case 0x5: pass = !n; break;
        case 0x6: pass = v; break;
        case 0x7: pass = !v; break;
        case 0x8: pass = c && !z; break;
        case 0x9: pass = !c || z; break;
        case 0xa: pass = n == v; break;
        case 0xb: pass = n != v; break;
        case 0xc: pass = !z && n == v; break;
        case 0xd: pass = z || n != v; break;
        case 0xe: pass = true; break;
        default: pass = false; break;  // NV: never (ARMv4)
      }
      if (pass) table[cond] |= static_cast<uint16_t>(1u << f);
    }
  }
  return table;
}

inline constexpr std::array<uint16_t, 16> kConditionTable = make_condition_table();

inline bool condition_passed(uint32_t cond, uint32_t cpsr) {
  return (kConditionTable[cond] >> (cpsr >> 28)) & 1;
}

}  // namespace ev40::cpu::alu
