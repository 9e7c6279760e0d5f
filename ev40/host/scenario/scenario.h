// A scenario: a YAML file of steps that drive the board as a person would (type on UART0,
// touch the screen, press keys and buttons, let time pass) and check what it shows (UART0's
// output, text on the LCD, the LEDs, the segment display, whole screens). Steps run in order
// in virtual time.
//
//   name: one purchase
//   rtc: "2013-01-01 12:34:56"        # optional: the RTC at power-on
//   image: ../build/firmware/scale.elf # optional: default the built firmware
//   pictures: pictures/               # optional: the wallpaper images' folder
//   strict: true                      # optional: an access to nothing is a data abort
//   steps:
//     - wait-serial: "Hora: "
//       timeout: 30s
//     - type: "7\n"
//     - touch: [160, 120]
//
// A step is a map with one step key and, beside it, `timeout:` (any step; used by those that
// wait, default 10 s of virtual time) and `hold:` (touch, press, key; default 100 ms). Paths are
// relative to the scenario's file, save those of what a run writes (screenshot:, save:, vcd:) and
// of the snapshot it goes on from (from:): relative to the scenario's results folder (suite.h).
// Strings are text in ISO 8859-1, the firmware's own code: each character U+0000..U+00FF is one
// byte ("ñ" is 0xf1).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/push_buttons.h"
#include "sim/time.h"

namespace ev40::host::scenario {

constexpr sim::Time kDefaultTimeout = 10 * sim::kSecond;
constexpr sim::Time kDefaultHold = 100 * sim::kMillisecond;

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

struct Step {
  enum class Kind {
    WaitSerial,     // until UART0's output since the last match contains `bytes`
    ExpectSerial,   // exactly `bytes` next since the last match
    Type,           // `bytes` into UART0, at the line's byte rate
    Touch,          // press at (x, y), hold, release
    TouchDown,      // the parts of a touch, for touches that overlap other inputs (recordings)
    TouchMove,
    TouchUp,
    Calibrate,      // touch each calibration target once its prompt shows
    Press,          // a push-button: down, hold, up
    ButtonDown,
    ButtonUp,
    Key,            // a keypad key: down, hold, up
    KeyDown,
    KeyUp,
    Wait,           // `duration` of virtual time
    WaitText,       // until the LCD shows `bytes` at (x, y) in `size`
    ExpectText,     // the LCD shows it now
    ExpectLeds,     // `left` / `right` as given
    ExpectSegments, // the segment latch holds `segments`
    Screenshot,     // the LCD as a PNG at `path`
    Save,           // a snapshot of the whole board at `path` (host/session/snapshot_file.h)
    ExpectScreen,   // the LCD equals the PNG at `path` outside `ignore`
  };
  Kind kind = Kind::Wait;
  std::string keyword;  // the step key as written ("wait-serial")
  int line = 0;         // of the step in its file, from 1
  sim::Time timeout = kDefaultTimeout;
  sim::Time hold = kDefaultHold;
  sim::Time duration = 0;
  std::string bytes;
  int x = 0, y = 0;
  int size = 1;
  board::Button button = board::Button::Left;
  uint8_t key = 0;
  std::optional<bool> left, right;
  uint8_t segments = 0;
  std::string path;  // expect-screen: resolved against the scenario's folder; screenshot, save: as written (suite.h)
  std::vector<Rect> ignore;
};

struct Scenario {
  std::string file;      // as given
  std::string results;   // its results folder's name (suite.h); empty: by its path
  std::string name;      // default: the file's stem
  std::optional<std::tm> rtc;
  std::string image;     // resolved; empty: the caller's default (the built firmware)
  std::string pictures;  // resolved; empty: the caller's default
  bool strict = false;
  std::string vcd;       // as output_path: absolute, or within the results folder; empty: no waveform
  // A snapshot the run goes on from (another scenario's save:, ev40 run --save); empty: power-on.
  // As save: writes them: absolute, or relative to the results folder (from_snapshot()).
  std::string from;
  std::vector<Step> steps;

  // The line of the first step that reads text from the screen (and so needs the image's
  // font), or 0.
  int first_text_step() const;
};

// Reads and checks a scenario file. On failure: nullopt and one line in `error`,
// "FILE:LINE: what is wrong" (bad YAML, an unknown key or step, a bad value).
std::optional<Scenario> load_scenario(const std::string& path, std::string& error);
// The same from text, as if read from `file` (paths resolve against its folder).
std::optional<Scenario> parse_scenario(const std::string& text, const std::string& file, std::string& error);

// Bytes as a double-quoted string, escaped as a scenario writes them: \n \r \t \" \\ and \xNN
// for the other bytes outside printable ASCII. Reading it back gives the same bytes.
std::string quote_bytes(std::string_view bytes);
// A duration that parses back to exactly `t`: "2.5s", "0.000012345678s".
std::string format_duration(sim::Time t);

}  // namespace ev40::host::scenario
