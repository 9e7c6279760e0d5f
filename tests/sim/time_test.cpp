#include "sim/time.h"

#include <gtest/gtest.h>

namespace ev40::sim {
namespace {

TEST(ParseDuration, ReadsEveryUnitAndBareSeconds) {
  struct Case {
    const char* text;
    Time expected;
  } cases[] = {
      {"8s", 8 * kSecond},          {"250ms", 250 * kMillisecond}, {"10us", 10 * kMicrosecond},
      {"500ns", 500 * kNanosecond}, {"1500ps", 1500},              {"2.5", 2500 * kMillisecond},
      {"0.5ms", 500 * kMicrosecond}, {"0s", 0},
  };
  for (const Case& c : cases) {
    auto t = parse_duration(c.text);
    ASSERT_TRUE(t.has_value()) << c.text;
    EXPECT_EQ(*t, c.expected) << c.text;
  }
}

TEST(ParseDuration, RefusesWhatIsNotADuration) {
  for (const char* text : {"", "s", "ms", "-1s", "abc", "5 s", "1e30s", "5m", "nan", "0x10s", " 5s",
                           "-0", "+5s", "1e3", "5.s", ".5s", "inf", "25000000s"})
    EXPECT_FALSE(parse_duration(text).has_value()) << text;
}

TEST(FormatTime, ShowsSecondsWithMicroseconds) {
  EXPECT_EQ(format_time(1250 * kMillisecond + 3 * kMicrosecond), "1.250003 s");
}

}  // namespace
}  // namespace ev40::sim
