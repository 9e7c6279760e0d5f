/*
 * Turns the text of command-line options into checked values. The parsers share a few helpers:
 * parse_u32() for addresses and ports, comma_separated() for lists, and sim::parse_duration() for
 * times. Most build a fresh result and return it only when the whole text is valid, but
 * parse_trace_filter() adds to a filter the caller keeps, so several options can build up one
 * filter. No state is kept between calls.
 */
#include "host/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "sim/time.h"

namespace ev40::host {

namespace {

// The whole text must be one number: signs, spaces, trailing characters and values over 32 bits
// fail. A leading zero doesn't mean octal, so "010" is 10. `value` may be written even on failure
// ("12z" leaves 12), so callers must look at the result first.
bool parse_u32(std::string_view text, uint32_t& value) {
  int base = 10;
  // A bare "0x" is too short for this test, stays decimal and fails at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Exactly `digits` decimal digits at text[pos].
bool fixed_digits(std::string_view text, size_t pos, size_t digits, int& value) {
  // Checked first so that the loop can't read past the end of the text.
  if (pos + digits > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + digits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

// `month` must already be 1..12, since it indexes the table. 2000 is a leap year by the 400 rule,
// 2024 by the 4 rule.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::optional<RawLoad> parse_raw_load(std::string_view text, std::string& error) {
  const size_t at = text.rfind('@');
  // An '@' in first place would leave an empty path. An empty address, as in "picture.bin@", is
  // refused by parse_u32() below.
  if (at == std::string_view::npos || at == 0) {
    error = "--load expects FILE@ADDRESS (e.g. picture.bin@0x0c210000), got '" + std::string(text) + "'";
    return std::nullopt;
  }
  RawLoad load;
  load.path = std::string(text.substr(0, at));
  if (!parse_u32(text.substr(at + 1), load.address)) {
    error = "--load: '" + std::string(text.substr(at + 1)) +
            "' is not an address (decimal or 0x-hex, 32 bits)";
    return std::nullopt;
  }
  return load;
}

std::optional<std::tm> parse_rtc_time(std::string_view text, std::string& error) {
  // YYYY-MM-DD hh:mm:ss, positions fixed.
  int year, month, day, hour, minute, second;
  // The fields are uninitialised until fixed_digits() fills them, and && stops at the first
  // mismatch, so none may be read unless `shape` is true.
  const bool shape = text.size() == 19 && fixed_digits(text, 0, 4, year) && text[4] == '-' &&
                     fixed_digits(text, 5, 2, month) && text[7] == '-' &&
                     fixed_digits(text, 8, 2, day) && text[10] == ' ' &&
                     fixed_digits(text, 11, 2, hour) && text[13] == ':' &&
                     fixed_digits(text, 14, 2, minute) && text[16] == ':' &&
                     fixed_digits(text, 17, 2, second);
  if (!shape) {
    error = "--rtc expects \"YYYY-MM-DD hh:mm:ss\", got '" + std::string(text) + "'";
    return std::nullopt;
  }
  if (year < 2000 || year > 2099) {
    error = "--rtc: the year must be 2000..2099 (the RTC keeps two digits), got " + std::to_string(year);
    return std::nullopt;
  }
  // The month is tested before days_in_month() is called, which relies on it. Second 60 is
  // refused, so a leap second can't be given.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    error = "--rtc: '" + std::string(text) + "' is not a valid date and time";
    return std::nullopt;
  }
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0: 2024-02-29 becomes tm_year 124, tm_mon 1,
  // tm_mday 29.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm() may rewrite the fields it is given, so it works on a copy and only the two derived
  // fields are taken back. It reads the time as UTC, so the host's time zone can't shift the day.
  std::tm copy = tm;
  timegm(&copy);  // fills in the day of the week and of the year
  tm.tm_wday = copy.tm_wday;
  tm.tm_yday = copy.tm_yday;
  return tm;
}

std::optional<SerialChoice> parse_serial(std::string_view text, std::string& error) {
  SerialChoice choice;
  if (text == "stdio") {
    choice.kind = SerialChoice::Stdio;
  } else if (text == "pty") {
    choice.kind = SerialChoice::Pty;
  } else if (text == "none") {
    choice.kind = SerialChoice::None;
  } else if (text.starts_with("tcp:")) {
    uint32_t port = 0;
    const std::string_view digits = text.substr(4);
    // parse_u32() accepts up to 32 bits, so the range is tested before the cast below: 70000 would
    // otherwise become port 4464.
    if (digits.empty() || digits.starts_with("0x") || !parse_u32(digits, port) || port > 65535) {
      error = "--serial tcp:PORT needs a port number 0..65535, got '" + std::string(digits) + "'";
      return std::nullopt;
    }
    choice.kind = SerialChoice::Tcp;
    choice.port = static_cast<uint16_t>(port);
  } else {
    error = "--serial expects stdio, pty, tcp:PORT or none, got '" + std::string(text) + "'";
    return std::nullopt;
  }
  return choice;
}

std::optional<bool> parse_on_off(std::string_view option, std::string_view text, std::string& error) {
  if (text == "on") return true;
  if (text == "off") return false;
  error = std::string(option) + " expects on or off, got '" + std::string(text) + "'";
  return std::nullopt;
}

// The items are views into `text`, so its characters must outlive the list.
std::vector<std::string_view> comma_separated(std::string_view text) {
  std::vector<std::string_view> items;
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string_view::npos; start = comma + 1)
    items.push_back(text.substr(start, comma - start));
  // What follows the last comma, or the whole text when there is none; the list therefore has at
  // least one item.
  items.push_back(text.substr(start));
  return items;
}

std::optional<TraceChoice> parse_trace(std::string_view text, std::string& error) {
  TraceChoice choice;
  std::string_view kinds = text;
  // The first '=' ends the kinds, so the file name may itself contain '=' or commas:
  // "io,irq=out=1.txt" writes to out=1.txt.
  if (const size_t eq = text.find('='); eq != std::string_view::npos) {
    kinds = text.substr(0, eq);
    choice.file = std::string(text.substr(eq + 1));
    if (choice.file.empty()) {
      error = "--trace: no file name after '='";
      return std::nullopt;
    }
  }
  // Repeating a kind does no harm. An empty item, from "" or "cpu,,io", is reported as an unknown
  // kind.
  for (const std::string_view kind : comma_separated(kinds)) {
    if (kind == "cpu") {
      choice.cpu = true;
    } else if (kind == "io") {
      choice.io = true;
    } else if (kind == "irq") {
      choice.irq = true;
    } else {
      error = "--trace: unknown kind '" + std::string(kind) + "' (cpu, io, irq, comma-separated, then =FILE)";
      return std::nullopt;
    }
  }
  return choice;
}

// Terms are stored as they are read, so after a failure the filter may already hold the ones
// before the wrong term. A later from or until replaces an earlier one, while the other keys add
// to their lists.
bool parse_trace_filter(std::string_view text, TraceFilter& filter, std::string& error) {
  // Appended piece by piece: GCC 12 warns falsely of an overlap in "'" + string.
  const auto quoted = [](std::string_view value) {
    std::string q = "'";
    q += value;
    q += '\'';
    return q;
  };
  const auto fail = [&](std::string_view term, const std::string& why) {
    error = "--trace-filter " + std::string(term) + ": " + why;
    return false;
  };
  for (const std::string_view term : comma_separated(text)) {
    // Splits at the first '='. The test for 0 also protects the look at the character before it.
    const size_t eq = term.find('=');
    if (eq == std::string_view::npos || eq == 0)
      return fail(term, "a term is KEY=VALUE or KEY!=VALUE (from, until, fn, pc, addr, reg)");
    // In "pc!=0x8000" the '=' is at 3 and the '!' at 2, so the key is the first two characters,
    // "pc".
    const bool negated = term[eq - 1] == '!';
    const std::string_view key = term.substr(0, negated ? eq - 1 : eq);
    const std::string_view value = term.substr(eq + 1);
    if (value.empty()) return fail(term, "no value after '='");
    if (key == "from" || key == "until") {
      if (negated) return fail(term, "a time window is not negated");
      const auto time = sim::parse_duration(value);
      if (!time) return fail(term, quoted(value) + " is not a virtual time such as 2s, 250ms or 10us");
      (key == "from" ? filter.from : filter.until) = *time;
    } else if (key == "pc" || key == "addr") {
      TraceFilter::Range range;
      range.negated = negated;
      // Without ".." the same text is parsed for both ends, so one address becomes a range of one.
      // "0x100.." has an empty last address and is refused.
      const size_t dots = value.find("..");
      const std::string_view last = dots == std::string_view::npos ? value : value.substr(dots + 2);
      if (!parse_u32(value.substr(0, dots), range.first) || !parse_u32(last, range.last))
        return fail(term, quoted(value) + " is not an address or ADDRESS..LAST (decimal or 0x-hex)");
      if (range.last < range.first) return fail(term, "the range ends before it starts");
      (key == "pc" ? filter.pcs : filter.addresses).push_back(range);
    } else if (key == "fn" || key == "reg") {
      (key == "fn" ? filter.functions : filter.registers).push_back({std::string(value), negated});
    } else {
      return fail(term, "unknown key " + quoted(key) + " (from, until, fn, pc, addr, reg)");
    }
  }
  // Tested after all terms, so their order doesn't matter, and on the accumulated filter:
  // "from=2s" in one option and "until=1s" in the next fail here. Equal times fail too, since
  // until is exclusive.
  if (filter.from >= filter.until) {
    error = "--trace-filter: the window from " + sim::format_time(filter.from) + " until " +
            sim::format_time(filter.until) + " is empty";
    return false;
  }
  return true;
}

std::optional<ScreenshotRequest> parse_screenshot(std::string_view text, std::string& error) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    error = "--screenshot expects FILE.png@TIME (e.g. menu.png@2s), got '" + std::string(text) + "'";
    return std::nullopt;
  }
  const auto time = sim::parse_duration(text.substr(at + 1));
  if (!time) {
    error = "--screenshot: '" + std::string(text.substr(at + 1)) +
            "' is not a virtual time such as 2s, 250ms or 10us";
    return std::nullopt;
  }
  return ScreenshotRequest{std::string(text.substr(0, at)), *time};
}

std::optional<SnapshotRequest> parse_snapshot_save(std::string_view text, std::string& error) {
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0) {
    error = "--save expects FILE@TIME (e.g. checkout.ev40@12s), got '" + std::string(text) + "'";
    return std::nullopt;
  }
  // The same split as in parse_screenshot(): an empty time after the '@' goes to parse_duration(),
  // and the path isn't checked here beyond being non-empty.
  const auto time = sim::parse_duration(text.substr(at + 1));
  if (!time) {
    error = "--save: '" + std::string(text.substr(at + 1)) + "' is not a virtual time such as 2s, 250ms or 10us";
    return std::nullopt;
  }
  return SnapshotRequest{std::string(text.substr(0, at)), *time};
}

std::optional<PanelAddress> parse_panel_address(std::string_view text, std::string& error) {
  PanelAddress address;
  std::string_view digits = text;
  // The last colon separates the port, as an IPv6 host has colons of its own. Without a colon the
  // whole text is the port and the default host stays.
  if (const size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    std::string_view host = text.substr(0, colon);
    digits = text.substr(colon + 1);
    // "[::1]:8040" gives the host "::1", without its brackets.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Refuses an empty host (":8040"), stray brackets, and an IPv6 address without brackets: in
    // "::1:8040" the port couldn't be told from the address. "[::1]" with no port also ends here,
    // since its last colon lies inside the brackets.
    if (host.empty() || host.find_first_of("[]") != std::string_view::npos ||
        (host.find(':') != std::string_view::npos && text.front() != '[')) {
      error = "--panel expects [HOST:]PORT (e.g. 8040, 127.0.0.1:8040, [::1]:8040), got '" + std::string(text) + "'";
      return std::nullopt;
    }
    address.host = std::string(host);
  }
  uint32_t port = 0;
  if (digits.empty() || digits.starts_with("0x") || !parse_u32(digits, port) || port > 65535) {
    error = "--panel: the port must be a number 0..65535, got '" + std::string(digits) + "'";
    return std::nullopt;
  }
  address.port = static_cast<uint16_t>(port);
  return address;
}

std::optional<std::string> parse_panel_token(std::string_view text, std::string& error) {
  const auto unreserved = [](char c) {
    // The cast is needed because std::isalnum is undefined for negative values, which a plain char
    // can hold for non-ASCII bytes.
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~").find(c) != std::string_view::npos;
  };
  // all_of() is true for an empty text, so emptiness needs its own test.
  if (text.empty() || text.size() > 256 || !std::all_of(text.begin(), text.end(), unreserved)) {
    error = "--panel-token: 1 to 256 of the characters A-Z a-z 0-9 - . _ ~, got '" + std::string(text) + "'";
    return std::nullopt;
  }
  return std::string(text);
}

}  // namespace ev40::host
