#include "unicorn_core.h"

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
  open();
}

void UnicornCore::open() {
  if (uc_) uc_close(uc_);
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "uc_open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_926), "cpu model");
  check(uc_mem_map_ptr(uc_, kCodeBase, kCodeSize, UC_PROT_ALL, code_), "map code");
  check(uc_mem_map_ptr(uc_, kDataBase, kDataSize, UC_PROT_READ | UC_PROT_WRITE, data_),
        "map data");
}

UnicornCore::~UnicornCore() {
  if (uc_) uc_close(uc_);
  std::free(code_);
  std::free(data_);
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

bool UnicornCore::step(std::string& error) {
  uint32_t pc = read(UC_ARM_REG_PC);
  uint32_t thumb = read(UC_ARM_REG_CPSR) & cpsr::T ? 1 : 0;
  uc_err e = uc_emu_start(uc_, pc | thumb, kUntil, 0, 1);
  if (e == UC_ERR_OK) return true;
  if (e == UC_ERR_INSN_INVALID) {
    // Should Unicorn run on past the one instruction into the fence behind it (see
    // new_sequence), it stops there without taking the exception: the instruction has run.
    uint32_t at = read(UC_ARM_REG_PC);
    if (at != pc && at >= kCodeBase && at <= kCodeEnd - 4) {
      uint32_t word;
      std::memcpy(&word, code_ + (at - kCodeBase), 4);
      if (thumb ? (word & 0xffff) == kThumbFence : word == kArmFence) return true;
    }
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
