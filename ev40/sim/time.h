// Virtual time: one clock in picoseconds for the whole board.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ev40::sim {

using Time = uint64_t;  // picoseconds since power-on

constexpr Time kPicosecond = 1;
constexpr Time kNanosecond = 1000 * kPicosecond;
constexpr Time kMicrosecond = 1000 * kNanosecond;
constexpr Time kMillisecond = 1000 * kMicrosecond;
constexpr Time kSecond = 1000 * kMillisecond;
constexpr Time kNever = ~Time{0};

// floor((a * b + bias) / c), for c > 0 and bias < c, the result fitting 64 bits: in 64 bits
// where the product fits or where b or c is a whole multiple of the other (a clock whose cycle
// is a whole number of picoseconds), else through a 128-bit product. The conversions between
// cycles and time run on every device access and every slice.
inline uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c, uint64_t bias = 0) {
  uint64_t product;
  if (!__builtin_mul_overflow(a, b, &product) && product <= ~uint64_t{0} - bias) return (product + bias) / c;
  if (b % c == 0) return a * (b / c);                  // the bias adds less than one
  if (c % b == 0) {  // the bias's rest below b adds nothing
    const uint64_t m = c / b;
    return a / m + (a % m + bias / b) / m;
  }
  return static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b + bias) / c);
}

// "8s", "250ms", "10us", "500ns", "1500ps", or a bare number of seconds ("2.5"): decimal
// digits with an optional fraction, nothing else.
std::optional<Time> parse_duration(std::string_view text);
// "1.250000 s", for messages.
std::string format_time(Time t);

}  // namespace ev40::sim
