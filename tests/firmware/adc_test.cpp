// The ADC driver on the virtual board: its power calls and state flag, the mean of five
// conversions (truncated), the channel selection that wakes a sleeping converter, and what the
// converter's own inputs feed it. The board's touch panel drives AIN0 and AIN1; these tests put
// a source of their own in its place to choose each conversion's result.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "input_test_util.h"

namespace ev40::host {
namespace {

using namespace input_test;

constexpr uint32_t kSleepBit = 1u << 5;

TEST(Adc, InitSetsThePrescalerAndSleepsOnWakesAfterTenMillisecondsOffSleepsAtOnce) {
  auto f = started();
  ASSERT_TRUE(f->call("adc_init", {}, 10 * kMillisecond).returned);
  EXPECT_EQ(f->read32(kAdcpsr), 19u);
  EXPECT_EQ(f->read32(kAdccon) & kSleepBit, kSleepBit);
  EXPECT_EQ(f->call("adc_status", {}, kMillisecond).r0, 0u);

  const auto on = f->call("adc_on", {}, 100 * kMillisecond);
  ASSERT_TRUE(on.returned);
  EXPECT_EQ(f->read32(kAdccon) & kSleepBit, 0u);
  EXPECT_NEAR(ms(on.elapsed), 10.0, 0.2);
  EXPECT_EQ(f->call("adc_status", {}, kMillisecond).r0, 1u);

  const auto off = f->call("adc_off", {}, 10 * kMillisecond);
  ASSERT_TRUE(off.returned);
  EXPECT_LT(off.elapsed, 50 * kMicrosecond);
  EXPECT_EQ(f->read32(kAdccon) & kSleepBit, kSleepBit);
  EXPECT_EQ(f->call("adc_status", {}, kMillisecond).r0, 0u);
}

TEST(Adc, GetSampleAveragesFiveConversionsOfTheChosenInputTruncating) {
  struct Case {
    uint8_t channel;
    std::vector<uint16_t> conversions;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {1, {1000, 1001, 1001, 1002, 1003}, 1001},
      {0, {0, 0, 0, 0, 4}, 0},
      {7, {1023, 1023, 1023, 1023, 1023}, 1023},
      {3, {1, 2, 3, 4, 5}, 3},
      // The source's count beyond 10 bits never reaches the sum.
      {5, {0x7ff, 0x7ff, 0x7ff, 0x7ff, 0x7ff}, 0x3ff},
  };
  auto f = started();
  ASSERT_TRUE(f->call("adc_init", {}, 10 * kMillisecond).returned);
  for (const Case& c : cases) {
    SCOPED_TRACE("channel " + std::to_string(c.channel) + ", expected " + std::to_string(c.expected));
    std::vector<int> channels;
    size_t next = 0;
    f->board().adc().set_input_source([&](int channel) -> uint16_t {
      channels.push_back(channel);
      return next < c.conversions.size() ? c.conversions[next++] : 0xffff;
    });
    f->clear_writes();
    const auto r = f->call("adc_getSample", {c.channel}, 100 * kMillisecond);
    ASSERT_TRUE(r.returned);
    EXPECT_EQ(r.r0, c.expected);
    EXPECT_EQ(channels, std::vector<int>(5, c.channel));
    // The selection is one whole store with the sleep bit 0, and the input settles 10 ms.
    const auto stores = f->writes_to("ADCCON");
    ASSERT_FALSE(stores.empty());
    EXPECT_EQ(stores.front().value, static_cast<uint32_t>(c.channel) << 2);
    EXPECT_GE(ms(r.elapsed), 10.0);
    EXPECT_LT(ms(r.elapsed), 10.5);
  }
}

TEST(Adc, GetSampleAfterOffWakesTheConverterButLeavesTheStateOff) {
  auto f = started();
  ASSERT_TRUE(f->call("adc_init", {}, 10 * kMillisecond).returned);
  ASSERT_TRUE(f->call("adc_off", {}, 10 * kMillisecond).returned);
  f->board().adc().set_input_source([](int) -> uint16_t { return 512; });
  const auto r = f->call("adc_getSample", {2}, 100 * kMillisecond);
  ASSERT_TRUE(r.returned);
  EXPECT_EQ(r.r0, 512u);
  EXPECT_EQ(f->read32(kAdccon) & kSleepBit, 0u);
  EXPECT_EQ(f->call("adc_status", {}, kMillisecond).r0, 0u);
}

}  // namespace
}  // namespace ev40::host
