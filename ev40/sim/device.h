// What the board is made of: components with state of their own (every block of the chip and
// every part of the board), and of those the devices, which answer a window of the bus.
#pragma once

#include <cstdint>
#include <vector>

#include "cpu/bus.h"
#include "sim/register_lanes.h"
#include "sim/state_stream.h"
#include "sim/time.h"

namespace ev40::sim {

using cpu::Width;

class Event;

// A block of the chip or a part of the board, as the board drives it: reset, saved, restored,
// and the owner of its events. The board keeps one table of them, whose order is the order of
// every one of these operations.
class Component {
 public:
  virtual ~Component() = default;
  virtual const char* name() const = 0;
  // Back to the power-on state (board reset, watchdog reset); nothing for a part that a
  // reset leaves as it is (what a person holds down).
  virtual void reset() {}
  // Its registers and internal state, in a section of its own of a saved board. The times
  // of its events are the scheduler's to save; restore() fails (StateReader::fail) on bytes
  // that no run could have left.
  virtual void save(StateWriter& w) const = 0;
  virtual void restore(StateReader& r) = 0;
  // Its events, in a fixed order: a saved state names them by their place in the board's list.
  virtual void add_events(std::vector<Event*>& /*out*/) {}
};

// A block of registers on the bus.
class Device : public Component {
 public:
  // `offset` is from the device's base; `value` and the result are in the low `width` bytes.
  virtual uint32_t read(uint32_t offset, Width width) = 0;
  virtual void write(uint32_t offset, uint32_t value, Width width) = 0;
  // What read() would return, without its side effects (debugger, traces).
  virtual uint32_t peek(uint32_t offset, Width width) const = 0;
  // For the machine's fast-forward of polling loops: whether read() of `offset` has no side
  // effect, and until when it keeps returning what it returns now. kNever: its value changes
  // only when an event fires, a register is written or an input reaches the board; a time: it
  // changes by itself then (a count derived from time); 0, the default: the read has side
  // effects, or nothing is promised.
  virtual Time read_steady_until(uint32_t /*offset*/, Width /*width*/) const { return 0; }
  // The name of the register at `offset`, or nullptr where the block has none.
  virtual const char* register_name(uint32_t offset) const = 0;
};

// A block whose registers are little-endian words that read without side effects: read() is
// peek(), a byte or halfword reads its lane of the word, and a byte or halfword write reaches
// the block as the whole word with that lane merged in.
class WordRegisterDevice : public Device {
 public:
  uint32_t read(uint32_t offset, Width width) override { return peek(offset, width); }
  uint32_t peek(uint32_t offset, Width width) const override {
    return read_lane(read_word(offset & ~3u), offset, width);
  }
  void write(uint32_t offset, uint32_t value, Width width) override {
    const uint32_t word = offset & ~3u;
    write_word(word, write_lane(read_word(word), offset, value, width));
  }

 protected:
  // The register at `offset` (a multiple of 4) as a read gives it (0 in a gap), and a write of
  // the whole word to it.
  virtual uint32_t read_word(uint32_t offset) const = 0;
  virtual void write_word(uint32_t offset, uint32_t value) = 0;
};

}  // namespace ev40::sim
