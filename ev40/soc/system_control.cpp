// SYSCFG and NCACHBE0/1, SBUSCON, and the memory controller's registers (S3C44B0X manual,
// chapters "Cache", "System bus" and "Memory controller").
//
// SYSCFG [0] SE, [2:1] CM (00 cache off: 8 KB internal SRAM at 0x10000000; 01 4 KB cache and
// 4 KB SRAM at 0x10001000; 10 reserved; 11 8 KB cache), [3] WE, [4] RSE, [5] DA; reset 0x01,
// so the SRAM answers after reset. NCACHBE0/1 hold the non-cacheable areas.
//
// Choices:
// - The cache itself is not modelled (no timing, no tags): memory is always read directly.
//   The SRAM is one bus region of 8 KB; CM = 00 and CM = 01 leave it mapped (with CM = 01
//   its lower half, which is cache on the chip, stays readable too), CM = 10 and 11 unmap it.
// - SBUSCON (reset 0x80001b1b): FIX [31] and the priorities [7:0] are stored; the current
//   order [15:8] is read-only and reads as the programmed order.
// - The memory controller is storage: every bit of BANKCON0..7, REFRESH, BANKSIZE and
//   MRSRB6/7 reads back as written; BWSCON reads its pins in [2:0] (bank 0's width and the
//   endianness, given to the constructor) and stores the rest. Nothing of it changes the
//   bus timing, which the board fixes per region.
#include "soc/system_control.h"

#include "sim/register_table.h"

namespace ev40::soc {

namespace {

constexpr uint32_t kSyscfgMask = 0x3f;
constexpr uint32_t kSyscfgReset = 0x01;

}  // namespace

// SystemControl.

SystemControl::SystemControl(sim::Machine& machine) : machine_(machine) { reset(); }

void SystemControl::reset() {
  regs_ = {kSyscfgReset, 0, 0};
  machine_.bus().set_enabled(kSramRegion, sram_enabled());
}

bool SystemControl::sram_enabled() const { return ((regs_[0] >> 1) & 3) <= 1; }

uint32_t SystemControl::read_word(uint32_t offset) const {
  return offset / 4 < regs_.size() ? regs_[offset / 4] : 0;
}

void SystemControl::write_word(uint32_t offset, uint32_t value) {
  if (offset / 4 >= regs_.size()) return;
  if (offset == kSyscfg) {
    regs_[0] = value & kSyscfgMask;
    machine_.bus().set_enabled(kSramRegion, sram_enabled());
  } else {
    regs_[offset / 4] = value;
  }
}

const char* SystemControl::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {{kSyscfg, "SYSCFG"}, {kNcachbe0, "NCACHBE0"}, {kNcachbe1, "NCACHBE1"}};
  return sim::register_at(kRegisters, offset);
}

// BusPriority.

void BusPriority::reset() { sbuscon_ = 0x8000001b; }

uint32_t BusPriority::read_word(uint32_t offset) const {
  return offset == kSbuscon ? sbuscon_ | (sbuscon_ & 0xff) << 8 : 0;
}

void BusPriority::write_word(uint32_t offset, uint32_t value) {
  if (offset == kSbuscon) sbuscon_ = value & 0x800000ff;
}

const char* BusPriority::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {{kSbuscon, "SBUSCON"}};
  return sim::register_at(kRegisters, offset);
}

// MemoryController.

namespace {

constexpr sim::RegisterName kMemoryRegisters[MemoryController::kRegisters] = {
    {0x00, "BWSCON"},   {0x04, "BANKCON0"}, {0x08, "BANKCON1"}, {0x0c, "BANKCON2"}, {0x10, "BANKCON3"},
    {0x14, "BANKCON4"}, {0x18, "BANKCON5"}, {0x1c, "BANKCON6"}, {0x20, "BANKCON7"}, {0x24, "REFRESH"},
    {0x28, "BANKSIZE"}, {0x2c, "MRSRB6"},   {0x30, "MRSRB7"}};

constexpr std::array<uint32_t, MemoryController::kRegisters> kMemoryReset = {
    0x0,     0x0700,  0x0700,   0x0700, 0x0700, 0x0700, 0x0700,
    0x18008, 0x18008, 0xac0000, 0x0,    0x0,    0x0};

constexpr uint32_t kBwsconPins = 0x7;

}  // namespace

void MemoryController::reset() {
  regs_ = kMemoryReset;
  regs_[0] = (regs_[0] & ~kBwsconPins) | pins_;
}

uint32_t MemoryController::read_word(uint32_t offset) const {
  return offset / 4 < regs_.size() ? regs_[offset / 4] : 0;
}

void MemoryController::write_word(uint32_t offset, uint32_t value) {
  const uint32_t index = offset / 4;
  if (index >= regs_.size()) return;
  if (index == 0) value = (value & ~kBwsconPins) | pins_;
  regs_[index] = value;
}

const char* MemoryController::register_name(uint32_t offset) const {
  return sim::register_at(kMemoryRegisters, offset);
}

void SystemControl::save(sim::StateWriter& w) const {
  w.begin_section("sysc");
  for (uint32_t v : regs_) w.u32(v);
  w.end_section();
}

void SystemControl::restore(sim::StateReader& r) {
  r.begin_section("sysc");
  for (uint32_t& v : regs_) v = r.u32();
  r.end_section();
  machine_.bus().set_enabled(kSramRegion, sram_enabled());
}

void BusPriority::save(sim::StateWriter& w) const {
  w.begin_section("bprt");
  w.u32(sbuscon_);
  w.end_section();
}

void BusPriority::restore(sim::StateReader& r) {
  r.begin_section("bprt");
  sbuscon_ = r.u32();
  r.end_section();
}

// The pins are the board's wiring, not state.
void MemoryController::save(sim::StateWriter& w) const {
  w.begin_section("memc");
  for (uint32_t v : regs_) w.u32(v);
  w.end_section();
}

void MemoryController::restore(sim::StateReader& r) {
  r.begin_section("memc");
  for (uint32_t& v : regs_) v = r.u32();
  r.end_section();
}

}  // namespace ev40::soc
