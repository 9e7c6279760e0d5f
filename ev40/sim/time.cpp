/*
 * Turns the text of a duration into picoseconds, and picoseconds back into text for messages. The
 * two are not inverses: the printed form has a space before its unit, which the parser refuses.
 */
#include "sim/time.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace ev40::sim {

std::optional<Time> parse_duration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    double scale;
  };
  static constexpr Unit kUnits[] = {{"ps", 1.0}, {"ns", 1e3}, {"us", 1e6}, {"ms", 1e9}, {"s", 1e12}};
  double scale = 1e12;
  std::string_view number = text;
  for (const Unit& unit : kUnits) {
    if (text.size() > unit.suffix.size() && text.ends_with(unit.suffix)) {
      const std::string_view rest = text.substr(0, text.size() - unit.suffix.size());
      // "ms" also ends with "s": take the longest suffix that leaves a number.
      if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest.back())) || rest.back() == '.')) {
        scale = unit.scale;
        number = rest;
        break;
      }
    }
  }
  // Digits, then a fraction if any: no sign, space, hexadecimal or exponent (strtod would
  // take them all).
  auto digits = [](std::string_view part) {
    // An empty part fails, so "", ".5" and "5." are all refused.
    return !part.empty() && std::all_of(part.begin(), part.end(),
                                        [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
  };
  const size_t point = number.find('.');
  if (!digits(number.substr(0, point)) ||
      (point != std::string_view::npos && !digits(number.substr(point + 1))))
    return std::nullopt;
  // strtod reads up to a terminating zero, which a string_view does not promise, hence the copy.
  const std::string copy(number);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // A very long run of digits passes the check above but overflows to infinity, which is refused
  // here.
  if (end != copy.c_str() + copy.size() || !(value >= 0) || !std::isfinite(value)) return std::nullopt;
  const double ps = value * scale;
  if (ps >= 1.8e19) return std::nullopt;
  return static_cast<Time>(std::llround(ps));
}

// Cuts off below a microsecond instead of rounding: 1,999,999 ps prints as "0.000001 s".
std::string format_time(Time t) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu.%06llu s", static_cast<unsigned long long>(t / kSecond),
                static_cast<unsigned long long>((t % kSecond) / kMicrosecond));
  return buf;
}

}  // namespace ev40::sim
