#include "ev40_core.h"

namespace ev40::difftest {

using cpu::Mode;

namespace {

// The same RAM, but no direct region: every access through read() and write().
class CallbackBus : public cpu::MemoryBus {
 public:
  std::span<const cpu::FastRegion> fast_regions() override { return {}; }
};

}  // namespace

Ev40Core::Ev40Core(bool direct)
    : bus_(direct ? std::make_unique<cpu::MemoryBus>() : std::make_unique<CallbackBus>()),
      code_(bus_->add_ram(kCodeBase, kCodeSize)),
      data_(bus_->add_ram(kDataBase, kDataSize)),
      vectors_(bus_->add_ram(kVectorBase, kVectorSize)) {
  // Built after the RAM so that it finds both windows.
  core_ = std::make_unique<cpu::Arm7tdmi>(*bus_);
  core_->reset();
}

void Ev40Core::load(const FullState& s) {
  for (int i = 0; i < 7; ++i) {
    core_->set_banked_reg(Mode::User, 8 + i, s.usr_hi[i]);
    core_->set_banked_reg(Mode::Fiq, 8 + i, s.fiq_hi[i]);
  }
  core_->set_banked_spsr(Mode::Fiq, s.spsr[spsr_index(kFiq)]);
  for (uint32_t m : {kIrq, kSvc, kAbt, kUnd}) {
    auto mode = static_cast<Mode>(m);
    core_->set_banked_reg(mode, 13, s.bank[bank_index(m)][0]);
    core_->set_banked_reg(mode, 14, s.bank[bank_index(m)][1]);
    core_->set_banked_spsr(mode, s.spsr[spsr_index(m)]);
  }
  core_->set_cpsr(s.cpsr);
  for (int i = 0; i < 8; ++i) core_->set_reg(i, s.low[i]);
  core_->set_reg(15, s.pc);
}

FullState Ev40Core::save() {
  FullState s;
  s.cpsr = core_->cpsr();
  s.pc = core_->reg(15);
  for (int i = 0; i < 8; ++i) s.low[i] = core_->reg(i);
  for (int i = 0; i < 7; ++i) {
    s.usr_hi[i] = core_->banked_reg(Mode::User, 8 + i);
    s.fiq_hi[i] = core_->banked_reg(Mode::Fiq, 8 + i);
  }
  s.spsr[spsr_index(kFiq)] = core_->banked_spsr(Mode::Fiq);
  for (uint32_t m : {kIrq, kSvc, kAbt, kUnd}) {
    auto mode = static_cast<Mode>(m);
    s.bank[bank_index(m)][0] = core_->banked_reg(mode, 13);
    s.bank[bank_index(m)][1] = core_->banked_reg(mode, 14);
    s.spsr[spsr_index(m)] = core_->banked_spsr(mode);
  }
  return s;
}

bool Ev40Core::step(std::string&) {
  // A run of one cycle executes one instruction (or takes one interrupt) the way a run executes
  // it, by the threaded handlers; step() takes the single-instruction loop.
  core_->run(1);
  return true;
}

CpuState Ev40Core::state() {
  CpuState s;
  for (int i = 0; i < 16; ++i) s.r[i] = core_->reg(i);
  s.cpsr = core_->cpsr();
  s.spsr = mode_has_spsr(s.cpsr) ? core_->spsr() : 0;
  return s;
}

void Ev40Core::set_cpsr_bits(uint32_t mask, uint32_t value) {
  core_->set_cpsr((core_->cpsr() & ~mask) | (value & mask));
}

}  // namespace ev40::difftest
