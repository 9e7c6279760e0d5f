// Numbers on a command line, read as written. CLI11 converts a number as strtoull/strtod do:
// "-5" becomes 2^64 - 5, 23 digits become 2^64 - 1, "010" is octal and "0x10" hexadecimal, and
// "1e300" is taken. These checks take decimal digits alone (with a fraction for a decimal
// number), within a range, and hand CLI11 the digits without their leading zeros.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

namespace ev40::host {

namespace number_option_detail {

inline bool digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// Whether whole number `a` is at most `b`, both digit strings without leading zeros.
inline bool at_most(const std::string& a, const std::string& b) {
  return a.size() != b.size() ? a.size() < b.size() : a <= b;
}

// Digits with at most one '.' among them, and at least one digit: 24, 0.5, 24., .25.
inline bool decimal_digits(const std::string& s) {
  const size_t dot = s.find('.');
  const std::string whole = s.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : s.substr(dot + 1);
  const auto only_digits = [](const std::string& t) {
    return t.find_first_not_of("0123456789") == std::string::npos;
  };
  return only_digits(whole) && only_digits(fraction) && !(whole.empty() && fraction.empty());
}

inline std::string without_leading_zeros(const std::string& s) {
  const size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

}  // namespace number_option_detail

// A whole number from `min` to `max`, in decimal digits.
inline CLI::Validator whole_number(uint64_t min, uint64_t max) {
  const std::string wanted = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
  return CLI::Validator(
      [min, max, wanted](std::string& value) -> std::string {
        namespace d = number_option_detail;
        if (!d::digits(value)) return "'" + value + "' is not " + wanted;
        const std::string n = d::without_leading_zeros(value);
        if (!d::at_most(std::to_string(min), n) || !d::at_most(n, std::to_string(max)))
          return value + " is not " + wanted;
        value = n;
        return {};
      },
      "", "WHOLE NUMBER");
}

// A number above `above` and at most `max`, in decimal digits with an optional fraction (24,
// 0.5, .25); the bounds as they are to be shown.
inline CLI::Validator decimal_number(double above, double max, const std::string& above_text,
                                     const std::string& max_text) {
  const std::string wanted = "a number above " + above_text + " and at most " + max_text;
  return CLI::Validator(
      [above, max, wanted](std::string& value) -> std::string {
        if (!number_option_detail::decimal_digits(value)) return "'" + value + "' is not " + wanted;
        const double v = std::stod(value);
        if (!(v > above && v <= max)) return value + " is not " + wanted;
        return {};
      },
      "", "NUMBER");
}

}  // namespace ev40::host
