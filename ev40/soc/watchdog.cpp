// Watchdog timer (S3C44B0X manual, chapter "Watchdog timer"; registers at 0x01d30000).
//
// WTCON: [15:8] prescaler, [5] enable, [4:3] clock select (1/16, 1/32, 1/64, 1/128),
// [2] interrupt enable, [0] reset enable; reset value 0x8021 (counting, reset enabled).
// WTDAT and WTCNT reset to 0x8000.
//
// Choices where the manual is terse:
// - The counter ticks at MCLK / (prescaler + 1) / division while enabled and holds while
//   disabled. From WTCNT = N the time-out comes N ticks later (a count of 0 lasts one tick),
//   as with the PWM timers. Ticks are counted from the moment of enabling or of the WTCNT
//   write (the prescaler's phase is not modelled).
// - At the time-out, in this order: WTCNT reloads from WTDAT and counting goes on; the
//   interrupt (irq::kWdt) is requested if enabled; the board is reset if enabled. WTDAT is
//   never copied into WTCNT otherwise (enabling does not load it).
// - A change of prescaler, division or MCLK while counting keeps the count and counts the
//   following ticks at the new rate from the last tick boundary. While MCLK is held (the PLL
//   locking) the count stands still and the tick under way goes on after the hold.
#include "soc/watchdog.h"

#include <algorithm>

#include "sim/register_table.h"
#include "soc/interrupt_controller.h"
#include "soc/interrupt_sources.h"

namespace ev40::soc {

namespace {

using sim::Time;
using sim::Width;

constexpr uint32_t kWtconMask = 0xff3d;  // the reserved bits 7, 6 and 1 read 0
constexpr uint32_t kWtconReset = 0x8021;
constexpr uint32_t kCountReset = 0x8000;

Time ticks_to_time(uint64_t ticks, uint64_t divisor, uint64_t hz) {
  const unsigned __int128 cycles = static_cast<unsigned __int128>(ticks) * divisor;
  return static_cast<Time>((cycles * sim::kSecond + hz - 1) / hz);
}

}  // namespace

Watchdog::Watchdog(sim::Machine& machine, InterruptController& intc,
                   std::function<void()> reset_board)
    : machine_(machine),
      intc_(intc),
      reset_board_(std::move(reset_board)),
      timeout_("watchdog_timeout", [this](Time late) { on_timeout(late); }) {
  machine_.add_mclk_listener([this] { update_clock(); });
  machine_.add_mclk_hold_listener([this](Time length) {
    if (!counting_) return;
    update_clock();
    base_ += length;
    schedule_timeout();
  });
  reset();
}

void Watchdog::reset() {
  wtcon_ = kWtconReset;
  wtdat_ = kCountReset;
  count_ = kCountReset;
  counting_ = false;
  update_clock();
}

uint64_t Watchdog::divisor() const {
  const uint64_t prescaler = (wtcon_ >> kPrescalerShift) & 0xff;
  const uint64_t division = 16u << ((wtcon_ >> kClockSelectShift) & 3);
  return (prescaler + 1) * division;
}

uint64_t Watchdog::ticks_since_base() const {
  const Time now = machine_.now();
  if (now <= base_) return 0;
  const unsigned __int128 cycles_x_ps = static_cast<unsigned __int128>(now - base_) * hz_;
  return static_cast<uint64_t>(cycles_x_ps /
                               (static_cast<unsigned __int128>(divisor_) * sim::kSecond));
}

uint32_t Watchdog::current_count() const {
  if (!counting_) return count_;
  const uint64_t k = ticks_since_base();
  const uint64_t length = std::max<uint32_t>(count_, 1);
  if (k < length) return count_ == 0 ? 0 : static_cast<uint32_t>(count_ - k);
  // Past the time-out, its event not yet handled: counting on from WTDAT.
  if (wtdat_ == 0) return 0;
  return static_cast<uint32_t>(wtdat_ - (k - length) % wtdat_);
}

void Watchdog::update_clock() {
  const Time now = machine_.now();
  if (counting_) {
    const uint64_t k = ticks_since_base();
    if (k >= std::max<uint32_t>(count_, 1)) {
      // The time-out is due now: its event counts on under the new settings, unless the
      // watchdog has just been turned off.
      if (enabled()) return;
      count_ = current_count();
      base_ = now;
    } else {
      base_ += ticks_to_time(k, divisor_, hz_);  // keeps the phase of the tick under way
      count_ -= static_cast<uint32_t>(k);
    }
  } else {
    base_ = now;
  }
  hz_ = machine_.mclk_hz();
  divisor_ = divisor();
  counting_ = enabled();
  schedule_timeout();
}

void Watchdog::schedule_timeout() {
  if (!counting_) {
    machine_.scheduler().cancel(timeout_);
    return;
  }
  const uint64_t length = std::max<uint32_t>(count_, 1);
  machine_.scheduler().schedule(timeout_, base_ + ticks_to_time(length, divisor_, hz_));
}

void Watchdog::on_timeout(Time late) {
  base_ = machine_.now() - late;
  count_ = wtdat_;
  hz_ = machine_.mclk_hz();
  divisor_ = divisor();
  schedule_timeout();
  if (wtcon_ & kInterruptEnable) intc_.request(irq::kWdt);
  if ((wtcon_ & kResetEnable) && reset_board_) reset_board_();
}

uint32_t Watchdog::read_word(uint32_t offset) const {
  switch (offset) {
    case kWtcon: return wtcon_;
    case kWtdat: return wtdat_;
    case kWtcnt: return current_count();
  }
  return 0;
}

void Watchdog::write_word(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kWtcon:
      wtcon_ = value & kWtconMask;
      update_clock();
      break;
    case kWtdat:
      wtdat_ = value & 0xffff;
      break;
    case kWtcnt:
      count_ = value & 0xffff;
      counting_ = false;  // a new count: its first tick starts now
      update_clock();
      break;
  }
}

const char* Watchdog::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {{kWtcon, "WTCON"}, {kWtdat, "WTDAT"}, {kWtcnt, "WTCNT"}};
  return sim::register_at(kRegisters, offset);
}

void Watchdog::save(sim::StateWriter& w) const {
  w.begin_section("wdog");
  for (uint32_t v : {wtcon_, wtdat_, count_}) w.u32(v);
  for (uint64_t v : {base_, hz_, divisor_}) w.u64(v);
  w.flag(counting_);
  w.end_section();
}

void Watchdog::restore(sim::StateReader& r) {
  r.begin_section("wdog");
  for (uint32_t* v : {&wtcon_, &wtdat_, &count_}) *v = r.u32();
  for (uint64_t* v : {&base_, &hz_, &divisor_}) *v = r.u64();
  counting_ = r.flag();
  if (counting_ && (hz_ == 0 || divisor_ == 0)) r.fail("counting without a clock");
  r.end_section();
}

void Watchdog::add_events(std::vector<sim::Event*>& out) { out.push_back(&timeout_); }

}  // namespace ev40::soc
