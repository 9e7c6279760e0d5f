// The six PWM timers (TCFG0, TCFG1, TCON, TCNTB0..5, TCMPB0..4, TCNTO0..5) at 0x01d50000.
// A timer's count is derived from virtual time when TCNTO is read; only the end of a count
// is an event. See pwm_timers.cpp for the count sequence and the choices made.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "sim/device.h"
#include "sim/machine.h"
#include "sim/scheduler.h"
#include "sim/state_stream.h"

namespace ev40::soc {

class InterruptController;

class PwmTimers : public sim::WordRegisterDevice {
 public:
  static constexpr uint32_t kBase = 0x01d50000;
  static constexpr uint32_t kSize = 0x50;
  static constexpr int kTimers = 6;

  // Register offsets from kBase: the configuration, then each timer's count buffer, compare
  // buffer and count observation, 12 bytes a timer (timer 5 has no compare buffer).
  enum Register : uint32_t {
    kTcfg0 = 0x00,
    kTcfg1 = 0x04,
    kTcon = 0x08,
  };
  static constexpr uint32_t tcntb(int n) { return n < 5 ? 0x0c + 12 * n : 0x48; }
  static constexpr uint32_t tcmpb(int n) { return 0x10 + 12 * n; }  // n < 5
  static constexpr uint32_t tcnto(int n) { return n < 5 ? 0x14 + 12 * n : 0x4c; }

  PwmTimers(sim::Machine& machine, InterruptController& intc);

  const char* name() const override { return "pwm_timers"; }
  sim::Time read_steady_until(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;
  void add_events(std::vector<sim::Event*>& out) override;

  // Told at the end of each count of timer n, at the time it ended (its output toggles there).
  void set_end_listener(std::function<void(int n, sim::Time at)> listener) { end_listener_ = std::move(listener); }
  // Whether timer n counts now: started, not under manual update, not at the end of a one-shot.
  bool counting(int n) const { return timers_[n].counting; }
  // Told whenever a timer may have started or stopped counting (a TCON write, the end of a
  // one-shot, a reset), at the machine's now() (within an event, its change_time()).
  void set_counting_listener(std::function<void()> listener) { counting_listener_ = std::move(listener); }

 private:
  struct Timer {
    explicit Timer(PwmTimers& owner, int index);
    uint16_t tcntb = 0;
    uint16_t tcmpb = 0;
    uint16_t tcmp = 0;       // the compare value in use (loaded from TCMPB)
    uint32_t count = 0;      // the counter at `base` while counting, else the held value
    bool counting = false;   // started, not under manual update, not at the end of a one-shot
    sim::Time base = 0;      // when the counter held `count` (a tick boundary)
    uint64_t hz = 0;         // MCLK and MCLK cycles per tick in force since `base`
    uint64_t divisor = 0;    // 0: no clock (external clock input selected)
    sim::Event end;
  };

  uint32_t read_word(uint32_t offset) const override;
  void write_word(uint32_t offset, uint32_t value) override;
  void write_tcon(uint32_t value);
  // MCLK cycles per tick of timer n under the current TCFG0/TCFG1; 0 when it has no clock.
  uint64_t divisor_of(int n) const;
  // Ticks of timer n since its base, with the clock in force then.
  uint64_t ticks_since_base(const Timer& t) const;
  uint32_t current_count(const Timer& t) const;
  bool auto_reload(int n) const;
  void start_counting(Timer& t, uint32_t from, sim::Time at);
  void freeze(Timer& t);
  // Brings the count up to the last tick boundary before now; false when the end is due.
  bool catch_up(Timer& t);
  // Re-derives the count after a change of the timer's clock (prescaler, divider, MCLK).
  void rebase(int n);
  void schedule_end(Timer& t);
  void on_end(int n, sim::Time late);

  sim::Machine& machine_;
  InterruptController& intc_;
  uint32_t tcfg0_ = 0;
  uint32_t tcfg1_ = 0;
  uint32_t tcon_ = 0;
  std::array<Timer, kTimers> timers_;
  std::function<void(int, sim::Time)> end_listener_;
  std::function<void()> counting_listener_;
};

}  // namespace ev40::soc
