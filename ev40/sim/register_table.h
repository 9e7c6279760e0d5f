// A block's register map by name, one row a register: its offset from the block's base and the
// name its chip's manual gives it. Every register is a little-endian word (a byte or halfword
// access reaches one lane of it, sim/register_lanes.h), so a row names the four bytes of its
// word; an offset in no row's word is a gap of the block's map, where the block has no register.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ev40::sim {

struct RegisterName {
  uint32_t offset;
  const char* name;
};

// The name of the register whose word holds `offset`, or nullptr in a gap.
template <size_t N>
constexpr const char* register_at(const RegisterName (&table)[N], uint32_t offset) {
  const uint32_t word = offset & ~3u;
  // Where the map has no gap before it, row k is the register at 4k (the bus asks on every
  // device access).
  if (word / 4 < N && table[word / 4].offset == word) return table[word / 4].name;
  for (const RegisterName& r : table)
    if (r.offset == word) return r.name;
  return nullptr;
}

}  // namespace ev40::sim
