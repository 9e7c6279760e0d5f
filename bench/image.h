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

// Built from bench/image/ by the cross compiler (generated sources): the work as ARM code and
// as Thumb code (with an ARM entry stub).
extern const Image kBenchImage;
extern const Image kBenchThumbImage;

}  // namespace ev40::bench
