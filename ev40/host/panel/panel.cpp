/*
 * Carries the traffic between the pages and the board, one service call at a time. Each call
 * applies the commands the server has queued, feeds typed bytes to UART0, hands the terminal bytes
 * to the server, and then publishes a frame and a status if they are due. Between calls, UART0
 * bytes of both directions collect in terminal_ in order of arrival, and whatever must appear
 * after them calls flush_terminal first. The first_ flag makes the first call send both frame and
 * status whatever the timers say. The destructor builds the closing status from the last one sent,
 * as it has no board to ask.
 */
#include "host/panel/panel.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <random>

#include "sim/time.h"

namespace ev40::host::panel {

namespace {

constexpr auto kSpeedWindow = std::chrono::milliseconds(500);
constexpr size_t kMaxLine = 200;  // of the last line kept for the halt message

// Bytes from UART0 need not be UTF-8: what is not becomes U+FFFD.
std::string dump(const nlohmann::json& message) {
  // The default handler throws on invalid UTF-8, and the halt message can hold raw firmware bytes,
  // or a line cut in the middle of a character at kMaxLine.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whether the command presses or types something: refused while the board is stopped.
bool presses(PanelCommand::Kind kind) {
  using Kind = PanelCommand::Kind;
  return kind == Kind::TouchDown || kind == Kind::TouchMove || kind == Kind::KeyDown || kind == Kind::ButtonDown ||
         kind == Kind::Serial;
}

// Tells one run from another at the same address, so that a page coming back knows whether its
// terminal is of this run.
std::string run_id() {
  std::random_device random;
  char id[24];
  // Two 32-bit values make 16 hex digits, so 17 of the 24 bytes are used with the terminator.
  std::snprintf(id, sizeof id, "%08x%08x", random(), random());
  return id;
}

}  // namespace

Panel::Panel(PanelConfig config) : config_(std::move(config)) {}

// Blocks for a short while, because close_all waits for the pages to close. If service never ran,
// last_status_ is empty and there is nothing to end, as when open_panel drops a panel that could
// not start.
Panel::~Panel() {
  if (last_status_.empty()) return;
  nlohmann::json status = nlohmann::json::parse(last_status_);
  status["state"] = "ended";
  status["time"] = sim::format_time(last_time_);
  status.erase("speed");
  server_.close_all(dump(status));
}

bool Panel::start(std::string& error, std::vector<std::string>& notes) {
  const nlohmann::json hello = {
      {"type", "hello"},
      {"width", board::S3cev40::kLcdWidth},
      {"height", board::S3cev40::kLcdHeight},
      {"image", config_.image},
      {"version", EV40_VERSION},
      {"run", run_id()},
  };
  // Must come before server_.start, which makes up a token off loopback only if none is set, and
  // whose thread reads the token without a lock.
  if (!config_.token.empty()) server_.require_token(config_.token);
  return server_.start(config_.host, config_.port, hello.dump(), error, notes);
}

void Panel::uart0_output(uint8_t byte) {
  // A new run starts only when the direction changes: "ab" from the firmware, "x" from the console
  // and "c" from the firmware give three entries, (false, "ab"), (true, "x"), (false, "c").
  if (terminal_.empty() || terminal_.back().first) terminal_.emplace_back(false, std::string());
  terminal_.back().second.push_back(static_cast<char>(byte));
  if (byte == '\n') {
    // A blank line does not replace last_line_, so a halt after trailing newlines still quotes the
    // last line with something on it.
    if (line_.find_first_not_of(" \t\r") != std::string::npos) last_line_ = line_;
    line_.clear();
  } else if (line_.size() < kMaxLine && byte != '\r') {
    // Bytes past kMaxLine are left out of the halt message only; terminal_ has already taken them.
    line_.push_back(static_cast<char>(byte));
  }
}

// Leaves line_ alone, since the halt message quotes what the firmware said and not what was typed
// to it.
void Panel::uart0_input(std::string_view bytes) {
  if (terminal_.empty() || !terminal_.back().first) terminal_.emplace_back(true, std::string());
  terminal_.back().second.append(bytes);
}

void Panel::flush_terminal() {
  for (auto& [sent, bytes] : terminal_) {
    if (sent)
      server_.send_sent(std::move(bytes), 0);
    else
      server_.send_serial(std::move(bytes));
  }
  terminal_.clear();
}

void Panel::notice(std::string text) {
  // There is one notice at a time, and a newer one replaces the older and restarts its time on
  // show.
  notice_ = std::move(text);
  notice_until_ = Clock::now() + kNoticeFor;
}

void Panel::tell_console(const char* what, sim::Time at) {
  if (!config_.console_note) return;
  char note[80];
  // The fraction is cut, not rounded, and padded to three digits: 12.0459 s prints as 12.045.
  std::snprintf(note, sizeof note, "panel: %s at %llu.%03llu s", what, static_cast<unsigned long long>(at / sim::kSecond),
                static_cast<unsigned long long>(at % sim::kSecond / sim::kMillisecond));
  config_.console_note(note);
}

void Panel::apply(board::S3cev40& board, const PanelCommand& command) {
  using Kind = PanelCommand::Kind;
  // The state is read again for each command, so a pause or resume earlier in the same batch
  // counts for the presses after it.
  if (board.state() == board::MachineState::Stopped && presses(command.kind)) return;
  switch (command.kind) {
    case Kind::TouchDown: board.touch_down(command.x, command.y); break;
    case Kind::TouchMove: board.touch_move(command.x, command.y); break;
    case Kind::TouchUp: board.touch_up(); break;
    case Kind::KeyDown: board.key_down(command.key); break;
    case Kind::KeyUp: board.key_up(command.key); break;
    case Kind::ButtonDown: board.button_down(command.button); break;
    case Kind::ButtonUp: board.button_up(command.button); break;
    case Kind::Serial:
      // A text is taken whole or not at all: with 65,530 bytes waiting, 10 more would make 65,540,
      // over the 65,536 allowed, so none of them is queued or shown in a terminal.
      if (typed_.size() + command.text.size() > kMaxTyped) {
        notice("typed text dropped: the firmware is not reading UART0 fast enough");
        break;
      }
      typed_ += command.text;
      // What came before the typing is shown before it, everywhere.
      flush_terminal();
      // Sent directly rather than through terminal_, whose entries have no page number: the page
      // that typed the text must be left out.
      server_.send_sent(command.text, command.page);
      if (config_.console_typed) config_.console_typed(command.text);
      break;
    case Kind::Pause:
      // Tested before the stop, so that pausing a board already stopped writes no second note.
      if (board.state() != board::MachineState::Stopped) tell_console("paused", board.machine().now());
      board.stop();
      break;
    case Kind::Resume:
      if (board.state() == board::MachineState::Stopped) tell_console("resumed", board.machine().now());
      board.resume();
      break;
    case Kind::Reset: reset(board); break;
    case Kind::Save: {
      const std::vector<uint8_t> file = snapshot_bytes(board, config_.origin);
      const sim::Time at = board.machine().now();
      char time[32];
      std::snprintf(time, sizeof time, "%llu.%03llu", static_cast<unsigned long long>(at / sim::kSecond),
                    static_cast<unsigned long long>(at % sim::kSecond / sim::kMillisecond));
      // The server looks the page up by its number, so if it has left in the meantime the snapshot
      // goes to nobody.
      server_.send_snapshot(command.page, std::string(file.begin(), file.end()), time);
      break;
    }
    case Kind::Restore: restore(board, command.text); break;
  }
}

void Panel::restore(board::S3cev40& board, const std::string& file) {
  std::string error;
  notice_.clear();
  if (config_.recording) {
    notice("restore: not while the run is recorded (--record): the recording would not replay");
    return;
  }
  // On failure the function returns before any of the panel's own state is cleared, so waiting
  // typed bytes and the current line stay.
  if (!restore_snapshot_bytes({file.begin(), file.end()}, board, config_.origin, error)) {
    notice("restore: " + error);
    return;
  }
  // The partial line and the bytes still to be typed belong to the run left behind; kept, they
  // would leak into the restored one.
  line_.clear();
  last_line_.clear();
  typed_.clear();
  flush_terminal();
  // Read after the restore, so the note gives the snapshot's time; reset reads its time before the
  // board starts again.
  const sim::Time at = board.machine().now();
  tell_console("restored", at);
  char note[64];
  std::snprintf(note, sizeof note, "-- restored at %llu.%03llu s --", static_cast<unsigned long long>(at / sim::kSecond),
                static_cast<unsigned long long>(at % sim::kSecond / sim::kMillisecond));
  server_.send_note(note);
}

void Panel::reset(board::S3cev40& board) {
  const sim::Time at = board.machine().now();
  std::string error;
  notice_.clear();
  if (config_.reset) {
    // A failure does not return early: the board is left reset all the same, so the clean-up and
    // the note below still apply.
    if (!config_.reset(board, error)) notice("reset: " + error);
  } else {
    board.reset();
  }
  line_.clear();
  last_line_.clear();
  typed_.clear();
  // The firmware's bytes so far go out before the note, which then stands between the runs.
  flush_terminal();
  tell_console("reset", at);
  char note[64];
  std::snprintf(note, sizeof note, "-- reset at %llu.%03llu s --", static_cast<unsigned long long>(at / sim::kSecond),
                static_cast<unsigned long long>(at % sim::kSecond / sim::kMillisecond));
  server_.send_note(note);
}

void Panel::service(board::S3cev40& board) {
  const Clock::time_point now = Clock::now();
  if (first_) {
    // The speed window opens here, so virtual time that passed before the first call is not
    // counted.
    speed_wall_ = now;
    speed_virtual_ = board.machine().now();
  }
  for (const PanelCommand& command : server_.take_commands()) apply(board, command);
  // Stops at the first byte UART0 refuses and keeps the rest in order: with 100 waiting and room
  // for 16, 84 stay for the next call.
  size_t sent = 0;
  while (sent < typed_.size() && board.uart0_send(static_cast<uint8_t>(typed_[sent]))) ++sent;
  typed_.erase(0, sent);
  if (!notice_.empty() && now >= notice_until_) notice_.clear();
  flush_terminal();
  update_frame(board, now);
  update_status(board, now);
  last_time_ = board.machine().now();
  // Cleared last, because update_frame and update_status both read it.
  first_ = false;
}

void Panel::update_frame(board::S3cev40& board, Clock::time_point now) {
  if (!first_ && now - frame_checked_ < kFramePeriod) return;
  // Set even if nothing has changed, as it limits how often the LCD is looked at. A change between
  // looks is not lost: the counter still differs at the next one.
  frame_checked_ = now;
  const uint64_t changes = board.lcd_changes();
  // An empty optional equals no number, so the first look passes even with the counter at 0.
  if (lcd_changes_ == changes) return;
  lcd_changes_ = changes;
  soc::LcdFrame frame = board.lcd_frame();
  if (!first_ && frame.levels == frame_.levels) return;
  // The copy for the next comparison has to be taken before the frame is moved away.
  frame_ = frame;
  server_.publish_frame(std::move(frame));
}

void Panel::update_status(board::S3cev40& board, Clock::time_point now) {
  sim::Machine& machine = board.machine();
  const board::MachineState state = board.state();
  const bool halted = machine.halted();
  // The message is built once, on the change to halted, and kept until the machine is no longer
  // halted.
  if (halted && !was_halted_) {
    char where[160];
    std::snprintf(where, sizeof where, "the firmware halted at %s (pc 0x%08x); segment display 0x%02x (%s)",
                  sim::format_time(machine.now()).c_str(), machine.cpu().reg(15), board.segments(),
                  describe_segments(board.segments(), config_.segments).c_str());
    halt_message_ = where;
    // An unfinished line is newer than the last complete one, so it is preferred.
    const std::string& last = line_.empty() ? last_line_ : line_;
    if (!last.empty()) halt_message_ += "; UART0 last said: " + last;
  }
  if (!halted) halt_message_.clear();
  was_halted_ = halted;

  // The speed over windows of half a second of wall time; a window starts afresh while the
  // board is paused, so that the pause does not count.
  if (state == board::MachineState::Stopped) {
    speed_wall_ = now;
    speed_virtual_ = machine.now();
  } else if (now - speed_wall_ >= kSpeedWindow) {
    const double wall = std::chrono::duration<double>(now - speed_wall_).count();
    const double virt = static_cast<double>(machine.now() - speed_virtual_) / static_cast<double>(sim::kSecond);
    // The window is at least half a second long, so the divisor is never zero: 0.25 s of virtual
    // time in 0.5 s of wall time gives 0.5.
    speed_ = virt / wall;
    speed_wall_ = now;
    speed_virtual_ = machine.now();
  }

  const board::LedState leds = board.leds();
  // A notice hides the halt message only for a time; halt_message_ is kept and shows again
  // afterwards.
  const std::string message = !notice_.empty() ? notice_ : halt_message_;
  // Time and speed stay out of the key, since they change as the board runs and would make every
  // status look new.
  const nlohmann::json key = {
      {"state", board::state_name(state)},
      {"halted", halted},
      {"message", message},
      {"leds", {{"left", leds.left}, {"right", leds.right}}},
      {"segments", lit_segments(board.segments(), config_.segments)},
      {"latch", board.segments()},
      {"held",
       {{"keys", board.keypad().held()},
        {"left", board.button_pressed(board::Button::Left)},
        {"right", board.button_pressed(board::Button::Right)}}},
  };
  std::string key_text = dump(key);
  // A changed key goes out at once, even 50 ms after the last status; an unchanged one waits for
  // the full 200 ms.
  if (!first_ && key_text == status_key_ && now - status_sent_ < kStatusPeriod) return;
  status_key_ = std::move(key_text);
  status_sent_ = now;
  nlohmann::json status = key;
  status["type"] = "status";
  status["time"] = sim::format_time(machine.now());
  status["speed"] = speed_;
  last_status_ = dump(status);
  server_.send_status(last_status_);
}

std::unique_ptr<Panel> open_panel(const PanelChoice& choice, bool fast, bool interactive, PanelConfig config,
                                  std::string& error, std::vector<std::string>& notes) {
  if (choice.refused || (!choice.asked && (fast || !interactive))) return nullptr;
  config.host = choice.address.host;
  config.port = choice.address.port;
  config.token = choice.token;
  auto panel = std::make_unique<Panel>(std::move(config));
  // Kept apart from `error`, which must stay empty when only the default panel fails, as the
  // caller takes it for a fatal failure.
  std::string why;
  if (!panel->start(why, notes)) {
    if (choice.asked) {
      error = why;
      return nullptr;
    }
    // Drops the "--panel: " prefix of the server's messages, so "--panel: cannot listen on ..."
    // reads "cannot listen on ...". Without a space, find gives npos, npos + 1 wraps to 0 and the
    // whole text is kept.
    notes.push_back("warning: no front panel: " + why.substr(why.find(' ') + 1) + " (--panel PORT chooses another)");
    return nullptr;
  }
  notes.push_back("panel at " + panel->url());
  return panel;
}

}  // namespace ev40::host::panel
