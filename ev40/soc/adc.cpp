// Analog-to-digital converter (S3C44B0X manual, chapter "A/D converter"; registers at
// 0x01d40000).
//
// ADCCON: [6] FLAG (read-only, 1 = the last conversion has finished), [5] SLEEP (1 = standby,
// set at reset), [4:2] input AIN0..AIN7, [1] READ_START (a read of ADCDAT starts the next
// conversion), [0] ENABLE_START (write 1: start one conversion). ADCPSR [7:0]: prescaler P.
// ADCDAT [9:0]: the last result. Reset: ADCCON 0x20, ADCPSR 0, ADCDAT 0.
//
// Timing: the converter's clock is MCLK / (2 (P + 1)) and a conversion takes 16 of its cycles,
// 32 (P + 1) MCLK cycles from the start to FLAG (P = 19 at 64 MHz: 640 cycles, 10 us).
//
// Choices where the manual is terse:
// - A start (ENABLE_START written 1, or an ADCDAT read with READ_START set) converts the input
//   selected at that moment, sampling it then (the sample-and-hold); the input select and
//   ADCPSR may change during the conversion without affecting it. A start during a
//   conversion abandons it and starts afresh.
// - FLAG falls at the start and rises at the end, when the result lands in ADCDAT and INT_ADC
//   is requested. (The manual warns that FLAG may show the previous result's "done" for a
//   moment after the start, and tells software to wait for ENABLE_START to read 0 before it
//   polls FLAG; the model leaves that moment out, so a poll either way waits for the new
//   result.) ENABLE_START reads 1 during the
//   first converter clock of a conversion and 0 afterwards.
// - In standby (SLEEP 1) a start is ignored, and setting SLEEP during a conversion abandons
//   it: FLAG stays 0 and ADCDAT keeps the previous result. Waking is immediate: the settling
//   time the manual asks for is the analog part's, which the model does not have.
// - CLKCON's gate of the converter's clock is not modelled.
// - A change of MCLK during a conversion keeps the cycles done and runs the rest at the new
//   rate. While MCLK is held (the PLL locking) the conversion stands still and goes on after.
#include "soc/adc.h"

#include <algorithm>

#include "sim/register_lanes.h"
#include "sim/register_table.h"
#include "soc/interrupt_controller.h"
#include "soc/interrupt_sources.h"

namespace ev40::soc {

namespace {

using sim::Time;
using sim::Width;

constexpr uint32_t kAdcconReset = Adc::kSleep;
constexpr uint32_t kAdcconStored = Adc::kReadStart | (7u << Adc::kInputShift) | Adc::kSleep;

}  // namespace

Adc::Adc(sim::Machine& machine, InterruptController& intc)
    : machine_(machine), intc_(intc), end_("adc_end", [this](Time) { on_end(); }) {
  machine_.add_mclk_listener([this] { on_mclk_change(); });
  machine_.add_mclk_hold_listener([this](Time length) {
    if (!converting_) return;
    catch_up();
    base_ += length;
    schedule_end();
  });
  reset();
}

void Adc::reset() {
  machine_.scheduler().cancel(end_);
  adccon_ = kAdcconReset;
  adcpsr_ = 0;
  adcdat_ = 0;
  done_ = false;
  converting_ = false;
}

void Adc::start() {
  if (adccon_ & kSleep) return;
  const int channel = static_cast<int>((adccon_ >> kInputShift) & 7);
  sample_ = source_ ? static_cast<uint16_t>(source_(channel) & 0x3ff) : 0;
  converting_ = true;
  done_ = false;
  length_ = conversion_cycles(adcpsr_);
  done_at_base_ = 0;
  base_ = machine_.now();
  hz_ = machine_.mclk_hz();
  schedule_end();
}

uint64_t Adc::cycles_done() const {
  const Time now = machine_.now();
  if (!converting_ || now <= base_) return done_at_base_;
  const unsigned __int128 cycles = static_cast<unsigned __int128>(now - base_) * hz_ / sim::kSecond;
  return std::min<uint64_t>(length_, done_at_base_ + static_cast<uint64_t>(cycles));
}

void Adc::schedule_end() {
  const unsigned __int128 left = length_ - done_at_base_;
  const Time t = static_cast<Time>((left * sim::kSecond + hz_ - 1) / hz_);
  machine_.scheduler().schedule(end_, base_ + t);
}

void Adc::catch_up() {
  const uint64_t done = cycles_done();
  const unsigned __int128 cycles = done - done_at_base_;
  base_ += static_cast<Time>((cycles * sim::kSecond + hz_ - 1) / hz_);
  done_at_base_ = done;
}

void Adc::on_mclk_change() {
  if (!converting_) return;
  catch_up();
  hz_ = machine_.mclk_hz();
  schedule_end();
}

void Adc::on_end() {
  converting_ = false;
  done_ = true;
  adcdat_ = sample_;
  intc_.request(irq::kAdc);
}

uint32_t Adc::register_value(uint32_t offset) const {
  switch (offset) {
    case kAdccon: {
      // The first of the conversion's 16 converter clocks: the start has not yet begun.
      const bool starting = converting_ && cycles_done() < length_ / 16;
      return adccon_ | (done_ ? kFlag : 0) | (starting ? kEnableStart : 0);
    }
    case kAdcpsr: return adcpsr_;
    case kAdcdat: return adcdat_;
  }
  return 0;
}

uint32_t Adc::peek(uint32_t offset, Width width) const {
  return sim::read_lane(register_value(offset & ~3u), offset, width);
}

// A conversion's end is an event; only ADCDAT in read-start mode starts one when read; and
// ENABLE_START falls by itself at the end of the conversion's first converter clock.
sim::Time Adc::read_steady_until(uint32_t offset, Width) const {
  switch (offset & ~3u) {
    case kAdcdat: return adccon_ & kReadStart ? 0 : sim::kNever;
    case kAdccon: {
      const uint64_t first_clock = length_ / 16;
      if (!converting_ || cycles_done() >= first_clock) return sim::kNever;
      // The first instant at which cycles_done() reaches the first clock's end.
      const unsigned __int128 left = first_clock - done_at_base_;
      return base_ + static_cast<Time>((left * sim::kSecond + hz_ - 1) / hz_);
    }
  }
  return sim::kNever;
}

uint32_t Adc::read(uint32_t offset, Width width) {
  const uint32_t value = peek(offset, width);
  if ((offset & ~3u) == kAdcdat && (adccon_ & kReadStart)) start();
  return value;
}

void Adc::write_word(uint32_t offset, uint32_t value) {
  switch (offset) {
    case kAdccon:
      adccon_ = value & kAdcconStored;
      if ((adccon_ & kSleep) && converting_) {
        converting_ = false;
        machine_.scheduler().cancel(end_);
      }
      if (value & kEnableStart) start();
      break;
    case kAdcpsr:
      adcpsr_ = value & 0xff;
      break;
    default:
      break;  // ADCDAT is read-only
  }
}

void Adc::write(uint32_t offset, uint32_t value, Width width) {
  const uint32_t word_offset = offset & ~3u;
  // ENABLE_START is a command, not storage: only a write that carries it starts.
  const uint32_t old = register_value(word_offset) & ~(word_offset == kAdccon ? kEnableStart | kFlag : 0);
  write_word(word_offset, sim::write_lane(old, offset, value, width));
}

const char* Adc::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {{kAdccon, "ADCCON"}, {kAdcpsr, "ADCPSR"}, {kAdcdat, "ADCDAT"}};
  return sim::register_at(kRegisters, offset);
}

void Adc::save(sim::StateWriter& w) const {
  w.begin_section("adc ");
  for (uint32_t v : {adccon_, adcpsr_, adcdat_}) w.u32(v);
  w.flag(done_);
  w.flag(converting_);
  w.u64(length_);
  w.u16(sample_);
  for (uint64_t v : {done_at_base_, base_, hz_}) w.u64(v);
  w.end_section();
}

void Adc::restore(sim::StateReader& r) {
  r.begin_section("adc ");
  for (uint32_t* v : {&adccon_, &adcpsr_, &adcdat_}) *v = r.u32();
  done_ = r.flag();
  converting_ = r.flag();
  length_ = r.u64();
  sample_ = r.u16();
  for (uint64_t* v : {&done_at_base_, &base_, &hz_}) *v = r.u64();
  if (converting_ && hz_ == 0) r.fail("converting without a clock");
  r.end_section();
}

void Adc::add_events(std::vector<sim::Event*>& out) { out.push_back(&end_); }

}  // namespace ev40::soc
