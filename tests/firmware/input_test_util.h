// What the input drivers' tests share: the image started as the drivers expect it (sys_init's
// ports and interrupt controller, timers_init's calibrated delay), and a few addresses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "chip_registers.h"
#include "host/fixture/fixture.h"

namespace ev40::host::input_test {

using sim::kMicrosecond;
using sim::kMillisecond;
using sim::kSecond;
using sim::Time;

using chip_registers::kPdatg;
using chip_registers::kPdate;
using chip_registers::kExtintpnd;
using chip_registers::kIntmsk;
using chip_registers::kIIspc;
using chip_registers::kAdccon;
using chip_registers::kAdcpsr;
using chip_registers::kBitGlobal;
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
