// The input drivers' interrupt installation: each _open puts the handler in its slot, clears the
// source's pending request (and, for the push-buttons, both buttons' EXTINTPND bits) before it
// unmasks the source and the global mask; each _close masks the source and puts its dummy back.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "input_test_util.h"

namespace ev40::host {
namespace {

using namespace input_test;

struct Driver {
  const char* open;
  const char* close;
  unsigned slot;            // the handler table's word
  uint32_t bit;             // the source's bit in INTMSK and I_ISPC
  const char* dummy;
  bool clears_buttons;      // EXTINTPND's two button bits too
};

void PrintTo(const Driver& d, std::ostream* os) { *os << d.open; }

class InterruptInstall : public testing::TestWithParam<Driver> {};

TEST_P(InterruptInstall, OpenClearsThenUnmasksCloseMasksAndPutsTheDummyBack) {
  const Driver& d = GetParam();
  auto f = started();
  constexpr uint32_t kHandler = 0x0c300040;  // never run: nothing requests the source
  const uint32_t slot = kHandlerTable + 4 * d.slot;
  const uint32_t mask_before = f->read32(kIntmsk);
  ASSERT_EQ(mask_before & (kBitGlobal | d.bit), kBitGlobal | d.bit);

  ASSERT_TRUE(f->call(d.open, {kHandler}, 10 * kMillisecond).returned);
  EXPECT_EQ(f->read32(slot), kHandler);
  EXPECT_EQ(f->read32(kIntmsk), mask_before & ~(kBitGlobal | d.bit));
  // The order of the stores: slot, (EXTINTPND), I_ISPC, INTMSK.
  std::vector<std::string> order;
  for (const auto& w : f->writes()) {
    if (w.name == "I_ISPC") {
      EXPECT_EQ(w.value, d.bit);
    }
    if (w.name == "EXTINTPND") {
      EXPECT_EQ(w.value, 0xcu);
    }
    order.push_back(w.name);
  }
  const std::vector<std::string> expected_order =
      d.clears_buttons ? std::vector<std::string>{"EXTINTPND", "I_ISPC", "INTMSK"}
                       : std::vector<std::string>{"I_ISPC", "INTMSK"};
  EXPECT_EQ(order, expected_order);

  ASSERT_TRUE(f->call(d.close, {}, 10 * kMillisecond).returned);
  EXPECT_EQ(f->read32(slot), f->symbol(d.dummy));
  EXPECT_EQ(f->read32(kIntmsk), (mask_before & ~kBitGlobal));
}

INSTANTIATE_TEST_SUITE_P(
    EveryInputDriver, InterruptInstall,
    testing::Values(Driver{"adc_open", "adc_close", 8 + 0, 1u << 0, "isr_ADC_dummy", false},
                    Driver{"keypad_open", "keypad_close", 8 + 24, 1u << 24, "isr_KEYPAD_dummy", false},
                    Driver{"ts_open", "ts_close", 8 + 23, 1u << 23, "isr_TS_dummy", false},
                    Driver{"pbs_open", "pbs_close", 8 + 21, 1u << 21, "isr_PB_dummy", true}),
    [](const testing::TestParamInfo<Driver>& info) { return std::string(info.param.open); });

}  // namespace
}  // namespace ev40::host
