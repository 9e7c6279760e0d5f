// Clock and power management (PLLCON, CLKCON, CLKSLOW, LOCKTIME) at 0x01d80000: decides MCLK
// (reported through Machine::set_mclk_hz), holds it while the PLL locks (Machine::hold_mclk)
// and puts the core into IDLE. See clock_power.cpp.
#pragma once

#include <cstdint>

#include "sim/device.h"
#include "sim/machine.h"
#include "sim/scheduler.h"
#include "sim/state_stream.h"

namespace ev40::soc {

class ClockPower : public sim::WordRegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x01d80000;
  static constexpr uint32_t kSize = 0x10;
  static constexpr uint64_t kCrystalHz = 8'000'000;  // Fin, the board's crystal

  // Register offsets from kBase.
  enum Register : uint32_t {
    kPllcon = 0x0,
    kClkcon = 0x4,
    kClkslow = 0x8,
    kLocktime = 0xc,
  };
  // CLKCON fields: [14:3] the blocks' clocks (stored, not gated here), and the modes.
  static constexpr uint32_t kStop = 1u << 0;
  static constexpr uint32_t kIdle = 1u << 2;
  // CLKSLOW fields: [3:0] SLOW_VAL, the divider of slow mode.
  static constexpr uint32_t kSlowBit = 1u << 4;
  static constexpr uint32_t kPllOff = 1u << 5;

  explicit ClockPower(sim::Machine& machine);

  const char* name() const override { return "clock_power"; }
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;
  void add_events(std::vector<sim::Event*>& out) override;

  // Fpllo for a PLLCON value: (MDIV + 8) * Fin / ((PDIV + 2) * 2^SDIV).
  static uint64_t pll_output_hz(uint32_t pllcon);
  static bool pll_can_give(uint64_t hz);

 private:
  uint32_t read_word(uint32_t offset) const override;
  void write_word(uint32_t offset, uint32_t value) override;
  void start_lock();
  void on_locked();
  // When the hold of MCLK ends: the lock's end while it gives MCLK, else 0 (none).
  sim::Time hold_end() const;
  uint64_t mclk_hz() const;  // what CLKSLOW and the PLL side give
  void update_mclk();

  sim::Machine& machine_;
  uint32_t pllcon_ = 0;
  uint32_t clkcon_ = 0;
  uint32_t clkslow_ = 0;
  uint32_t locktime_ = 0;
  uint64_t pll_hz_ = 0;  // what the PLL side gives MCLK (the crystal until a lock completes)
  sim::Event lock_;
};

}  // namespace ev40::soc
