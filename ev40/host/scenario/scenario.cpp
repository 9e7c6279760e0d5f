/*
 * Turns a scenario's YAML text into a checked Scenario, and writes bytes and durations back in the
 * notation it reads. Control starts at load_scenario or parse_scenario. survey() streams the text
 * through the parser's events to enforce the limits. Only then does YAML::Load build a tree, which
 * parse_document walks, handing each list item to parse_step and its value to step_value. Helpers
 * below that report a bad value by throwing Invalid with its line, so no partly filled Scenario is
 * returned; parse_scenario catches it, and the parser's own exceptions, and makes the one error
 * line.
 */
#include "host/scenario/scenario.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <set>
#include <sstream>

#include "board/s3cev40.h"
#include "files/input_file.h"
#include "host/options.h"
#include "host/scenario/screen_text.h"

namespace ev40::host::scenario {

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = board::S3cev40::kLcdWidth;
constexpr int kHeight = board::S3cev40::kLcdHeight;

// Bounds on what a scenario file may cost before it is understood: its size (read whole), the
// values in it (a parsed value takes some hundreds of bytes) and their nesting (parsed by
// recursion). A recording of hours of inputs stays well inside them.
constexpr uint64_t kMaxScenarioBytes = 8u << 20;
constexpr size_t kMaxScenarioValues = 500'000;
constexpr int kMaxScenarioDepth = 32;

// What is wrong and where; caught once, at the top, and turned into the error line.
struct Invalid {
  // Counted from 1; 0 when the node carries no position.
  int line;
  std::string message;
};

// yaml-cpp counts lines from 0, so one is added to match what an editor shows.
int line_of(const YAML::Node& node) { return node.Mark().is_null() ? 0 : node.Mark().line + 1; }

// Being noreturn lets callers such as button() end in a call to it without a return value, and
// lets them use the checked value straight after the test.
[[noreturn]] void invalid(const YAML::Node& node, const std::string& message) {
  throw Invalid{line_of(node), message};
}

// A key with nothing after it ("type:") is a null node, not a scalar, so it is refused here along
// with lists and maps.
std::string scalar(const YAML::Node& node, const std::string& what) {
  if (!node.IsScalar()) invalid(node, what + " must be a single value");
  return node.Scalar();
}

// UTF-8 text as ISO 8859-1 bytes.
std::string latin1(const YAML::Node& node, const std::string& what) {
  const std::string text = scalar(node, what);
  std::string bytes;
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    uint32_t code = 0;
    size_t length = 1;
    // The lead byte's high bits give the sequence's length, and its remaining bits start the code.
    // For "ñ", c3 b1: c3 leaves 3 with length 2, then 3 << 6 | 0x31 is 0xf1, the single byte
    // stored.
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xe0) == 0xc0) {
      code = lead & 0x1f;
      length = 2;
    } else if ((lead & 0xf0) == 0xe0) {
      code = lead & 0x0f;
      length = 3;
    } else if ((lead & 0xf8) == 0xf0) {
      code = lead & 0x07;
      length = 4;
    } else {
      invalid(node, what + " is not valid UTF-8");
    }
    // Must come before the continuation loop, which reads length - 1 bytes past the lead; a
    // sequence cut off by the end of the text would be read out of range.
    if (i + length > text.size()) invalid(node, what + " is not valid UTF-8");
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) invalid(node, what + " is not valid UTF-8");
      code = code << 6 | (next & 0x3f);
    }
    // The Euro sign, e2 82 ac, decodes to 0x20ac and is refused here rather than cut down to its
    // low byte.
    if (code > 0xff)
      invalid(node, what + ": '" + text.substr(i, length) +
                        "' is not a character of the firmware's code (ISO 8859-1)");
    bytes += static_cast<char>(code);
    i += length;
  }
  return bytes;
}

// A whole number, decimal or 0x-hex, within [low, high].
int integer(const YAML::Node& node, const std::string& what, int low, int high) {
  const std::string value_text = scalar(node, what);
  std::string_view text = value_text;
  int base = 10;
  // Needs at least one digit after the prefix; a bare "0x" stays decimal and fails below because
  // parsing stops at the x. A leading zero does not mean octal: "010" is 10.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops quietly at the first character it can't use, so the end is compared too:
  // "12a" is refused, not read as 12. A number too large for long sets ec and gets the same
  // message.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size())
    invalid(node, what + " must be a whole number, got '" + node.Scalar() + "'");
  // Compared while still a long, so the narrowing on return can't change a value that passed.
  if (value < low || value > high)
    invalid(node, what + " must be " + std::to_string(low) + ".." + std::to_string(high) + ", got " +
                      node.Scalar());
  return static_cast<int>(value);
}

// The reading is yaml-cpp's own, so true/false and yes/no are accepted as well as on/off.
bool boolean(const YAML::Node& node, const std::string& what) {
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value))
    invalid(node, what + " must be on or off, got '" + (node.IsScalar() ? node.Scalar() : "") + "'");
  return value;
}

// Digits, an optional fraction and a unit (ps, ns, us, ms, s; none: seconds), exactly.
std::optional<sim::Time> exact_duration(std::string_view text) {
  struct Unit {
    std::string_view suffix;
    sim::Time scale;
    int digits;  // decimal places down to a picosecond
  };
  // The bare "s" has to be last: "250ms" ends in "s" too, and matching that first would leave
  // "250m", which is then refused for its m.
  static constexpr Unit kUnits[] = {{"ps", sim::kPicosecond, 0}, {"ns", sim::kNanosecond, 3},
                                    {"us", sim::kMicrosecond, 6}, {"ms", sim::kMillisecond, 9},
                                    {"s", sim::kSecond, 12}};
  Unit unit{"", sim::kSecond, 12};
  for (const Unit& u : kUnits)
    if (text.ends_with(u.suffix)) {
      unit = u;
      text.remove_suffix(u.suffix.size());
      break;
    }
  const size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
  // Refuses an empty text, a lone "." and a unit without digits. One side of the point is enough:
  // "2.s" and ".5s" both pass.
  if (whole.empty() && fraction.empty()) return std::nullopt;
  while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
  // Finer than a picosecond is an error, not a rounding: "1.5ps" fails. Trailing zeros have
  // already been dropped, so "1.0ps" passes.
  if (static_cast<int>(fraction.size()) > unit.digits) return std::nullopt;
  // 128 bits, because a whole part that fits 64 bits can outgrow them once multiplied by the
  // unit's scale. The check inside the loop stops a long run of digits before it could wrap even
  // this type.
  unsigned __int128 ps = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return std::nullopt;
    ps = ps * 10 + static_cast<unsigned>(c - '0');
    if (ps > ~uint64_t{0}) return std::nullopt;
  }
  ps *= unit.scale;
  sim::Time place = unit.scale;
  // Each digit is worth a tenth of the one before. For "2.5ms" the scale is 10^9 ps: the whole
  // part gives 2 * 10^9, place drops to 10^8, and the 5 adds 5 * 10^8. The digit limit above keeps
  // these divisions exact.
  for (char c : fraction) {
    if (c < '0' || c > '9') return std::nullopt;
    place /= 10;
    ps += static_cast<unsigned>(c - '0') * place;
  }
  // kNever and later are refused, so a parsed duration is below that value.
  if (ps >= sim::kNever) return std::nullopt;
  return static_cast<sim::Time>(ps);
}

sim::Time duration(const YAML::Node& node, const std::string& what) {
  const auto t = exact_duration(scalar(node, what));
  if (!t) invalid(node, what + " must be a virtual time such as 2s, 250ms or 10us, got '" + node.Scalar() + "'");
  return *t;
}

// [x, y] on the screen.
void point(const YAML::Node& node, const std::string& what, int& x, int& y) {
  // Coordinates count from 0, so the last accepted column is kWidth - 1 and the last row kHeight -
  // 1.
  if (!node.IsSequence() || node.size() != 2) invalid(node, what + " must be [x, y]");
  x = integer(node[0], what + " x", 0, kWidth - 1);
  y = integer(node[1], what + " y", 0, kHeight - 1);
}

board::Button button(const YAML::Node& node) {
  const std::string name = scalar(node, "the button");
  if (name == "left") return board::Button::Left;
  if (name == "right") return board::Button::Right;
  invalid(node, "the button must be left or right, got '" + name + "'");
}

// 0..15, or one hexadecimal digit "0".."F".
uint8_t key(const YAML::Node& node) {
  const std::string text = scalar(node, "the key");
  // A single character is read as hexadecimal, quoted or not: 7 is 7 and A is 10. Longer texts go
  // to integer(), where 10 and 0xA both mean key 10. The cast matters because isxdigit is
  // undefined for a negative char.
  if (text.size() == 1 && std::isxdigit(static_cast<unsigned char>(text[0])))
    return static_cast<uint8_t>(std::stoi(text, nullptr, 16));
  return static_cast<uint8_t>(integer(node, "the key (0..15 or \"0\"..\"F\")", 0, 15));
}

// The map's keys must be among `known`, each once (the parser keeps both of a key given twice,
// and a look-up finds the first).
void only_keys(const YAML::Node& map, const std::string& what, std::initializer_list<std::string_view> known) {
  if (!map.IsMap()) invalid(map, what + " must be a map");
  std::set<std::string> seen;
  for (const auto& entry : map) {
    // A key that is itself a list or map has an empty Scalar(), so it ends up reported as an
    // unknown key.
    const std::string name = entry.first.Scalar();
    if (!seen.insert(name).second) invalid(entry.first, what + ": '" + name + "' given twice");
    bool found = false;
    for (std::string_view k : known) found |= name == k;
    if (!found) {
      std::string list;
      for (std::string_view k : known) list += (list.empty() ? "" : ", ") + std::string(k);
      invalid(entry.first, what + ": unknown key '" + name + "' (known: " + list + ")");
    }
  }
}

// The look-up is on a const node, which gives an undefined node for an absent key; on a non-const
// one yaml-cpp's operator[] may add to the map. The error carries the map's line, as the absent
// key has none.
const YAML::Node required(const YAML::Node& map, const std::string& what, const char* key) {
  const YAML::Node node = map[key];
  if (!node) invalid(map, what + " needs '" + key + "'");
  return node;
}

void text_value(const YAML::Node& value, Step& step) {
  const std::string what = step.keyword;
  only_keys(value, what, {"at", "text", "size"});
  point(required(value, what, "at"), what + " at", step.x, step.y);
  step.bytes = latin1(required(value, what, "text"), what + " text");
  if (step.bytes.empty()) invalid(value, what + ": the text is empty");
  if (const YAML::Node size = value["size"]) step.size = integer(size, what + " size", 1, 2);
  // One past the last column the text covers. latin1() gives one byte per character, so the byte
  // count is the cell count: three cells take two steps plus one full cell width.
  const int right =
      step.x + static_cast<int>(step.bytes.size() - 1) * cell_step(step.size) + cell_width(step.size);
  // Text that ends exactly at the right or bottom edge still fits, hence > and not >=.
  if (right > kWidth || step.y + cell_height(step.size) > kHeight)
    invalid(value, what + ": the text leaves the screen (" + std::to_string(step.bytes.size()) +
                       " cells of size " + std::to_string(step.size) + " at " + std::to_string(step.x) +
                       ", " + std::to_string(step.y) + ")");
}

// The file named by `node`, against the scenario's folder.
std::string resolve(const std::string& folder, const YAML::Node& node, const std::string& what) {
  const std::string path = scalar(node, what);
  if (path.empty()) invalid(node, what + " needs a file name");
  // survey() refuses a raw NUL in the file, but a quoted \x00 escape becomes one only in the
  // parsed value. System calls would end the name there and reach a different file.
  if (path.find('\0') != std::string::npos) invalid(node, "a file name cannot hold a NUL byte");
  const fs::path p(path);
  // Normalised by its text alone, without looking at the disk: folder "tests/a" and
  // "../build/x.elf" give "tests/build/x.elf". An empty folder, from a scenario named without one,
  // leaves the path relative to the current directory.
  return (p.is_absolute() || folder.empty() ? p : fs::path(folder) / p).lexically_normal().string();
}

// A file named by `node` in the output folder: an absolute path, or one relative to the
// scenario's results folder (suite.h), where the runner puts it.
std::string results_path(const YAML::Node& node, const std::string& what) {
  const std::string path = scalar(node, what);
  if (path.empty()) invalid(node, what + " needs a file name");
  if (path.find('\0') != std::string::npos) invalid(node, "a file name cannot hold a NUL byte");
  return fs::path(path).lexically_normal().string();
}

// A file the run writes, named by `node`: an absolute path, or one that stays within the
// scenario's results folder.
std::string output_path(const YAML::Node& node, const std::string& what) {
  const fs::path p = results_path(node, what);
  // Looking at the first component is enough because results_path() has normalised the path:
  // "a/../../b" has become "../b", while "a/../b" is just "b" and passes. The path is never empty
  // here, so begin() can be dereferenced.
  if (!p.is_absolute() && *p.begin() == "..")
    invalid(node, what + ": " + scalar(node, what) + " leaves the scenario's results folder (an absolute path is written as it is)");
  return p.string();
}

struct StepKind {
  std::string_view keyword;
  Step::Kind kind;
  bool holds;  // takes hold:
};
// The step keys parse_step() accepts. A new kind needs a row here and a case in step_value(),
// which reads its value; the flag decides whether hold: may stand beside it.
constexpr StepKind kStepKinds[] = {
    {"wait-serial", Step::Kind::WaitSerial, false},   {"expect-serial", Step::Kind::ExpectSerial, false},
    {"type", Step::Kind::Type, false},                {"touch", Step::Kind::Touch, true},
    {"touch-down", Step::Kind::TouchDown, false},     {"touch-move", Step::Kind::TouchMove, false},
    {"touch-up", Step::Kind::TouchUp, false},         {"calibrate", Step::Kind::Calibrate, false},
    {"press", Step::Kind::Press, true},               {"button-down", Step::Kind::ButtonDown, false},
    {"button-up", Step::Kind::ButtonUp, false},       {"key", Step::Kind::Key, true},
    {"key-down", Step::Kind::KeyDown, false},         {"key-up", Step::Kind::KeyUp, false},
    {"wait", Step::Kind::Wait, false},                {"wait-text", Step::Kind::WaitText, false},
    {"expect-text", Step::Kind::ExpectText, false},   {"expect-leds", Step::Kind::ExpectLeds, false},
    {"expect-segments", Step::Kind::ExpectSegments, false}, {"screenshot", Step::Kind::Screenshot, false},
    {"expect-screen", Step::Kind::ExpectScreen, false}, {"save", Step::Kind::Save, false},
};

// Accepts both "touch-up:" with nothing after it and "touch-up: {}"; an empty list is not
// accepted.
bool empty_value(const YAML::Node& value) { return value.IsNull() || (value.IsMap() && value.size() == 0); }

// Reads the value by step.kind and names step.keyword in its errors, so parse_step() sets both
// before calling. Fields that the kind does not use keep their defaults.
void step_value(const YAML::Node& value, Step& step, const std::string& folder) {
  const std::string& what = step.keyword;
  switch (step.kind) {
    case Step::Kind::WaitSerial:
    case Step::Kind::ExpectSerial:
    case Step::Kind::Type:
      step.bytes = latin1(value, what);
      if (step.bytes.empty()) invalid(value, what + " needs some text");
      break;
    case Step::Kind::Touch:
      if (value.IsMap()) {
        only_keys(value, what, {"at", "hold"});
        point(required(value, what, "at"), what + " at", step.x, step.y);
        // Replaces a hold: given beside the step, since parse_step() has stored that one already:
        // {touch: {at: [1, 2], hold: 1s}, hold: 2s} holds for 1 s.
        if (const YAML::Node hold = value["hold"]) step.hold = duration(hold, what + " hold");
      } else {
        point(value, what, step.x, step.y);
      }
      break;
    case Step::Kind::TouchDown:
    case Step::Kind::TouchMove:
      point(value, what, step.x, step.y);
      break;
    case Step::Kind::TouchUp:
    case Step::Kind::Calibrate:
      if (!empty_value(value)) invalid(value, what + " takes no value ({})");
      break;
    case Step::Kind::Press:
    case Step::Kind::ButtonDown:
    case Step::Kind::ButtonUp:
      step.button = button(value);
      break;
    case Step::Kind::Key:
    case Step::Kind::KeyDown:
    case Step::Kind::KeyUp:
      step.key = key(value);
      break;
    case Step::Kind::Wait:
      step.duration = duration(value, what);
      break;
    case Step::Kind::WaitText:
    case Step::Kind::ExpectText:
      text_value(value, step);
      break;
    case Step::Kind::ExpectLeds:
      only_keys(value, what, {"left", "right"});
      // only_keys() lets an empty map through, and a step that checks neither LED would pass
      // whatever the board shows.
      if (value.size() == 0) invalid(value, what + " needs left, right or both");
      if (const YAML::Node left = value["left"]) step.left = boolean(left, what + " left");
      if (const YAML::Node right = value["right"]) step.right = boolean(right, what + " right");
      break;
    case Step::Kind::ExpectSegments:
      step.segments = static_cast<uint8_t>(integer(value, what, 0, 255));
      break;
    case Step::Kind::Screenshot:
    case Step::Kind::Save:
      // Kept relative here when written so; unlike the golden screen's path below, it is not
      // joined to the scenario's folder.
      step.path = output_path(value, what);
      break;
    case Step::Kind::ExpectScreen:
      // Short form: the file name alone, with nothing ignored. Anything else must be the map form,
      // which only_keys() enforces.
      if (value.IsScalar()) {
        step.path = resolve(folder, value, what);
        break;
      }
      only_keys(value, what, {"file", "ignore"});
      step.path = resolve(folder, required(value, what, "file"), what + " file");
      if (const YAML::Node ignore = value["ignore"]) {
        if (!ignore.IsSequence()) invalid(ignore, what + " ignore must be a list of [x, y, w, h]");
        for (const YAML::Node& rect : ignore) {
          if (!rect.IsSequence() || rect.size() != 4) invalid(rect, what + " ignore: each is [x, y, w, h]");
          Rect r;
          r.x = integer(rect[0], what + " ignore x", 0, kWidth - 1);
          r.y = integer(rect[1], what + " ignore y", 0, kHeight - 1);
          // The limit depends on the x just read, so the rectangle stays on the screen: x = kWidth
          // - 10 allows a width of at most 10. At least 1 keeps empty rectangles out.
          r.width = integer(rect[2], what + " ignore width", 1, kWidth - r.x);
          r.height = integer(rect[3], what + " ignore height", 1, kHeight - r.y);
          step.ignore.push_back(r);
        }
      }
      break;
  }
}

Step parse_step(const YAML::Node& node, const std::string& folder) {
  if (!node.IsMap()) invalid(node, "a step must be a map such as {wait: 1s}");
  Step step;
  step.line = line_of(node);
  // Optionals rather than plain nodes, because assigning to an existing YAML::Node changes the
  // node it refers to, not just the variable. Each is filled at most once, as the duplicate checks
  // throw first.
  std::optional<YAML::Node> value, timeout, hold;
  const StepKind* kind = nullptr;
  for (const auto& entry : node) {
    const std::string name = entry.first.Scalar();
    // Set aside until the loop ends: a map's keys can come in either order, and whether hold: is
    // allowed depends on the step key.
    if (name == "timeout" || name == "hold") {
      std::optional<YAML::Node>& slot = name == "timeout" ? timeout : hold;
      if (slot) invalid(entry.first, "'" + name + "' given twice");
      slot = entry.second;
      continue;
    }
    const StepKind* found = nullptr;
    for (const StepKind& k : kStepKinds)
      if (k.keyword == name) found = &k;
    if (!found) invalid(entry.first, "unknown step '" + name + "'");
    if (kind) invalid(entry.first, "one step per list item: '" + std::string(kind->keyword) + "' and '" + name + "'");
    kind = found;
    value = entry.second;
  }
  if (!kind) invalid(node, "a step needs a step key (wait-serial, type, touch, ...)");
  step.kind = kind->kind;
  step.keyword = std::string(kind->keyword);
  if (timeout) {
    step.timeout = duration(*timeout, "timeout");
    // A zero timeout is an error, while a zero hold: or wait: is accepted.
    if (step.timeout == 0) invalid(*timeout, "timeout must be more than 0");
  }
  if (hold) {
    if (!kind->holds) invalid(*hold, "hold: goes with touch, press and key, not " + step.keyword);
    step.hold = duration(*hold, "hold");
  }
  // The value is present whenever kind is, since the loop sets them together; the missing-key
  // check above guards this dereference.
  step_value(*value, step, folder);
  return step;
}

Scenario parse_document(const YAML::Node& root, const std::string& file) {
  if (!root.IsMap()) invalid(root, "a scenario is a map with name, steps and optional rtc, image, pictures, strict");
  only_keys(root, "the scenario", {"name", "rtc", "image", "pictures", "strict", "vcd", "from", "steps"});
  Scenario s;
  s.file = file;
  const std::string folder = fs::path(file).parent_path().string();
  // Without name:, "tests/buy.yaml" is called "buy".
  s.name = root["name"] ? scalar(root["name"], "name") : fs::path(file).stem().string();
  if (const YAML::Node rtc = root["rtc"]) {
    std::string error;
    s.rtc = parse_rtc_time(scalar(rtc, "rtc"), error);
    if (!s.rtc) {
      if (error.starts_with("--")) error.erase(0, 2);  // the option's message, for the key
      invalid(rtc, error);
    }
  }
  if (const YAML::Node image = root["image"]) s.image = resolve(folder, image, "image");
  if (const YAML::Node pictures = root["pictures"]) s.pictures = resolve(folder, pictures, "pictures");
  if (const YAML::Node strict = root["strict"]) s.strict = boolean(strict, "strict");
  if (const YAML::Node vcd = root["vcd"]) s.vcd = output_path(vcd, "vcd");
  if (const YAML::Node from = root["from"]) {
    // Tests that the keys are there, not what they say: "strict: false" beside from: is refused as
    // well.
    if (root["rtc"] || root["strict"])
      invalid(from, "from: the snapshot holds the RTC and the board's options; rtc and strict do not go with it");
    // Uses results_path(), not output_path(), so a relative path may climb out with "..", for
    // instance to a snapshot in another scenario's results folder. It is only read from.
    s.from = results_path(from, "from");
  }
  const YAML::Node steps = required(root, "the scenario", "steps");
  if (!steps.IsSequence()) invalid(steps, "steps must be a list");
  // Steps keep the order of the list. An empty list is accepted and gives a scenario without
  // steps.
  for (const YAML::Node& step : steps) s.steps.push_back(parse_step(step, folder));
  return s;
}

// Where a byte of `text` is, as a line from 1.
int line_at(const std::string& text, size_t at) {
  // Counts the newlines before the byte, so a newline itself belongs to the line it ends.
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// Whether the quoted string that starts at `at` ends before the text does. (The parser takes a
// quote left open at the end of the file as closed there.)
bool quote_closed(const std::string& text, size_t at) {
  const char quote = text[at];
  for (size_t i = at + 1; i < text.size(); ++i) {
    // Only double quotes have backslash escapes. Skipping the escaped character keeps \" from
    // closing the string and makes \\" close it; in single quotes a backslash is plain text.
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
        ++i;  // '' is a quote inside single quotes
        continue;
      }
      return true;
    }
  }
  return false;
}

// A first pass over the file's events, which builds nothing: one document, no deeper than
// kMaxScenarioDepth, at most kMaxScenarioValues values, every quoted string closed.
class Survey : public YAML::EventHandler {
 public:
  explicit Survey(const std::string& text) : text_(text) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { value(mark); }
  // An alias counts as one value, whatever the size of what it points to.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { value(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t, const std::string&) override {
    value(mark);
    const auto at = static_cast<size_t>(mark.pos);
    // yaml-cpp gives quoted scalars the tag "!". The character at the mark is checked as well,
    // because quote_closed() takes whatever stands there as the quote to look for.
    if (tag == "!" && at < text_.size() && (text_[at] == '"' || text_[at] == '\'') && !quote_closed(text_, at))
      throw Invalid{mark.line + 1, "a quoted string that is never closed"};
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(mark);
  }
  void OnSequenceEnd() override { --depth_; }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    open(mark);
  }
  void OnMapEnd() override { --depth_; }

 private:
  void value(const YAML::Mark& mark) {
    // Keys, lists and maps count too: {steps: [{wait: 1s}]} is six values, three collections and
    // three scalars, at a depth of three.
    if (++values_ > kMaxScenarioValues)
      throw Invalid{mark.line + 1, "more than " + std::to_string(kMaxScenarioValues) + " values in one scenario"};
  }
  void open(const YAML::Mark& mark) {
    value(mark);
    // The matching end events bring the depth down again, so this limits nesting, not the number
    // of collections. 32 levels pass and the 33rd throws.
    if (++depth_ > kMaxScenarioDepth)
      throw Invalid{mark.line + 1, "nested deeper than " + std::to_string(kMaxScenarioDepth) + " levels"};
  }

  // A reference, not a copy: the text must outlive the Survey.
  const std::string& text_;
  size_t values_ = 0;
  int depth_ = 0;
};

void survey(const std::string& text) {
  // Done on the raw text before the parser sees it, so the line has to be counted by hand.
  if (const size_t nul = text.find('\0'); nul != std::string::npos)
    throw Invalid{line_at(text, nul), "a NUL byte (write \\x00 in a quoted string for one)"};
  std::istringstream in(text);
  YAML::Parser parser(in);
  Survey events(text);
  parser.HandleNextDocument(events);
  // Returns false when nothing follows the first document. An empty file passes here, and
  // parse_document() refuses it for not being a map.
  if (parser.HandleNextDocument(events)) {
    // The line of the marker that starts it.
    size_t at = text.find("\n---");
    // The search needs a newline before the dashes, so a --- on the very first line is not
    // matched. The + 1 steps over that newline: in "a: 1\n---\nb: 2" the match is at 4 and the
    // line is 2.
    throw Invalid{at == std::string::npos ? 0 : line_at(text, at + 1),
                  "a second document: a scenario is one (no ---)"};
  }
}

}  // namespace

// Calibrate counts because it waits for prompts on the screen. Zero can mean none, since step
// lines count from 1.
int Scenario::first_text_step() const {
  for (const Step& step : steps)
    if (step.kind == Step::Kind::WaitText || step.kind == Step::Kind::ExpectText ||
        step.kind == Step::Kind::Calibrate)
      return step.line;
  return 0;
}

namespace {

// A message as one line that is safe on a terminal: the control characters in what it quotes
// from the file (a key "a\nb", an escape sequence) written as \n, \r, \t and \xNN.
std::string one_line(const std::string& message) {
  std::string out;
  for (char c : message) {
    const auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 characters quoted from the file
    // readable.
    if (b >= 0x20 && b != 0x7f) {
      out += c;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace

std::optional<Scenario> parse_scenario(const std::string& text, const std::string& file, std::string& error) {
  try {
    // Has to run before YAML::Load: the limits on size and nesting are of use only before the tree
    // is built. The text is therefore parsed twice.
    survey(text);
    return parse_document(YAML::Load(text), file);
  } catch (const Invalid& e) {
    error = file + ":" + std::to_string(e.line) + ": " + one_line(e.message);
  } catch (const YAML::Exception& e) {
    // e.msg is the bare message; what() would repeat the position already put in front of it.
    error = file + ":" + std::to_string(e.mark.is_null() ? 0 : e.mark.line + 1) + ": " + one_line(e.msg);
  }
  return std::nullopt;
}

std::optional<Scenario> load_scenario(const std::string& path, std::string& error) {
  std::string text, why;
  if (!files::read_input_file(path, kMaxScenarioBytes, text, why)) {
    // No line number, as the file could not be read and nothing in it is at fault.
    error = path + ": " + why;
    return std::nullopt;
  }
  return parse_scenario(text, path, error);
}

std::string quote_bytes(std::string_view bytes) {
  std::string out = "\"";
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // Unlike one_line(), this escapes 0x80 and up, since these are ISO 8859-1 bytes, not
        // UTF-8. Byte 0xf1 is written \xf1, which YAML reads as U+00F1 and latin1() turns back
        // into 0xf1.
        if (b < 0x20 || b >= 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string format_duration(sim::Time t) {
  std::string fraction = std::to_string(t % sim::kSecond);
  // The remainder is below 10^12, so it has at most 12 digits and the count can't go negative.
  // 12345678 ps is padded to "000012345678" and gives "0.000012345678s"; without the zeros it
  // would read as 0.12345678 s.
  fraction.insert(0, 12 - fraction.size(), '0');
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // With the trailing zeros gone a whole number of seconds has no fraction left, and the point is
  // dropped with it: 0 gives "0s".
  return std::to_string(t / sim::kSecond) + (fraction.empty() ? "" : "." + fraction) + "s";
}

}  // namespace ev40::host::scenario
