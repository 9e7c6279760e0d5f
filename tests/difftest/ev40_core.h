// The core under test: our Arm7tdmi over a MemoryBus holding the two windows. With `direct`
// the core reaches them as direct regions (the fast path); otherwise the bus offers no direct
// region and every fetch, load and store goes through Bus::read and Bus::write.
#pragma once

#include <memory>

#include "cpu/arm7tdmi.h"
#include "cpu/memory_bus.h"
#include "machine.h"

namespace ev40::difftest {

class Ev40Core : public Core {
 public:
  explicit Ev40Core(bool direct = true);
  const char* name() const override { return "ev40"; }
  uint8_t* code() override { return code_; }
  uint8_t* data() override { return data_; }
  uint8_t* vectors() override { return vectors_; }
  void code_written(uint32_t address, uint32_t size) override {
    core_->invalidate_code(address, size);
  }
  void new_sequence() override {}
  void load(const FullState& s) override;
  FullState save() override;
  void set_interrupt_lines(bool irq, bool fiq) override {
    core_->set_irq(irq);
    core_->set_fiq(fiq);
  }
  bool step(std::string& error) override;
  CpuState state() override;
  void set_cpsr_bits(uint32_t mask, uint32_t value) override;

 private:
  std::unique_ptr<cpu::MemoryBus> bus_;
  uint8_t* code_;
  uint8_t* data_;
  uint8_t* vectors_;
  std::unique_ptr<cpu::Arm7tdmi> core_;
};

}  // namespace ev40::difftest
