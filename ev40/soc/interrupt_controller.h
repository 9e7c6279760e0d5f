// The S3C44B0X's interrupt controller: 26 sources into the core's IRQ and FIQ lines, with
// masks, IRQ/FIQ mode per source, the programmable master/slave priority arbiters, the
// in-service registers, and the vectored entry that answers the core's fetch at 0x18 with a
// branch to the selected source's own vector.
//
// The controller follows the S3C44B0X manual, chapter "Interrupt controller"; how its unclear
// points are read here (each a choice):
// - INTPND bits are set by requests whatever INTMSK says and cleared only by I_ISPC/F_ISPC
//   (either register clears the INTPND bits written, whatever their mode). A level source
//   (set_level) keeps its bit set: after a clear it is pending again at once while active.
// - Priorities: I_PSLV's top byte orders the slaves of master group mGA (EINT0..3), the
//   next mGB, mGC, then mGD; in each byte bits 7:6 hold the rank of slot sGA, 5:4 of sGB,
//   3:2 of sGC, 1:0 of sGD (00 = first). I_PMST bits 7:6..1:0 rank mGA..mGD the same way.
//   Equal ranks are broken by slot order. Slots sGKA, sGKB and the masters mGKA (RTC alarm),
//   mGKB (ADC) come last, in that order. The reset values give "the highest bit wins".
//   I_PMST bits 12:8 (all set at reset: fixed priorities) are stored; rotation is not
//   modelled, so I_CSLV and I_CMST read back the programmed order (I_CMST bits 12:8 too).
// - In service: I_ISPR latches the selected source when the core takes the IRQ, which is
//   seen as the core's instruction fetch at 0x18 (in both modes; in non-vectored mode the
//   fetch is then answered by memory). While a source is in service, only a pending source
//   of higher priority asserts IRQ (so that a handler that lets IRQs in again before its
//   I_ISPC is not re-entered by its own request). I_ISPR thus holds one bit, or more only
//   while such nested handlers run.
// - FIQ: the entry at 0x1C is not seen by the controller, so F_ISPR shows, live, the
//   highest-priority pending unmasked FIQ-mode source; F_ISPC clears it.
// - INTCON bit 1 (IRQ line off) and bit 0 (FIQ line off) gate the lines; bit 2 selects
//   non-vectored mode. Reset 0x7: non-vectored, both lines off.
// - Offsets 0x28..0x34 are not registers: they read 0 and ignore writes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "sim/device.h"
#include "sim/state_stream.h"
#include "soc/interrupt_sources.h"

namespace ev40::sim {
class Machine;
}

namespace ev40::soc {

class InterruptController : public sim::Device {
 public:
  static constexpr uint32_t kBase = 0x01e00000;
  static constexpr uint32_t kSize = 0x40;
  static constexpr uint32_t kIrqVectorAddress = 0x18;

  // Register offsets from kBase.
  enum Register : uint32_t {
    kIntcon = 0x00,
    kIntpnd = 0x04,
    kIntmod = 0x08,
    kIntmsk = 0x0c,
    kIPslv = 0x10,
    kIPmst = 0x14,
    kICslv = 0x18,
    kICmst = 0x1c,
    kIIspr = 0x20,
    kIIspc = 0x24,
    kFIspr = 0x38,
    kFIspc = 0x3c,
  };
  // INTCON bits.
  static constexpr uint32_t kFiqOff = 1u << 0;
  static constexpr uint32_t kIrqOff = 1u << 1;
  static constexpr uint32_t kNonVectored = 1u << 2;

  // Installs the answer to the fetch at 0x18 on machine.bus(); the controller must not
  // outlive the machine.
  explicit InterruptController(sim::Machine& machine);
  ~InterruptController() override;
  InterruptController(const InterruptController&) = delete;
  InterruptController& operator=(const InterruptController&) = delete;

  const char* name() const override { return "intc"; }
  uint32_t read(uint32_t offset, sim::Width width) override { return peek(offset, width); }
  sim::Time read_steady_until(uint32_t, sim::Width) const override { return sim::kNever; }
  void write(uint32_t offset, uint32_t value, sim::Width width) override;
  uint32_t peek(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

  // An edge or event of `source` (irq::Source): sets its INTPND bit.
  void request(unsigned source);
  // A level source: pending while active, again after each clear.
  void set_level(unsigned source, bool active);

  uint32_t pending() const { return intpnd_; }
  uint32_t mask() const { return intmsk_; }
  // Told after every recomputation of the lines (a request, a clear, a register write), at
  // the machine's now() (within an event, dated by the machine's change_time()). Several may
  // listen at once (a logic analyzer, a trace); the number returned takes one away again.
  int add_lines_listener(std::function<void()> listener);
  void remove_lines_listener(int id);
  uint32_t in_service() const { return i_ispr_; }
  // The IRQ source the priority logic hands to the core now (it asserts IRQ), if any.
  std::optional<unsigned> selected_irq() const { return selected_irq_; }

  static const char* source_name(unsigned source);
  // The address the vectored entry branches to for `source`.
  static uint32_t vector_address(unsigned source);
  // The "B vector" instruction placed at 0x18 for `source`.
  static uint32_t branch_word(unsigned source) {
    return 0xea000000u | ((vector_address(source) - 0x20) >> 2);
  }

 private:
  static constexpr uint32_t kSourceMask = (1u << irq::kSourceCount) - 1;

  uint32_t register_value(uint32_t offset) const;
  // Recomputes the selection and both lines from the registers; every change calls it.
  void update();
  void recompute_priorities();
  // The source of `candidates` with the best priority, or -1.
  int best_of(uint32_t candidates) const;
  std::optional<uint32_t> on_vector_fetch();

  sim::Machine& machine_;
  uint32_t intcon_ = 0, intpnd_ = 0, intmod_ = 0, intmsk_ = 0;
  uint32_t i_pslv_ = 0, i_pmst_ = 0, i_ispr_ = 0;
  uint32_t level_ = 0;  // level sources now active
  // Sources from the highest priority down, and each source's place in that order.
  uint8_t order_[irq::kSourceCount] = {};
  uint8_t rank_[irq::kSourceCount] = {};
  std::optional<unsigned> selected_irq_;
  int selected_fiq_ = -1;
  std::vector<std::pair<int, std::function<void()>>> lines_listeners_;
  int next_listener_ = 0;
};

}  // namespace ev40::soc
