// A bus of plain RAM blocks, for tests, benchmarks and small machines: each block is direct
// memory with its own wait states; an access outside every block aborts.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "cpu/bus.h"

namespace ev40::cpu {

class MemoryBus : public Bus {
 public:
  // Adds a zero-filled block. `base` and `size` must be multiples of 4 KB.
  uint8_t* add_ram(uint32_t base, uint32_t size, uint8_t wait_n = 0, uint8_t wait_s = 0) {
    blocks_.push_back(std::make_unique<uint8_t[]>(size));
    std::memset(blocks_.back().get(), 0, size);
    FastRegion region;
    region.base = base;
    region.size = size;
    region.host = blocks_.back().get();
    region.writable = true;
    for (int w = 0; w < 3; ++w) {
      region.waits[0][w] = wait_n;
      region.waits[1][w] = wait_s;
    }
    regions_.push_back(region);
    return region.host;
  }

  uint8_t* host(uint32_t address) {
    for (auto& r : regions_)
      if (address - r.base < r.size) return r.host + (address - r.base);
    return nullptr;
  }
  void write_bytes(uint32_t address, const void* data, size_t n) {
    std::memcpy(host(address), data, n);
  }
  uint32_t read32(uint32_t address) {
    uint32_t v;
    std::memcpy(&v, host(address), 4);
    return v;
  }

  BusReply read(uint32_t address, Width width, Access, bool sequential) override {
    const FastRegion* r = find(address);
    if (!r) return {0, 0, true};
    uint32_t v = 0;
    std::memcpy(&v, r->host + (address - r->base), static_cast<size_t>(width));
    return {v, r->waits[sequential][width_index(width)], false};
  }
  BusReply write(uint32_t address, Width width, uint32_t value, bool sequential) override {
    const FastRegion* r = find(address);
    if (!r) return {0, 0, true};
    std::memcpy(r->host + (address - r->base), &value, static_cast<size_t>(width));
    return {0, r->waits[sequential][width_index(width)], false};
  }
  std::span<const FastRegion> fast_regions() override { return regions_; }

 private:
  const FastRegion* find(uint32_t address) const {
    for (auto& r : regions_)
      if (address - r.base < r.size) return &r;
    return nullptr;
  }

  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::vector<FastRegion> regions_;
};

}  // namespace ev40::cpu
