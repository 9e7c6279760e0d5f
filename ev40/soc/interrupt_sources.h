// The S3C44B0X's interrupt sources by their bit in INTPND, INTMSK, INTMOD, I_ISPR and I_ISPC.
// Bit 26 of INTMSK is the global mask. The order of the bits is also the controller's
// priority order after reset (highest bit first).
#pragma once

namespace ev40::soc::irq {

enum Source : unsigned {
  kAdc = 0,
  kRtc = 1,  // alarm
  kUtxd1 = 2,
  kUtxd0 = 3,
  kSio = 4,
  kIic = 5,
  kUrxd1 = 6,
  kUrxd0 = 7,
  kTimer5 = 8,
  kTimer4 = 9,
  kTimer3 = 10,
  kTimer2 = 11,
  kTimer1 = 12,
  kTimer0 = 13,
  kUerr01 = 14,
  kWdt = 15,
  kBdma1 = 16,
  kBdma0 = 17,
  kZdma1 = 18,
  kZdma0 = 19,
  kTick = 20,
  kEint4567 = 21,
  kEint3 = 22,
  kEint2 = 23,
  kEint1 = 24,
  kEint0 = 25,
};

constexpr unsigned kSourceCount = 26;
constexpr unsigned kGlobalMaskBit = 26;

}  // namespace ev40::soc::irq
