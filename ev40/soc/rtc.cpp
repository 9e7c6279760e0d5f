// Real-time clock of the S3C44B0X (S3C44B0X manual, chapter "Real time clock"; registers at
// 0x01d70040).
//
// Modelled: RTCCON, RTCALM and ALMSEC..ALMYEAR, RTCRST, the BCD counters BCDSEC..BCDYEAR and
// TICNT, all byte registers in the low byte of their word (byte, halfword and word accesses
// work; the other bytes read 0 and ignore writes).
//
// Calendar. The 2^15 divider turns the 32.768 kHz crystal into one carry a second, in virtual
// time and independent of MCLK. Nothing ticks: the counters are derived, when read, from the
// calendar at the last write and the whole seconds the divider has counted since. A write to a
// counter does not restart the divider, so the next carry comes at the divider's next whole
// second. Carries run from seconds to minutes, hours, the day of the month (28, 29, 30 or 31
// days) and the day of the week (1..7, wrapping to 1), months and years (99 wraps to 00).
//
// Choices where the manual is unclear or silent:
// - BCDDAY (offset 0x3c) is the day of the month and BCDDATE (0x40) the day of the week, as this
//   chip's manual names them (the reverse of its successors'; its predecessors' leap-year
//   logic reads BCDDAY with the month and year). Set from the host, Sunday is 1.
// - Field widths: BCDSEC and BCDMIN bits 6..0, BCDHOUR and BCDDAY 5..0, BCDDATE 2..0, BCDMON
//   4..0, BCDYEAR 7..0 (the alarm fields alike); the other bits are not stored.
// - Years 00..99 are 2000..2099: a year is a leap year when its two digits are a multiple of 4
//   (00 included).
// - A counter that holds a value beyond its range (the counters store whatever is written)
//   counts on from it and wraps to its first value at the next carry into it, carrying once;
//   a counter that receives no carry keeps its register value unchanged. A month outside 1..12
//   has 31 days.
// - RTCCON bit 0 (RTCEN) gates writes to the BCD counters: while it is 0 they are ignored.
//   Reads are not gated: the chip's family disagrees on it (some of its manuals say RTCEN
//   opens the counters to reads and writes, others to writes only), and the counters run
//   whatever RTCEN says. The alarm, round-reset and tick registers are not gated either: the
//   manual ties RTCEN to the BCD registers alone.
// - RTCCON bit 3 (CLKRST) holds the divider in reset: the calendar stops while the bit is 1
//   and the next second is counted a whole second after the bit is cleared. Bits 1 and 2
//   (test modes) are stored and change nothing.
// - Round reset: a write to RTCRST with bit 3 set and a boundary of 30, 40 or 50 s in bits
//   2..0 (011, 100, 101) rounds the seconds at once: at or past the boundary they become 0
//   with a carry into the minutes, below it they become 0. Other boundaries do nothing.
// - Alarm: with RTCALM bit 6 and at least one field enable (bits 0..5: seconds, minutes,
//   hours, day of the month, month, year) set, the counters are compared at each second with
//   the enabled alarm fields; a match requests INT_RTC. Only then is one event a second
//   scheduled.
// - Tick: a write to TICNT with bit 7 set (re)starts the tick counter from that moment; a tick
//   (INT_TICK) comes every (count + 1) / 128 s after it, each scheduled from the previous
//   one's due time, so the period does not drift. A write with bit 7 clear stops it.
// - reset(): the control, alarm and tick registers go back to their reset values; the
//   calendar, kept by the backup battery, runs on.
#include "soc/rtc.h"

#include "sim/register_table.h"
#include "soc/interrupt_controller.h"
#include "soc/interrupt_sources.h"

namespace ev40::soc {

namespace {

constexpr uint8_t kRtcen = 1u << 0;
constexpr uint8_t kClkrst = 1u << 3;

unsigned from_bcd(uint8_t b) { return 10u * (b >> 4) + (b & 0xf); }
uint8_t to_bcd(unsigned v) { return static_cast<uint8_t>(((v / 10) % 10) << 4 | v % 10); }

// Adds `count` carries to the counter holding BCD value `raw` and counting lo..hi; returns the
// carries out of it.
uint64_t count_up(uint8_t& raw, uint64_t count, unsigned lo, unsigned hi) {
  if (count == 0) return 0;
  const unsigned v = from_bcd(raw);
  const uint64_t to_wrap = v >= hi ? 1 : hi - v + 1;
  if (count < to_wrap) {
    raw = to_bcd(static_cast<unsigned>(v + count));
    return 0;
  }
  count -= to_wrap;
  const uint64_t span = hi - lo + 1;
  raw = to_bcd(static_cast<unsigned>(lo + count % span));
  return 1 + count / span;
}

unsigned month_length(uint8_t mon, uint8_t year) {
  switch (from_bcd(mon)) {
    case 2: return from_bcd(year) % 4 == 0 ? 29 : 28;
    case 4: case 6: case 9: case 11: return 30;
    default: return 31;
  }
}

void add_days(Rtc::Calendar& c, uint64_t days) {
  count_up(c.wday, days, 1, 7);
  while (days > 0) {
    const unsigned length = month_length(c.mon, c.year);
    const unsigned v = from_bcd(c.mday);
    const uint64_t to_next_month = v >= length ? 1 : length - v + 1;
    if (days < to_next_month) {
      c.mday = to_bcd(static_cast<unsigned>(v + days));
      return;
    }
    days -= to_next_month;
    c.mday = 0x01;
    if (count_up(c.mon, 1, 1, 12)) count_up(c.year, 1, 0, 99);
  }
}

void add_minutes(Rtc::Calendar& c, uint64_t minutes) {
  const uint64_t hours = count_up(c.min, minutes, 0, 59);
  add_days(c, count_up(c.hour, hours, 0, 23));
}

void add_seconds(Rtc::Calendar& c, uint64_t seconds) {
  add_minutes(c, count_up(c.sec, seconds, 0, 59));
}

}  // namespace

Rtc::Rtc(sim::Machine& machine, InterruptController& interrupts)
    : machine_(machine),
      interrupts_(interrupts),
      second_("rtc.second", [this](sim::Time late) { on_second(late); }),
      tick_("rtc.tick", [this](sim::Time late) { on_tick(late); }) {}

void Rtc::reset() {
  if (divider_held_) {
    divider_held_ = false;
    origin_ = machine_.now();
    base_seconds_ = 0;
  }
  rtccon_ = rtcalm_ = rtcrst_ = ticnt_ = 0;
  almsec_ = almmin_ = almhour_ = almyear_ = 0;
  almday_ = almmon_ = 1;
  machine_.scheduler().cancel(second_);
  machine_.scheduler().cancel(tick_);
}

void Rtc::set_time(const std::tm& t) {
  Calendar c;
  c.sec = to_bcd(t.tm_sec > 59 ? 59 : static_cast<unsigned>(t.tm_sec));
  c.min = to_bcd(static_cast<unsigned>(t.tm_min));
  c.hour = to_bcd(static_cast<unsigned>(t.tm_hour));
  c.mday = to_bcd(static_cast<unsigned>(t.tm_mday));
  c.wday = to_bcd(static_cast<unsigned>(t.tm_wday) + 1);
  c.mon = to_bcd(static_cast<unsigned>(t.tm_mon) + 1);
  c.year = to_bcd(static_cast<unsigned>(t.tm_year) % 100);
  set_calendar(c);
}

// --- Calendar ---

uint64_t Rtc::seconds_at(sim::Time t) const { return (t - origin_) / sim::kSecond; }

Rtc::Calendar Rtc::current(sim::Time t) const {
  Calendar c = base_;
  if (!divider_held_) add_seconds(c, seconds_at(t) - base_seconds_);
  return c;
}

void Rtc::set_calendar(const Calendar& calendar) {
  base_ = calendar;
  if (!divider_held_) base_seconds_ = seconds_at(machine_.now());
}

void Rtc::round_reset() {
  const unsigned boundary = rtcrst_ & 7;
  if (!(rtcrst_ & 8) || boundary < 3 || boundary > 5) return;
  Calendar c = current(machine_.now());
  const bool carry = from_bcd(c.sec) >= boundary * 10;
  c.sec = 0;
  if (carry) add_minutes(c, 1);
  set_calendar(c);
}

// --- Alarm and tick ---

void Rtc::schedule_second(sim::Time after) {
  if (!alarm_enabled() || divider_held_) {
    machine_.scheduler().cancel(second_);
    return;
  }
  const sim::Time next = origin_ + (seconds_at(after) + 1) * sim::kSecond;
  machine_.scheduler().schedule(second_, next);
}

void Rtc::on_second(sim::Time late) {
  const sim::Time at = machine_.now() - late;
  const Calendar c = current(at);
  const struct {
    uint8_t enable, alarm, counter;
  } fields[] = {
      {0x01, almsec_, c.sec}, {0x02, almmin_, c.min}, {0x04, almhour_, c.hour},
      {0x08, almday_, c.mday}, {0x10, almmon_, c.mon}, {0x20, almyear_, c.year},
  };
  bool match = true;
  for (const auto& f : fields)
    if ((rtcalm_ & f.enable) && f.alarm != f.counter) match = false;
  if (match) interrupts_.request(irq::kRtc);
  schedule_second(at);
}

void Rtc::on_tick(sim::Time late) {
  const sim::Time at = machine_.now() - late;
  interrupts_.request(irq::kTick);
  machine_.scheduler().schedule(tick_, at + (uint64_t{ticnt_ & 0x7fu} + 1) * kTickPeriod);
}

// --- Registers ---

const char* Rtc::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {
      {kRtccon, "RTCCON"},   {kRtcalm, "RTCALM"},   {kAlmsec, "ALMSEC"},   {kAlmmin, "ALMMIN"},
      {kAlmhour, "ALMHOUR"}, {kAlmday, "ALMDAY"},   {kAlmmon, "ALMMON"},   {kAlmyear, "ALMYEAR"},
      {kRtcrst, "RTCRST"},   {kBcdsec, "BCDSEC"},   {kBcdmin, "BCDMIN"},   {kBcdhour, "BCDHOUR"},
      {kBcdday, "BCDDAY"},   {kBcddate, "BCDDATE"}, {kBcdmon, "BCDMON"},   {kBcdyear, "BCDYEAR"},
      {kTicnt, "TICNT"},
  };
  return sim::register_at(kRegisters, offset);
}

uint32_t Rtc::register_value(uint32_t word) const {
  switch (word) {
    case kRtccon: return rtccon_;
    case kRtcalm: return rtcalm_;
    case kAlmsec: return almsec_;
    case kAlmmin: return almmin_;
    case kAlmhour: return almhour_;
    case kAlmday: return almday_;
    case kAlmmon: return almmon_;
    case kAlmyear: return almyear_;
    case kRtcrst: return rtcrst_;
    case kTicnt: return ticnt_;
    default: break;
  }
  if (word < kBcdsec || word > kBcdyear) return 0;
  const Calendar c = current(machine_.now());
  switch (word) {
    case kBcdsec: return c.sec;
    case kBcdmin: return c.min;
    case kBcdhour: return c.hour;
    case kBcdday: return c.mday;
    case kBcddate: return c.wday;
    case kBcdmon: return c.mon;
    case kBcdyear: return c.year;
    default: return 0;
  }
}

uint32_t Rtc::peek(uint32_t offset, sim::Width) const {
  return (offset & 3) ? 0 : register_value(offset);
}

void Rtc::write(uint32_t offset, uint32_t value, sim::Width) {
  if ((offset & 3) == 0) write_register(offset, static_cast<uint8_t>(value));
}

void Rtc::write_register(uint32_t word, uint8_t value) {
  if (word >= kBcdsec && word <= kBcdyear) {
    if (!(rtccon_ & kRtcen)) return;
    Calendar c = current(machine_.now());
    switch (word) {
      case kBcdsec: c.sec = value & 0x7f; break;
      case kBcdmin: c.min = value & 0x7f; break;
      case kBcdhour: c.hour = value & 0x3f; break;
      case kBcdday: c.mday = value & 0x3f; break;
      case kBcddate: c.wday = value & 0x07; break;
      case kBcdmon: c.mon = value & 0x1f; break;
      case kBcdyear: c.year = value; break;
      default: break;
    }
    set_calendar(c);
    return;
  }
  switch (word) {
    case kRtccon: {
      const bool hold = value & kClkrst;
      if (hold && !divider_held_) {
        base_ = current(machine_.now());
        divider_held_ = true;
      } else if (!hold && divider_held_) {
        divider_held_ = false;
        origin_ = machine_.now();
        base_seconds_ = 0;
      }
      rtccon_ = value & 0x0f;
      schedule_second(machine_.now());
      break;
    }
    case kRtcalm:
      rtcalm_ = value & 0x7f;
      schedule_second(machine_.now());
      break;
    case kAlmsec: almsec_ = value & 0x7f; break;
    case kAlmmin: almmin_ = value & 0x7f; break;
    case kAlmhour: almhour_ = value & 0x3f; break;
    case kAlmday: almday_ = value & 0x3f; break;
    case kAlmmon: almmon_ = value & 0x1f; break;
    case kAlmyear: almyear_ = value; break;
    case kRtcrst:
      rtcrst_ = value & 0x0f;
      round_reset();
      break;
    case kTicnt:
      ticnt_ = value;
      if (value & 0x80)
        machine_.scheduler().schedule(tick_, machine_.now() + (uint64_t{value & 0x7fu} + 1) * kTickPeriod);
      else
        machine_.scheduler().cancel(tick_);
      break;
    default:
      break;
  }
}

void Rtc::save(sim::StateWriter& w) const {
  w.begin_section("rtc ");
  for (uint8_t v : {rtccon_, rtcalm_, rtcrst_, ticnt_, almsec_, almmin_, almhour_, almday_, almmon_, almyear_})
    w.u8(v);
  for (uint8_t v : {base_.sec, base_.min, base_.hour, base_.mday, base_.wday, base_.mon, base_.year}) w.u8(v);
  w.u64(base_seconds_);
  w.u64(origin_);
  w.flag(divider_held_);
  w.end_section();
}

void Rtc::restore(sim::StateReader& r) {
  r.begin_section("rtc ");
  for (uint8_t* v : {&rtccon_, &rtcalm_, &rtcrst_, &ticnt_, &almsec_, &almmin_, &almhour_, &almday_, &almmon_, &almyear_})
    *v = r.u8();
  for (uint8_t* v : {&base_.sec, &base_.min, &base_.hour, &base_.mday, &base_.wday, &base_.mon, &base_.year})
    *v = r.u8();
  base_seconds_ = r.u64();
  origin_ = r.u64();
  divider_held_ = r.flag();
  r.end_section();
}

void Rtc::add_events(std::vector<sim::Event*>& out) {
  out.push_back(&second_);
  out.push_back(&tick_);
}

}  // namespace ev40::soc
