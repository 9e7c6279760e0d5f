/*
 * Turns what a page sends into a PanelCommand and packs LCD rows into the binary frame message.
 * Text messages are parsed as JSON, and small helpers check one member each, writing the reason to
 * `error` when they fail; binary messages carry only a snapshot to restore. Nothing is kept
 * between calls. The parsers leave `page` at 0, and the connection fills it in before queueing the
 * command; on nullopt it closes instead.
 */
#include "host/panel/protocol.h"

#include <nlohmann/json.hpp>

#include "host/session/snapshot_file.h"

namespace ev40::host::panel {

namespace {

using nlohmann::json;

// The integer member `name` within [low, high].
bool get_int(const json& object, const char* name, int low, int high, int& value, std::string& error) {
  const auto it = object.find(name);
  // Only JSON integers pass: 3.0 is a floating-point number and is refused, as is "3".
  if (it == object.end() || !it->is_number_integer()) {
    error = std::string("'") + name + "' must be a whole number";
    return false;
  }
  // The range is checked at 64 bits, before narrowing: 4294967296 cut to a 32-bit int would be 0
  // and pass as a valid value.
  const int64_t v = it->get<int64_t>();
  if (v < low || v > high) {
    error = std::string("'") + name + "' must be " + std::to_string(low) + ".." + std::to_string(high);
    return false;
  }
  value = static_cast<int>(v);
  return true;
}

bool get_string(const json& object, const char* name, std::string& value, std::string& error) {
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) {
    error = std::string("'") + name + "' must be a string";
    return false;
  }
  value = it->get<std::string>();
  return true;
}

// "down"/"up" (and "move" where `move` is given) into the matching kind.
bool get_action(const json& object, PanelCommand::Kind down, PanelCommand::Kind up,
                const PanelCommand::Kind* move, PanelCommand::Kind& kind, std::string& error) {
  std::string action;
  if (!get_string(object, "action", action, error)) return false;
  if (action == "down") {
    kind = down;
  } else if (action == "up") {
    kind = up;
  } else if (move && action == "move") {
    kind = *move;
  } else {
    error = "unknown action '" + action + "'";
    return false;
  }
  return true;
}

}  // namespace

std::optional<PanelCommand> parse_panel_message(std::string_view message, std::string& error) {
  if (message.size() > kMaxMessage) {
    error = "message too long";
    return std::nullopt;
  }
  // With exceptions off, bad JSON gives a discarded value, which is tested next. An array or a
  // bare number parses well but has no members to look up, so it is refused too.
  const json object = json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  std::string type;
  if (!get_string(object, "type", type, error)) return std::nullopt;

  using Kind = PanelCommand::Kind;
  PanelCommand command;
  if (type == "touch") {
    constexpr Kind move = Kind::TouchMove;
    if (!get_action(object, Kind::TouchDown, Kind::TouchUp, &move, command.kind, error)) return std::nullopt;
    // For "up" the coordinates are not even looked at, and x and y keep their default of 0.
    if (command.kind != Kind::TouchUp &&
        (!get_int(object, "x", 0, 319, command.x, error) || !get_int(object, "y", 0, 239, command.y, error)))
      return std::nullopt;
  } else if (type == "key") {
    int key = 0;
    if (!get_action(object, Kind::KeyDown, Kind::KeyUp, nullptr, command.kind, error) ||
        !get_int(object, "key", 0, 15, key, error))
      return std::nullopt;
    // The range 0..15 matters beyond this cast: the connection uses the key as a bit number in a
    // 16-bit mask of what its page holds down.
    command.key = static_cast<uint8_t>(key);
  } else if (type == "button") {
    std::string button;
    if (!get_action(object, Kind::ButtonDown, Kind::ButtonUp, nullptr, command.kind, error) ||
        !get_string(object, "button", button, error))
      return std::nullopt;
    if (button == "left") {
      command.button = board::Button::Left;
    } else if (button == "right") {
      command.button = board::Button::Right;
    } else {
      error = "unknown button '" + button + "'";
      return std::nullopt;
    }
  } else if (type == "serial") {
    command.kind = Kind::Serial;
    // The text arrives as UTF-8, so one character can be several bytes for UART0: "é" is two. An
    // empty text is accepted.
    if (!get_string(object, "text", command.text, error)) return std::nullopt;
  } else if (type == "pause") {
    command.kind = Kind::Pause;
  } else if (type == "resume") {
    command.kind = Kind::Resume;
  } else if (type == "reset") {
    command.kind = Kind::Reset;
  } else if (type == "save") {
    command.kind = Kind::Save;
  } else {
    // A restore sent as text ends here as well, since it exists only as a binary message.
    error = "unknown type '" + type + "'";
    return std::nullopt;
  }
  return command;
}

std::optional<PanelCommand> parse_panel_binary(std::string_view message, std::string& error) {
  // The empty test must come first, as message[0] needs a byte to read.
  if (message.empty() || static_cast<uint8_t>(message[0]) != kRestoreMessage) {
    error = "unknown binary message";
    return std::nullopt;
  }
  // The tag does not count towards the limit, so a file of exactly kMaxSnapshotFile bytes is
  // accepted.
  if (message.size() - 1 > kMaxSnapshotFile) {
    error = "snapshot too large";
    return std::nullopt;
  }
  PanelCommand command;
  command.kind = PanelCommand::Kind::Restore;
  // The bytes are copied as they are; whether they form a usable snapshot is decided only when the
  // panel restores them.
  command.text = std::string(message.substr(1));
  return command;
}

// The caller must keep first + count within the height, as nothing is checked here, and `width`
// must be even: pixels are paired across the whole block, so an odd width would let a byte
// straddle two rows. At 320 pixels a row takes 160 bytes, and a full screen of 240 rows makes 5 +
// 38,400 bytes.
std::string frame_message(const std::vector<uint8_t>& levels, int width, int first, int count) {
  std::string out;
  out.reserve(5 + static_cast<size_t>(count) * width / 2);
  out.push_back(static_cast<char>(kFrameMessage));
  // Low byte first: row 300, 0x012c, goes out as 0x2c, 0x01.
  out.push_back(static_cast<char>(first & 0xff));
  out.push_back(static_cast<char>(first >> 8));
  out.push_back(static_cast<char>(count & 0xff));
  out.push_back(static_cast<char>(count >> 8));
  const uint8_t* p = levels.data() + static_cast<size_t>(first) * width;
  const uint8_t* end = p + static_cast<size_t>(count) * width;
  // Levels 3 and 15 become 0x3f; the masks keep a level above 15 from spilling into its neighbour.
  for (; p + 1 < end; p += 2) out.push_back(static_cast<char>((p[0] & 0xf) << 4 | (p[1] & 0xf)));
  return out;
}

}  // namespace ev40::host::panel
