/*
 * Models the chip's ports A to G and the external interrupts that enter through port G. The board
 * sets pin levels with set_input() and the core writes the registers; pin_levels() combines both
 * into what PDAT reads. Writes and resets compare driven() before and after, so the output
 * listener hears only of real changes. On port G, eint_edge() requests interrupts for transitions
 * while update_eint_levels() keeps level-triggered sources in step with the pins, EXTINT and
 * PCONG.
 */
#include "soc/io_ports.h"

#include "sim/machine.h"
#include "sim/register_lanes.h"
#include "sim/register_table.h"
#include "soc/interrupt_controller.h"

namespace ev40::soc {

using cpu::Width;

namespace {

struct PortInfo {
  char letter;
  int pins;
  uint32_t pcon, pdat, pup;  // offsets; pup 0 where the port has none
  uint32_t pcon_reset, pcon_mask;
};

// The rows must stay in letter order, because index_of() turns a letter into an index here and
// into ports_. Port F's PCON mask has 22 bits: five 2-bit fields and four 3-bit ones.
constexpr PortInfo kPorts[IoPorts::kPortCount] = {
    {'A', 10, IoPorts::kPcona, IoPorts::kPdata, 0, 0x3ff, 0x3ff},
    {'B', 11, IoPorts::kPconb, IoPorts::kPdatb, 0, 0x7ff, 0x7ff},
    {'C', 16, IoPorts::kPconc, IoPorts::kPdatc, IoPorts::kPupc, 0xaaaaaaaa, 0xffffffff},
    {'D', 8, IoPorts::kPcond, IoPorts::kPdatd, IoPorts::kPupd, 0, 0xffff},
    {'E', 9, IoPorts::kPcone, IoPorts::kPdate, IoPorts::kPupe, 0, 0x3ffff},
    {'F', 9, IoPorts::kPconf, IoPorts::kPdatf, IoPorts::kPupf, 0, 0x3fffff},
    {'G', 8, IoPorts::kPcong, IoPorts::kPdatg, IoPorts::kPupg, 0, 0xffff},
};
constexpr int kA = 0, kB = 1, kF = 5, kG = 6;

constexpr uint32_t kSpucrReset = 0x4;
constexpr uint32_t kExtintMask = 0x77777777;  // bit 4n+3 reserved

constexpr uint32_t pin_mask(int port) { return (1u << kPorts[port].pins) - 1; }

// The interrupt source of EINT0..3.
constexpr unsigned eint_source(int n) { return irq::kEint0 - static_cast<unsigned>(n); }

}  // namespace

IoPorts::IoPorts(sim::Machine& machine, InterruptController& intc)
    : machine_(machine), intc_(intc) {
  // Undriven inputs start high. This comes before reset(), which already evaluates port G's
  // levels.
  for (int p = 0; p < kPortCount; ++p) ports_[p].input = pin_mask(p);
  reset();
}

// Input levels survive a reset because they belong to the board. With the reset PCON values no pin
// is an output, so the listener is told of exactly the ports that were driving something, and only
// after every port has its new state.
void IoPorts::reset() {
  Driven before[kPortCount];
  for (int p = 0; p < kPortCount; ++p) {
    before[p] = driven(p);
    ports_[p].pcon = kPorts[p].pcon_reset;
    ports_[p].pdat = 0;
    ports_[p].pup = 0;
  }
  spucr_ = kSpucrReset;
  extint_ = 0;
  extintpnd_ = 0;
  update_eint_levels();
  if (output_listener_)
    for (int p = 0; p < kPortCount; ++p)
      if (driven(p) != before[p]) output_listener_(kPorts[p].letter);
}

// Accepts either case and gives -1 for any other character, which callers must check before
// indexing.
int IoPorts::index_of(char port) {
  if (port >= 'a' && port <= 'g') port = static_cast<char>(port - 'a' + 'A');
  return port >= 'A' && port <= 'G' ? port - 'A' : -1;
}

// Ports A and B use one bit per pin and the others two, except that port F's pins 5..8 use three
// bits starting at bit 10. Pin 6 of port F is thus read from bits 15..13.
unsigned IoPorts::field_of(int port, uint32_t pcon, int pin) {
  if (port == kA || port == kB) return (pcon >> pin) & 1;
  if (port == kF && pin >= 5) return (pcon >> (10 + 3 * (pin - 5))) & 7;
  return (pcon >> (2 * pin)) & 3;
}

// A zero field means output on ports A and B but input on the others.
IoPorts::PinMode IoPorts::mode_of(int port, uint32_t pcon, int pin) {
  const unsigned f = field_of(port, pcon, pin);
  if (port == kA || port == kB) return f ? PinMode::Function : PinMode::Output;
  if (f == 0) return PinMode::Input;
  return f == 1 ? PinMode::Output : PinMode::Function;
}

uint32_t IoPorts::output_mask(int port) const {
  uint32_t mask = 0;
  for (int pin = 0; pin < kPorts[port].pins; ++pin)
    if (mode_of(port, ports_[port].pcon, pin) == PinMode::Output) mask |= 1u << pin;
  return mask;
}

// Output pins read the latch; input and function pins read the board's level. On port D with PCON
// 1, latch 0x03 and input 0xfc, pin 0 comes from the latch and the rest from the input, giving
// 0xfd.
uint32_t IoPorts::pin_levels(int port) const {
  const uint32_t out = output_mask(port);
  return ((ports_[port].pdat & out) | (ports_[port].input & ~out)) & pin_mask(port);
}

IoPorts::Driven IoPorts::driven(int port) const {
  const uint32_t out = output_mask(port);
  // Latch bits of pins that are not outputs are masked away, so writing them does not count as a
  // change.
  return {out, ports_[port].pdat & out};
}

// The level is stored even while the pin is an output, and shows once the pin is switched to
// input. Unknown ports and pins are ignored.
void IoPorts::set_input(char port, int pin, bool level) {
  const int p = index_of(port);
  if (p < 0 || pin < 0 || pin >= kPorts[p].pins) return;
  const uint32_t bit = 1u << pin;
  const bool old = ports_[p].input & bit;
  // A repeated level is no edge; eint_edge() relies on being called only for real transitions.
  if (old == level) return;
  ports_[p].input = level ? ports_[p].input | bit : ports_[p].input & ~bit;
  if (p == kG) {
    eint_edge(pin, old, level);
    update_eint_levels();
  }
}

bool IoPorts::output_level(char port, int pin) const {
  const int p = index_of(port);
  if (p < 0 || pin < 0 || pin >= kPorts[p].pins) return false;
  return pin_levels(p) & (1u << pin);
}

bool IoPorts::is_output(char port, int pin) const {
  return pin_mode(port, pin) == PinMode::Output;
}

IoPorts::PinMode IoPorts::pin_mode(char port, int pin) const {
  const int p = index_of(port);
  if (p < 0 || pin < 0 || pin >= kPorts[p].pins) return PinMode::Input;
  return mode_of(p, ports_[p].pcon, pin);
}

bool IoPorts::eint_enabled(int n) const { return field_of(kG, ports_[kG].pcon, n) == 3; }

void IoPorts::eint_edge(int n, bool old_level, bool new_level) {
  if (!eint_enabled(n)) return;
  // Dropping the low bit folds each pair of edge codes into one. Level modes 0 and 1 become 0,
  // which matches no edge below and is left to update_eint_levels().
  const unsigned mode = eint_mode(n) & 6;  // 01x falling, 10x rising, 11x both
  const bool falling = old_level && !new_level;
  const bool fires = (falling && (mode == 2 || mode == 6)) || (!falling && (mode == 4 || mode == 6));
  if (!fires) return;
  if (n < 4) {
    intc_.request(eint_source(n));
  } else {
    // EINT4..7 share one source, so EXTINTPND records which pin fired: EINT6 sets bit 2.
    extintpnd_ |= 1u << (n - 4);
    intc_.request(irq::kEint4567);
  }
}

// Mode 0 is active on a low pin and mode 1 on a high one. Inactive sources are reported too, so
// disabling a pin or changing its mode withdraws its level.
void IoPorts::update_eint_levels() {
  bool shared = false;
  for (int n = 0; n < 8; ++n) {
    const unsigned mode = eint_mode(n);
    const bool level = ports_[kG].input & (1u << n);
    const bool active = eint_enabled(n) && mode <= 1 && level == (mode == 1);
    if (n < 4) {
      intc_.set_level(eint_source(n), active);
    } else if (active) {
      // The bit is only set here; when the level goes away it stays until EXTINTPND is written.
      extintpnd_ |= 1u << (n - 4);
      shared = true;
    }
  }
  intc_.set_level(irq::kEint4567, shared);
}

uint32_t IoPorts::register_value(uint32_t offset) const {
  for (int p = 0; p < kPortCount; ++p) {
    const PortInfo& info = kPorts[p];
    if (offset == info.pcon) return ports_[p].pcon;
    if (offset == info.pdat) return pin_levels(p);
    // Ports without a pull-up register hold 0 in pup, so the first test keeps offset 0 from
    // matching them.
    if (info.pup && offset == info.pup) return ports_[p].pup;
  }
  switch (offset) {
    case kSpucr: return spucr_;
    case kExtint: return extint_;
    case kExtintpnd: return extintpnd_;
    default: return 0;
  }
}

uint32_t IoPorts::peek(uint32_t offset, Width width) const {
  const uint32_t word = register_value(offset & ~3u);
  return sim::read_lane(word, offset, width);
}

void IoPorts::write(uint32_t offset, uint32_t value, Width width) {
  const uint32_t reg = offset & ~3u;
  for (int p = 0; p < kPortCount; ++p) {
    const PortInfo& info = kPorts[p];
    Port& port = ports_[p];
    if (reg == info.pcon || reg == info.pdat) {
      // Taken before the register changes, since both PCON and PDAT writes can alter what the port
      // drives.
      const Driven before = driven(p);
      if (reg == info.pcon)
        port.pcon = sim::write_lane(port.pcon, offset, value, width, info.pcon_mask);
      else
        port.pdat = sim::write_lane(port.pdat, offset, value, width, pin_mask(p));
      // Enabling an EINT function can expose a level already present on the pin. No edge is raised
      // by reconfiguring.
      if (p == kG && reg == info.pcon) update_eint_levels();
      if (output_listener_ && driven(p) != before) output_listener_(info.letter);
      return;
    }
    if (info.pup && reg == info.pup) {
      // Pull-ups are stored and read back but do not affect pin_levels().
      port.pup = sim::write_lane(port.pup, offset, value, width, pin_mask(p));
      return;
    }
  }
  switch (reg) {
    case kSpucr: spucr_ = sim::write_lane(spucr_, offset, value, width, 0x7); break;
    case kExtint:
      extint_ = sim::write_lane(extint_, offset, value, width, kExtintMask);
      update_eint_levels();
      break;
    case kExtintpnd:
      // Writing ones clears: 0x5 with 0x4 written leaves 0x1.
      extintpnd_ &= ~(sim::write_lane(0, offset, value, width) & 0xf);
      update_eint_levels();  // a level still present sets its bit again
      break;
    default: break;
  }
}

const char* IoPorts::register_name(uint32_t offset) const {
  static constexpr sim::RegisterName kRegisters[] = {
      {kPcona, "PCONA"}, {kPdata, "PDATA"}, {kPconb, "PCONB"}, {kPdatb, "PDATB"},
      {kPconc, "PCONC"}, {kPdatc, "PDATC"}, {kPupc, "PUPC"},   {kPcond, "PCOND"},
      {kPdatd, "PDATD"}, {kPupd, "PUPD"},   {kPcone, "PCONE"}, {kPdate, "PDATE"},
      {kPupe, "PUPE"},   {kPconf, "PCONF"}, {kPdatf, "PDATF"}, {kPupf, "PUPF"},
      {kPcong, "PCONG"}, {kPdatg, "PDATG"}, {kPupg, "PUPG"},   {kSpucr, "SPUCR"},
      {kExtint, "EXTINT"}, {kExtintpnd, "EXTINTPND"},
  };
  return sim::register_at(kRegisters, offset);
}

// The pins' input levels are saved with the registers: the board's parts put them there.
void IoPorts::save(sim::StateWriter& w) const {
  w.begin_section("port");
  for (const Port& p : ports_)
    for (uint32_t v : {p.pcon, p.pdat, p.pup, p.input}) w.u32(v);
  for (uint32_t v : {spucr_, extint_, extintpnd_}) w.u32(v);
  w.end_section();
}

// Neither the listener nor the interrupt controller is told here; the controller restores its own
// record of active levels.
void IoPorts::restore(sim::StateReader& r) {
  r.begin_section("port");
  for (Port& p : ports_)
    for (uint32_t* v : {&p.pcon, &p.pdat, &p.pup, &p.input}) *v = r.u32();
  for (uint32_t* v : {&spucr_, &extint_, &extintpnd_}) *v = r.u32();
  r.end_section();
}

}  // namespace ev40::soc
