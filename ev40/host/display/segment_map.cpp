/*
 * Parses the wiring text of a seven-segment display and puts a latch byte into words.
 * parse_segment_map maps segment numbers to latch bits; lit_segments uses that map to turn the raw
 * byte into a mask in fixed segment order, applying the active level; describe_segments names the
 * segments in the mask and looks up its shape among the glyphs. The order a..g, dp is shared by
 * kNames, the map's indices, the mask's bits and the glyphs, so it can only change in all of them
 * together.
 */
#include "host/display/segment_map.h"

#include <charconv>

#include "host/options.h"

namespace ev40::host {

namespace {

constexpr const char* kNames[SegmentMap::kSegments] = {"a", "b", "c", "d", "e", "f", "g", "dp"};
constexpr int kPoint = 7;

// Digits and the letters a seven-segment display can show unambiguously, as segments
// (a in bit 0 .. g in bit 6).
struct Glyph {
  uint8_t segments;
  char shows;
};
// The shapes are all different, so the first match is the only one. 'E' is 0x79: bits 0, 3, 4, 5
// and 6, hence a, d, e, f and g.
constexpr Glyph kGlyphs[] = {
    {0x3f, '0'}, {0x06, '1'}, {0x5b, '2'}, {0x4f, '3'}, {0x66, '4'}, {0x6d, '5'}, {0x7d, '6'},
    {0x07, '7'}, {0x7f, '8'}, {0x6f, '9'}, {0x77, 'A'}, {0x7c, 'b'}, {0x39, 'C'}, {0x58, 'c'},
    {0x5e, 'd'}, {0x79, 'E'}, {0x71, 'F'}, {0x76, 'H'}, {0x74, 'h'}, {0x1e, 'J'}, {0x38, 'L'},
    {0x54, 'n'}, {0x5c, 'o'}, {0x73, 'P'}, {0x50, 'r'}, {0x78, 't'}, {0x3e, 'U'}, {0x1c, 'u'},
    {0x6e, 'y'}, {0x40, '-'}, {0x08, '_'},
};

int segment_index(std::string_view name) {
  for (int i = 0; i < SegmentMap::kSegments; ++i)
    if (name == kNames[i]) return i;
  return -1;
}

}  // namespace

std::optional<SegmentMap> parse_segment_map(std::string_view text, std::string& error) {
  SegmentMap map;
  // The default wiring is dropped, so a segment the text leaves out stays at -1; the active level
  // keeps its default, high.
  map.bit.fill(-1);
  bool active_given = false;
  std::string quoted;  // appended, not "'" + ...: GCC 12 warns falsely (-Wrestrict) on that
  quoted.append(1, '\'').append(text).append(1, '\'');
  for (const std::string_view item : comma_separated(text)) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      error = "--segments: '" + std::string(item) + "' in " + quoted +
              " is not SEGMENT=BIT (e.g. a=0,b=1,c=2,d=3,e=4,f=5,g=6,dp=7)";
      return std::nullopt;
    }
    const std::string_view key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "active") {
      if (value != "high" && value != "low") {
        error = "--segments: active=" + std::string(value) + " in " + quoted + ": it is high or low";
        return std::nullopt;
      }
      if (active_given) {
        error = "--segments: active named twice in " + quoted;
        return std::nullopt;
      }
      active_given = true;
      map.active_low = value == "low";
      continue;
    }
    const int segment = segment_index(key);
    if (segment < 0) {
      error = "--segments: unknown segment '" + std::string(key) + "' in " + quoted +
              " (a, b, c, d, e, f, g, dp, or active=high|low)";
      return std::nullopt;
    }
    int bit = -1;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), bit);
    // from_chars stops at the first character that is no digit, so end has to reach the end of the
    // value: '3x' and '1=2' fail here.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || bit < 0 || bit > 7) {
      error = "--segments: " + std::string(key) + "=" + std::string(value) + " in " + quoted +
              ": the bit is 0..7";
      return std::nullopt;
    }
    if (map.bit[segment] >= 0) {
      error = "--segments: segment " + std::string(key) + " named twice in " + quoted;
      return std::nullopt;
    }
    // Segments not yet named hold -1 and so never equal a bit of 0..7.
    for (int other = 0; other < SegmentMap::kSegments; ++other)
      if (map.bit[other] == bit) {
        error = "--segments: bit " + std::to_string(bit) + " given to both " + kNames[other] +
                " and " + std::string(key) + " in " + quoted;
        return std::nullopt;
      }
    map.bit[segment] = static_cast<int8_t>(bit);
  }
  // The loop ends before kPoint, so dp alone may stay at -1.
  for (int segment = 0; segment < kPoint; ++segment)
    if (map.bit[segment] < 0) {
      error = "--segments: segment " + std::string(kNames[segment]) + " has no bit in " + quoted;
      return std::nullopt;
    }
  return map;
}

uint8_t lit_segments(uint8_t value, const SegmentMap& map) {
  uint8_t lit = 0;
  for (int segment = 0; segment < SegmentMap::kSegments; ++segment) {
    // An unwired dp would otherwise shift by -1, which is undefined.
    if (map.bit[segment] < 0) continue;
    const bool high = (value >> map.bit[segment]) & 1;
    // With the default wiring 0x79 gives the mask 0x79; with the same bits active low, its
    // complement 0x86 does.
    if (high != map.active_low) lit |= static_cast<uint8_t>(1u << segment);
  }
  return lit;
}

std::string describe_segments(uint8_t value, const SegmentMap& map) {
  const uint8_t lit = lit_segments(value, map);
  if (lit == 0) return "dark";
  std::string names;
  for (int segment = 0; segment < SegmentMap::kSegments; ++segment)
    if (lit & (1u << segment)) names += std::string(names.empty() ? "" : " ") + kNames[segment];
  const uint8_t shape = lit & 0x7f;
  for (const Glyph& glyph : kGlyphs)
    if (glyph.segments == shape) {
      std::string shows(1, glyph.shows);
      if (lit & (1u << kPoint)) shows += '.';
      return "'" + shows + "', lit " + names;
    }
  // lit is not zero here, so an empty shape leaves only the point.
  if (shape == 0) return "'.', lit dp";
  return "lit " + names;
}

}  // namespace ev40::host
