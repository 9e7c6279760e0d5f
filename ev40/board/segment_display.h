// The S3CEV40's segment display: an 8-bit latch on chip select 1 at 0x02140000 that holds the
// byte last written and drives the display's segments from it. Which bit lights which segment
// is the board's wiring and is left to the front ends.
//
// The latch has one address: a write at its offset 0 of any width latches the low byte (the
// board decodes no address lines below it); a write elsewhere in its word is ignored. A read
// returns the latched value in every byte lane, with no side effect (the latch itself cannot
// be read back on the board; the value is what the display shows).
#pragma once

#include <cstdint>
#include <functional>

#include "sim/device.h"
#include "sim/state_stream.h"

namespace ev40::board {

class SegmentDisplay : public sim::Device {
 public:
  static constexpr uint32_t kBase = 0x02140000;
  static constexpr uint32_t kSize = 4;

  const char* name() const override { return "segments"; }
  uint32_t read(uint32_t offset, sim::Width width) override { return peek(offset, width); }
  void write(uint32_t offset, uint32_t value, sim::Width width) override;
  uint32_t peek(uint32_t offset, sim::Width width) const override;
  const char* register_name(uint32_t offset) const override;
  void reset() override;
  void save(sim::StateWriter& w) const override;
  void restore(sim::StateReader& r) override;

  uint8_t value() const { return value_; }
  uint64_t writes() const { return writes_; }
  void set_write_listener(std::function<void()> listener) { write_listener_ = std::move(listener); }

 private:
  uint8_t value_ = 0;
  uint64_t writes_ = 0;
  std::function<void()> write_listener_;
};

}  // namespace ev40::board
