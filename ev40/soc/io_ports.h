// The S3C44B0X's I/O ports A..G (71 pins) and its external interrupts EINT0..7 (S3C44B0X manual,
// chapter "I/O ports"; registers at 0x01d20000).
//
// Each pin is an input, an output or one of its functions as its PCONx field says: port A and
// B 1 bit a pin (0 output, 1 function; no input mode), ports C, D, E and G 2 bits a pin (00
// input, 01 output, 10/11 functions), port F 2 bits for PF0..PF4 at [9:0] and 3 bits for
// PF5..PF8 at [21:10] (000 input, 001 output, others functions). Port G's function 11 is
// EINTn on PGn.
//
// How unclear points of the manual are read here:
// - PDATx holds the output latch of every pin (a write to an input pin's bit is kept and
//   shows once the pin becomes an output). A read gives the latch for output pins and the
//   level on the pin for input and function pins, so that pins used as EINT still read the
//   push-buttons and the keypad and touch lines. Bits above the port's width read 0.
// - The board side sets the level on each pin; nothing connected reads high. Pull-ups
//   (PUPx, 0 = on) are storage only: with nothing connected a pin reads high either way.
//   PDATx's reset value is undefined in the manual: the latches reset to 0.
// - EXTINT gives each EINTn 3 bits at [4n+2:4n]: 000 low level, 001 high level, 01x falling
//   edge, 10x rising edge, 11x both edges. A pin detects only while PCONG selects EINT for
//   it, and only a change of its level is an edge: configuring the pin or changing its
//   trigger is not. EINT0..3 request their own sources; EINT4..7 set their EXTINTPND bit
//   (EINT4 bit 0 .. EINT7 bit 3) and request the shared source. A level trigger holds its
//   source (and, for EINT4..7, its EXTINTPND bit) pending while the level lasts, again
//   after each clear; an edge requests once. EXTINTPND is write-1-to-clear.
// - SPUCR (data bus pull-ups, high-impedance in STOP) is storage.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/device.h"
#include "sim/state_stream.h"

namespace ev40::sim {
class Machine;
}

namespace ev40::soc {

class InterruptController;

class IoPorts : public sim::Device {
 public:
  static constexpr uint32_t kBase = 0x01d20000;
  static constexpr uint32_t kSize = 0x58;
  static constexpr int kPortCount = 7;  // A..G

  enum Register : uint32_t {
    kPcona = 0x00, kPdata = 0x04,
    kPconb = 0x08, kPdatb = 0x0c,
    kPconc = 0x10, kPdatc = 0x14, kPupc = 0x18,
    kPcond = 0x1c, kPdatd = 0x20, kPupd = 0x24,
    kPcone = 0x28, kPdate = 0x2c, kPupe = 0x30,
    kPconf = 0x34, kPdatf = 0x38, kPupf = 0x3c,
    kPcong = 0x40, kPdatg = 0x44, kPupg = 0x48,
    kSpucr = 0x4c,
    kExtint = 0x50,
    kExtintpnd = 0x54,
  };

  enum class PinMode { Input, Output, Function };

  IoPorts(sim::Machine& machine, InterruptController& intc);

  const char* name() const override { return "ports"; }
  uint32_t read(uint32_t offset, sim::Width width) override { return peek(offset, width); }
  sim::Time read_steady_until(uint32_t, sim::Width) const override { return sim::kNever; }
  void write(uint32_t offset, uint32_t value, sim::Width width) override;
  uint32_t peek(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

  // Board side. `port` is 'A'..'G'; pins out of range are ignored (read false).
  // The level the board puts on a pin (default high: nothing connected).
  void set_input(char port, int pin, bool level);
  // The level of the pin: the output latch while the pin is an output, else the level the
  // board puts on it.
  bool output_level(char port, int pin) const;
  bool is_output(char port, int pin) const;
  PinMode pin_mode(char port, int pin) const;
  // Called with the port's letter whenever the level or the direction of its output pins
  // changes (a PDATx or PCONx write that changes them, a reset).
  void set_output_listener(std::function<void(char port)> listener) {
    output_listener_ = std::move(listener);
  }

 private:
  struct Port {
    uint32_t pcon = 0, pdat = 0, pup = 0;
    uint32_t input = 0;  // levels the board puts on the pins
  };
  struct Driven {
    uint32_t mask, level;
    bool operator==(const Driven&) const = default;
  };

  static int index_of(char port);
  static unsigned field_of(int port, uint32_t pcon, int pin);
  static PinMode mode_of(int port, uint32_t pcon, int pin);
  uint32_t output_mask(int port) const;
  uint32_t pin_levels(int port) const;
  Driven driven(int port) const;
  uint32_t register_value(uint32_t offset) const;

  bool eint_enabled(int n) const;  // PGn is configured as EINTn
  unsigned eint_mode(int n) const { return (extint_ >> (4 * n)) & 7; }
  void eint_edge(int n, bool old_level, bool new_level);
  // Holds the sources of the level-triggered EINTs whose level is present.
  void update_eint_levels();

  sim::Machine& machine_;
  InterruptController& intc_;
  Port ports_[kPortCount];
  uint32_t spucr_ = 0, extint_ = 0, extintpnd_ = 0;
  std::function<void(char)> output_listener_;
};

}  // namespace ev40::soc
