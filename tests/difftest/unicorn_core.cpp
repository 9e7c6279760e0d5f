#include "unicorn_core.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace ev40::difftest {
namespace {

// Never executed: Unicorn's end address, constant so that translations stay valid.
constexpr uint64_t kUntil = 0xfffffff0;

void check(uc_err e, const char* what) {
  if (e != UC_ERR_OK) throw std::runtime_error(std::string(what) + ": " + uc_strerror(e));
}

uint8_t* alloc_window(uint32_t size) {
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(4096, size));
  if (!p) throw std::bad_alloc();
  return p;
}

constexpr int kHiRegs[7] = {UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
                            UC_ARM_REG_R12, UC_ARM_REG_R13, UC_ARM_REG_R14};
constexpr int kAllRegs[18] = {UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,
                              UC_ARM_REG_R4,  UC_ARM_REG_R5,  UC_ARM_REG_R6,   UC_ARM_REG_R7,
                              UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10,  UC_ARM_REG_R11,
                              UC_ARM_REG_R12, UC_ARM_REG_R13, UC_ARM_REG_R14,  UC_ARM_REG_R15,
                              UC_ARM_REG_CPSR, UC_ARM_REG_SPSR};

}  // namespace

UnicornCore::UnicornCore() {
  code_ = alloc_window(kCodeSize);
  data_ = alloc_window(kDataSize);
  vectors_ = alloc_window(kVectorSize);
  open();
}

void UnicornCore::open() {
  if (uc_) uc_close(uc_);
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "uc_open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), "cpu model");
  check(uc_mem_map_ptr(uc_, kCodeBase, kCodeSize, UC_PROT_ALL, code_), "map code");
  check(uc_mem_map_ptr(uc_, kDataBase, kDataSize, UC_PROT_READ | UC_PROT_WRITE, data_),
        "map data");
  check(uc_mem_map_ptr(uc_, kVectorBase, kVectorSize, UC_PROT_ALL, vectors_), "map vectors");
}

UnicornCore::~UnicornCore() {
  if (uc_) uc_close(uc_);
  std::free(code_);
  std::free(data_);
  std::free(vectors_);
}

uint32_t UnicornCore::read(int reg) {
  uint32_t v = 0;
  uc_reg_read(uc_, reg, &v);
  return v;
}

void UnicornCore::write(int reg, uint32_t value) { uc_reg_write(uc_, reg, &value); }

// Unicorn takes the state from bit 0 of a PC write.
void UnicornCore::write_pc(uint32_t pc, uint32_t cpsr_value) {
  write(UC_ARM_REG_PC, pc | (cpsr_value & cpsr::T ? 1 : 0));
}

void UnicornCore::code_written(uint32_t address, uint32_t size) {
  // The bytes were written straight into the mapped host memory: drop every translation
  // that covers them.
  uc_ctl_remove_cache(uc_, address, address + size);
}

// A fresh engine for every sequence. Unicorn 2.0.1 carries state from one sequence to the
// next that now and then makes it run past the one instruction it was asked for, and once
// it has filled its translation buffer (after some two million instructions) its next
// invalidation crashes. A new engine costs next to nothing here, and makes every sequence
// replay exactly on its own (--sequence).
void UnicornCore::new_sequence() { open(); }

// Writing the CPSR through Unicorn switches the register banks as a mode change does, so each
// bank is loaded by entering its mode first.
void UnicornCore::load(const FullState& s) {
  const uint32_t keep = cpsr::I | cpsr::F;
  write(UC_ARM_REG_CPSR, kUsr | keep);
  for (int i = 0; i < 7; ++i) write(kHiRegs[i], s.usr_hi[i]);
  write(UC_ARM_REG_CPSR, kFiq | keep);
  for (int i = 0; i < 7; ++i) write(kHiRegs[i], s.fiq_hi[i]);
  write(UC_ARM_REG_SPSR, s.spsr[spsr_index(kFiq)]);
  for (uint32_t m : {kIrq, kSvc, kAbt, kUnd}) {
    write(UC_ARM_REG_CPSR, m | keep);
    write(UC_ARM_REG_R13, s.bank[bank_index(m)][0]);
    write(UC_ARM_REG_R14, s.bank[bank_index(m)][1]);
    write(UC_ARM_REG_SPSR, s.spsr[spsr_index(m)]);
  }
  write(UC_ARM_REG_CPSR, s.cpsr);
  for (int i = 0; i < 8; ++i) write(UC_ARM_REG_R0 + i, s.low[i]);
  write_pc(s.pc, s.cpsr);
}

FullState UnicornCore::save() {
  FullState s;
  s.cpsr = read(UC_ARM_REG_CPSR);
  s.pc = read(UC_ARM_REG_PC);
  for (int i = 0; i < 8; ++i) s.low[i] = read(UC_ARM_REG_R0 + i);
  const uint32_t keep = cpsr::I | cpsr::F;
  write(UC_ARM_REG_CPSR, kUsr | keep);
  for (int i = 0; i < 7; ++i) s.usr_hi[i] = read(kHiRegs[i]);
  write(UC_ARM_REG_CPSR, kFiq | keep);
  for (int i = 0; i < 7; ++i) s.fiq_hi[i] = read(kHiRegs[i]);
  s.spsr[spsr_index(kFiq)] = read(UC_ARM_REG_SPSR);
  for (uint32_t m : {kIrq, kSvc, kAbt, kUnd}) {
    write(UC_ARM_REG_CPSR, m | keep);
    s.bank[bank_index(m)][0] = read(UC_ARM_REG_R13);
    s.bank[bank_index(m)][1] = read(UC_ARM_REG_R14);
    s.spsr[spsr_index(m)] = read(UC_ARM_REG_SPSR);
  }
  write(UC_ARM_REG_CPSR, s.cpsr);
  write_pc(s.pc, s.cpsr);
  return s;
}

void UnicornCore::enter_exception(uint32_t vector, uint32_t return_link) {
  static constexpr struct {
    uint32_t vector, mode;
  } kEntries[] = {{kUndefinedVector, kUnd}, {kSwiVector, kSvc}, {kPrefetchAbortVector, kAbt},
                  {kDataAbortVector, kAbt}, {kIrqVector, kIrq},  {kFiqVector, kFiq}};
  uint32_t mode = 0;
  for (const auto& e : kEntries)
    if (e.vector == vector) mode = e.mode;
  uint32_t old = read(UC_ARM_REG_CPSR);
  // Unicorn 2.0.1 now and then runs on past the first instruction of the vector (the ARM
  // branch, and on into its target) when an interrupt is taken in Thumb state, whatever
  // translations are flushed; a fresh engine with the same state takes the step exactly. Only
  // interrupts: the other exceptions from Thumb state never showed it, and are many more.
  if ((old & cpsr::T) && (vector == kIrqVector || vector == kFiqVector)) {
    FullState state = save();
    open();
    load(state);
  }
  uint32_t next = (old & ~(cpsr::kMode | cpsr::T)) | mode | cpsr::I;
  if (vector == kFiqVector) next |= cpsr::F;
  write(UC_ARM_REG_CPSR, next);  // switches the banks
  write(UC_ARM_REG_SPSR, old);
  write(UC_ARM_REG_R14, return_link);
  write_pc(vector, next);
}

// Unicorn leaves the base register of an aborted load or store as it was (the "base restored"
// abort model of later cores); the ARM7TDMI writes it back all the same ("base updated").
// The write-back of the instruction at pc, computed from its encoding, is made here before
// the abort is taken.
void UnicornCore::update_aborted_base(uint32_t pc, bool thumb) {
  uint32_t r[16];
  for (int i = 0; i < 16; ++i) r[i] = read(kAllRegs[i]);
  uint32_t word = 0;
  std::memcpy(&word, host(pc), thumb ? 2 : 4);
  int base = -1;
  uint32_t value = 0;
  if (thumb) {
    uint32_t n = static_cast<uint32_t>(std::popcount(word & 0xff));
    if ((word & 0xf000) == 0xc000) {  // LDMIA/STMIA Rb!
      base = static_cast<int>((word >> 8) & 7);
      value = r[base] + 4 * n;
    } else if ((word & 0xf600) == 0xb400) {  // PUSH, POP (with LR or PC)
      n += (word >> 8) & 1;
      base = 13;
      value = word & 0x0800 ? r[13] + 4 * n : r[13] - 4 * n;
    }
  } else {
    bool p = word & (1u << 24), up = word & (1u << 23), w = word & (1u << 21);
    int rn = static_cast<int>((word >> 16) & 15);
    uint32_t offset = 0;
    bool indexed = !p || w;
    if ((word & 0x0c000000) == 0x04000000) {  // LDR, STR, LDRB, STRB
      if (word & (1u << 25)) {
        uint32_t rm = r[word & 15], amount = (word >> 7) & 31;
        bool c = read(UC_ARM_REG_CPSR) & cpsr::C;
        switch ((word >> 5) & 3) {
          case 0: offset = rm << amount; break;
          case 1: offset = amount ? rm >> amount : 0; break;
          case 2:
            offset = static_cast<uint32_t>(static_cast<int32_t>(rm) >> (amount ? amount : 31));
            break;
          default:
            offset = amount ? std::rotr(rm, static_cast<int>(amount)) : (uint32_t{c} << 31) | rm >> 1;
        }
      } else {
        offset = word & 0xfff;
      }
    } else if ((word & 0x0e000090) == 0x00000090 && (word & 0x60)) {  // LDRH, STRH, LDRSB..
      offset = word & (1u << 22) ? (word >> 4 & 0xf0) | (word & 15) : r[word & 15];
    } else if ((word & 0x0e000000) == 0x08000000) {  // LDM, STM
      offset = 4 * static_cast<uint32_t>(std::popcount(word & 0xffff));
      indexed = w;
    } else {
      indexed = false;
    }
    if (indexed) {
      base = rn;
      value = up ? r[rn] + offset : r[rn] - offset;
    }
  }
  if (base >= 0) write(kAllRegs[base], value);
}

// One instruction, or a pending interrupt; an exception that the instruction raises is taken
// here, in the same step, as the ARMv4T core does.
bool UnicornCore::step(std::string& error) {
  uint32_t pc = read(UC_ARM_REG_PC);
  uint32_t status = read(UC_ARM_REG_CPSR);
  uint32_t thumb = status & cpsr::T ? 1 : 0;
  if (fiq_ && !(status & cpsr::F)) {
    enter_exception(kFiqVector, pc + 4);
    return true;
  }
  if (irq_ && !(status & cpsr::I)) {
    enter_exception(kIrqVector, pc + 4);
    return true;
  }
  uc_err e = uc_emu_start(uc_, pc | thumb, kUntil, 0, 1);
  uint32_t at = read(UC_ARM_REG_PC);
  uint32_t size = thumb ? 2 : 4;
  switch (e) {
    case UC_ERR_OK:
      return true;
    case UC_ERR_INSN_INVALID:
      if (at == pc) {
        enter_exception(kUndefinedVector, pc + size);
        return true;
      }
      // Should Unicorn run on past the one instruction into the fence behind it (see
      // new_sequence), it stops there without taking the exception: the instruction has run.
      if (const uint8_t* p = host(at); p && host(at + 3)) {
        uint32_t word;
        std::memcpy(&word, p, 4);
        if (thumb ? (word & 0xffff) == kThumbFence : word == kArmFence) return true;
      }
      break;
    case UC_ERR_EXCEPTION:
      // The only exception the generator's instructions raise this way is SWI, which Unicorn
      // stops at with the PC past it.
      if (at == pc + size) {
        enter_exception(kSwiVector, at);
        return true;
      }
      break;
    case UC_ERR_READ_UNMAPPED:
    case UC_ERR_WRITE_UNMAPPED:
      if (at == pc) {
        update_aborted_base(pc, thumb);
        enter_exception(kDataAbortVector, pc + 8);
        return true;
      }
      break;
    case UC_ERR_FETCH_UNMAPPED:
      // A branch to where nothing is mapped runs, and Unicorn then fails to fetch at its
      // target in the same call: the branch is this step, the abort the next one's.
      if (at != pc) return true;
      enter_exception(kPrefetchAbortVector, pc + 4);
      return true;
    default:
      break;
  }
  error = uc_strerror(e);
  return false;
}

CpuState UnicornCore::state() {
  uint32_t v[18];
  void* ptrs[18];
  for (int i = 0; i < 18; ++i) ptrs[i] = &v[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kAllRegs), ptrs, 18);
  CpuState s;
  for (int i = 0; i < 16; ++i) s.r[i] = v[i];
  s.cpsr = v[16];
  s.spsr = mode_has_spsr(s.cpsr) ? v[17] : 0;
  return s;
}

void UnicornCore::set_cpsr_bits(uint32_t mask, uint32_t value) {
  uint32_t c = read(UC_ARM_REG_CPSR);
  write(UC_ARM_REG_CPSR, (c & ~mask) | (value & mask));
}

}  // namespace ev40::difftest
