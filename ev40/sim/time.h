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

// "8s", "250ms", "10us", "500ns", "1500ps", or a bare number of seconds ("2.5"): decimal
// digits with an optional fraction, nothing else.
std::optional<Time> parse_duration(std::string_view text);
// "1.250000 s", for messages.
std::string format_time(Time t);

}  // namespace ev40::sim
