#include "board/segment_display.h"

namespace ev40::board {

void SegmentDisplay::write(uint32_t offset, uint32_t value, sim::Width) {
  if (offset != 0) return;
  value_ = static_cast<uint8_t>(value);
  ++writes_;
  if (write_listener_) write_listener_();
}

uint32_t SegmentDisplay::peek(uint32_t, sim::Width width) const {
  const uint32_t lanes = value_ * 0x01010101u;
  return width == sim::Width::Word ? lanes : lanes & ((1u << (8 * static_cast<unsigned>(width))) - 1);
}

const char* SegmentDisplay::register_name(uint32_t offset) const {
  return offset == 0 ? "SEGS" : nullptr;
}

// The latch powers up cleared (every segment dark). The count of writes is the host's view
// and keeps counting across resets, so that a front end never sees it go back.
void SegmentDisplay::reset() {
  value_ = 0;
  if (write_listener_) write_listener_();
}

// The count of writes moves on rather than back, so that whoever shows the digits shows them
// again.
void SegmentDisplay::save(sim::StateWriter& w) const {
  w.begin_section("segd");
  w.u8(value_);
  w.end_section();
}

void SegmentDisplay::restore(sim::StateReader& r) {
  r.begin_section("segd");
  value_ = r.u8();
  r.end_section();
  ++writes_;
}

}  // namespace ev40::board
