// The system's configuration blocks: SYSCFG and the non-cacheable areas (SystemControl, at
// 0x01c00000), the system bus priorities (BusPriority, SBUSCON at 0x01c40000) and the memory
// controller (MemoryController, BWSCON..MRSRB7 at 0x01c80000). See system_control.cpp.
#pragma once

#include <array>
#include <cstdint>

#include "sim/device.h"
#include "sim/machine.h"
#include "sim/state_stream.h"

namespace ev40::soc {

// SYSCFG's cache mode decides whether the internal SRAM (the bus region named "sram", 8 KB
// at 0x10000000) answers.
class SystemControl : public sim::WordRegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x01c00000;
  static constexpr uint32_t kSize = 0x0c;
  static constexpr const char* kSramRegion = "sram";

  // Register offsets from kBase.
  enum Register : uint32_t {
    kSyscfg = 0x0,
    kNcachbe0 = 0x4,
    kNcachbe1 = 0x8,
  };

  explicit SystemControl(sim::Machine& machine);

  const char* name() const override { return "system_control"; }
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

  // Whether SYSCFG leaves (part of) the cache memory to serve as SRAM.
  bool sram_enabled() const;

 private:
  uint32_t read_word(uint32_t offset) const override;
  void write_word(uint32_t offset, uint32_t value) override;

  sim::Machine& machine_;
  std::array<uint32_t, 3> regs_{};  // SYSCFG, NCACHBE0, NCACHBE1
};

// SBUSCON: storage; the current-order field [15:8] is read-only and reads as the programmed
// order [7:0] (no bus master ever competes with the core here).
class BusPriority : public sim::WordRegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x01c40000;
  static constexpr uint32_t kSize = 0x04;
  static constexpr uint32_t kSbuscon = 0x0;

  BusPriority() { reset(); }

  const char* name() const override { return "bus_priority"; }
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

 private:
  uint32_t read_word(uint32_t offset) const override;
  void write_word(uint32_t offset, uint32_t value) override;
  uint32_t sbuscon_ = 0;  // FIX [31] and the priorities [7:0]
};

// BWSCON, BANKCON0..7, REFRESH, BANKSIZE, MRSRB6, MRSRB7: storage with their reset values.
// BWSCON [2:1] (bank 0 data width) and [0] (endianness) are pins, read-only.
class MemoryController : public sim::WordRegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x01c80000;
  static constexpr uint32_t kSize = 0x34;
  static constexpr int kRegisters = 13;  // words from BWSCON at offset 0 to MRSRB7 at 0x30
  // The S3CEV40 boots from 16-bit flash, little-endian: DW0 = 01, ENDIAN = 0.
  static constexpr uint32_t kBoard16BitLittleEndian = 0x2;

  explicit MemoryController(uint32_t pins = kBoard16BitLittleEndian) : pins_(pins & 7) { reset(); }

  const char* name() const override { return "memory_controller"; }
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

 private:
  uint32_t read_word(uint32_t offset) const override;
  void write_word(uint32_t offset, uint32_t value) override;
  uint32_t pins_;
  std::array<uint32_t, kRegisters> regs_{};
};

}  // namespace ev40::soc
