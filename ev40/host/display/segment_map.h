// The board's segment display as a person reads it. The latch at 0x02140000 holds a byte;
// which bit lights which segment is the board's wiring, which no document gives: `ev40 run
// --segments MAP` sets it. MAP names each segment's bit, comma-separated, and optionally the
// level that lights a segment:
//
//     a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=7,active=high      (the default)
//
// a..g are the usual segments (a top, b top right, c bottom right, d bottom, e bottom left,
// f top left, g middle), dp the decimal point. Every one of a..g needs a bit of its own; dp
// may be left out (not wired). active=low means a segment lights while its bit is 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ev40::host {

struct SegmentMap {
  static constexpr int kSegments = 8;  // a b c d e f g dp
  std::array<int8_t, kSegments> bit = {0, 1, 2, 3, 4, 5, 6, 7};  // the latch bit, or -1
  bool active_low = false;
};

std::optional<SegmentMap> parse_segment_map(std::string_view text, std::string& error);

// The segments lit by `value` as one bit per segment (a in bit 0 .. dp in bit 7).
uint8_t lit_segments(uint8_t value, const SegmentMap& map);

// What the display shows: "dark", the lit segments ("lit a c e f g"), and the digit or letter
// they form when they form one ("'E', lit a d e f g"; a lit point adds '.').
std::string describe_segments(uint8_t value, const SegmentMap& map);

}  // namespace ev40::host
