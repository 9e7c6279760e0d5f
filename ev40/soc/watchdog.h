// The watchdog timer (WTCON, WTDAT, WTCNT) at 0x01d30000. On after reset, with the reset
// enabled: the boot code turns it off first. Its count is derived from virtual time; only the
// time-out is an event. See watchdog.cpp for the choices made.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/device.h"
#include "sim/machine.h"
#include "sim/scheduler.h"
#include "sim/state_stream.h"

namespace ev40::soc {

class InterruptController;

class Watchdog : public sim::WordRegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x01d30000;
  static constexpr uint32_t kSize = 0x0c;

  // Register offsets from kBase.
  enum Register : uint32_t {
    kWtcon = 0x0,
    kWtdat = 0x4,
    kWtcnt = 0x8,
  };
  // WTCON fields.
  static constexpr uint32_t kResetEnable = 1u << 0;
  static constexpr uint32_t kInterruptEnable = 1u << 2;
  static constexpr unsigned kClockSelectShift = 3;  // [4:3]: MCLK / 16, 32, 64, 128
  static constexpr uint32_t kEnable = 1u << 5;
  static constexpr unsigned kPrescalerShift = 8;  // [15:8]

  // `reset_board` is called at a time-out with the reset enabled (after the watchdog has
  // reloaded itself; the board's reset may then reset the watchdog too).
  Watchdog(sim::Machine& machine, InterruptController& intc, std::function<void()> reset_board);

  const char* name() const override { return "watchdog"; }
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;
  void add_events(std::vector<sim::Event*>& out) override;

 private:
  uint32_t read_word(uint32_t offset) const override;
  void write_word(uint32_t offset, uint32_t value) override;
  bool enabled() const { return wtcon_ & kEnable; }
  uint64_t divisor() const;  // MCLK cycles per tick under the current WTCON
  uint64_t ticks_since_base() const;
  uint32_t current_count() const;
  // Brings the count up to now() and counts on (or holds) under the current WTCON and MCLK.
  void update_clock();
  void schedule_timeout();
  void on_timeout(sim::Time late);

  sim::Machine& machine_;
  InterruptController& intc_;
  std::function<void()> reset_board_;
  uint32_t wtcon_ = 0;
  uint32_t wtdat_ = 0;
  uint32_t count_ = 0;      // WTCNT at `base_` while enabled, else the held count
  sim::Time base_ = 0;      // a tick boundary
  uint64_t hz_ = 0;         // MCLK and cycles per tick in force since `base_`
  uint64_t divisor_ = 0;
  bool counting_ = false;
  sim::Event timeout_;
};

}  // namespace ev40::soc
