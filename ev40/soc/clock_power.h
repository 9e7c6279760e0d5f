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

class ClockPower : public sim::Device {
 public:
  static constexpr uint32_t kBase = 0x01d80000;
  static constexpr uint32_t kSize = 0x10;
  static constexpr uint64_t kCrystalHz = 8'000'000;  // Fin, the board's crystal

  explicit ClockPower(sim::Machine& machine);

  const char* name() const override { return "clock_power"; }
  uint32_t read(uint32_t offset, sim::Width width) override;
  void write(uint32_t offset, uint32_t value, sim::Width width) override;
  uint32_t peek(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  // Registers and internal state, for a saved board (its events are the scheduler's to save).
  void save(sim::StateWriter& w) const;
  void restore(sim::StateReader& r);
  // Its events, in a fixed order: a saved state names them by their place in the board's list.
  void add_events(std::vector<sim::Event*>& out);

  // Fpllo for a PLLCON value: (MDIV + 8) * Fin / ((PDIV + 2) * 2^SDIV).
  static uint64_t pll_output_hz(uint32_t pllcon);
  static bool pll_can_give(uint64_t hz);

 private:
  uint32_t read_word(uint32_t offset) const;
  void write_word(uint32_t offset, uint32_t value);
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
