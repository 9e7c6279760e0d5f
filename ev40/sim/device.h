// A block of registers on the bus: a peripheral of the chip or a part of the board.
#pragma once

#include <cstdint>

#include "cpu/bus.h"
#include "sim/time.h"

namespace ev40::sim {

using cpu::Width;

class Device {
 public:
  virtual ~Device() = default;
  virtual const char* name() const = 0;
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
  // Back to the power-on state (board reset, watchdog reset).
  virtual void reset() {}
};

}  // namespace ev40::sim
