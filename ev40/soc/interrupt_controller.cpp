/*
 * Turns interrupt requests and register writes into the core's IRQ and FIQ lines. Requests set
 * bits in intpnd_, register writes change masks, modes and ranks, and both lead to update(), which
 * picks a winner for each line. When the core fetches at 0x18, on_vector_fetch() puts the selected
 * source into i_ispr_, which holds back sources of equal or lower priority until I_ISPC clears it.
 * order_ and rank_ are inverse tables derived from i_pslv_ and i_pmst_, so recompute_priorities()
 * has to run before update() whenever those registers change.
 */
#include "soc/interrupt_controller.h"

#include <algorithm>

#include "sim/machine.h"
#include "sim/register_lanes.h"
#include "sim/register_table.h"

namespace ev40::soc {

using cpu::Width;

namespace {

constexpr uint32_t kIntconReset = 0x7;
constexpr uint32_t kIntmskReset = 0x07ffffff;  // every source and the global bit
// Each byte 0x1b is 00 01 10 11 in binary: every slot's rank equals its own position, so the slots
// keep their natural order.
constexpr uint32_t kIPslvReset = 0x1b1b1b1b;
constexpr uint32_t kIPmstReset = 0x1f1b;
constexpr uint32_t kIPmstMask = 0x1fff;
constexpr uint32_t kGlobalMask = 1u << irq::kGlobalMaskBit;

// Vectors by source bit (the controller's hard-wired vector table).
constexpr uint32_t kVectors[irq::kSourceCount] = {
    0xc0, 0xa0,                          // ADC, RTC alarm
    0x94, 0x90, 0x8c, 0x88, 0x84, 0x80,  // UTXD1, UTXD0, SIO, IIC, URXD1, URXD0
    0x74, 0x70, 0x6c, 0x68, 0x64, 0x60,  // TIMER5 .. TIMER0
    0x54, 0x50, 0x4c, 0x48, 0x44, 0x40,  // UERR01, WDT, BDMA1, BDMA0, ZDMA1, ZDMA0
    0x34, 0x30, 0x2c, 0x28, 0x24, 0x20,  // TICK, EINT4567, EINT3, EINT2, EINT1, EINT0
};

constexpr const char* kSourceNames[irq::kSourceCount] = {
    "ADC",    "RTC",    "UTXD1",  "UTXD0",  "SIO",   "IIC",   "URXD1",    "URXD0",    "TIMER5",
    "TIMER4", "TIMER3", "TIMER2", "TIMER1", "TIMER0", "UERR01", "WDT",    "BDMA1",    "BDMA0",
    "ZDMA1",  "ZDMA0",  "TICK",   "EINT4567", "EINT3", "EINT2", "EINT1", "EINT0",
};

// Positions 0..3 of four 2-bit rank fields packed as [7:6] first .. [1:0] fourth: the
// index of each field in the order, ties broken by field position.
void order_of_fields(uint32_t byte, int position[4]) {
  // The result is a permutation of 0..3 even when ranks repeat, so no two sources can share a
  // place in rank_. For 0x44 the fields are 1, 0, 1, 0; the stable sort gives the order 1, 3, 0,
  // 2, and inverting it gives the positions {2, 0, 3, 1}.
  int index[4] = {0, 1, 2, 3};
  auto field = [byte](int i) { return (byte >> (6 - 2 * i)) & 3; };
  std::stable_sort(index, index + 4, [&](int a, int b) { return field(a) < field(b); });
  for (int p = 0; p < 4; ++p) position[index[p]] = p;
}

}  // namespace

InterruptController::InterruptController(sim::Machine& machine) : machine_(machine) {
  machine_.bus().set_fetch_override(kIrqVectorAddress, [this] { return on_vector_fetch(); });
  reset();
}

// The installed callback captures this, so it must be removed before the object goes.
InterruptController::~InterruptController() {
  machine_.bus().set_fetch_override(kIrqVectorAddress, nullptr);
}

void InterruptController::reset() {
  intcon_ = kIntconReset;
  intpnd_ = 0;
  intmod_ = 0;
  intmsk_ = kIntmskReset;
  i_pslv_ = kIPslvReset;
  i_pmst_ = kIPmstReset;
  i_ispr_ = 0;
  level_ = 0;
  // order_ must be filled before update() searches it. The listeners stay registered across a
  // reset and are told of it.
  recompute_priorities();
  update();
}

const char* InterruptController::source_name(unsigned source) {
  return source < irq::kSourceCount ? kSourceNames[source] : "?";
}

uint32_t InterruptController::vector_address(unsigned source) {
  return source < irq::kSourceCount ? kVectors[source] : 0;
}

void InterruptController::recompute_priorities() {
  // Master groups mGA..mGD own the bits 25..20, 19..14, 13..8, 7..2: slots sGA..sGD, then
  // the fixed sGKA, sGKB. Then the fixed masters mGKA (bit 1) and mGKB (bit 0).
  int master[4];
  order_of_fields(i_pmst_ & 0xff, master);
  for (int g = 0; g < 4; ++g) {
    int slave[4];
    order_of_fields((i_pslv_ >> (24 - 8 * g)) & 0xff, slave);
    for (int s = 0; s < 6; ++s) {
      // With the reset values BDMA0 (g = 1, s = 2, bit 17) gets place 1 * 6 + 2 = 8. With I_PMST's
      // low byte at 0x4b, mGB comes first and the same source moves to place 2.
      const unsigned bit = 25 - 6 * g - s;
      const int place = master[g] * 6 + (s < 4 ? slave[s] : s);
      rank_[bit] = static_cast<uint8_t>(place);
    }
  }
  rank_[irq::kRtc] = 24;
  rank_[irq::kAdc] = 25;
  // Inverts rank_. This fills every entry of order_ only because the places 0..25 are each given
  // once.
  for (unsigned bit = 0; bit < irq::kSourceCount; ++bit) order_[rank_[bit]] = static_cast<uint8_t>(bit);
}

int InterruptController::best_of(uint32_t candidates) const {
  if (!candidates) return -1;
  for (uint8_t bit : order_)
    if (candidates & (1u << bit)) return bit;
  return -1;
}

// A source in service blocks by strict comparison, so it cannot preempt itself. With reset
// priorities and TIMER0 (place 12) in service, EINT0 (place 0) is still selected, while ADC (place
// 25) waits.
void InterruptController::update() {
  const uint32_t enabled = (intmsk_ & kGlobalMask) ? 0 : ~intmsk_ & kSourceMask;
  const uint32_t live = intpnd_ & enabled;

  const int irq = best_of(live & ~intmod_);
  const int serving = best_of(i_ispr_);
  if (irq >= 0 && (serving < 0 || rank_[irq] < rank_[serving]))
    selected_irq_ = static_cast<unsigned>(irq);
  else
    selected_irq_.reset();
  // FIQ selection ignores i_ispr_: a source in service does not hold an FIQ back.
  selected_fiq_ = best_of(live & intmod_);

  // INTCON gates only the lines: a source can be selected while its line is off, and it asserts as
  // soon as the bit is cleared.
  machine_.cpu().set_irq(selected_irq_.has_value() && !(intcon_ & kIrqOff));
  machine_.cpu().set_fiq(selected_fiq_ >= 0 && !(intcon_ & kFiqOff));
  // A listener must not add or remove listeners during this call, since that would change the
  // vector being walked.
  for (const auto& [id, listener] : lines_listeners_) listener();
}

int InterruptController::add_lines_listener(std::function<void()> listener) {
  lines_listeners_.emplace_back(next_listener_, std::move(listener));
  // Numbers are not reused after a removal, so an old one cannot take away a newer listener.
  return next_listener_++;
}

void InterruptController::remove_lines_listener(int id) {
  std::erase_if(lines_listeners_, [id](const auto& entry) { return entry.first == id; });
}

std::optional<uint32_t> InterruptController::on_vector_fetch() {
  // The core takes the IRQ: the selected source goes in service.
  if (!selected_irq_ || (intcon_ & kIrqOff)) return std::nullopt;
  // Copied first because update() clears the selection once this source is in service. Its INTPND
  // bit stays set until the handler clears it.
  const unsigned source = *selected_irq_;
  i_ispr_ |= 1u << source;
  update();
  if (intcon_ & kNonVectored) return std::nullopt;
  // The branch offset counts from 0x20, the fetch address plus the ARM pipeline's 8 bytes.
  // TIMER0's vector 0x60 gives (0x60 - 0x20) >> 2 = 0x10, hence the word 0xea000010.
  return branch_word(source);
}

void InterruptController::request(unsigned source) {
  if (source >= irq::kSourceCount) return;
  intpnd_ |= 1u << source;
  update();
}

void InterruptController::set_level(unsigned source, bool active) {
  if (source >= irq::kSourceCount) return;
  const uint32_t bit = 1u << source;
  if (active) {
    level_ |= bit;
    intpnd_ |= bit;
  } else {
    level_ &= ~bit;  // what is pending stays pending until cleared
  }
  update();
}

uint32_t InterruptController::register_value(uint32_t offset) const {
  switch (offset) {
    case kIntcon: return intcon_;
    case kIntpnd: return intpnd_;
    case kIntmod: return intmod_;
    case kIntmsk: return intmsk_;
    case kIPslv:
    case kICslv: return i_pslv_;
    case kIPmst:
    case kICmst: return i_pmst_;
    case kIIspr: return i_ispr_;
    case kFIspr: return selected_fiq_ >= 0 ? 1u << selected_fiq_ : 0;
    default: return 0;  // I_ISPC, F_ISPC (write-only) and the gaps
  }
}

uint32_t InterruptController::peek(uint32_t offset, Width width) const {
  const uint32_t word = register_value(offset & ~3u);
  return sim::read_lane(word, offset, width);
}

void InterruptController::write(uint32_t offset, uint32_t value, Width width) {
  switch (offset & ~3u) {
    case kIntcon: intcon_ = sim::write_lane(intcon_, offset, value, width, 0x7); break;
    case kIntmod: intmod_ = sim::write_lane(intmod_, offset, value, width, kSourceMask); break;
    case kIntmsk: intmsk_ = sim::write_lane(intmsk_, offset, value, width, kSourceMask | kGlobalMask); break;
    case kIPslv:
      i_pslv_ = sim::write_lane(i_pslv_, offset, value, width, ~0u);
      recompute_priorities();
      break;
    case kIPmst:
      i_pmst_ = sim::write_lane(i_pmst_, offset, value, width, kIPmstMask);
      recompute_priorities();
      break;
    case kIIspc:
    case kFIspc: {
      // Merging into 0 rather than the old register makes a narrow write clear only bits in the
      // bytes it covers.
      const uint32_t clear = sim::write_lane(0, offset, value, width) & kSourceMask;
      intpnd_ = (intpnd_ & ~clear) | level_;
      // Only I_ISPC ends service; an F_ISPC write leaves i_ispr_ alone, so lower IRQ sources stay
      // blocked.
      if ((offset & ~3u) == kIIspc) i_ispr_ &= ~clear;
      break;
    }
    default: return;  // read-only registers and gaps
  }
  update();
}

const char* InterruptController::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {
      {kIntcon, "INTCON"}, {kIntpnd, "INTPND"}, {kIntmod, "INTMOD"}, {kIntmsk, "INTMSK"},
      {kIPslv, "I_PSLV"},  {kIPmst, "I_PMST"},  {kICslv, "I_CSLV"},  {kICmst, "I_CMST"},
      {kIIspr, "I_ISPR"},  {kIIspc, "I_ISPC"},  {kFIspr, "F_ISPR"},  {kFIspc, "F_ISPC"},
  };
  return sim::register_at(kRegisters, offset);
}

// The priorities, the selection and the lines are derived from the registers: recomputed.
void InterruptController::save(sim::StateWriter& w) const {
  w.begin_section("intc");
  for (uint32_t v : {intcon_, intpnd_, intmod_, intmsk_, i_pslv_, i_pmst_, i_ispr_, level_}) w.u32(v);
  w.end_section();
}

void InterruptController::restore(sim::StateReader& r) {
  r.begin_section("intc");
  // The order must match save(). level_ is part of it, so a level source still active is pending
  // again after a later clear.
  for (uint32_t* v : {&intcon_, &intpnd_, &intmod_, &intmsk_, &i_pslv_, &i_pmst_, &i_ispr_, &level_}) *v = r.u32();
  r.end_section();
  recompute_priorities();
  update();
}

}  // namespace ev40::soc
