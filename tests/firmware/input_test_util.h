// What the input drivers' tests share: the image started as the drivers expect it (sys_init's
// ports and interrupt controller, timers_init's calibrated delay), and a few addresses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "host/fixture.h"

namespace ev40::host::input_test {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::Time;

constexpr uint32_t kPdatg = 0x01d20044;
constexpr uint32_t kPdate = 0x01d2002c;
constexpr uint32_t kExtintpnd = 0x01d20054;
constexpr uint32_t kIntmsk = 0x01e0000c;
constexpr uint32_t kIIspc = 0x01e00024;
constexpr uint32_t kAdccon = 0x01d40000, kAdcpsr = 0x01d40004;
constexpr uint32_t kBitGlobal = 1u << 26;
constexpr uint32_t kHandlerTable = 0x0c7fff00;

// The image after sys_init and timers_init, the banner sent and cleared, the log cleared.
inline std::unique_ptr<Fixture> started() {
  auto f = std::make_unique<Fixture>(EV40_FIRMWARE_ELF);
  EXPECT_TRUE(f->call("sys_init", {}, 100 * kMillisecond).returned);
  EXPECT_TRUE(f->call("timers_init", {}, 2 * kSecond).returned);
  f->run_for(20 * kMillisecond);
  f->clear_uart0();
  f->clear_writes();
  return f;
}

// A duration as a readable figure for failure messages.
inline double ms(Time t) { return static_cast<double>(t) / static_cast<double>(kMillisecond); }

}  // namespace ev40::host::input_test
