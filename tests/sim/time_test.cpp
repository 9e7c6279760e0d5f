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

// Every path (the product in 64 bits, a clock whose cycle is whole picoseconds either way, the
// 128-bit product) gives what the 128-bit arithmetic gives, up to the largest times.
TEST(MulDiv, EqualsTheWideProductOnEveryPath) {
  struct Case {
    uint64_t a, b, c, bias;
  } cases[] = {
      {1000, kSecond, 64'000'000, 32'000'000},               // small: fits 64 bits
      {123'456'789'012, kSecond, 64'000'000, 32'000'000},    // cycles to time, whole ps a cycle
      {kNever, 64'000'000, kSecond, kSecond - 1},            // time to cycles, ceiling, at the end
      {kNever - 5, 66'000'000, kSecond, kSecond - 1},        // not whole: the wide product
      {987'654'321'987, 66'000'000, kSecond, 0},
      {7'777'777'777'777, kSecond, 66'000'000, 65'999'999},  // ceiling, not whole
      {5'000'000'000'000, 64'000'000, 2 * kSecond, 0},       // timer ticks, divisor 2
      {kNever / 2, 3, 7, 6},
  };
  for (const Case& c : cases) {
    const unsigned __int128 wide = (static_cast<unsigned __int128>(c.a) * c.b + c.bias) / c.c;
    EXPECT_EQ(mul_div(c.a, c.b, c.c, c.bias), static_cast<uint64_t>(wide)) << c.a << " " << c.b << " " << c.c;
  }
}

TEST(FormatTime, ShowsSecondsWithMicroseconds) {
  EXPECT_EQ(format_time(1250 * kMillisecond + 3 * kMicrosecond), "1.250003 s");
}

}  // namespace
}  // namespace ev40::sim
