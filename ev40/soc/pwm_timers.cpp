// PWM timers 0..5 (S3C44B0X manual, chapter "PWM timer"; registers at 0x01d50000).
//
// Clock: timer n counts at MCLK / (prescaler + 1) / divider. Prescaler 0 (TCFG0[7:0]) serves
// timers 0 and 1, prescaler 1 ([15:8]) timers 2 and 3, prescaler 2 ([23:16]) timers 4 and 5.
// The divider field of timer n is TCFG1[4n+3:4n]: 0..3 select 1/2, 1/4, 1/8, 1/16. Value 4
// selects 1/32 on timers 0..3, the fifth of their dividers in the manual's MUX table; the
// values above it, which the table leaves out, are read as 1/32 too. On timers 4 and 5 values
// from 4 up select the external clock pin, which nothing drives on this board: the counter
// holds.
//
// Count sequence (the manual describes the interrupt "when the count reaches 0", and the
// period follows from that text: N ticks from N; the timing diagrams of the chip's successors
// suggest one tick more, which nothing of this chip's confirms):
// - Manual update (TCON bit 1 of the timer) copies TCNTB into the counter and TCMPB into the
//   compare register; while the bit is 1 the counter holds that value.
// - Start with manual update 0: from count N, TCNTO reads N, N-1, ... one step per tick of
//   the timer clock. N ticks after the start the count reaches 0 and the interrupt is
//   requested at that instant. Without auto-reload the counter then stays at 0 (TCNTO reads
//   0; the TCON start bit keeps reading as written). With auto-reload, TCNTB and TCMPB are
//   copied in at that same instant, so TCNTO reads TCNTB again and the next interrupt comes
//   TCNTB ticks later: TCNTB = 4000 at 4 MHz gives exactly 1000 interrupts a second.
//   A count of 0 lasts one tick (no count ends in zero time).
// - Clearing the start bit freezes the counter where it is; setting it again resumes from
//   there (after the end of a one-shot that is 0, which ends one tick later).
// - Ticks are counted from the start (the prescaler's phase is not modelled). A change of
//   prescaler, divider or MCLK while counting keeps the count and counts the next ticks at
//   the new rate from the last tick boundary. While MCLK is held (the PLL locking) the
//   timers stand still: the count and the tick under way go on after the hold.
// - TCFG1[27:24] (DMA request select) takes the selected timer's interrupt away, as on the
//   chip; the DMA request itself is not modelled. The dead zone and the TOUT pin levels
//   (compare, inverter) are kept as register contents only.
#include "soc/pwm_timers.h"

#include <algorithm>

#include "sim/register_table.h"
#include "soc/interrupt_controller.h"
#include "soc/interrupt_sources.h"

namespace ev40::soc {

namespace {

using sim::Time;
using sim::Width;

constexpr uint32_t kTconMask = 0x07ffff1f;
constexpr uint32_t kTcfg1Mask = 0x0fffffff;

constexpr const char* kEndNames[PwmTimers::kTimers] = {
    "timer0_end", "timer1_end", "timer2_end", "timer3_end", "timer4_end", "timer5_end"};

// Which timer and which of its registers (0 TCNTB, 1 TCMPB, 2 TCNTO) `offset` is.
bool locate(uint32_t offset, int& n, int& reg) {
  if (offset >= PwmTimers::tcntb(0) && offset < PwmTimers::tcntb(5)) {
    n = static_cast<int>((offset - PwmTimers::tcntb(0)) / 12);
    reg = static_cast<int>((offset - PwmTimers::tcntb(0)) % 12) / 4;
    return true;
  }
  if (offset == PwmTimers::tcntb(5) || offset == PwmTimers::tcnto(5)) {  // timer 5 has no TCMPB
    n = 5;
    reg = offset == PwmTimers::tcntb(5) ? 0 : 2;
    return true;
  }
  return false;
}

// TCON bits of timer n: start, manual update, auto-reload.
constexpr int start_bit(int n) { return n == 0 ? 0 : 4 + 4 * n; }
constexpr uint32_t start_mask(int n) { return 1u << start_bit(n); }
constexpr uint32_t manual_mask(int n) { return 2u << start_bit(n); }
constexpr uint32_t reload_mask(int n) { return n == 5 ? 1u << 26 : 8u << start_bit(n); }

constexpr sim::RegisterName kRegisters[] = {
    {PwmTimers::kTcfg0, "TCFG0"}, {PwmTimers::kTcfg1, "TCFG1"}, {PwmTimers::kTcon, "TCON"},
    {PwmTimers::tcntb(0), "TCNTB0"}, {PwmTimers::tcmpb(0), "TCMPB0"}, {PwmTimers::tcnto(0), "TCNTO0"},
    {PwmTimers::tcntb(1), "TCNTB1"}, {PwmTimers::tcmpb(1), "TCMPB1"}, {PwmTimers::tcnto(1), "TCNTO1"},
    {PwmTimers::tcntb(2), "TCNTB2"}, {PwmTimers::tcmpb(2), "TCMPB2"}, {PwmTimers::tcnto(2), "TCNTO2"},
    {PwmTimers::tcntb(3), "TCNTB3"}, {PwmTimers::tcmpb(3), "TCMPB3"}, {PwmTimers::tcnto(3), "TCNTO3"},
    {PwmTimers::tcntb(4), "TCNTB4"}, {PwmTimers::tcmpb(4), "TCMPB4"}, {PwmTimers::tcnto(4), "TCNTO4"},
    {PwmTimers::tcntb(5), "TCNTB5"}, {PwmTimers::tcnto(5), "TCNTO5"},
};
static_assert(sizeof kRegisters / sizeof kRegisters[0] * 4 == PwmTimers::kSize, "a map without gaps");

// Picoseconds of `ticks` ticks of `divisor` MCLK cycles each, rounded up to the picosecond.
Time ticks_to_time(uint64_t ticks, uint64_t divisor, uint64_t hz) {
  return sim::mul_div(ticks * divisor, sim::kSecond, hz, hz - 1);
}

}  // namespace

PwmTimers::Timer::Timer(PwmTimers& owner, int index)
    : end(kEndNames[index], [&owner, index](Time late) { owner.on_end(index, late); }) {}

PwmTimers::PwmTimers(sim::Machine& machine, InterruptController& intc)
    : machine_(machine),
      intc_(intc),
      timers_{Timer{*this, 0}, Timer{*this, 1}, Timer{*this, 2},
              Timer{*this, 3}, Timer{*this, 4}, Timer{*this, 5}} {
  machine_.add_mclk_listener([this] {
    for (int n = 0; n < kTimers; ++n) rebase(n);
  });
  // MCLK held: each count stays as it is, its tick under way and its end come that much later.
  machine_.add_mclk_hold_listener([this](Time length) {
    for (Timer& t : timers_) {
      if (!t.counting || t.divisor == 0) continue;
      catch_up(t);
      t.base += length;
      schedule_end(t);
    }
  });
  reset();
}

void PwmTimers::reset() {
  tcfg0_ = tcfg1_ = tcon_ = 0;
  for (int n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    machine_.scheduler().cancel(t.end);
    t.tcntb = t.tcmpb = t.tcmp = 0;
    t.count = 0;
    t.counting = false;
    t.base = machine_.now();
    t.hz = machine_.mclk_hz();
    t.divisor = divisor_of(n);
  }
  if (counting_listener_) counting_listener_();
}

uint64_t PwmTimers::divisor_of(int n) const {
  const uint64_t prescaler = (tcfg0_ >> (8 * (n / 2))) & 0xff;
  const uint32_t mux = (tcfg1_ >> (4 * n)) & 0xf;
  uint64_t divider;
  if (mux < 4)
    divider = 2u << mux;
  else if (n < 4)
    divider = 32;
  else
    return 0;  // external clock input: not driven
  return (prescaler + 1) * divider;
}

bool PwmTimers::auto_reload(int n) const { return tcon_ & reload_mask(n); }

uint64_t PwmTimers::ticks_since_base(const Timer& t) const {
  const Time now = machine_.now();
  if (t.divisor == 0 || now <= t.base) return 0;
  return sim::mul_div(now - t.base, t.hz, t.divisor * sim::kSecond);
}

uint32_t PwmTimers::current_count(const Timer& t) const {
  if (!t.counting) return t.count;
  const uint64_t k = ticks_since_base(t);
  const uint64_t length = std::max<uint32_t>(t.count, 1);
  if (k < length) return t.count == 0 ? 0 : static_cast<uint32_t>(t.count - k);
  // Past the end, the end event not yet handled.
  const int n = static_cast<int>(&t - timers_.data());
  if (!auto_reload(n) || t.tcntb == 0) return 0;
  return static_cast<uint32_t>(t.tcntb - (k - length) % t.tcntb);
}

void PwmTimers::schedule_end(Timer& t) {
  if (!t.counting || t.divisor == 0) {
    machine_.scheduler().cancel(t.end);
    return;
  }
  const uint64_t length = std::max<uint32_t>(t.count, 1);
  machine_.scheduler().schedule(t.end, t.base + ticks_to_time(length, t.divisor, t.hz));
}

void PwmTimers::start_counting(Timer& t, uint32_t from, Time at) {
  const int n = static_cast<int>(&t - timers_.data());
  t.count = from;
  t.counting = true;
  t.base = at;
  t.hz = machine_.mclk_hz();
  t.divisor = divisor_of(n);
  schedule_end(t);
}

void PwmTimers::freeze(Timer& t) {
  t.count = current_count(t);
  t.counting = false;
  machine_.scheduler().cancel(t.end);
}

bool PwmTimers::catch_up(Timer& t) {
  const uint64_t k = ticks_since_base(t);
  if (k >= std::max<uint32_t>(t.count, 1)) return false;
  t.base += ticks_to_time(k, t.divisor, t.hz);
  t.count -= static_cast<uint32_t>(k);
  return true;
}

void PwmTimers::rebase(int n) {
  Timer& t = timers_[n];
  const uint64_t hz = machine_.mclk_hz();
  const uint64_t divisor = divisor_of(n);
  if (t.hz == hz && t.divisor == divisor) return;
  if (t.counting) {
    if (t.divisor == 0) {
      t.base = machine_.now();  // the clock comes back: count from here
    } else if (!catch_up(t)) {
      // The end is due now; its event counts the next period at the new rate.
      return;
    }
  }
  t.hz = hz;
  t.divisor = divisor;
  schedule_end(t);
}

void PwmTimers::on_end(int n, Time late) {
  Timer& t = timers_[n];
  const Time at = machine_.now() - late;
  if (end_listener_) end_listener_(n, at);
  const uint32_t dma_select = (tcfg1_ >> 24) & 0xf;
  if (dma_select != static_cast<uint32_t>(n) + 1) intc_.request(irq::kTimer0 - n);
  if (auto_reload(n)) {
    t.tcmp = t.tcmpb;
    start_counting(t, t.tcntb, at);
  } else {
    t.count = 0;
    t.counting = false;
    if (counting_listener_) counting_listener_();
  }
}

void PwmTimers::write_tcon(uint32_t value) {
  value &= kTconMask;
  const uint32_t old = tcon_;
  tcon_ = value;
  for (int n = 0; n < kTimers; ++n) {
    Timer& t = timers_[n];
    const bool start = value & start_mask(n);
    const bool manual = value & manual_mask(n);
    const bool was_started = old & start_mask(n);
    const bool was_manual = old & manual_mask(n);
    if (manual) {
      if (t.counting) machine_.scheduler().cancel(t.end);
      t.counting = false;
      t.count = t.tcntb;
      t.tcmp = t.tcmpb;
    } else if (start) {
      if (!was_started || was_manual) start_counting(t, t.count, machine_.now());
    } else if (t.counting) {
      freeze(t);
    }
  }
  if (counting_listener_) counting_listener_();
}

uint32_t PwmTimers::read_word(uint32_t offset) const {
  switch (offset) {
    case kTcfg0: return tcfg0_;
    case kTcfg1: return tcfg1_;
    case kTcon: return tcon_;
  }
  int n = 0, reg = 0;
  if (!locate(offset, n, reg)) return 0;
  const Timer& t = timers_[n];
  switch (reg) {
    case 0: return t.tcntb;
    case 1: return t.tcmpb;
    default: return current_count(t);
  }
}

void PwmTimers::write_word(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kTcfg0:
      tcfg0_ = value;
      for (int n = 0; n < kTimers; ++n) rebase(n);
      return;
    case kTcfg1:
      tcfg1_ = value & kTcfg1Mask;
      for (int n = 0; n < kTimers; ++n) rebase(n);
      return;
    case kTcon:
      write_tcon(value);
      return;
  }
  int n = 0, reg = 0;
  if (!locate(offset, n, reg)) return;
  Timer& t = timers_[n];
  if (reg == 0) t.tcntb = static_cast<uint16_t>(value);
  if (reg == 1) t.tcmpb = static_cast<uint16_t>(value);
  // TCNTO is read-only.
}

// A counting TCNTO changes at the timer's next tick; every other value only by a write or an
// event (the end of a count, a change of MCLK).
Time PwmTimers::read_steady_until(uint32_t offset, Width) const {
  int n = 0, reg = 0;
  if (!locate(offset & ~3u, n, reg) || reg != 2) return sim::kNever;
  const Timer& t = timers_[n];
  if (!t.counting || t.divisor == 0) return sim::kNever;
  return t.base + ticks_to_time(ticks_since_base(t) + 1, t.divisor, t.hz);
}

const char* PwmTimers::register_name(uint32_t offset) const { return sim::register_at(kRegisters, offset); }

void PwmTimers::save(sim::StateWriter& w) const {
  w.begin_section("pwmt");
  for (uint32_t v : {tcfg0_, tcfg1_, tcon_}) w.u32(v);
  for (const Timer& t : timers_) {
    for (uint16_t v : {t.tcntb, t.tcmpb, t.tcmp}) w.u16(v);
    w.u32(t.count);
    w.flag(t.counting);
    for (uint64_t v : {t.base, t.hz, t.divisor}) w.u64(v);
  }
  w.end_section();
}

void PwmTimers::restore(sim::StateReader& r) {
  r.begin_section("pwmt");
  for (uint32_t* v : {&tcfg0_, &tcfg1_, &tcon_}) *v = r.u32();
  for (Timer& t : timers_) {
    for (uint16_t* v : {&t.tcntb, &t.tcmpb, &t.tcmp}) *v = r.u16();
    t.count = r.u32();
    t.counting = r.flag();
    for (uint64_t* v : {&t.base, &t.hz, &t.divisor}) *v = r.u64();
    if (t.counting && (t.hz == 0 || t.divisor == 0)) r.fail("a timer counting without a clock");
  }
  r.end_section();
}

void PwmTimers::add_events(std::vector<sim::Event*>& out) {
  for (Timer& t : timers_) out.push_back(&t.end);
}

}  // namespace ev40::soc
