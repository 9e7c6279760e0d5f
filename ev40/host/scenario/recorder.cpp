/*
 * Inputs reach a list through a callback on the board, each stamped with the machine's virtual
 * time, and become text only when a scenario is asked for. The callback is installed at
 * construction and removed at destruction, so the board must outlive the recorder. The text is
 * built in one walk over the list, with a running clock that starts at construction time and
 * neighbouring inputs folded into one step where they belong together. Writing builds that text
 * and hands it to the file writer; neither changes the list.
 */
#include "host/scenario/recorder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "files/output_file.h"
#include "host/scenario/scenario.h"

namespace ev40::host::scenario {

namespace {

namespace fs = std::filesystem;
using InputKind = board::BoardInput::Kind;

const char* button_name(board::Button button) { return button == board::Button::Left ? "left" : "right"; }

std::string point(const board::BoardInput& input) {
  // The panel clamps a touch to the screen; the scenario says where it landed.
  const int x = std::clamp(input.x, 0, board::S3cev40::kLcdWidth - 1);
  const int y = std::clamp(input.y, 0, board::S3cev40::kLcdHeight - 1);
  // Two ints of at most 11 characters each, the punctuation and the terminator need 27 bytes, so
  // the text is never cut.
  char text[32];
  std::snprintf(text, sizeof text, "[%d, %d]", x, y);
  return text;
}

// Does `up` end the press that `down` began?
bool ends(const board::BoardInput& down, const board::BoardInput& up) {
  switch (down.kind) {
    case InputKind::TouchDown: return up.kind == InputKind::TouchUp;
    // The values must match: key 3 down followed by key 5 up is no pair, and each is written as
    // its own part.
    case InputKind::KeyDown: return up.kind == InputKind::KeyUp && up.value == down.value;
    case InputKind::ButtonDown: return up.kind == InputKind::ButtonUp && up.button == down.button;
    default: return false;
  }
}

// The default hold is left out, so a replay depends on kDefaultHold staying the same. The four
// spaces line `hold` up with the step's own key.
std::string held(sim::Time hold) {
  return hold == kDefaultHold ? "" : "\n    hold: " + format_duration(hold);
}

// Works on the path text alone, following no symlinks: /a/img/fw.bin for a scenario /a/rec/run
// gives ../img/fw.bin. With no relative form, the absolute path is used.
std::string path_from(const std::string& target, const std::string& scenario_path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(target, ec);
  const fs::path relative = absolute.lexically_relative(fs::absolute(scenario_path, ec).parent_path());
  return (relative.empty() ? absolute : relative).string();
}

}  // namespace

Recorder::Recorder(board::S3cev40& board) : board_(board), start_(board.machine().now()) {
  board_.set_input_listener([this](const board::BoardInput& input) {
    const bool key = input.kind == InputKind::KeyDown || input.kind == InputKind::KeyUp;
    if (key && input.value >= board::Keypad::kKeys) return;  // no such key: the board ignores it
    inputs_.push_back({board_.machine().now(), input});
  });
}

// The listener holds `this`, so it must not stay on the board after the recorder is gone.
Recorder::~Recorder() { board_.set_input_listener(nullptr); }

std::string Recorder::scenario_text(const RecordingSetup& setup, const std::string& path, sim::Time end) const {
  char rtc[32];
  std::strftime(rtc, sizeof rtc, "%Y-%m-%d %H:%M:%S", &setup.rtc);
  std::string out =
      "# Recorded by ev40 run --record: the inputs of a run at their virtual times.\n"
      "# Replay: ev40 run --script " + path + "\n";
  out += "name: " + quote_bytes(setup.name) + "\n";
  out += "rtc: \"" + std::string(rtc) + "\"\n";
  out += "image: " + quote_bytes(path_from(setup.image, path)) + "\n";
  if (!setup.pictures.empty()) out += "pictures: " + quote_bytes(path_from(setup.pictures, path)) + "\n";
  if (setup.strict) out += "strict: true\n";
  out += "steps:\n";

  // The time the steps written so far have reached. Inputs 100 and 250 after the start give waits
  // of 100 and 150; equal times give none.
  sim::Time at = start_;
  auto wait_until = [&](sim::Time t) {
    if (t > at) out += "  - wait: " + format_duration(t - at) + "\n";
    at = std::max(at, t);
  };
  for (size_t i = 0; i < inputs_.size(); ++i) {
    const auto& [time, input] = inputs_[i];
    wait_until(time);
    // A press and its release with nothing between: one step, held as long as it was.
    if (i + 1 < inputs_.size() && ends(input, inputs_[i + 1].input)) {
      const sim::Time hold = inputs_[i + 1].at - time;
      if (input.kind == InputKind::TouchDown)
        out += "  - touch: " + point(input) + held(hold) + "\n";
      else if (input.kind == InputKind::KeyDown)
        out += "  - key: " + std::to_string(input.value) + held(hold) + "\n";
      else
        out += "  - press: " + std::string(button_name(input.button)) + held(hold) + "\n";
      // The held step itself covers the time to the release, so the clock moves there and the
      // release is skipped. Down at 100, up at 150, next input at 400: a hold of 50, then a wait
      // of 250.
      at = inputs_[++i].at;
      continue;
    }
    switch (input.kind) {
      case InputKind::Uart0Byte: {
        std::string bytes(1, static_cast<char>(input.value));
        // Only neighbours with exactly the same time join; another kind of input between two bytes
        // splits them, which keeps the order.
        while (i + 1 < inputs_.size() && inputs_[i + 1].input.kind == InputKind::Uart0Byte && inputs_[i + 1].at == time)
          bytes += static_cast<char>(inputs_[++i].input.value);
        out += "  - type: " + quote_bytes(bytes) + "\n";
        break;
      }
      case InputKind::TouchDown: out += "  - touch-down: " + point(input) + "\n"; break;
      case InputKind::TouchMove: out += "  - touch-move: " + point(input) + "\n"; break;
      case InputKind::TouchUp: out += "  - touch-up: {}\n"; break;
      case InputKind::KeyDown: out += "  - key-down: " + std::to_string(input.value) + "\n"; break;
      case InputKind::KeyUp: out += "  - key-up: " + std::to_string(input.value) + "\n"; break;
      case InputKind::ButtonDown: out += "  - button-down: " + std::string(button_name(input.button)) + "\n"; break;
      case InputKind::ButtonUp: out += "  - button-up: " + std::string(button_name(input.button)) + "\n"; break;
    }
  }
  if (end > at) out += "  - wait: " + format_duration(end - at) + "  # the end of the run, at " + sim::format_time(end) + "\n";
  return out;
}

// `path` also sets the folder that the image and pictures paths are relative to. `error` is left
// alone on success.
bool Recorder::write(const RecordingSetup& setup, const std::string& path, sim::Time end, std::string& error) const {
  std::string why;
  if (files::write_output_file(path, scenario_text(setup, path, end), why)) return true;
  error = "--record " + path + ": " + why + "; the recording is lost";
  return false;
}

std::tm local_time_now() {
  const std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  return now;
}

}  // namespace ev40::host::scenario
