// The values of `ev40 run`'s options that need more than CLI11's own checks: each parser
// returns nullopt and sets `error` to one line that names what is wrong.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ev40::host {

// --load FILE@ADDRESS: a raw binary and where it goes. The address is decimal or 0x-hex;
// the last '@' separates them, so a file name may contain '@'.
struct RawLoad {
  std::string path;
  uint32_t address = 0;
};
std::optional<RawLoad> parse_raw_load(std::string_view text, std::string& error);

// --rtc "YYYY-MM-DD hh:mm:ss": a real date and time; the RTC keeps two year digits, so the
// year is 2000..2099. tm_wday and tm_yday are filled in.
std::optional<std::tm> parse_rtc_time(std::string_view text, std::string& error);

// --serial stdio|pty|tcp:PORT|none
struct SerialChoice {
  enum Kind { Stdio, Pty, Tcp, None } kind = Stdio;
  uint16_t port = 0;  // tcp; 0 lets the system choose (the port is printed)
  // stdio: what is read is also shown on standard output, as a terminal program's local echo
  // (the firmware echoes nothing). Unset: on when standard input is a terminal.
  std::optional<bool> local_echo = std::nullopt;
  // stdio with a terminal on standard input: local line editing (session/line_editor.h), the line sent
  // on Enter. Unset: on where local echo is.
  std::optional<bool> line_editing = std::nullopt;
};
std::optional<SerialChoice> parse_serial(std::string_view text, std::string& error);
// --local-echo on|off, --line-editing on|off (`option` names it in the error).
std::optional<bool> parse_on_off(std::string_view option, std::string_view text, std::string& error);

// --trace-filter TERM,...: the lines a trace keeps (host/observe/trace.h says what each term chooses).
//   from=TIME, until=TIME   virtual times [from, until) (sim::parse_duration's forms)
//   fn=NAME                 code of the functions NAME names (a glob: scale_*)
//   pc=ADDRESS[..LAST]      code at the address, or from ADDRESS to LAST inclusive
//   addr=ADDRESS[..LAST]    device accesses to those addresses
//   reg=DEVICE.REGISTER     device accesses to the registers named (a glob, any case; without a
//                           '.', the register's name alone: PDATG)
// Each but from and until may be negated, KEY!=VALUE. Options and terms add up.
struct TraceFilter {
  uint64_t from = 0, until = ~uint64_t{0};  // sim::Time
  struct Range {
    uint32_t first = 0, last = 0;
    bool negated = false;
  };
  struct Pattern {
    std::string glob;
    bool negated = false;
  };
  std::vector<Range> pcs, addresses;
  std::vector<Pattern> functions, registers;
};
// The items of an option's comma-separated list, in order, empty ones kept: "" is one empty
// item, "a,,b" three.
std::vector<std::string_view> comma_separated(std::string_view text);

// Adds the terms of `text` to `filter`; false and one line in `error` when one is wrong.
bool parse_trace_filter(std::string_view text, TraceFilter& filter, std::string& error);

// --trace cpu,io,irq[=FILE]: any of the three kinds, comma-separated, and where the trace
// goes (standard error when no file is named), with its filter.
struct TraceChoice {
  bool cpu = false;
  bool io = false;
  bool irq = false;
  std::string file;
  TraceFilter filter;
};
std::optional<TraceChoice> parse_trace(std::string_view text, std::string& error);

// --screenshot FILE@TIME: a PNG of the LCD panel at a virtual time (sim::parse_duration's
// forms); the last '@' separates them.
struct ScreenshotRequest {
  std::string path;
  uint64_t time = 0;  // sim::Time
};
std::optional<ScreenshotRequest> parse_screenshot(std::string_view text, std::string& error);

// --save FILE@TIME: a snapshot of the whole board at a virtual time, in the same forms.
struct SnapshotRequest {
  std::string path;
  uint64_t time = 0;  // sim::Time
};
std::optional<SnapshotRequest> parse_snapshot_save(std::string_view text, std::string& error);

// --panel [HOST:]PORT: where the front panel listens (default host 127.0.0.1; an IPv6
// address in brackets, "[::1]:8040"); port 0 lets the system choose.
struct PanelAddress {
  std::string host = "127.0.0.1";
  uint16_t port = 8040;
};
std::optional<PanelAddress> parse_panel_address(std::string_view text, std::string& error);
// --panel-token TOKEN: the secret a page must show the panel (server.h); it goes in URLs and
// cookies as it is, so it is 1..256 of the characters A-Z a-z 0-9 - . _ ~.
std::optional<std::string> parse_panel_token(std::string_view text, std::string& error);

}  // namespace ev40::host
