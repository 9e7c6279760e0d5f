// The S3C44B0X's real-time clock (RTCCON at 0x01d70040 .. TICNT at 0x01d7008c): the BCD
// calendar counting seconds from its 32.768 kHz crystal in virtual time (not from MCLK), the
// alarm, the round reset and the tick timer. What is modelled and how unclear points were read:
// see the note at the top of rtc.cpp.
#pragma once

#include <cstdint>
#include <ctime>

#include "sim/device.h"
#include "sim/machine.h"
#include "sim/scheduler.h"
#include "sim/state_stream.h"
#include "sim/time.h"

namespace ev40::soc {

class InterruptController;

class Rtc : public sim::Device {
 public:
  static constexpr uint32_t kBase = 0x01d70040;
  static constexpr uint32_t kSize = 0x50;

  // Register offsets from kBase (all byte registers, in the low byte of their word).
  enum Offset : uint32_t {
    kRtccon = 0x00,
    kRtcalm = 0x10,
    kAlmsec = 0x14,
    kAlmmin = 0x18,
    kAlmhour = 0x1c,
    kAlmday = 0x20,
    kAlmmon = 0x24,
    kAlmyear = 0x28,
    kRtcrst = 0x2c,
    kBcdsec = 0x30,
    kBcdmin = 0x34,
    kBcdhour = 0x38,
    kBcdday = 0x3c,   // day of the month
    kBcddate = 0x40,  // day of the week
    kBcdmon = 0x44,
    kBcdyear = 0x48,
    kTicnt = 0x4c,
  };

  // The tick counter's clock: 32.768 kHz / 256.
  static constexpr sim::Time kTickPeriod = sim::kSecond / 128;

  Rtc(sim::Machine& machine, InterruptController& interrupts);

  const char* name() const override { return "rtc"; }
  uint32_t read(uint32_t offset, sim::Width width) override { return peek(offset, width); }
  void write(uint32_t offset, uint32_t value, sim::Width width) override;
  uint32_t peek(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  // The control, alarm and tick registers return to their reset values; the calendar, which
  // the backup battery keeps, runs on.
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;
  void add_events(std::vector<sim::Event*>& out) override;

  // The calendar at power-on (the host's local time, or --rtc): tm_year modulo 100 becomes
  // BCDYEAR, tm_mon + 1 BCDMON, tm_wday + 1 BCDDATE (Sunday = 1). Not gated by RTCCON.
  void set_time(const std::tm& time);

  // The calendar's counters as BCD register values.
  struct Calendar {
    uint8_t sec = 0, min = 0, hour = 0;
    uint8_t mday = 1;  // BCDDAY
    uint8_t wday = 7;  // BCDDATE
    uint8_t mon = 1, year = 0;
  };
  Calendar calendar() const { return current(machine_.now()); }

 private:
  uint32_t register_value(uint32_t word) const;
  void write_register(uint32_t word, uint8_t value);

  // Whole seconds counted by the divider at `t`.
  uint64_t seconds_at(sim::Time t) const;
  Calendar current(sim::Time t) const;
  // Makes `calendar` the counters' value from now on.
  void set_calendar(const Calendar& calendar);
  void round_reset();

  bool alarm_enabled() const { return (rtcalm_ & 0x40) && (rtcalm_ & 0x3f); }
  void schedule_second(sim::Time after);
  void on_second(sim::Time late);
  void on_tick(sim::Time late);

  sim::Machine& machine_;
  InterruptController& interrupts_;

  uint8_t rtccon_ = 0, rtcalm_ = 0, rtcrst_ = 0, ticnt_ = 0;
  uint8_t almsec_ = 0, almmin_ = 0, almhour_ = 0, almday_ = 1, almmon_ = 1, almyear_ = 0;

  // The calendar is `base_` when the divider has counted `base_seconds_` whole seconds from
  // `origin_` (power-on, or the end of a divider reset); while the divider is held in reset
  // (RTCCON bit 3) it stays at `base_`.
  Calendar base_;
  uint64_t base_seconds_ = 0;
  sim::Time origin_ = 0;
  bool divider_held_ = false;

  sim::Event second_;  // alarm comparison, at each second while the alarm is enabled
  sim::Event tick_;
};

}  // namespace ev40::soc
