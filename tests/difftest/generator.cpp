// The instruction generator of the differential test.
//
// It works one plan at a time. A plan starts from the real register state (read from the
// core after the previous instruction) and is a few set-up instructions followed by one
// instruction under test. Set-ups are unconditional, write only their own register and, in
// ARM state, never the flags: a PC-relative load of a literal that the plan pokes into the
// code window ahead of (or behind) the plan, or a MOV/MVN + ORR/ADD/EOR/BIC chain; in Thumb
// state the same literal load, a MOV/LSL/ADD chain, and MOV Rhi, Rlo for high registers.
// The plan models the registers it sets, so the instruction under test is built so that:
//  - every load and store falls inside the data window (or, for PC-relative loads, the code
//    window), aligned to its size: the base register is used as it is when its value already
//    gives such an address, and is set up otherwise;
//  - every branch (B, BL, BX, Thumb BL pairs, data processing into the PC, loads into the PC,
//    LDM/POP with the PC) lands inside the code window, at a place where the next
//    instruction will be written before it runs. Values loaded into the PC are poked into
//    memory just before the load.
// Conditions are random (half of them AL), so conditional instructions both run and do not.
// Every instruction is written at the current PC in both cores just before it runs.
//
// Exceptions: SWI, undefined and coprocessor instructions; a few accesses in a hundred abort
// (across either end of the data window, partly done, or far from it) and some branches go
// where nothing is mapped (the next fetch aborts); the lockstep driver raises IRQ and FIQ. At
// a vector the next plan is a branch to a handler in the code window, which runs on as any
// code does until it returns with SUBS PC, LR, #4 or #8, MOVS PC, LR or LDM ^ with the PC,
// to LR when LR holds a place to return to.
//
// Left out, because ARMv4T leaves it unpredictable or because ARMv4T (our core) and ARMv5TE
// (Unicorn's ARM926) define it differently:
//  - condition NV (1111): ARMv4 "never", ARMv5 the unconditional space (BLX, PLD..);
//  - ARMv5-only encodings: BLX (both forms), CLZ, BKPT, QADD.., SMLAxy.., LDRD/STRD, MCRR;
//    the Thumb BLX suffix (0xe800) and BLX register (BX with H1 set);
//  - coprocessor instructions for the ARM926's own coprocessors (0, 1, 10, 11, 14, 15), and
//    undefined Thumb encodings outside 0xde00..0xdeff (ARMv5 and later give them meanings);
//  - loads into the PC (LDR, LDM, POP) of values that would interwork on ARMv5: in ARM state
//    the loaded value is word aligned, in Thumb state (POP {pc}) it has bit 0 set;
//  - STR/STM of R15 (ARM7TDMI stores address + 12, ARMv5 + 8); Thumb cannot store the PC;
//  - R15 as Rd, Rn, Rm or Rs of a data-processing instruction with a register-specified shift;
//  - MUL/MLA with Rd == Rm; UMULL.. with RdHi == RdLo, RdHi == Rm or RdLo == Rm; R15 in any
//    multiply; Thumb MUL with Rd == Rm. The C flag after MULS/MLAS/Thumb MUL and C and V
//    after the long multiplies with S are not compared (unpredictable on ARMv4), and are
//    copied from our core to Unicorn after the compare;
//  - LDM/STM with the base in the list and writeback, empty lists, the S (^) forms in user
//    and system mode and with write-back when they transfer the user bank, STM ^ of the PC;
//    an aborted LDM ^ of the user bank with the base's number in its list (an aborted LDM
//    leaves the registers it loaded unpredictable but for the base, which the ARM7TDMI keeps;
//    Unicorn writes each user-bank register as it loads it, the base too);
//    Thumb LDMIA/STMIA with the base in the list;
//  - LDR/STR with writeback and Rn == R15 or Rn == Rd; register offsets with Rm == R15, and
//    Rm == Rn; LDRT/STRT with R15; STR with Rn == R15 (a store into code); LDRB into R15;
//  - LDRH/STRH/LDRSB/LDRSH with Rd == R15, with P == 0 and W == 1, and the same writeback and
//    register rules as LDR; SWP/SWPB with R15 or Rn == Rd or Rn == Rm;
//  - unaligned word and halfword accesses: Unicorn's LDR of an unaligned word reads the four
//    bytes (ARMv4 rotates the aligned word), so every word access is word aligned, every
//    halfword access halfword aligned, LDM/STM and SWP bases word aligned;
//  - data processing with S and Rd == R15 in user and system mode (no SPSR), and returns to
//    an SPSR that names no mode; PC writes by data processing with bits [1:0] set (ARM) or
//    bit 0 set (Thumb hi-register ADD/MOV);
//  - data processing with S and Rd == R15 other than SUBS and MOVS: Unicorn 2.0.1 does the
//    return (CPSR = SPSR) only for those two and sets the flags from the result for the
//    others (ADDS, RSBS, ANDS, MVNS..) -- a fault of the reference, so those returns are
//    left to the core's own instruction tests;
//  - MSR that writes the T bit of the CPSR (the value always carries the current T), names no
//    mode, or sets bits 8..27 (reserved on ARMv4T, Q/J on ARMv5TE); MRS/MSR of the SPSR in
//    user and system mode; MRS/MSR with R15;
//  - data processing with Rd != 0 for TST/TEQ/CMP/CMN or Rn != 0 for MOV/MVN (should-be-zero
//    fields);
//  - BX R15 in ARM state; BX PC in Thumb state from a halfword that is not word aligned;
//    BX to ARM state with bit 1 set;
//  - Thumb hi-register ADD/CMP/MOV with both registers low; CMP with R15; ADD/MOV with both
//    operands R15;
//  - Thumb BL prefix followed by anything but its BL suffix (Unicorn decodes the two halves
//    as one 32-bit instruction unless the prefix ends a 1 KB page; the lockstep driver steps
//    our core twice for such a pair, and the generator puts prefixes at page ends on purpose
//    so that the halves also run as separate steps on both cores).
#include "generator.h"

#include <algorithm>
#include <bit>

namespace ev40::difftest {
namespace {

// Execution stays below this address: plans, their literals (up to 1 KB ahead of a Thumb
// load, 1 KB for ARM ones) and the back branch all fit in the rest of the code window.
constexpr uint32_t kExecLimit = kCodeEnd - 0x1400;
// Literals never come closer than this to the start of the plan they belong to.
constexpr uint32_t kPlanGuard = 128;

constexpr uint32_t ror(uint32_t v, unsigned n) { return std::rotr(v, static_cast<int>(n & 31)); }
constexpr uint32_t rol(uint32_t v, unsigned n) { return std::rotl(v, static_cast<int>(n & 31)); }

// The ARM immediate operand (rotate field << 8 | imm8) of v, if it has one.
bool encode_imm(uint32_t v, uint32_t& field) {
  for (uint32_t rot = 0; rot < 16; ++rot) {
    uint32_t imm = rol(v, 2 * rot);
    if (imm < 256) {
      field = rot << 8 | imm;
      return true;
    }
  }
  return false;
}

// v split into ARM immediates whose OR is v (at most four).
std::vector<uint32_t> split_imm(uint32_t v) {
  std::vector<uint32_t> out;
  while (v) {
    unsigned b = static_cast<unsigned>(std::countr_zero(v)) & ~1u;
    uint32_t chunk = v & rol(0xff, b);
    v &= ~chunk;
    uint32_t field = 0;
    encode_imm(chunk, field);
    out.push_back(field);
  }
  return out;
}

// An immediate-shift operand: the shift field as encoded (LSR/ASR #0 mean 32, ROR #0 is RRX).
uint32_t shifted(uint32_t v, uint32_t type, uint32_t amount, bool c) {
  switch (type) {
    case 0: return v << amount;
    case 1: return amount ? v >> amount : 0;
    case 2:
      return amount ? static_cast<uint32_t>(static_cast<int32_t>(v) >> amount)
                    : (v & 0x80000000u ? 0xffffffffu : 0);
    default: return amount ? ror(v, amount) : (uint32_t{c} << 31) | (v >> 1);
  }
}

bool in_data(uint32_t a, uint32_t bytes) {
  return a >= kDataBase && a <= kDataEnd - bytes && bytes <= kDataSize;
}
bool in_exec(uint32_t a) { return a >= kCodeBase && a < kExecLimit; }

constexpr uint32_t kLow = 0x00ff;     // r0..r7
constexpr uint32_t kNoPc = 0x7fff;    // r0..r14
constexpr uint32_t kAll = 0xffff;
constexpr uint32_t bit(int r) { return 1u << r; }

}  // namespace

Generator::Generator(uint64_t seed, States states) : rng_(seed), states_(states) {}

// ---------------------------------------------------------------------------------------
// Random values

int Generator::any_reg(uint32_t allowed) {
  int n = std::popcount(allowed);
  int k = static_cast<int>(rng_.below(static_cast<uint32_t>(n)));
  for (int r = 0; r < 16; ++r)
    if ((allowed & bit(r)) && k-- == 0) return r;
  return 0;
}

uint32_t Generator::cond() { return rng_.chance(50) ? 14 : rng_.below(14); }

uint32_t Generator::interesting() {
  static constexpr uint32_t kEdges[] = {
      0,          1,          2,          0x7fffffff, 0x80000000, 0x80000001, 0xffffffff,
      0xfffffffe, 0x7ffffffe, 0x40000000, 0x0000ffff, 0x00010000, 0xffff0000, 0x00008000,
      0x000000ff, 0xffffff00, 0x55555555, 0xaaaaaaaa};
  uint32_t k = rng_.below(100);
  if (k < 25) return rng_.u32();
  if (k < 45) return data_address(rng_.chance(80) ? 4 : 1);
  if (k < 60) return rng_.below(64);
  if (k < 68) return 0u - rng_.range(1, 64);
  if (k < 88) return kEdges[rng_.below(sizeof kEdges / sizeof kEdges[0])];
  uint32_t p = 1u << rng_.below(32);
  return rng_.chance(50) ? p : p + (rng_.chance(50) ? 1 : -1);
}

// A value for a register-specified shift amount (only its bottom byte counts).
uint32_t Generator::shift_amount_value() {
  static constexpr uint32_t kAmounts[] = {0, 1, 31, 32, 33, 63, 64, 127, 128, 255, 256, 257};
  uint32_t k = rng_.below(100);
  if (k < 40) return rng_.below(32);
  if (k < 80) return kAmounts[rng_.below(sizeof kAmounts / sizeof kAmounts[0])];
  if (k < 90) return (rng_.u32() & ~0xffu) | rng_.below(40);
  return rng_.u32();
}

// An address in the data window aligned to `align`, with `room` more bytes after the access.
uint32_t Generator::data_address(unsigned align, uint32_t room) {
  uint32_t span = kDataSize - room - align;
  return (kDataBase + rng_.below(span + 1)) & ~(align - 1);
}

// An address of an access (`size` aligned, `room` more bytes after it) that aborts: across the
// end or the start of the data window, so that part of a block transfer is made, or far from
// everything.
uint32_t Generator::abort_address(unsigned size, uint32_t room) {
  uint32_t span = size + room, units = span / size;
  uint32_t j = rng_.range(1, units + 2);
  switch (rng_.below(3)) {
    case 0: return kDataEnd - span + size * j;
    case 1: return kDataBase - size * j;
    default: return (0x00040000 + rng_.below(0x80000)) & ~(size - 1);
  }
}

// A place where nothing is mapped, for a branch whose next fetch aborts.
uint32_t Generator::unmapped_target(unsigned align) {
  uint32_t t = rng_.chance(50) ? kCodeEnd + rng_.below(0x1000) : 0x00200000 + rng_.below(0x10000);
  return t & ~(align - 1);
}

// A branch target in [lo, hi] inside the executable part of the code window, aligned to
// `align`; 0 when there is none. Now and then next to the end of a 1 KB page.
uint32_t Generator::target(uint32_t lo, uint32_t hi, unsigned align) {
  lo = std::max(lo, kCodeBase);
  hi = std::min(hi, kExecLimit - align);
  lo = (lo + align - 1) & ~(align - 1);
  if (lo > hi || hi >= 0x80000000u) return 0;
  if (rng_.chance(10)) {
    uint32_t page_end = ((lo + rng_.below(hi - lo + 1)) | 0x3ff) + 1;
    uint32_t t = page_end - align * (1 + rng_.below(3));
    if (t >= lo && t <= hi) return t;
  }
  return lo + rng_.below((hi - lo) / align + 1) * align;
}

bool Generator::spsr_returnable(uint32_t spsr) const {
  if (!mode_valid(spsr) || (spsr & 0x0fffff00)) return false;
  return spsr & cpsr::T ? thumb_target_allowed() : arm_target_allowed();
}

uint32_t Generator::valid_psr(bool allow_thumb) {
  uint32_t v = (rng_.u32() & 0xf0000000) | (rng_.u32() & (cpsr::I | cpsr::F)) |
               kModes[rng_.below(7)];
  if (allow_thumb && (!arm_target_allowed() || rng_.chance(50))) v |= cpsr::T;
  return v;
}

bool Generator::valid_return_link(uint32_t v, bool to_thumb) const {
  if (to_thumb) return (v & 1) && in_exec(v & ~1u);
  return (v & 3) == 0 && in_exec(v);
}

// ---------------------------------------------------------------------------------------
// Start state

FullState Generator::start_state() {
  FullState s;
  uint32_t mode = rng_.chance(15) ? kUsr : kModes[rng_.below(7)];
  bool thumb = states_ == States::Thumb || (states_ == States::Both && rng_.chance(50));
  s.cpsr = (rng_.u32() & 0xf0000000) | (rng_.u32() & (cpsr::I | cpsr::F)) | mode |
           (thumb ? cpsr::T : 0);
  s.pc = target(kCodeBase, kExecLimit, thumb ? 2 : 4);
  auto stack = [&] { return (kDataBase + 0x200 + rng_.below(kDataSize - 0x400)) & ~3u; };
  for (auto& r : s.low) r = interesting();
  for (int i = 0; i < 5; ++i) {
    s.usr_hi[i] = interesting();
    s.fiq_hi[i] = interesting();
  }
  s.usr_hi[5] = stack();
  s.fiq_hi[5] = stack();
  s.usr_hi[6] = interesting();
  s.fiq_hi[6] = interesting();
  for (auto& b : s.bank) {
    b[0] = stack();
    b[1] = interesting();
  }
  for (auto& p : s.spsr) p = valid_psr(thumb_target_allowed());
  return s;
}

void Generator::fill_data(uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = rng_.u32();
    for (size_t j = 0; j < 4 && i + j < size; ++j) data[i + j] = static_cast<uint8_t>(v >> (8 * j));
  }
}

// ---------------------------------------------------------------------------------------
// Plans

Insn Generator::next(const CpuState& s) {
  if (head_ < plan_.size()) {
    const Insn& i = plan_[head_];
    if (i.address == s.r[15] && i.thumb == s.thumb()) return plan_[head_++];
    // The state left the plan (a divergence does that): plan again from where it is.
  }
  std::copy(std::begin(s.r), std::end(s.r), std::begin(r_));
  cpsr_ = s.cpsr;
  spsr_ = s.spsr;
  thumb_ = s.thumb();
  pc_ = plan_start_ = s.r[15];
  plan_.clear();
  head_ = 0;
  pinned_ = 0;
  literals_.clear();
  plan();
  return plan_[head_++];
}

Insn Generator::follow() { return plan_[head_++]; }

void Generator::plan() {
  abort_ = rng_.chance(3);
  if (thumb_)
    plan_thumb();
  else
    plan_arm();
}

Insn& Generator::emit(uint32_t word, const char* form, uint32_t unpredictable) {
  Insn i;
  i.address = pc_;
  i.word = word;
  i.thumb = thumb_;
  i.unpredictable = unpredictable;
  i.form = form;
  plan_.push_back(i);
  pc_ += i.size();
  return plan_.back();
}

void Generator::poke(uint32_t address, uint32_t value) {
  Insn& i = plan_.back();
  i.pokes[i.npokes++] = {address, value};
}

// A free word for a literal in [lo, hi] (multiples of `step` from lo), clear of this plan's
// instructions and literals; 0 if none was found.
uint32_t Generator::literal_slot(uint32_t lo, uint32_t hi, uint32_t step) {
  if (lo > hi) return 0;
  for (int tries = 0; tries < 16; ++tries) {
    uint32_t x = lo + rng_.below((hi - lo) / step + 1) * step;
    bool clash = x + 4 > plan_start_ && x < plan_start_ + kPlanGuard;
    for (uint32_t l : literals_) clash = clash || (x + 4 > l && x < l + 4);
    if (!clash) {
      literals_.push_back(x);
      return x;
    }
  }
  for (uint32_t x = lo; x <= hi; x += step) {
    bool clash = x + 4 > plan_start_ && x < plan_start_ + kPlanGuard;
    for (uint32_t l : literals_) clash = clash || (x + 4 > l && x < l + 4);
    if (!clash) {
      literals_.push_back(x);
      return x;
    }
  }
  return 0;
}

unsigned Generator::literal_setup_size(int r) const {
  if (!thumb_) return 4;
  return r < 8 ? 2 : 4;
}

void Generator::set_reg(int r, uint32_t value, bool force_literal) {
  pinned_ |= bit(r);
  if (thumb_) {
    if (r < 8) {
      thumb_set_low(r, value, force_literal);
    } else {
      // Through a low register that nothing in the plan depends on.
      int t = any_reg(kLow & ~pinned_);
      thumb_set_low(t, value, true);
      emit(0x4600 | (r & 8) << 4 | t << 3 | (r & 7), "setup thumb mov hi");
    }
  } else if (force_literal || rng_.chance(70)) {
    arm_literal(r, value);
  } else {
    arm_chain(r, value);
  }
  r_[r] = value;
}

void Generator::arm_literal(int r, uint32_t value) {
  uint32_t base = pc_ + 8;
  uint32_t x = 0;
  if (rng_.chance(30) && plan_start_ >= kCodeBase + 4)
    x = literal_slot(std::max(base - 1020, kCodeBase), plan_start_ - 4, 4);
  if (!x) x = literal_slot(base + kPlanGuard, std::min(base + 1020, kCodeEnd - 4), 4);
  bool up = x >= base;
  uint32_t offset = up ? x - base : base - x;
  emit(0xe51f0000 | uint32_t{up} << 23 | r << 12 | offset, "setup arm ldr literal");
  poke(x, value);
  r_[r] = value;
}

void Generator::arm_chain(int r, uint32_t value) {
  std::vector<uint32_t> parts = split_imm(value);
  std::vector<uint32_t> inverse = split_imm(~value);
  auto dp = [&](uint32_t op, uint32_t rn, uint32_t field) {
    emit(0xe2000000 | op << 21 | rn << 16 | r << 12 | field, "setup arm mov chain");
  };
  if (!inverse.empty() && inverse.size() < parts.size()) {
    dp(15, 0, inverse[0]);  // MVN
    for (size_t i = 1; i < inverse.size(); ++i) dp(14, r, inverse[i]);  // BIC
  } else {
    dp(13, 0, parts.empty() ? 0 : parts[0]);  // MOV
    static constexpr uint32_t kMerge[] = {12, 4, 1};  // ORR, ADD, EOR: the parts are disjoint
    for (size_t i = 1; i < parts.size(); ++i) dp(kMerge[rng_.below(3)], r, parts[i]);
  }
}

void Generator::thumb_set_low(int r, uint32_t value, bool force_literal) {
  if (!force_literal && rng_.chance(25)) {
    if (value < 256) {
      emit(0x2000 | r << 8 | value, "setup thumb mov chain");
      r_[r] = value;
      return;
    }
    if (value < 0x10000) {
      emit(0x2000 | r << 8 | value >> 8, "setup thumb mov chain");
      emit(0x0000 | 8 << 6 | r << 3 | r, "setup thumb mov chain");  // LSL #8
      emit(0x3000 | r << 8 | (value & 0xff), "setup thumb mov chain");
      r_[r] = value;
      return;
    }
    if (~value < 256) {
      emit(0x2000 | r << 8 | ~value, "setup thumb mov chain");
      emit(0x43c0 | r << 3 | r, "setup thumb mov chain");  // MVN
      r_[r] = value;
      return;
    }
  }
  uint32_t base = (pc_ + 4) & ~3u;
  uint32_t x = literal_slot(base + 64, std::min(base + 1020, kCodeEnd - 4), 4);
  emit(0x4800 | r << 8 | (x - base) / 4, "setup thumb ldr literal");
  poke(x, value);
  r_[r] = value;
}

uint32_t Generator::address_via(int base, uint32_t off, unsigned size, uint32_t room) {
  uint32_t a = r_[base] + off;
  if (!abort_ && in_data(a, size + room) && a % size == 0 && rng_.chance(80)) {
    use(base);
    return a;
  }
  uint32_t want = abort_ ? abort_address(size, room) : data_address(size, room);
  set_reg(base, want - off);
  return want;
}

// ---------------------------------------------------------------------------------------
// ARM state

void Generator::plan_arm() {
  // At a vector: the branch to the handler, which runs in the code window.
  if (pc_ >= kExecLimit || pc_ < kCodeBase) return arm_branch_back();
  if (rng_.chance(2)) return arm_exception();
  if (mode_has_spsr(cpsr_) && spsr_returnable(spsr_) && rng_.chance(5))
    return arm_exception_return();
  uint32_t k = rng_.below(100);
  if (k < 28) return arm_data_processing();
  if (k < 32) return arm_data_processing_pc();
  if (k < 37) return arm_psr_transfer();
  if (k < 44) return arm_multiply();
  if (k < 58) return arm_load_store();
  if (k < 66) return arm_load_store_half();
  if (k < 75) return arm_block_transfer();
  if (k < 78) return arm_swap();
  if (k < 84) return arm_branch();
  if (k < 88) return arm_branch_exchange();
  return arm_data_processing();
}

void Generator::arm_data_processing() {
  uint32_t op = rng_.below(16);
  bool test = op >= 8 && op <= 11;
  bool move = op == 13 || op == 15;
  bool s = test || rng_.chance(50);
  uint32_t form = rng_.below(10);  // 0..2 immediate, 3..6 shift by immediate, 7..9 by register
  bool by_reg = form >= 7;
  uint32_t allowed = by_reg ? kNoPc : kAll;
  int rd = test ? 0 : any_reg(kNoPc);
  int rn = move ? 0 : any_reg(allowed);
  uint32_t operand;
  const char* name;
  if (form < 3) {
    operand = 1u << 25 | rng_.below(16) << 8 | (rng_.chance(30) ? rng_.below(16) : rng_.below(256));
    name = "arm dp imm";
  } else {
    int rm = any_reg(allowed);
    uint32_t type = rng_.below(4);
    if (rm != 15 && rng_.chance(20)) set_reg(rm, interesting());
    if (!by_reg) {
      operand = rng_.below(32) << 7 | type << 5 | rm;
      name = "arm dp shift imm";
    } else {
      int rs = any_reg(kNoPc);
      if (rng_.chance(60)) set_reg(rs, shift_amount_value());
      operand = rs << 8 | type << 5 | 1 << 4 | rm;
      name = "arm dp shift reg";
    }
  }
  if (!move && rn != 15 && rng_.chance(20)) set_reg(rn, interesting());
  emit(cond() << 28 | operand | op << 21 | uint32_t{s} << 20 | rn << 16 | rd << 12, name);
}

// Data processing into the PC: a branch (and with S, a return: CPSR = SPSR). The target is
// chosen first and the operands are set up to produce it.
void Generator::arm_data_processing_pc() {
  bool s = mode_has_spsr(cpsr_) && spsr_returnable(spsr_) && rng_.chance(40);
  uint32_t t = target(kCodeBase, kExecLimit, 4);
  static constexpr uint32_t kOps[] = {0, 1, 2, 3, 4, 5, 6, 7, 12, 13, 14, 15};
  // Unicorn returns (CPSR = SPSR) only for SUBS and MOVS into the PC; the other opcodes set
  // the flags from the result instead.
  uint32_t op = s ? (rng_.chance(50) ? 2 : 13) : kOps[rng_.below(12)];
  bool c = cpsr_ & cpsr::C;
  uint32_t operand = 0;
  int rn = 0;
  if (op == 13 || op == 15) {  // MOV, MVN
    uint32_t want = op == 15 ? ~t : t;
    uint32_t field;
    if (encode_imm(want, field) && rng_.chance(50)) {
      operand = 1u << 25 | field;
    } else {
      int rm = any_reg(kNoPc);
      uint32_t k = rng_.below(32);  // ROR #k; LSL #0 for k == 0
      set_reg(rm, rol(want, k));
      operand = k ? (k << 7 | 3 << 5 | rm) : rm;
    }
  } else if (op == 0 || op == 12 || op == 14) {  // AND, ORR, BIC: both operands in registers
    int rm = any_reg(kNoPc);
    rn = any_reg(kNoPc & ~bit(rm));
    uint32_t x = rng_.u32(), y = rng_.u32(), vn, vm;
    if (op == 0) {
      vn = t | (x & ~t);
      vm = t | (~x & ~t & y);
    } else if (op == 12) {
      vm = t & x;
      vn = (t & ~vm) | (y & vm);
    } else {
      vn = t | (x & ~t);
      vm = (x & ~t) | (y & ~t);
    }
    set_reg(rm, vm);
    set_reg(rn, vn);
    operand = rm;
  } else if ((op == 2 || op == 4) && rng_.chance(15)) {  // ADD/SUB PC, PC, Rm
    int rm = any_reg(kNoPc);
    uint32_t pc_value = pc_ + literal_setup_size(rm) + 8;
    set_reg(rm, op == 4 ? t - pc_value : pc_value - t, true);
    operand = rm;
    rn = 15;
  } else {  // EOR, SUB, RSB, ADD, ADC, SBC, RSC: Rn solved from the second operand
    uint32_t op2;
    uint32_t avoid = 0;
    if (rng_.chance(40)) {
      uint32_t rot = rng_.below(16), imm = rng_.below(256);
      operand = 1u << 25 | rot << 8 | imm;
      op2 = ror(imm, 2 * rot);
    } else {
      int rm = any_reg(kNoPc);
      if (rng_.chance(30)) set_reg(rm, interesting());
      uint32_t type = rng_.below(4), amount = rng_.below(32);
      op2 = shifted(use(rm), type, amount, c);
      operand = amount << 7 | type << 5 | rm;
      avoid = bit(rm);
    }
    rn = any_reg(kNoPc & ~avoid);
    uint32_t vn = 0, nc = c ? 0 : 1;
    switch (op) {
      case 1: vn = t ^ op2; break;
      case 2: vn = t + op2; break;
      case 3: vn = op2 - t; break;
      case 4: vn = t - op2; break;
      case 5: vn = t - op2 - (c ? 1 : 0); break;
      case 6: vn = t + op2 + nc; break;
      case 7: vn = op2 - t - nc; break;
    }
    set_reg(rn, vn);
  }
  emit(cond() << 28 | operand | op << 21 | uint32_t{s} << 20 | rn << 16 | 15u << 12,
       s ? "arm dp pc return" : "arm dp pc");
}

void Generator::arm_psr_transfer() {
  bool spsr = mode_has_spsr(cpsr_) && rng_.chance(40);
  uint32_t r = spsr ? 1u << 22 : 0;
  if (rng_.chance(35)) {
    int rd = any_reg(kNoPc);
    emit(cond() << 28 | 0x010f0000 | r | rd << 12, spsr ? "arm mrs spsr" : "arm mrs cpsr");
    return;
  }
  uint32_t value;
  if (spsr) {
    value = valid_psr(thumb_target_allowed());
  } else {
    uint32_t mode = rng_.chance(70) ? (cpsr_ & cpsr::kMode) : kModes[rng_.below(7)];
    value = (rng_.u32() & 0xf0000000) | (rng_.u32() & (cpsr::I | cpsr::F)) | mode |
            (cpsr_ & cpsr::T);
  }
  uint32_t field = 0;
  if (rng_.chance(40)) {
    // Immediate forms: the flags byte alone or the control byte alone.
    bool flags = rng_.chance(50);
    uint32_t v = flags ? value & 0xf0000000 : value & 0xff;
    encode_imm(v, field);
    emit(cond() << 28 | 0x0320f000 | r | (flags ? 8u : 1u) << 16 | field,
         spsr ? "arm msr spsr imm" : "arm msr cpsr imm");
    return;
  }
  uint32_t fields = rng_.range(1, 15);
  int rm = any_reg(kNoPc);
  set_reg(rm, value);
  emit(cond() << 28 | 0x0120f000 | r | fields << 16 | rm,
       spsr ? "arm msr spsr reg" : "arm msr cpsr reg");
}

void Generator::arm_multiply() {
  uint32_t kind = rng_.below(6);  // MUL MLA UMULL UMLAL SMULL SMLAL
  bool s = rng_.chance(50);
  if (kind < 2) {
    int rd = any_reg(kNoPc);
    int rm = any_reg(kNoPc & ~bit(rd));
    int rs = any_reg(kNoPc);
    int rn = kind ? any_reg(kNoPc) : 0;
    if (rng_.chance(30)) set_reg(rm, interesting());
    if (rng_.chance(30)) set_reg(rs, interesting());
    emit(cond() << 28 | kind << 21 | uint32_t{s} << 20 | rd << 16 | rn << 12 | rs << 8 | 0x90 | rm,
         kind ? "arm mla" : "arm mul", s ? cpsr::C : 0);
    return;
  }
  int hi = any_reg(kNoPc);
  int lo = any_reg(kNoPc & ~bit(hi));
  int rm = any_reg(kNoPc & ~bit(hi) & ~bit(lo));
  int rs = any_reg(kNoPc);
  if (rng_.chance(30)) set_reg(rm, interesting());
  if (rng_.chance(30)) set_reg(rs, interesting());
  uint32_t is_signed = kind >= 4, accumulate = kind & 1;
  static constexpr const char* kNames[] = {"arm umull", "arm umlal", "arm smull", "arm smlal"};
  emit(cond() << 28 | 0x00800090 | is_signed << 22 | accumulate << 21 | uint32_t{s} << 20 |
           hi << 16 | lo << 12 | rs << 8 | rm,
       kNames[kind - 2], s ? cpsr::C | cpsr::V : 0);
}

// LDR/STR/LDRB/STRB (and the T forms) in every addressing mode.
void Generator::arm_load_store() {
  bool load = rng_.chance(55), byte = rng_.chance(35);
  uint32_t m = rng_.below(10);
  bool p = m < 7, w = (m >= 4 && m < 7) || m == 9;  // offset, pre-indexed, post, T form
  bool t_form = m == 9;
  bool offset_only = p && !w;
  bool reg = rng_.chance(45), up = rng_.chance(60);
  unsigned size = byte ? 1 : 4;
  int rn = offset_only && load && rng_.chance(8) ? 15 : any_reg(kNoPc);
  int rd;
  if (load && !byte && !t_form && rn != 15 && rng_.chance(6))
    rd = 15;
  else
    rd = any_reg(kNoPc & (w || !p ? ~bit(rn) : kAll));
  uint32_t offset_field, address;
  if (rn == 15) {  // PC-relative: an address in the code window
    int rm = reg ? any_reg(kNoPc) : 0;
    uint32_t base = pc_ + (reg ? literal_setup_size(rm) : 0) + 8;
    uint32_t lo = std::max(kCodeBase, base - 4095), hi = std::min(kCodeEnd - 4, base + 4095);
    address = (lo + rng_.below(hi - lo + 1) + size - 1) & ~(size - 1);
    if (address > hi) address -= size;
    up = address >= base;
    uint32_t distance = up ? address - base : base - address;
    if (reg) {
      set_reg(rm, distance, true);
      offset_field = rm;
    } else {
      offset_field = distance;
    }
  } else {
    uint32_t off;
    if (reg) {
      int rm = any_reg(kNoPc & ~bit(rn));
      if (rng_.chance(25)) set_reg(rm, interesting());
      uint32_t type = rng_.below(4), amount = rng_.below(32);
      off = shifted(use(rm), type, amount, cpsr_ & cpsr::C);
      offset_field = amount << 7 | type << 5 | rm;
    } else {
      off = rng_.chance(50) ? rng_.below(64) : rng_.below(4096);
      offset_field = off;
    }
    address = address_via(rn, p ? (up ? off : 0u - off) : 0, size);
  }
  const char* name = t_form ? "arm ldr/str t" : (reg ? "arm ldr/str reg" : "arm ldr/str imm");
  if (rd == 15) name = "arm ldr pc";
  emit(cond() << 28 | 0x04000000 | uint32_t{reg} << 25 | uint32_t{p} << 24 | uint32_t{up} << 23 |
           uint32_t{byte} << 22 | uint32_t{w} << 21 | uint32_t{load} << 20 | rn << 16 |
           rd << 12 | offset_field,
       name);
  if (rd == 15 && in_data(address, 4)) poke(address, target(kCodeBase, kExecLimit, 4));
}

// STRH, LDRH, LDRSB, LDRSH.
void Generator::arm_load_store_half() {
  uint32_t kind = rng_.below(4);
  bool load = kind != 0;
  uint32_t sh = kind <= 1 ? 1 : kind;  // STRH/LDRH 01, LDRSB 10, LDRSH 11
  unsigned size = kind == 2 ? 1 : 2;
  uint32_t m = rng_.below(3);  // offset, pre-indexed, post-indexed
  bool p = m < 2, w = m == 1;
  bool imm = rng_.chance(50), up = rng_.chance(60);
  int rn = m == 0 && load && rng_.chance(8) ? 15 : any_reg(kNoPc);
  int rd = any_reg(kNoPc & (m ? ~bit(rn) : kAll));
  uint32_t low_field, high_field = 0;
  if (rn == 15) {
    int rm = imm ? 0 : any_reg(kNoPc);
    uint32_t base = pc_ + (imm ? 0 : literal_setup_size(rm)) + 8;
    uint32_t reach = imm ? 255 : 4095;
    uint32_t lo = std::max(kCodeBase, base - reach), hi = std::min(kCodeEnd - 4, base + reach);
    uint32_t address = (lo + rng_.below(hi - lo + 1) + size - 1) & ~(size - 1);
    if (address > hi) address -= size;
    up = address >= base;
    uint32_t distance = up ? address - base : base - address;
    if (imm) {
      low_field = distance & 0xf;
      high_field = distance >> 4;
    } else {
      set_reg(rm, distance, true);
      low_field = rm;
    }
  } else {
    uint32_t off;
    if (imm) {
      off = rng_.below(256);
      low_field = off & 0xf;
      high_field = off >> 4;
    } else {
      int rm = any_reg(kNoPc & ~bit(rn));
      if (rng_.chance(40)) set_reg(rm, rng_.chance(50) ? rng_.below(512) : interesting());
      off = use(rm);
      low_field = rm;
    }
    address_via(rn, p ? (up ? off : 0u - off) : 0, size);
  }
  static constexpr const char* kNames[] = {"arm strh", "arm ldrh", "arm ldrsb", "arm ldrsh"};
  emit(cond() << 28 | uint32_t{p} << 24 | uint32_t{up} << 23 | uint32_t{imm} << 22 |
           uint32_t{w} << 21 | uint32_t{load} << 20 | rn << 16 | rd << 12 | high_field << 8 |
           0x90 | sh << 5 | low_field,
       kNames[kind]);
}

// LDM/STM: IA, IB, DA, DB, with and without writeback.
void Generator::arm_block_transfer() {
  bool load = rng_.chance(50), w = rng_.chance(50);
  uint32_t pu = rng_.below(4);
  bool p = pu & 2, u = pu & 1;
  int rn = any_reg(kNoPc);
  uint32_t list;
  uint32_t style = rng_.below(10);
  if (style < 2) {
    list = bit(static_cast<int>(rng_.below(16)));
  } else if (style < 4) {
    uint32_t first = rng_.below(16), n = rng_.range(1, 16 - first);
    list = ((1u << n) - 1) << first;
  } else {
    list = rng_.u32() & 0xffff;
  }
  if (!load || rng_.chance(70)) list &= 0x7fff;  // the PC only in some loads
  if (w) list &= ~bit(rn);
  if (!list) list = bit(any_reg(kNoPc & ~bit(rn)));
  // The user-mode registers (^ without the PC), from a mode that has others; without
  // write-back, which ARMv4T leaves unpredictable there.
  bool user_bank = mode_has_spsr(cpsr_) && !(list & 0x8000) && rng_.chance(15);
  if (user_bank) w = false;
  if (user_bank && load && abort_) {
    list &= ~bit(rn);
    if (!list) list = bit(any_reg(kNoPc & ~bit(rn)));
  }
  uint32_t n = static_cast<uint32_t>(std::popcount(list));
  uint32_t off = u ? (p ? 4 : 0) : (p ? 0u - 4 * n : 4 - 4 * n);  // lowest address - Rn
  uint32_t lowest = address_via(rn, off, 4, 4 * n - 4);
  static constexpr const char* kNames[] = {"arm stmda", "arm stmia", "arm stmdb", "arm stmib",
                                           "arm ldmda", "arm ldmia", "arm ldmdb", "arm ldmib"};
  emit(cond() << 28 | 0x08000000 | uint32_t{p} << 24 | uint32_t{u} << 23 |
           uint32_t{user_bank} << 22 | uint32_t{w} << 21 | uint32_t{load} << 20 | rn << 16 | list,
       user_bank ? (load ? "arm ldm ^ user bank" : "arm stm ^ user bank") : kNames[load * 4 + pu]);
  uint32_t pc_word = lowest + 4 * (n - 1);
  if ((list & 0x8000) && in_data(pc_word, 4)) poke(pc_word, target(kCodeBase, kExecLimit, 4));
}

void Generator::arm_swap() {
  bool byte = rng_.chance(40);
  int rn = any_reg(kNoPc);
  int rd = any_reg(kNoPc & ~bit(rn));
  int rm = any_reg(kNoPc & ~bit(rn));
  address_via(rn, 0, byte ? 1 : 4);
  emit(cond() << 28 | 0x01000090 | uint32_t{byte} << 22 | rn << 16 | rd << 12 | rm,
       byte ? "arm swpb" : "arm swp");
}

void Generator::arm_branch() {
  bool link = rng_.chance(40);
  uint32_t t = rng_.chance(3) ? unmapped_target(4) : target(kCodeBase, kExecLimit, 4);
  emit(cond() << 28 | 0x0a000000 | uint32_t{link} << 24 | (((t - (pc_ + 8)) >> 2) & 0xffffff),
       link ? "arm bl" : "arm b");
}

void Generator::arm_branch_exchange() {
  bool to_thumb = thumb_target_allowed() && rng_.chance(50);
  int rm;
  if (valid_return_link(r_[14], to_thumb) && rng_.chance(40)) {
    rm = 14;
  } else {
    rm = any_reg(kNoPc);
    unsigned align = to_thumb ? 2 : 4;
    uint32_t t = rng_.chance(4) ? unmapped_target(align) : target(kCodeBase, kExecLimit, align);
    set_reg(rm, t | (to_thumb ? 1 : 0));
  }
  emit(cond() << 28 | 0x012fff10 | rm, to_thumb ? "arm bx to thumb" : "arm bx to arm");
}

// SWI, and instructions that are undefined on both cores: the permanently undefined space, the
// architecturally undefined one (media instructions from ARMv6 on, undefined on the ARM926 as
// well), and coprocessor instructions for coprocessors neither core has. Coprocessors 10, 11
// (the ARM926's VFP), 14, 15 (its debug and system control) and 0, 1 are left out.
void Generator::arm_exception() {
  static constexpr uint32_t kAbsentCoprocessors[] = {2, 3, 4, 5, 6, 7, 8, 9, 12, 13};
  uint32_t cp = kAbsentCoprocessors[rng_.below(10)] << 8;
  uint32_t x = rng_.u32();
  switch (rng_.below(6)) {
    case 0:
    case 1: emit(cond() << 28 | 0x0f000000 | (x & 0xffffff), "arm swi"); break;
    case 2: emit(cond() << 28 | 0x07f000f0 | (x & 0x000fff0f), "arm undefined"); break;
    case 3: emit(cond() << 28 | 0x06000010 | (x & 0x01ffffef), "arm undefined space"); break;
    case 4:  // CDP, MCR, MRC
      emit(cond() << 28 | 0x0e000000 | (x & 0x00ff00ff & ~0x00000e00u) | (x >> 8 & 0xf000) | cp,
           "arm coprocessor");
      break;
    default: {  // LDC, STC; pre-indexed or with write-back (the rest is MCRR/MRRC on ARMv5TE)
      uint32_t puw = rng_.range(1, 7);
      uint32_t op = (puw & 4) << 22 | (x & 1u << 23) | (x & 1u << 22) | (puw & 1) << 21 |
                    (x & 1u << 20);
      if (!(puw & 4) && !(puw & 1)) op |= 1u << 21;
      emit(cond() << 28 | 0x0c000000 | op | (x >> 4 & 0x000ff000) | cp | (x & 0xff),
           "arm coprocessor load/store");
    }
  }
}

// A return from an exception: SUBS PC, LR, #4 or #8, MOVS PC, LR, or LDM with the PC and ^;
// the CPSR comes back from the SPSR. The return address is LR's when it is one.
void Generator::arm_exception_return() {
  bool to_thumb = spsr_ & cpsr::T;
  unsigned align = to_thumb ? 2 : 4;
  auto returns_to = [&](uint32_t v) { return v % align == 0 && in_exec(v); };
  uint32_t kind = rng_.below(4);
  if (kind == 3) {
    bool w = rng_.chance(50);
    uint32_t pu = rng_.below(4);
    bool p = pu & 2, u = pu & 1;
    int rn = any_reg(kNoPc);
    uint32_t list = (rng_.u32() & 0x7fff) | 0x8000;
    if (w) list &= ~bit(rn);
    uint32_t n = static_cast<uint32_t>(std::popcount(list));
    uint32_t off = u ? (p ? 4 : 0) : (p ? 0u - 4 * n : 4 - 4 * n);
    abort_ = false;
    uint32_t lowest = address_via(rn, off, 4, 4 * n - 4);
    emit(cond() << 28 | 0x08500000 | uint32_t{p} << 24 | uint32_t{u} << 23 | uint32_t{w} << 21 |
             rn << 16 | list,
         "arm ldm ^ return");
    uint32_t t = target(kCodeBase, kExecLimit, align);
    poke(lowest + 4 * (n - 1), to_thumb && rng_.chance(50) ? t | 1 : t);
    return;
  }
  uint32_t k = kind * 4;  // MOVS PC, LR; SUBS PC, LR, #4; SUBS PC, LR, #8
  if (!returns_to(r_[14] - k) || rng_.chance(20)) set_reg(14, target(kCodeBase, kExecLimit, align) + k);
  use(14);
  if (k == 0)
    emit(cond() << 28 | 0x01b0f00e, "arm movs pc, lr");
  else
    emit(cond() << 28 | 0x025ef000 | k, "arm subs pc, lr");
}

void Generator::arm_branch_back() {
  uint32_t t = target(kCodeBase, kExecLimit, 4);
  emit(0xea000000 | (((t - (pc_ + 8)) >> 2) & 0xffffff), "arm b");
}

// ---------------------------------------------------------------------------------------
// Thumb state

void Generator::plan_thumb() {
  if (pc_ >= kExecLimit) return thumb_branch_back();
  if (rng_.chance(2)) {
    bool swi = rng_.chance(50);
    emit((swi ? 0xdf00 : 0xde00) | rng_.below(256), swi ? "thumb swi" : "thumb undefined");
    return;
  }
  if ((pc_ & 0x3ff) == 0x3fe && rng_.chance(30)) return thumb_branch_link();
  uint32_t k = rng_.below(100);
  if (k < 7) return thumb_shift_imm();
  if (k < 14) return thumb_add_sub();
  if (k < 21) return thumb_imm8();
  if (k < 35) return thumb_alu();
  if (k < 41) return thumb_hi_reg();
  if (k < 44) return thumb_bx();
  if (k < 48) return thumb_load_pc();
  if (k < 53) return thumb_load_store_reg();
  if (k < 58) return thumb_load_store_sign();
  if (k < 64) return thumb_load_store_imm();
  if (k < 68) return thumb_load_store_half();
  if (k < 72) return thumb_load_store_sp();
  if (k < 75) return thumb_add_pc_sp();
  if (k < 78) return thumb_adjust_sp();
  if (k < 84) return thumb_push_pop();
  if (k < 89) return thumb_block_transfer();
  if (k < 94) return thumb_cond_branch();
  if (k < 96) return thumb_branch();
  return thumb_branch_link();
}

void Generator::thumb_shift_imm() {  // format 1
  uint32_t op = rng_.below(3);
  int rd = any_reg(kLow), rm = any_reg(kLow);
  if (rng_.chance(20)) set_reg(rm, interesting());
  emit(op << 11 | rng_.below(32) << 6 | rm << 3 | rd, "thumb shift imm");
}

void Generator::thumb_add_sub() {  // format 2
  bool imm = rng_.chance(50), sub = rng_.chance(50);
  int rd = any_reg(kLow), rs = any_reg(kLow);
  uint32_t third = imm ? rng_.below(8) : static_cast<uint32_t>(any_reg(kLow));
  if (rng_.chance(20)) set_reg(rs, interesting());
  emit(0x1800 | uint32_t{imm} << 10 | uint32_t{sub} << 9 | third << 6 | rs << 3 | rd,
       "thumb add/sub");
}

void Generator::thumb_imm8() {  // format 3
  int rd = any_reg(kLow);
  if (rng_.chance(20)) set_reg(rd, interesting());
  emit(0x2000 | rng_.below(4) << 11 | rd << 8 | rng_.below(256), "thumb mov/cmp/add/sub imm");
}

void Generator::thumb_alu() {  // format 4
  uint32_t op = rng_.below(16);
  int rd = any_reg(kLow);
  int rs = any_reg(op == 13 ? kLow & ~bit(rd) : kLow);  // MUL: Rd != Rm
  bool shift = op == 2 || op == 3 || op == 4 || op == 7;
  if (shift && rng_.chance(60))
    set_reg(rs, shift_amount_value());
  else if (rng_.chance(20))
    set_reg(rs, interesting());
  if (rd != rs && rng_.chance(20)) set_reg(rd, interesting());
  emit(0x4000 | op << 6 | rs << 3 | rd, op == 13 ? "thumb mul" : "thumb alu",
       op == 13 ? cpsr::C : 0);
}

void Generator::thumb_hi_reg() {  // format 5: ADD, CMP, MOV with a high register
  uint32_t op = rng_.below(3);
  int rd, rm;
  for (;;) {
    rd = static_cast<int>(rng_.below(16));
    rm = static_cast<int>(rng_.below(16));
    if (rd < 8 && rm < 8) continue;
    if (op == 1 && (rd == 15 || rm == 15)) continue;
    if (rd == 15 && rm == 15) continue;
    break;
  }
  const char* name = "thumb hi reg";
  if (rd == 15) {
    uint32_t t = target(kCodeBase, kExecLimit, 2);
    if (op == 2) {
      set_reg(rm, t);
    } else {
      uint32_t pc_value = pc_ + literal_setup_size(rm) + 4;
      set_reg(rm, t - pc_value, true);
    }
    name = "thumb hi reg pc";
  } else if (rm != 15 && rng_.chance(20)) {
    set_reg(rm, interesting());
  }
  emit(0x4400 | op << 8 | uint32_t{rd >= 8} << 7 | uint32_t{rm >= 8} << 6 | (rm & 7) << 3 |
           (rd & 7),
       name);
}

void Generator::thumb_bx() {
  bool to_arm = arm_target_allowed() && rng_.chance(50);
  if (to_arm && (pc_ & 3) == 0 && pc_ + 4 < kExecLimit && rng_.chance(30)) {
    emit(0x4778, "thumb bx pc");
    return;
  }
  int rm;
  if (valid_return_link(r_[14], !to_arm) && rng_.chance(40)) {
    rm = 14;
  } else {
    rm = any_reg(kNoPc);
    unsigned align = to_arm ? 4 : 2;
    uint32_t t = rng_.chance(4) ? unmapped_target(align) : target(kCodeBase, kExecLimit, align);
    set_reg(rm, t | (to_arm ? 0 : 1));
  }
  emit(0x4700 | uint32_t{rm >= 8} << 6 | (rm & 7) << 3,
       to_arm ? "thumb bx to arm" : "thumb bx to thumb");
}

void Generator::thumb_load_pc() {  // format 6
  emit(0x4800 | any_reg(kLow) << 8 | rng_.below(256), "thumb ldr pc-relative");
}

void Generator::thumb_load_store_reg() {  // format 7
  bool load = rng_.chance(50), byte = rng_.chance(40);
  int rd = any_reg(kLow), rb = any_reg(kLow);
  int ro = any_reg(kLow & ~bit(rb));
  if (rng_.chance(30)) set_reg(ro, rng_.chance(60) ? rng_.below(256) : interesting());
  address_via(rb, use(ro), byte ? 1 : 4);
  emit(0x5000 | uint32_t{load} << 11 | uint32_t{byte} << 10 | ro << 6 | rb << 3 | rd,
       "thumb ldr/str reg");
}

void Generator::thumb_load_store_sign() {  // format 8: STRH, LDRH, LDSB, LDSH
  uint32_t kind = rng_.below(4);  // S:H
  unsigned size = kind == 2 ? 1 : 2;
  int rd = any_reg(kLow), rb = any_reg(kLow);
  int ro = any_reg(kLow & ~bit(rb));
  if (rng_.chance(30)) set_reg(ro, rng_.chance(60) ? rng_.below(256) : interesting());
  address_via(rb, use(ro), size);
  static constexpr const char* kNames[] = {"thumb strh reg", "thumb ldrh reg", "thumb ldsb",
                                           "thumb ldsh"};
  emit(0x5200 | (kind & 1) << 11 | (kind >> 1) << 10 | ro << 6 | rb << 3 | rd, kNames[kind]);
}

void Generator::thumb_load_store_imm() {  // format 9
  bool load = rng_.chance(50), byte = rng_.chance(40);
  int rd = any_reg(kLow), rb = any_reg(kLow);
  uint32_t imm = rng_.below(32);
  address_via(rb, byte ? imm : imm * 4, byte ? 1 : 4);
  emit(0x6000 | uint32_t{byte} << 12 | uint32_t{load} << 11 | imm << 6 | rb << 3 | rd,
       "thumb ldr/str imm");
}

void Generator::thumb_load_store_half() {  // format 10
  bool load = rng_.chance(50);
  int rd = any_reg(kLow), rb = any_reg(kLow);
  uint32_t imm = rng_.below(32);
  address_via(rb, imm * 2, 2);
  emit(0x8000 | uint32_t{load} << 11 | imm << 6 | rb << 3 | rd, "thumb ldrh/strh imm");
}

void Generator::thumb_load_store_sp() {  // format 11
  bool load = rng_.chance(50);
  int rd = any_reg(kLow);
  uint32_t imm = rng_.below(256);
  pinned_ |= bit(rd);
  address_via(13, imm * 4, 4);
  emit(0x9000 | uint32_t{load} << 11 | rd << 8 | imm, "thumb ldr/str sp");
}

void Generator::thumb_add_pc_sp() {  // format 12
  emit(0xa000 | rng_.below(2) << 11 | any_reg(kLow) << 8 | rng_.below(256), "thumb add pc/sp");
}

void Generator::thumb_adjust_sp() {  // format 13
  emit(0xb000 | rng_.below(2) << 7 | rng_.below(128), "thumb add sp");
}

void Generator::thumb_push_pop() {  // format 14
  bool pop = rng_.chance(50);
  bool extra = rng_.chance(pop ? 20 : 40);  // LR for PUSH, PC for POP
  uint32_t list = rng_.u32() & 0xff;
  if (!list && !extra) list = bit(any_reg(kLow));
  uint32_t n = static_cast<uint32_t>(std::popcount(list)) + (extra ? 1 : 0);
  uint32_t lowest = address_via(13, pop ? 0 : 0u - 4 * n, 4, 4 * n - 4);
  emit(0xb400 | uint32_t{pop} << 11 | uint32_t{extra} << 8 | list,
       pop ? (extra ? "thumb pop pc" : "thumb pop") : "thumb push");
  uint32_t pc_word = lowest + 4 * (n - 1);
  if (pop && extra && in_data(pc_word, 4))
    poke(pc_word, target(kCodeBase, kExecLimit, 2) | 1);
}

void Generator::thumb_block_transfer() {  // format 15
  bool load = rng_.chance(50);
  int rb = any_reg(kLow);
  uint32_t list = rng_.u32() & 0xff & ~bit(rb);
  if (!list) list = bit(any_reg(kLow & ~bit(rb)));
  uint32_t n = static_cast<uint32_t>(std::popcount(list));
  address_via(rb, 0, 4, 4 * n - 4);
  emit(0xc000 | uint32_t{load} << 11 | rb << 8 | list, load ? "thumb ldmia" : "thumb stmia");
}

void Generator::thumb_cond_branch() {  // format 16
  uint32_t t = target(pc_ + 4 - 256, pc_ + 4 + 254, 2);
  if (!t) return thumb_imm8();
  emit(0xd000 | rng_.below(14) << 8 | (((t - (pc_ + 4)) >> 1) & 0xff), "thumb b cond");
}

void Generator::thumb_branch() {  // format 18
  uint32_t t = target(pc_ + 4 - 2048, pc_ + 4 + 2046, 2);
  if (!t) return thumb_imm8();
  emit(0xe000 | (((t - (pc_ + 4)) >> 1) & 0x7ff), "thumb b");
}

void Generator::thumb_branch_link() {  // format 19: the prefix and its suffix
  uint32_t t = target(kCodeBase, kExecLimit, 2);
  uint32_t off = t - (pc_ + 4);
  bool page_end = (pc_ & 0x3ff) == 0x3fe;
  emit(0xf000 | ((off >> 12) & 0x7ff), page_end ? "thumb bl prefix (page end)" : "thumb bl prefix");
  emit(0xf800 | ((off >> 1) & 0x7ff), "thumb bl suffix");
}

void Generator::thumb_branch_back() {
  uint32_t t = target(pc_ + 4 - 2048, pc_, 2);
  if (t && rng_.chance(70)) {
    emit(0xe000 | (((t - (pc_ + 4)) >> 1) & 0x7ff), "thumb b");
    return;
  }
  thumb_branch_link();
}

}  // namespace ev40::difftest
