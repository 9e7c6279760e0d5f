// The reference: Unicorn's ARM926 (ARMv5TE) model, driven one instruction at a time.
// Unicorn stops at an exception instead of taking it; the driver takes the vector as ARMv4T
// does (see step()), and raises IRQ and FIQ itself.
#pragma once

#include <unicorn/unicorn.h>

#include "machine.h"

namespace ev40::difftest {

class UnicornCore : public Core {
 public:
  UnicornCore();
  ~UnicornCore() override;
  UnicornCore(const UnicornCore&) = delete;
  UnicornCore& operator=(const UnicornCore&) = delete;

  const char* name() const override { return "unicorn"; }
  uint8_t* code() override { return code_; }
  uint8_t* data() override { return data_; }
  uint8_t* vectors() override { return vectors_; }
  void code_written(uint32_t address, uint32_t size) override;
  void new_sequence() override;
  void load(const FullState& s) override;
  FullState save() override;
  void set_interrupt_lines(bool irq, bool fiq) override {
    irq_ = irq;
    fiq_ = fiq;
  }
  bool step(std::string& error) override;
  CpuState state() override;
  void set_cpsr_bits(uint32_t mask, uint32_t value) override;

 private:
  void open();
  uint32_t read(int reg);
  void write(int reg, uint32_t value);
  void write_pc(uint32_t pc, uint32_t cpsr_value);
  // The exception entry of ARMv4T: the mode's LR and SPSR, I set (and F for FIQ), ARM state.
  void enter_exception(uint32_t vector, uint32_t return_link);
  void update_aborted_base(uint32_t pc, bool thumb);

  uc_engine* uc_ = nullptr;
  uint8_t* code_ = nullptr;
  uint8_t* data_ = nullptr;
  uint8_t* vectors_ = nullptr;
  bool irq_ = false, fiq_ = false;
};

}  // namespace ev40::difftest
