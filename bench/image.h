// The benchmark image as the runners see it: raw bytes loaded at `base`, started at `entry`,
// finished when the PC reaches `done` (the `bench_done` loop), with the result in r0.
#pragma once

#include <cstdint>
#include <span>

namespace ev40::bench {

struct Image {
  std::span<const uint8_t> bytes;
  uint32_t base;
  uint32_t entry;
  uint32_t done;
};

// Built from bench/image/ by the cross compiler (generated source).
extern const Image kBenchImage;

}  // namespace ev40::bench
