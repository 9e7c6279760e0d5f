// The A/D converter on its registers under virtual time: the conversion time for MCLK and the
// prescaler, the end flag and INT_ADC, the input sampled from the board, standby, read-start.
#include "soc/adc.h"

#include <gtest/gtest.h>

#include <vector>

#include "sim/machine.h"
#include "soc/interrupt_controller.h"

namespace ev40::soc {
namespace {

using cpu::Width;
using sim::kMicrosecond;
using sim::kMillisecond;
using sim::Time;

constexpr uint32_t kAdccon = 0x0, kAdcpsr = 0x4, kAdcdat = 0x8;
constexpr uint32_t kStart = 1u << 0, kReadStart = 1u << 1, kSleep = 1u << 5, kFlag = 1u << 6;

class AdcTest : public ::testing::Test {
 protected:
  AdcTest() {
    machine_.set_idle(true);  // no guest code: time moves event to event
    adc_.set_input_source([this](int channel) {
      asked_.push_back(channel);
      return static_cast<uint16_t>(100 * channel + 7);
    });
  }
  uint32_t r(uint32_t offset) { return adc_.read(offset, Width::Word); }
  void w(uint32_t offset, uint32_t value) { adc_.write(offset, value, Width::Word); }
  bool pending() { return intc_.pending() & (1u << irq::kAdc); }
  void run_for(Time t) { machine_.run_until(machine_.now() + t); }
  // Runs until FLAG reads 1 (in steps of 1 ns); how long that took.
  Time time_to_flag(Time limit = kMillisecond) {
    const Time start = machine_.now();
    while (!(r(kAdccon) & kFlag) && machine_.now() - start < limit) run_for(sim::kNanosecond);
    return machine_.now() - start;
  }

  sim::Machine machine_;  // 8 MHz after reset
  InterruptController intc_{machine_};
  Adc adc_{machine_, intc_};
  std::vector<int> asked_;
};

TEST_F(AdcTest, ResetsAsleepWithNothingConverted) {
  EXPECT_EQ(r(kAdccon), 0x20u);
  EXPECT_EQ(r(kAdcpsr), 0u);
  EXPECT_EQ(r(kAdcdat), 0u);
}

// 32 (P + 1) MCLK cycles from the start to FLAG.
struct TimingCase {
  uint64_t mclk_hz;
  uint32_t prescaler;
  Time conversion;
};
const TimingCase kTimingCases[] = {
    {64'000'000, 19, 10 * kMicrosecond},     // the firmware's setting: 640 cycles
    {64'000'000, 0, 500 * sim::kNanosecond},  // 32 cycles
    {64'000'000, 255, 128 * kMicrosecond},    // 8192 cycles
    {8'000'000, 19, 80 * kMicrosecond},       // the crystal, before the PLL runs
};

class AdcTiming : public AdcTest, public ::testing::WithParamInterface<TimingCase> {};

TEST_P(AdcTiming, FlagRisesAfterSixteenConverterClocks) {
  const TimingCase& c = GetParam();
  machine_.set_mclk_hz(c.mclk_hz);
  w(kAdcpsr, c.prescaler);
  w(kAdccon, 3u << 2);  // AIN3, awake
  w(kAdccon, (3u << 2) | kStart);
  EXPECT_EQ(r(kAdccon) & (kFlag | kStart), kStart) << "converting, the start not yet begun";
  run_for(c.conversion / 16);
  EXPECT_EQ(r(kAdccon) & kStart, 0u) << "begun after the first converter clock";
  run_for(c.conversion - c.conversion / 16 - sim::kPicosecond);
  EXPECT_EQ(r(kAdccon) & kFlag, 0u);
  EXPECT_FALSE(pending());
  run_for(sim::kPicosecond);
  EXPECT_EQ(r(kAdccon), (3u << 2) | kFlag);
  EXPECT_EQ(r(kAdcdat), 307u);
  EXPECT_TRUE(pending()) << "INT_ADC at the end";
}

INSTANTIATE_TEST_SUITE_P(ManualValues, AdcTiming, ::testing::ValuesIn(kTimingCases));

TEST_F(AdcTest, EachStartConvertsTheSelectedInputAndClearsTheFlagFirst) {
  machine_.set_mclk_hz(64'000'000);
  w(kAdcpsr, 19);
  for (uint32_t channel : {1u, 0u, 7u}) {
    w(kAdccon, channel << 2);
    w(kAdccon, (channel << 2) | kStart);
    EXPECT_EQ(r(kAdccon) & kFlag, 0u) << "a poll right after the start waits for the new result";
    EXPECT_EQ(time_to_flag(), 10 * kMicrosecond);
    EXPECT_EQ(r(kAdcdat), 100 * channel + 7);
  }
  EXPECT_EQ(asked_, (std::vector<int>{1, 0, 7}));
}

// The firmware's loop sets the start bit by a read-modify-write of ADCCON, with FLAG read 1
// from the conversion before: the write of FLAG is ignored, the start is not.
// What the machine's fast-forward relies on: ADCCON reads the same until the time it names,
// and ENABLE_START falls then, not at the conversion's end.
TEST_F(AdcTest, AdcconNamesWhenItsStartBitFalls) {
  w(kAdccon, 0);
  EXPECT_EQ(adc_.read_steady_until(kAdccon, Width::Word), sim::kNever);
  w(kAdccon, kStart);
  const Time falls = adc_.read_steady_until(kAdccon, Width::Word);
  ASSERT_GT(falls, machine_.now());
  ASSERT_NE(falls, sim::kNever);
  machine_.run_until(falls - 1);
  EXPECT_TRUE(r(kAdccon) & kStart);
  machine_.run_until(falls);
  EXPECT_FALSE(r(kAdccon) & kStart);
  EXPECT_FALSE(r(kAdccon) & kFlag);
  EXPECT_EQ(adc_.read_steady_until(kAdccon, Width::Word), sim::kNever);
}

TEST_F(AdcTest, ReadModifyWriteOfTheStartBitStartsAgain) {
  machine_.set_mclk_hz(64'000'000);
  w(kAdcpsr, 19);
  w(kAdccon, 1u << 2);
  for (int i = 0; i < 3; ++i) {
    w(kAdccon, r(kAdccon) | kStart);
    EXPECT_EQ(time_to_flag(), 10 * kMicrosecond);
  }
  EXPECT_EQ(asked_.size(), 3u);
  // A byte store reaches ADCCON too.
  adc_.write(kAdccon, (1u << 2) | kStart, Width::Byte);
  EXPECT_EQ(time_to_flag(), 10 * kMicrosecond);
}

TEST_F(AdcTest, InStandbyAStartIsIgnoredAndSleepAbandonsAConversion) {
  w(kAdccon, kSleep | kStart);
  run_for(kMillisecond);
  EXPECT_EQ(r(kAdccon), kSleep);
  EXPECT_TRUE(asked_.empty());

  w(kAdccon, 2u << 2 | kStart);
  EXPECT_EQ(time_to_flag(), 4 * kMicrosecond);  // 32 cycles at 8 MHz
  EXPECT_EQ(r(kAdcdat), 207u);
  intc_.write(InterruptController::kIIspc, 1u << irq::kAdc, Width::Word);

  w(kAdccon, 5u << 2 | kStart);
  run_for(kMicrosecond);
  w(kAdccon, r(kAdccon) | kSleep);
  run_for(kMillisecond);
  EXPECT_EQ(r(kAdccon) & kFlag, 0u);
  EXPECT_EQ(r(kAdcdat), 207u) << "the previous result stays";
  EXPECT_FALSE(pending());
}

TEST_F(AdcTest, WithReadStartEachReadOfTheResultStartsTheNext) {
  w(kAdccon, (4u << 2) | kReadStart);
  EXPECT_EQ(adc_.peek(kAdcdat, Width::Word), 0u);
  EXPECT_TRUE(asked_.empty()) << "a debugger's read starts nothing";
  EXPECT_EQ(r(kAdcdat), 0u);  // the result before; the conversion starts
  EXPECT_EQ(time_to_flag(), 4 * kMicrosecond);
  EXPECT_EQ(r(kAdcdat), 407u);
  EXPECT_EQ(asked_.size(), 2u);
}

// The input is sampled at the start; a change of input or prescaler during the conversion
// does not touch it.
TEST_F(AdcTest, AConversionKeepsWhatItStartedWith) {
  w(kAdccon, (6u << 2) | kStart);
  run_for(kMicrosecond);
  w(kAdccon, 1u << 2);
  w(kAdcpsr, 100);
  EXPECT_EQ(time_to_flag(), 3 * kMicrosecond);
  EXPECT_EQ(r(kAdcdat), 607u);
  EXPECT_EQ(asked_, std::vector<int>{6});
}

// The PLL changes MCLK halfway: the rest of the conversion runs at the new rate.
TEST_F(AdcTest, AnMclkChangeDuringAConversionRederivesItsEnd) {
  w(kAdcpsr, 19);  // 640 cycles: 80 us at 8 MHz
  w(kAdccon, kStart);
  run_for(40 * kMicrosecond);  // 320 cycles done
  machine_.set_mclk_hz(64'000'000);
  EXPECT_EQ(time_to_flag(), 5 * kMicrosecond);  // 320 cycles at 64 MHz
}

TEST_F(AdcTest, ResultIsTenBitsAndRegistersReadByByte) {
  adc_.set_input_source([](int) { return uint16_t{0xfedc}; });
  w(kAdcpsr, 0x103);
  EXPECT_EQ(r(kAdcpsr), 0x03u);
  w(kAdccon, kStart);
  time_to_flag();
  EXPECT_EQ(r(kAdcdat), 0x2dcu);
  EXPECT_EQ(adc_.read(kAdcdat, Width::Byte), 0xdcu);
  EXPECT_EQ(adc_.read(kAdcdat + 1, Width::Byte), 0x02u);
  EXPECT_EQ(adc_.read(kAdcdat, Width::Half), 0x2dcu);
  EXPECT_EQ(r(0xc), 0u);
  EXPECT_STREQ(adc_.register_name(kAdccon), "ADCCON");
  EXPECT_STREQ(adc_.register_name(kAdcpsr), "ADCPSR");
  EXPECT_STREQ(adc_.register_name(kAdcdat), "ADCDAT");
  EXPECT_EQ(adc_.register_name(0xc), nullptr);
}

TEST_F(AdcTest, ResetAbandonsAConversion) {
  w(kAdccon, kStart);
  adc_.reset();
  run_for(kMillisecond);
  EXPECT_EQ(r(kAdccon), 0x20u);
  EXPECT_FALSE(pending());
}

}  // namespace
}  // namespace ev40::soc
