// Clock and power management (S3C44B0X manual, chapter "Clock & power management"; registers
// at 0x01d80000).
//
// PLLCON [19:12] MDIV, [9:4] PDIV, [1:0] SDIV: Fpllo = (MDIV + 8) * Fin / ((PDIV + 2) * 2^SDIV)
// with Fin the 8 MHz crystal. CLKSLOW [5] PLL_OFF, [4] SLOW_BIT, [3:0] SLOW_VAL: in slow
// mode MCLK = Fin / (2 * SLOW_VAL), or Fin when SLOW_VAL is 0. LOCKTIME [11:0] counts Fin
// cycles. CLKCON [14:3] gate the peripherals' clocks, [2] IDLE, [1] SL_IDLE, [0] STOP.
// Reset values: PLLCON 0x38080, CLKCON 0x7ff8, CLKSLOW 0x9, LOCKTIME 0xfff.
//
// Choices:
// - After reset MCLK is the crystal's 8 MHz, although PLLCON's reset value describes 51.2 MHz:
//   the PLL side gives MCLK only after a PLLCON write and its lock time. A PLLCON write starts
//   the lock time (LOCKTIME cycles of Fin); when it has passed, the PLL side gives Fpllo of
//   PLLCON as it is then.
// - While a lock is under way and SLOW_BIT is clear, MCLK is held, as on the chip
//   (Machine::hold_mclk): the core executes nothing, and the blocks clocked by MCLK (timers,
//   ADC, watchdog, LCD scan, UART frames) put off what they count by the hold's length. The
//   RTC has its own crystal and the host's bytes on a UART's line keep their times. In slow
//   mode a lock holds nothing: MCLK comes from the crystal's divider meanwhile. The hold
//   follows from the lock event and CLKSLOW alone, so a saved board needs nothing more.
// - Setting PLL_OFF drops the PLL side back to Fin; clearing it starts a new lock time.
//   CLKSLOW changes apply at once (clearing SLOW_BIT during a lock holds MCLK for the rest of
//   it).
// - CLKCON's clock gates are kept as register contents: the blocks keep running.
// - IDLE (bit 2) stops the core until the interrupt controller asserts IRQ or FIQ
//   (Machine::set_idle); the bit reads 1 while the core sleeps and 0 once it has woken.
//   STOP (bit 0) is treated the same way: the core sleeps until an interrupt, while the
//   blocks keep their clocks (on the chip only EINT or the RTC alarm wake it from STOP).
#include "soc/clock_power.h"

#include "sim/register_table.h"
namespace ev40::soc {

namespace {

using sim::Time;
using sim::Width;

constexpr uint32_t kPllconMask = 0xff3f3;
constexpr uint32_t kClkconMask = 0x7fff;
constexpr uint32_t kClkslowMask = 0x3f;
constexpr uint32_t kLocktimeMask = 0xfff;

}  // namespace

ClockPower::ClockPower(sim::Machine& machine)
    : machine_(machine), lock_("pll_lock", [this](Time) { on_locked(); }) {
  reset();
}

uint64_t ClockPower::pll_output_hz(uint32_t pllcon) {
  const uint64_t m = ((pllcon >> 12) & 0xff) + 8;
  const uint64_t p = ((pllcon >> 4) & 0x3f) + 2;
  const uint64_t s = pllcon & 3;
  return m * kCrystalHz / (p << s);
}

// Whether some PLLCON gives `hz`. The output is rounded down, so for each PDIV and SDIV the one
// MDIV that may give it is MDIV + 8 = hz * divider / Fin, rounded up.
bool ClockPower::pll_can_give(uint64_t hz) {
  if (hz > pll_output_hz(0xff000)) return false;  // MDIV 255, PDIV 0, SDIV 0: the fastest
  for (uint32_t pdiv = 0; pdiv < 64; ++pdiv)
    for (uint32_t sdiv = 0; sdiv < 4; ++sdiv) {
      const uint64_t times = hz * ((pdiv + 2) << sdiv) / kCrystalHz;
      for (uint64_t m = times; m <= times + 1; ++m)
        if (m >= 8 && m <= 263 && pll_output_hz(static_cast<uint32_t>((m - 8) << 12 | pdiv << 4 | sdiv)) == hz)
          return true;
    }
  return false;
}

void ClockPower::reset() {
  pllcon_ = 0x38080;
  clkcon_ = 0x7ff8;
  clkslow_ = 0x9;
  locktime_ = 0xfff;
  pll_hz_ = kCrystalHz;
  machine_.scheduler().cancel(lock_);
  machine_.hold_mclk(0);
  update_mclk();
}

Time ClockPower::hold_end() const {
  return lock_.pending() && !(clkslow_ & kSlowBit) ? lock_.when() : 0;
}

void ClockPower::start_lock() {
  const Time lock_time = locktime_ * (sim::kSecond / kCrystalHz);
  machine_.scheduler().schedule(lock_, machine_.now() + lock_time);
}

void ClockPower::on_locked() {
  pll_hz_ = pll_output_hz(pllcon_);
  machine_.hold_mclk(0);
  update_mclk();
}

uint64_t ClockPower::mclk_hz() const {
  if (!(clkslow_ & kSlowBit)) return pll_hz_;
  const uint32_t slow_val = clkslow_ & 0xf;
  return slow_val == 0 ? kCrystalHz : kCrystalHz / (2 * slow_val);
}

void ClockPower::update_mclk() { machine_.set_mclk_hz(mclk_hz()); }  // no-op when unchanged

uint32_t ClockPower::read_word(uint32_t offset) const {
  switch (offset) {
    case kPllcon: return pllcon_;
    case kClkcon: return machine_.idle() ? clkcon_ : clkcon_ & ~(kIdle | kStop);
    case kClkslow: return clkslow_;
    case kLocktime: return locktime_;
  }
  return 0;
}

void ClockPower::write_word(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kPllcon:
      pllcon_ = value & kPllconMask;
      if (!(clkslow_ & kPllOff)) start_lock();
      machine_.hold_mclk(hold_end());
      break;
    case kClkcon:
      clkcon_ = value & kClkconMask;
      if (clkcon_ & (kIdle | kStop)) {
        machine_.set_idle(true);
        machine_.cpu().request_stop();  // the core sleeps after this store
      }
      break;
    case kClkslow: {
      const uint32_t old = clkslow_;
      clkslow_ = value & kClkslowMask;
      if ((clkslow_ & kPllOff) && !(old & kPllOff)) {
        machine_.scheduler().cancel(lock_);
        pll_hz_ = kCrystalHz;
      } else if (!(clkslow_ & kPllOff) && (old & kPllOff)) {
        start_lock();
      }
      update_mclk();
      machine_.hold_mclk(hold_end());
      break;
    }
    case kLocktime:
      locktime_ = value & kLocktimeMask;
      break;
  }
}

const char* ClockPower::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {
      {kPllcon, "PLLCON"}, {kClkcon, "CLKCON"}, {kClkslow, "CLKSLOW"}, {kLocktime, "LOCKTIME"}};
  return sim::register_at(kRegisters, offset);
}

// MCLK itself is the machine's to restore.
void ClockPower::save(sim::StateWriter& w) const {
  w.begin_section("clkp");
  for (uint32_t v : {pllcon_, clkcon_, clkslow_, locktime_}) w.u32(v);
  w.u64(pll_hz_);
  w.end_section();
}

void ClockPower::restore(sim::StateReader& r) {
  r.begin_section("clkp");
  for (uint32_t* v : {&pllcon_, &clkcon_, &clkslow_, &locktime_}) *v = r.u32();
  pll_hz_ = r.u64();
  r.end_section();
  // A board gives MCLK from these registers only: any other rate (the machine's, restored
  // before) would be a file no board wrote, and one of exahertz would run a millisecond for hours.
  const bool pll_gives = pll_hz_ == kCrystalHz || pll_can_give(pll_hz_);
  if (!pll_gives) r.fail("a PLL at " + std::to_string(pll_hz_) + " Hz, which no PLLCON gives");
  if (machine_.mclk_hz() != mclk_hz())
    r.fail("MCLK at " + std::to_string(machine_.mclk_hz()) + " Hz where the clock registers give " +
           std::to_string(mclk_hz()));
  machine_.set_mclk_held_until(hold_end());  // the scheduler's events are restored already
}

void ClockPower::add_events(std::vector<sim::Event*>& out) { out.push_back(&lock_); }

}  // namespace ev40::soc
