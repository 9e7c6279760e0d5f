#include "host/scenario/runner.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "files/output_file.h"
#include "host/display/screenshot.h"
#include "host/options.h"
#include "host/scenario/suite.h"

namespace ev40::host::scenario {

namespace {

namespace fs = std::filesystem;
using Kind = Step::Kind;

// The longest the machine runs between two looks at the front ends. Shorter slices would react
// sooner but check more often.
constexpr sim::Time kTimeSlice = 10 * sim::kMillisecond;
// Shorter than kTimeSlice, for waits that watch the screen: a change is noticed within about 5 ms
// of virtual time.
constexpr sim::Time kScreenPoll = 5 * sim::kMillisecond;
// A wait goes on for this long after a halt, so that it can still be met by what was under way.
constexpr sim::Time kHaltDrain = 200 * sim::kMillisecond;

// The calibration dialogue: each prompt at (20, 16) with its target, and where to touch it.
struct CalibrationTarget {
  const char* prompt;
  Rect pixels;
  int touch_x, touch_y;
};
constexpr int kPromptX = 20, kPromptY = 16;
// kCentreTarget is an index into this table, so moving the rows means changing it too.
constexpr CalibrationTarget kTargets[] = {
    {"Pulsar esquina superior izquierda", {0, 0, 2, 2}, 0, 0},
    {"Pulsar esquina inferior derecha", {318, 238, 2, 2}, 319, 239},
    {"Pulsar en el centro", {159, 119, 3, 3}, 160, 120},
};
constexpr int kCentreTarget = 2;
// After the centre's touch, a calibration that failed shows its first prompt again at once
// (a clear of the screen and a line of text): one that shows none within this time passed.
constexpr sim::Time kCalibrationSettle = 300 * sim::kMillisecond;
// Counted in touches of the centre: a prompt that comes back after the fifth fails the step.
constexpr int kCalibrationRounds = 5;

// Thrown by Run::fail() to leave a step from any depth. The first line says where and what, the
// others are indented details.
struct Failure {
  std::vector<std::string> lines;
};
// Thrown when a front end wants to quit or keep_going() says no. It carries nothing, as run()
// builds the report line itself.
struct Interrupted {};

// EV40_REBLESS=1: expect-screen writes its golden screen rather than comparing it.
bool reblessing() {
  const char* rebless = std::getenv("EV40_REBLESS");
  return rebless && *rebless && std::string(rebless) != "0";
}

std::string on_off(bool on) { return on ? "on" : "off"; }

std::string hex8(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

// The screen as a colour PNG: matching pixels in pale grey, differing ones in red.
bool write_diff_png(const std::string& path, const soc::LcdFrame& frame, const std::vector<bool>& differs,
                    std::string& error) {
  std::vector<uint8_t> rgb(frame.levels.size() * 3);
  for (size_t i = 0; i < frame.levels.size(); ++i) {
    // Squeezes the greys 0 to 255 into 170 to 255: black becomes 170 and white stays 255, so that
    // the red stands out.
    const uint8_t pale = static_cast<uint8_t>(255 - (255 - panel_grey(frame.levels[i])) / 3);
    rgb[3 * i] = differs[i] ? 255 : pale;
    rgb[3 * i + 1] = differs[i] ? 0 : pale;
    rgb[3 * i + 2] = differs[i] ? 0 : pale;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(frame.width);
  image.height = static_cast<png_uint_32>(frame.height);
  image.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  std::vector<uint8_t> png;
  // The first call measures, the second writes.
  bool encoded = png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 3 * frame.width, nullptr);
  if (encoded) {
    png.resize(size);
    encoded = png_image_write_to_memory(&image, png.data(), &size, 0, rgb.data(), 3 * frame.width, nullptr);
  }
  if (!encoded) {
    // The message is copied out before the image is freed.
    error = "cannot encode " + path + ": " + image.message;
    png_image_free(&image);
    return false;
  }
  // The second call sets `size` to the bytes it wrote, so the buffer is cut to that.
  png.resize(size);
  return write_png(path, png, error);
}

// The pixels of a width x height screen that any of `rects` covers, in time proportional to the
// rectangles plus the pixels however many overlap: each rectangle marks its four corners and
// sums along the rows and then the columns fill it in.
std::vector<bool> cover(const std::vector<Rect>& rects, int width, int height) {
  // The extra column and row take the marks of rectangles that reach the right or the bottom edge.
  std::vector<int> marks(static_cast<size_t>(width + 1) * (height + 1), 0);
  auto at = [&](int x, int y) -> int& { return marks[static_cast<size_t>(y) * (width + 1) + x]; };
  for (const Rect& r : rects) {
    // Parts outside the screen are cut off, and a rectangle left without area is skipped.
    const int x0 = std::clamp(r.x, 0, width), x1 = std::clamp(r.x + r.width, 0, width);
    const int y0 = std::clamp(r.y, 0, height), y1 = std::clamp(r.y + r.height, 0, height);
    if (x0 >= x1 || y0 >= y1) continue;
    // For x 1, y 1, width 2, height 1 the marks are +1 at (1, 1), -1 at (3, 1), -1 at (1, 2) and
    // +1 at (3, 2). The sums along the rows turn row 1 into 0 1 1 0 and row 2 into 0 -1 -1 0. The
    // sums down the columns then cancel row 2, which leaves just (1, 1) and (2, 1) covered.
    ++at(x0, y0);
    --at(x1, y0);
    --at(x0, y1);
    ++at(x1, y1);
  }
  for (int y = 0; y <= height; ++y)
    for (int x = 1; x <= width; ++x) at(x, y) += at(x - 1, y);
  for (int y = 1; y <= height; ++y)
    for (int x = 0; x <= width; ++x) at(x, y) += at(x, y - 1);
  std::vector<bool> covered(static_cast<size_t>(width) * height);
  // Each cell now counts the rectangles over it, so an overlap gives 2 or more and is covered all
  // the same.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) covered[static_cast<size_t>(y) * width + x] = at(x, y) > 0;
  return covered;
}

// How many bytes of two texts first_difference() shows before their first difference, and
// after it.
constexpr size_t kBytesBefore = 24, kBytesAfter = 32;

// Two texts one above the other, each after its label (the labels of one length), around the
// first byte where they differ (or where the shorter ends), and a caret under it with its
// offset: "                         ^ first difference at offset 8". Long texts are cut to
// kBytesBefore bytes before it and kBytesAfter from it, "..." marking the cuts.
std::vector<std::string> first_difference(const std::string& label_a, const std::string& a, const std::string& label_b,
                                          const std::string& b) {
  const size_t at = static_cast<size_t>(std::mismatch(a.begin(), a.begin() + std::min(a.size(), b.size()), b.begin()).first -
                                        a.begin());
  const size_t from = at > kBytesBefore ? at - kBytesBefore : 0;
  const auto piece = [&](const std::string& text) {
    const size_t to = std::min(text.size(), at + kBytesAfter);
    return (from > 0 ? "..." : "") + quote_bytes(std::string_view(text).substr(from, to - from)) +
           (to < text.size() ? "..." : "");
  };
  // The bytes before the difference are the same in both, and so is their quoted length.
  const size_t column = label_a.size() + (from > 0 ? 3 : 0) + quote_bytes(std::string_view(a).substr(from, at - from)).size() - 1;
  return {label_a + piece(a), label_b + piece(b), std::string(column, ' ') + "^ first difference at offset " + std::to_string(at)};
}

class Run {
 public:
  Run(board::S3cev40& board, const Scenario& scenario, const std::optional<Font>& font, const RunHooks& hooks)
      : board_(board),
        machine_(board.machine()),
        scenario_(scenario),
        font_(font),
        hooks_(hooks),
        results_(results_folder(hooks.output, scenario.file, scenario.results)),
        shots_(hooks.screenshots),
        saves_(hooks.snapshots) {
    std::stable_sort(shots_.begin(), shots_.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
    std::stable_sort(saves_.begin(), saves_.end(), [](const auto& a, const auto& b) { return a.time < b.time; });
  }

  RunResult run() {
    board_.set_uart0_receiver([this](uint8_t byte) {
      result_.uart_output += static_cast<char>(byte);
      if (hooks_.uart_out) hooks_.uart_out(byte);
      if (serial_wait_) {
        machine_.request_stop();
        byte_came_ = true;
      }
    });
    take_captures();
    try {
      for (const Step& step : scenario_.steps) {
        step_ = &step;
        perform(step);
      }
    } catch (const Failure& failure) {
      result_.outcome = RunResult::Outcome::Failed;
      result_.report = failure.lines;
      if (std::string why; !write_failure_report(results_, result_.report, result_.uart_output, why))
        result_.report.push_back("  failure report not written: " + why);
    } catch (const Interrupted&) {
      result_.outcome = RunResult::Outcome::Interrupted;
      result_.report = {where() + "interrupted at " + sim::format_time(machine_.now())};
    }
    board_.set_uart0_receiver(nullptr);
    result_.virtual_time = machine_.now();
    const std::string ended = " not taken: the run ended at " + sim::format_time(machine_.now());
    for (; next_shot_ < shots_.size(); ++next_shot_)
      result_.notes.push_back("warning: --screenshot " + shots_[next_shot_].path + " at " +
                              sim::format_time(shots_[next_shot_].time) + ended);
    for (; next_save_ < saves_.size(); ++next_save_)
      result_.notes.push_back("warning: --save " + saves_[next_save_].path + " at " +
                              sim::format_time(saves_[next_save_].time) + ended);
    return result_;
  }

 private:
  // Gives a prefix such as "boot.yaml:12: wait: ".
  std::string where() const {
    return scenario_.file + ":" + std::to_string(step_->line) + ": " + step_->keyword + ": ";
  }

  // Callers count on it not coming back: wait_serial(), for one, uses `found` after the check
  // without testing it again.
  [[noreturn]] void fail(const std::string& what, std::vector<std::string> details = {}) {
    Failure failure;
    failure.lines.push_back(where() + what + " (at " + sim::format_time(machine_.now()) + ")");
    for (std::string& line : details) failure.lines.push_back("  " + line);
    throw failure;
  }

  // The 200 in the text has to agree with the count that tail() uses by default.
  std::string uart_tail() const { return "UART0's last 200 bytes: " + tail(result_.uart_output); }

  // Between slices: the front ends, and whether to go on. A board stopped by a front end (a
  // debugger) holds the run until it is resumed.
  void between_slices() {
    for (;;) {
      // Each front end is served before its wish to quit is read, so a request made during
      // service() takes effect at once.
      for (FrontEnd* front_end : hooks_.front_ends) {
        front_end->service(board_);
        if (front_end->wants_quit()) throw Interrupted{};
      }
      if (hooks_.keep_going && !hooks_.keep_going()) throw Interrupted{};
      // While the board is stopped no virtual time passes. The loop keeps serving the front ends,
      // one of which has to resume the board, and the short real sleep keeps it from spinning.
      if (board_.state() != board::MachineState::Stopped) return;
      std::this_thread::sleep_for(std::chrono::nanoseconds(kRealTimeSlice / sim::kNanosecond));
    }
  }

  // Runs until `done()` (checked first and after each slice of at most `slice`) or until
  // `limit`. A halted firmware ends the wait kHaltDrain after the halt, as a failure.
  bool run_until(sim::Time limit, sim::Time slice, const std::function<bool()>& done, bool halt_fails = true) {
    std::optional<sim::Time> halted_since;
    for (;;) {
      if (done && done()) return true;
      if (machine_.now() >= limit) return false;
      if (halt_fails && machine_.halted()) {
        if (!halted_since) halted_since = machine_.now();
        if (machine_.now() >= *halted_since + kHaltDrain)
          fail("the firmware halted at " + sim::format_time(*halted_since) + " (segment display " +
                   hex8(board_.segments()) + ")",
               {uart_tail()});
      }
      // A stop that is not the run's own (a debugger's breakpoint, watchpoint or hold) cuts no
      // slice: once the board goes on, the slice runs to its end, so that the checks come at
      // the same virtual times as in a run without it.
      const sim::Time end = std::min(limit, machine_.now() + slice);
      byte_came_ = false;
      do {
        run_slice(end);
        between_slices();
      } while (machine_.now() < end && end - machine_.now() <= slice && !byte_came_ &&
               board_.state() != board::MachineState::Stopped);
    }
  }

  // The machine until `end`, stopping on the way at the times of the captures (--screenshot,
  // --save) to take them: the slice ends where it would have without them.
  void run_slice(sim::Time end) {
    for (;;) {
      sim::Time part = end;
      if (next_shot_ < shots_.size()) part = std::min(part, shots_[next_shot_].time);
      if (next_save_ < saves_.size()) part = std::min(part, saves_[next_save_].time);
      machine_.run_until(part);
      take_captures();
      // Ended early (a byte awaited, a breakpoint, a debugger's stop): back to the caller, which
      // decides whether the slice goes on.
      if (part == end || machine_.now() < part || machine_.stop_requested() || machine_.at_breakpoint() ||
          board_.state() == board::MachineState::Stopped)
        return;
    }
  }

  void take_captures() {
    for (; next_shot_ < shots_.size() && shots_[next_shot_].time <= machine_.now(); ++next_shot_)
      if (std::string error; !write_screenshot(shots_[next_shot_].path, frame(), error))
        result_.notes.push_back("warning: --screenshot: " + error);
    for (; next_save_ < saves_.size() && saves_[next_save_].time <= machine_.now(); ++next_save_)
      if (std::string error; !write_snapshot(saves_[next_save_].path, board_, hooks_.origin, error))
        result_.notes.push_back("warning: --save " + saves_[next_save_].path + ": " + error);
  }

  // A halt does not end it: a hold or a wait step takes its full time on a halted board too, and
  // later steps can still check what it shows.
  void pass_time(sim::Time duration) { run_until(machine_.now() + duration, kTimeSlice, nullptr, false); }

  // Runs until `done()`, with the step's time-out; false when it passed.
  bool wait_for(const std::function<bool()>& done, sim::Time slice, bool serial) {
    // Cleared again after the wait, so that bytes arriving during other steps do not cut their
    // slices short.
    serial_wait_ = serial;
    const bool met = run_until(machine_.now() + step_->timeout, slice, done);
    serial_wait_ = false;
    return met;
  }

  // The frame, scanned again only when the LCD may have changed.
  const soc::LcdFrame& frame() {
    // The reference returned is good until a later call scans again. frame_changes_ says which
    // state of the LCD the frame shows, and check_text() and shown_target() use it to tell whether
    // their last answer still holds.
    const uint64_t changes = board_.lcd_changes();
    if (!frame_ || changes != frame_changes_) {
      frame_ = board_.lcd_frame();
      frame_changes_ = changes;
    }
    return *frame_;
  }

  bool text_shown(const soc::LcdFrame& f, int x, int y, int size, std::string_view text) const {
    // Needs font_ to hold a font; prepare_board() reads one when first_text_step() finds a step
    // for it.
    return text_mismatches(f, *font_, x, y, size, text) == 0;
  }

  void perform(const Step& step) {
    switch (step.kind) {
      case Kind::WaitSerial: return wait_serial(step);
      case Kind::ExpectSerial: return expect_serial(step);
      case Kind::Type: return type(step.bytes);
      case Kind::Touch:
        // Steps with a hold keep their input down while virtual time passes and then let it go.
        // The separate down and up steps leave the time between them to other steps.
        board_.touch_down(step.x, step.y);
        pass_time(step.hold);
        board_.touch_up();
        return;
      case Kind::TouchDown: return board_.touch_down(step.x, step.y);
      case Kind::TouchMove: return board_.touch_move(step.x, step.y);
      case Kind::TouchUp: return board_.touch_up();
      case Kind::Calibrate: return calibrate();
      case Kind::Press:
        board_.button_down(step.button);
        pass_time(step.hold);
        board_.button_up(step.button);
        return;
      case Kind::ButtonDown: return board_.button_down(step.button);
      case Kind::ButtonUp: return board_.button_up(step.button);
      case Kind::Key:
        board_.key_down(step.key);
        pass_time(step.hold);
        board_.key_up(step.key);
        return;
      case Kind::KeyDown: return board_.key_down(step.key);
      case Kind::KeyUp: return board_.key_up(step.key);
      case Kind::Wait: return pass_time(step.duration);
      case Kind::WaitText:
      case Kind::ExpectText: return check_text(step);
      case Kind::ExpectLeds: return expect_leds(step);
      case Kind::ExpectSegments:
        if (board_.segments() != step.segments)
          fail("the segment display differs",
               {"expected: " + hex8(step.segments),
                "shown:    " + hex8(board_.segments()) + " (written " + std::to_string(board_.segments_writes()) +
                    " times)"});
        return;
      case Kind::Screenshot: return screenshot(step);
      case Kind::Save: return save(step);
      case Kind::ExpectScreen: return expect_screen(step);
    }
  }

  // Into UART0's host end; what does not fit waits there for room, which the line frees a
  // byte each frame time.
  void type(const std::string& bytes) {
    // Returns once the last byte is accepted, which may be before it has gone down the line. A
    // refused byte is offered again after 10 ms of virtual time and the next one waits for it, so
    // the order is kept.
    for (char c : bytes)
      while (!board_.uart0_send(static_cast<uint8_t>(c))) run_until(machine_.now() + kTimeSlice, kTimeSlice, nullptr, false);
  }

  void wait_serial(const Step& step) {
    size_t found = std::string::npos;
    // The search starts at cursor_, so output matched by an earlier step cannot match again. With
    // "boot ok>" sent and "ok" wanted, `found` is 5 and cursor_ becomes 7, which leaves ">" for
    // the next step. Bytes before the match are passed over.
    const bool met = wait_for([&] { return (found = result_.uart_output.find(step.bytes, cursor_)) != std::string::npos; },
                              kTimeSlice, true);
    if (!met)
      fail(quote_bytes(step.bytes) + " did not come within " + sim::format_time(step.timeout),
           {"expected: " + quote_bytes(step.bytes),
            "since the last match: " + std::to_string(result_.uart_output.size() - cursor_) + " bytes",
            uart_tail()});
    cursor_ = found + step.bytes.size();
  }

  void expect_serial(const Step& step) {
    const std::string& out = result_.uart_output;
    auto next = [&] { return out.substr(cursor_, step.bytes.size()); };
    // Done once enough bytes came, or as soon as one differs.
    wait_for([&] { const std::string n = next(); return n.size() == step.bytes.size() || step.bytes.compare(0, n.size(), n) != 0; },
             kTimeSlice, true);
    const std::string shown = next();
    if (shown != step.bytes) {
      std::vector<std::string> details = first_difference("expected next: ", step.bytes, "sent next:     ", shown);
      details.push_back(uart_tail());
      fail(shown.size() < step.bytes.size() && step.bytes.starts_with(shown)
               ? "UART0 sent only " + std::to_string(shown.size()) + " of the bytes within " +
                     sim::format_time(step.timeout)
               : "UART0 sent other bytes",
           std::move(details));
    }
    cursor_ += step.bytes.size();
  }

  void check_text(const Step& step) {
    const bool waiting = step.kind == Kind::WaitText;
    // The text is looked for again only in a frame that may differ from the last one looked at.
    std::optional<uint64_t> checked_changes;
    bool met_in_checked = false;
    const auto shown = [&] {
      // frame() has to come first, as it brings frame_changes_ up to date. An empty
      // checked_changes differs from any count, so the first call always compares.
      const soc::LcdFrame& f = frame();
      if (checked_changes != frame_changes_) {
        met_in_checked = text_shown(f, step.x, step.y, step.size, step.bytes);
        checked_changes = frame_changes_;
      }
      return met_in_checked;
    };
    // An expect step looks once and lets no time pass; a wait step polls until its time-out.
    const bool met = waiting ? wait_for(shown, kScreenPoll, false) : shown();
    if (met) return;
    const soc::LcdFrame& f = frame();
    const int mismatches = text_mismatches(f, *font_, step.x, step.y, step.size, step.bytes);
    // The differing pixels of the text's cells, in red on the screen.
    std::vector<bool> differs(f.levels.size(), false);
    for (size_t i = 0; i < step.bytes.size(); ++i) {
      const int cx = step.x + static_cast<int>(i) * cell_step(step.size);
      for (int py = 0; py < cell_height(step.size); ++py)
        for (int px = 0; px < cell_width(step.size); ++px) {
          // Goes from the enlarged text back to the font: at size 2 each font pixel covers 2 x 2
          // screen pixels, so pixels 0 and 1 both come from column 0.
          const int row = py / step.size, column = px / step.size;
          // The font has 16 bytes a character, one for each row, with the leftmost column in bit
          // 7. For 'A', which is 65, row 3 is byte 16 * 65 + 3 = 1043. The cast keeps characters
          // above 127 from giving a negative index.
          const bool set = ((*font_)[16 * static_cast<uint8_t>(step.bytes[i]) + row] >> (7 - column)) & 1;
          // Any level but 0 counts as dark, so the greys are not told apart here.
          const bool dark = f.at(cx + px, step.y + py) != 0;
          if (set != dark) differs[static_cast<size_t>(step.y + py) * f.width + cx + px] = true;
        }
    }
    std::vector<std::string> details = {
        "expected: " + quote_bytes(step.bytes) + " at (" + std::to_string(step.x) + ", " + std::to_string(step.y) +
            ") size " + std::to_string(step.size),
        "shown:    " + quote_bytes(read_text(f, *font_, step.x, step.y, step.size, step.bytes.size())) + " (" +
            std::to_string(mismatches) + " pixels differ)"};
    add_diff(details, f, differs);
    fail(waiting ? "the text did not show within " + sim::format_time(step.timeout) : "the screen shows other text",
         details);
  }

  // In the results folder, named by the step's line: line12.diff.png, line12.actual.png.
  std::string step_file(const std::string& suffix) const {
    return (fs::path(results_) / ("line" + std::to_string(step_->line) + suffix)).string();
  }

  void add_diff(std::vector<std::string>& details, const soc::LcdFrame& f, const std::vector<bool>& differs) {
    const std::string path = step_file(".diff.png");
    std::string error;
    // The && stops at the first failure, so `error` belongs to the call that failed. A diff that
    // cannot be written changes only its line in the details; the step still fails for its own
    // reason.
    const bool written = make_folders_for(path, error) && write_diff_png(path, f, differs, error);
    details.push_back(written ? "diff: " + path : "diff not written: " + error);
  }

  bool write_screen(const std::string& path, std::string& error) {
    return make_folders_for(path, error) && write_screenshot(path, frame(), error);
  }

  // The calibration target whose prompt and target pixels show now, or -1; looked for again
  // only in a frame that may differ from the last one looked at.
  int shown_target() {
    const soc::LcdFrame& f = frame();
    // target_changes_ is empty before the first look, so that one always searches.
    if (target_changes_ == frame_changes_) return target_;
    target_changes_ = frame_changes_;
    target_ = -1;
    for (int i = 0; i < static_cast<int>(std::size(kTargets)) && target_ < 0; ++i) {
      const CalibrationTarget& t = kTargets[i];
      // The prompt alone is not enough: the target's pixels all have to be dark as well, so a
      // dialogue that is still being drawn is not touched too early.
      if (!text_shown(f, kPromptX, kPromptY, 1, t.prompt)) continue;
      bool dark = true;
      for (int y = t.pixels.y; y < t.pixels.y + t.pixels.height; ++y)
        for (int x = t.pixels.x; x < t.pixels.x + t.pixels.width; ++x) dark &= f.at(x, y) != 0;
      if (dark) target_ = i;
    }
    return target_;
  }

  // Touches whichever target shows, again and again, until none shows for kCalibrationSettle after
  // the centre. An accepted round goes through targets 0, 1 and 2 and then that quiet time; a
  // refused one brings a prompt back, and the loop goes on with it.
  void calibrate() {
    int centre_touches = 0;
    int last = -1;
    for (;;) {
      int target = -1;
      const bool after_centre = last == kCentreTarget;
      serial_wait_ = false;
      // Only after the centre does a missing prompt mean success, so that wait is short. Elsewhere
      // the dialogue gets the step's full time-out, and silence is a failure.
      const bool shown = run_until(machine_.now() + (after_centre ? kCalibrationSettle : step_->timeout), kScreenPoll,
                                   [&] { return (target = shown_target()) >= 0; });
      if (!shown) {
        if (after_centre) return;  // accepted
        fail("no calibration prompt within " + sim::format_time(step_->timeout),
             {"expected: one of the prompts at (20, 16) with its target",
              "shown:    " + quote_bytes(read_text(frame(), *font_, kPromptX, kPromptY, 1, 33))});
      }
      if (after_centre && centre_touches == kCalibrationRounds)
        fail("the calibration was not accepted after " + std::to_string(kCalibrationRounds) + " rounds");
      const CalibrationTarget& t = kTargets[target];
      board_.touch_down(t.touch_x, t.touch_y);
      pass_time(step_->hold);
      board_.touch_up();
      centre_touches += target == kCentreTarget;
      // Without this wait the loop would find the same prompt again and touch it twice. No target
      // at all, -1, counts as gone too.
      if (!wait_for([&] { return shown_target() != target; }, kScreenPoll, false))
        fail(std::string("the prompt \"") + t.prompt + "\" still shows " + sim::format_time(step_->timeout) +
             " after its target was touched");
      last = target;
    }
  }

  void expect_leds(const Step& step) {
    const board::LedState leds = board_.leds();
    // A side that the step does not name is not checked, though the failure shows the state of
    // both.
    if ((step.left && *step.left != leds.left) || (step.right && *step.right != leds.right)) {
      std::string expected;
      if (step.left) expected += "left " + on_off(*step.left);
      if (step.right) expected += (expected.empty() ? "" : ", ") + std::string("right ") + on_off(*step.right);
      fail("the LEDs differ", {"expected: " + expected,
                               "shown:    left " + on_off(leds.left) + ", right " + on_off(leds.right)});
    }
  }

  // A relative path goes in the results folder.
  void screenshot(const Step& step) {
    const fs::path path(step.path);
    std::string error;
    if (!write_screen((path.is_absolute() ? path : fs::path(results_) / path).string(), error)) fail(error);
  }

  void save(const Step& step) {
    const std::string file = results_file(hooks_.output, scenario_.file, step.path, scenario_.results);
    std::string error;
    if (!make_folders_for(file, error) || !write_snapshot(file, board_, hooks_.origin, error)) fail(file + ": " + error);
  }

  void expect_screen(const Step& step) {
    const soc::LcdFrame& f = frame();
    std::string error;
    if (reblessing()) {
      if (!write_screen(step.path, error)) fail(error);
      return;
    }
    const std::string actual = step_file(".actual.png");
    const auto golden = read_grey_png(step.path, error);
    if (!golden) {
      std::error_code ec;
      const std::string what = fs::exists(fs::symlink_status(step.path, ec)) ? "the golden screen " + error
                                                                              : "no golden screen " + step.path;
      const bool written = write_screen(actual, error);
      fail(what, {written ? "shown: " + actual + " (EV40_REBLESS=1 writes the golden screens)" : error});
    }
    if (golden->width != f.width || golden->height != f.height)
      fail("the golden screen " + step.path + " is " + std::to_string(golden->width) + " x " +
           std::to_string(golden->height) + ", the panel " + std::to_string(f.width) + " x " + std::to_string(f.height));
    std::vector<bool> differs(f.levels.size(), false);
    const std::vector<bool> ignored = cover(step.ignore, f.width, f.height);
    int count = 0;
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        const size_t i = static_cast<size_t>(y) * f.width + x;
        if (!ignored[i] && golden->pixels[i] != panel_grey(f.levels[i])) {
          differs[i] = true;
          ++count;
        }
      }
    if (count == 0) return;
    std::vector<std::string> details = {"expected: " + step.path,
                                        "shown:    " + std::to_string(count) + " pixels differ"};
    if (write_screen(actual, error))
      details.push_back("screen: " + actual);
    add_diff(details, f, differs);
    fail("the screen differs from " + step.path, details);
  }

  board::S3cev40& board_;
  sim::Machine& machine_;
  const Scenario& scenario_;
  const std::optional<Font>& font_;
  const RunHooks& hooks_;
  const std::string results_;
  std::vector<ScreenshotRequest> shots_;  // in time order
  std::vector<SnapshotRequest> saves_;
  size_t next_shot_ = 0, next_save_ = 0;
  const Step* step_ = nullptr;
  RunResult result_;
  size_t cursor_ = 0;  // UART0's output before it is matched
  bool serial_wait_ = false;
  bool byte_came_ = false;  // the slice was ended by a byte a serial wait looks at
  // Empty until a step first looks at the screen.
  std::optional<soc::LcdFrame> frame_;
  uint64_t frame_changes_ = 0;  // the LCD's change count when frame_ was scanned
  std::optional<uint64_t> target_changes_;  // that of the frame shown_target() last looked at
  int target_ = -1;
};

}  // namespace

bool write_failure_report(const std::string& folder, const std::vector<std::string>& report,
                          const std::string& uart_output, std::string& why) {
  std::string text;
  for (const std::string& line : report) text += line + "\n";
  text += "\nUART0 sent " + std::to_string(uart_output.size()) + " bytes:\n" + uart_output;
  const std::string path = (fs::path(folder) / "failure.txt").string();
  if (!make_folders_for(path, why)) return false;
  if (files::write_output_file(path, text, why)) return true;
  why = path + ": " + why;
  return false;
}

std::string tail(const std::string& bytes, size_t count) {
  // Cuts before quoting, so `count` is in bytes sent and not in quoted characters. Both arms
  // become a string_view, so the bytes are not copied for it.
  return quote_bytes(bytes.size() > count ? std::string_view(bytes).substr(bytes.size() - count) : bytes);
}

bool scenario_files(const Scenario& scenario, const std::string& output, const std::string& default_image,
                    const std::string& default_pictures, bool own_vcd, board::RunFiles& files, std::string& error) {
  files.add_input(scenario.file, "the scenario " + scenario.file);
  const std::string image = scenario.image.empty() ? default_image : scenario.image;
  files.add_input(image, "the image " + image);
  const std::string pictures = scenario.pictures.empty() ? default_pictures : scenario.pictures;
  std::error_code ec;
  if (!pictures.empty() && fs::is_directory(pictures, ec))
    for (const board::Picture& picture : board::kPictures) {
      const std::string path = (fs::path(pictures) / board::picture_file_name(picture)).string();
      files.add_input(path, "the picture " + path);
    }
  if (const std::string from = from_snapshot(scenario, output); !from.empty())
    files.add_input(from, "the from: snapshot " + from);
  // Each output with the line that names it, checked once all are added.
  std::vector<std::pair<std::string, std::string>> outputs;  // path, what
  if (own_vcd && !scenario.vcd.empty())
    outputs.emplace_back(results_file(output, scenario.file, scenario.vcd, scenario.results),
                         scenario.file + ": vcd: " + scenario.vcd);
  for (const Step& step : scenario.steps) {
    const std::string where = scenario.file + ":" + std::to_string(step.line) + ": " + step.keyword + ": ";
    // A golden screen is no input when it is written anew, or when an earlier step wrote it
    // (the run's own screenshot read back).
    const auto written_before = [&] {
      return std::any_of(outputs.begin(), outputs.end(),
                         [&](const auto& earlier) { return board::same_file(earlier.first, step.path); });
    };
    if (step.kind == Kind::ExpectScreen && !reblessing() && !written_before())
      files.add_input(step.path, "the golden screen " + step.path);
    if (step.kind == Kind::Save || step.kind == Kind::Screenshot)
      outputs.emplace_back(results_file(output, scenario.file, step.path, scenario.results), where + step.path);
  }
  const std::string report =
      (fs::path(results_folder(output, scenario.file, scenario.results)) / "failure.txt").string();
  outputs.emplace_back(report, "the failure report " + report);
  for (const auto& [path, what] : outputs) files.add_output(path, what);
  for (const auto& [path, what] : outputs)
    if (std::string why; !files::check_output_file_in_new_folders(path, why)) {
      error = what + ": " + why;
      return false;
    }
  return true;
}

std::string from_snapshot(const Scenario& scenario, const std::string& output) {
  // Normal, so that it reaches another scenario's results through a folder not made yet.
  if (scenario.from.empty()) return "";
  return fs::path(results_file(output, scenario.file, scenario.from, scenario.results)).lexically_normal().string();
}

std::vector<std::string> saved_snapshots(const Scenario& scenario, const std::string& output) {
  std::vector<std::string> saved;
  for (const Step& step : scenario.steps)
    if (step.kind == Kind::Save) saved.push_back(results_file(output, scenario.file, step.path, scenario.results));
  return saved;
}

std::string image_of(const Scenario& scenario, const std::string& default_image) {
  return scenario.image.empty() ? default_image : scenario.image;
}

std::optional<PreparedBoard> prepare_board(const Scenario& scenario, const std::string& default_image,
                                           const std::string& default_pictures, std::string& error,
                                           const std::string& output) {
  const std::string image = image_of(scenario, default_image);
  std::error_code ec;
  if (!fs::exists(image, ec)) {
    error = scenario.file + ": the image " + image + " is not there" +
            (scenario.image.empty() ? " (make firmware)" : "");
    return std::nullopt;
  }
  board::BoardOptions options;
  options.strict = scenario.strict;
  // The RTC of a scenario that names none: a fixed time, so that every run is the same.
  std::string rtc_error;
  options.rtc_time = scenario.rtc ? scenario.rtc : parse_rtc_time(kDefaultRtc, rtc_error);
  PreparedBoard prepared;
  prepared.board = std::make_unique<board::S3cev40>(options);
  const std::string pictures = scenario.pictures.empty() ? default_pictures : scenario.pictures;
  if (!pictures.empty() && fs::is_directory(pictures, ec)) {
    std::vector<std::string> missing;  // a scenario that needs a picture sees it on the screen
    board::load_pictures(*prepared.board, pictures, missing);
  } else if (!scenario.pictures.empty()) {
    error = scenario.file + ": no such pictures folder " + scenario.pictures;
    return std::nullopt;
  }
  std::string load_error;
  auto loaded = board::load_elf(*prepared.board, image, load_error);
  if (!loaded) {
    error = scenario.file + ": " + load_error;
    return std::nullopt;
  }
  prepared.image = *loaded;
  prepared.image_path = image;
  board::set_entry(*prepared.board, prepared.image.entry);
  if (const int line = scenario.first_text_step()) {
    prepared.font = read_font(*prepared.board, prepared.image, load_error);
    if (!prepared.font) {
      error = scenario.file + ":" + std::to_string(line) + ": " + load_error;
      return std::nullopt;
    }
  }
  if (!snapshot_origin({{image, std::nullopt}}, pictures, prepared.origin, load_error)) {
    error = scenario.file + ": " + load_error;
    return std::nullopt;
  }
  if (const std::string from = from_snapshot(scenario, output);
      !from.empty() && !restore_snapshot(from, *prepared.board, prepared.origin, load_error)) {
    error = scenario.file + ": from " + from + ": " + load_error;
    return std::nullopt;
  }
  return prepared;
}

RunResult run_scenario(board::S3cev40& board, const Scenario& scenario, const std::optional<Font>& font,
                       const RunHooks& hooks) {
  // The Run is a temporary that lasts until run() has returned its result by value, so the
  // arguments need to live no longer than this call.
  return Run(board, scenario, font, hooks).run();
}

}  // namespace ev40::host::scenario
