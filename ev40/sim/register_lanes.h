// Registers are little-endian 32-bit words; a byte or halfword access reaches one lane of its
// word. Every device reads and merges its lanes with these.
#pragma once

#include <cstdint>

#include "cpu/bus.h"

namespace ev40::sim {

constexpr uint32_t lane_mask(cpu::Width w) {
  return w == cpu::Width::Byte ? 0xffu : (w == cpu::Width::Half ? 0xffffu : 0xffffffffu);
}

constexpr unsigned lane_shift(uint32_t offset) { return 8 * (offset & 3); }

// What an access of `w` at `offset` reads from the register word `word`.
constexpr uint32_t read_lane(uint32_t word, uint32_t offset, cpu::Width w) {
  return (word >> lane_shift(offset)) & lane_mask(w);
}

// The register word after a write of `value` (`w` at `offset`) that may change only the bits
// in `writable`.
constexpr uint32_t write_lane(uint32_t word, uint32_t offset, uint32_t value, cpu::Width w,
                              uint32_t writable = ~0u) {
  const uint32_t mask = (lane_mask(w) << lane_shift(offset)) & writable;
  return (word & ~mask) | ((value << lane_shift(offset)) & mask);
}

}  // namespace ev40::sim
