/*
 * Drives one board from byte buffers and message text. Images and pictures are written as files
 * under `folder_`, and the board, a reset and the snapshot origin all work from those files, with
 * `images_` keeping the load order. An image must load on a trial board before it reaches
 * `board_`, and `origin_`, which save() and restore() pass on, is then worked out again. run()
 * advances virtual time while the receiver set in attach() queues UART0's bytes for take_serial().
 * Failures reach the caller as false, with their line left in `error_` by fail().
 */
#include "wasm/board_api.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "host/options.h"
#include "host/panel/protocol.h"

namespace ev40::wasm {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxImage = 64u << 20;  // what the snapshot's hash reads of an image

// The loader's line without the module's own file name before it.
std::string without_path(const std::string& why, const std::string& path) {
  // The 2 drops the colon and space after the path: "/ev40/0/image0.elf: bad header" becomes "bad
  // header". A line without that prefix comes back whole.
  return why.starts_with(path + ": ") ? why.substr(path.size() + 2) : why;
}

bool write_file(const std::string& path, const std::vector<uint8_t>& bytes, std::string& why) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open or write leaves the stream in its failed state, so this one test after the flush
  // covers all three steps.
  if (!out.flush()) {
    why = path + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<BoardApi> BoardApi::open(std::string folder, const std::string& rtc, const std::string& segments,
                                         std::string& why) {
  board::BoardOptions options;
  if (!rtc.empty()) {
    options.rtc_time = host::parse_rtc_time(rtc, why);
    if (!options.rtc_time) {
      if (why.starts_with("--")) why.erase(0, 2);  // "rtc expects ..."
      return nullptr;
    }
  }
  host::SegmentMap map;
  if (!segments.empty()) {
    const auto parsed = host::parse_segment_map(segments, why);
    if (!parsed) {
      if (why.starts_with("--")) why.erase(0, 2);  // "segments: ..."
      return nullptr;
    }
    map = *parsed;
  }
  // The constructor is private, which std::make_unique cannot reach, hence the plain new.
  return std::unique_ptr<BoardApi>(new BoardApi(std::move(folder), options, map));
}

BoardApi::BoardApi(std::string folder, const board::BoardOptions& options, const host::SegmentMap& segments)
    : folder_(std::move(folder)), options_(options), segments_(segments) {
  std::error_code ec;
  // Makes `folder_` too, as the parent. With `ec` a failure does not throw; it shows later, when
  // write_file() cannot open its file.
  fs::create_directories(folder_ + "/pictures", ec);
  board_ = std::make_unique<board::S3cev40>(options_);
  attach();
  std::string why;
  // Worked out while `images_` is still empty, so that save() and restore() have an origin to pass
  // before the first load.
  origin(origin_, why);
}

void BoardApi::attach() {
  board_->set_uart0_receiver([this](uint8_t byte) {
    serial_.push_back({board_->machine().now(), byte});
    // `until_output_` is set only while run() is under way, so a byte ends a run early only when
    // that run asked for it.
    if (until_output_) board_->machine().request_stop();
  });
}

bool BoardApi::origin(host::SnapshotOrigin& origin, std::string& why) const {
  std::vector<host::ImageFile> files;
  for (const Loaded& image : images_) files.push_back({image.path, image.address});
  return host::snapshot_origin(files, folder_ + "/pictures", origin, why);
}

void BoardApi::load_pictures() {
  std::vector<std::string> missing;  // a picture not given is blank on the screen, as in ev40 run
  board::load_pictures(*board_, folder_ + "/pictures", missing);
}

// Replays what load_elf() and load_raw() did, in the same order: pictures first, then the images
// as they were given, so that where two images overlap the later one wins again.
bool BoardApi::load_all(std::string& why) {
  load_pictures();
  for (const Loaded& image : images_) {
    if (image.address) {
      if (!board::load_raw(*board_, image.path, *image.address, why)) return false;
    } else if (!board::load_elf(*board_, image.path, why)) {
      return false;
    }
  }
  start_raw();
  return true;
}

// The loader leaves the entry to an ELF; with none, the image starts where the first raw one
// loaded, as `ev40 run --load` starts it.
void BoardApi::start_raw() {
  if (std::none_of(images_.begin(), images_.end(), [](const Loaded& image) { return !image.address; }))
    board::set_entry(*board_, *images_.front().address);
}

// fail() sets the error and returns false, so `!fail(...)` is the true that means too large. The
// limits themselves are allowed: an image of 67108864 bytes passes, one of 67108865 does not.
bool BoardApi::too_large(Input input, int index, size_t size) {
  switch (input) {
    case Input::Image:
      if (size > kMaxImage) return !fail("an image of " + std::to_string(size) + " bytes; at most 64 MB");
      break;
    case Input::Picture:
      if (size > board::kPictureSlotSize) return !fail("picture " + std::to_string(index) + ": larger than its 64 KB");
      break;
    case Input::Snapshot:
      if (size > host::kMaxSnapshotFile)
        return !fail("a snapshot of " + std::to_string(size) + " bytes; at most " +
                     std::to_string(host::kMaxSnapshotFile >> 20) + " MB");
      break;
  }
  return false;
}

bool BoardApi::load_elf(const std::vector<uint8_t>& bytes) {
  if (too_large(Input::Image, 0, bytes.size())) return false;
  // Numbered by the images held. A refused image is not added to `images_`, so the next attempt
  // takes the same name.
  const std::string path = folder_ + "/image" + std::to_string(images_.size()) + ".elf";
  std::string why;
  if (!write_file(path, bytes, why)) return fail(why);
  // Checked on a board of its own first: a bad image leaves this one as it was.
  board::S3cev40 trial(options_);
  if (!board::load_elf(trial, path, why)) {
    fs::remove(path);
    return fail(without_path(why, path));
  }
  // Added only after the trial has passed, and before origin(), which lists the files from
  // `images_`.
  images_.push_back({path, std::nullopt});
  load_pictures();
  board::load_elf(*board_, path, why);
  return origin(origin_, why) || fail(why);
}

bool BoardApi::load_raw(const std::vector<uint8_t>& bytes, uint32_t address) {
  if (too_large(Input::Image, 0, bytes.size())) return false;
  const std::string path = folder_ + "/image" + std::to_string(images_.size()) + ".bin";
  std::string why;
  if (!write_file(path, bytes, why)) return fail(why);
  board::S3cev40 trial(options_);
  if (!board::load_raw(trial, path, address, why)) {
    fs::remove(path);
    return fail(without_path(why, path));
  }
  images_.push_back({path, address});
  load_pictures();
  board::load_raw(*board_, path, address, why);
  // Sets the entry again after each raw image: with raw images at 0x0c000000 and then 0x0c100000
  // it stays 0x0c000000. Once an ELF is held this changes nothing.
  start_raw();
  return origin(origin_, why) || fail(why);
}

bool BoardApi::set_picture(int index, const std::vector<uint8_t>& bytes) {
  // Must come before `kPictures[index]` is read below.
  if (index < 0 || index >= 10) return fail("picture " + std::to_string(index) + ": there are ten, 0..9");
  if (too_large(Input::Picture, index, bytes.size())) return false;
  std::string why;
  if (!write_file(folder_ + "/pictures/" + board::picture_file_name(board::kPictures[index]), bytes, why))
    return fail(why);
  // The origin is taken from the pictures folder, so it changes with the file, although the
  // board's memory gets the picture only at the next load.
  return origin(origin_, why) || fail(why);
}

bool BoardApi::reset() {
  board_->reset();
  std::string why;
  return load_all(why) || fail(why);
}

bool BoardApi::message(const std::string& text) {
  using Kind = host::panel::PanelCommand::Kind;
  std::string why;
  const auto command = host::panel::parse_panel_message(text, why);
  if (!command) return fail(why);
  board::S3cev40& b = *board_;
  // While the board is stopped, what would press or type is not taken (as on the panel).
  const bool presses = command->kind == Kind::TouchDown || command->kind == Kind::TouchMove ||
                       command->kind == Kind::KeyDown || command->kind == Kind::ButtonDown ||
                       command->kind == Kind::Serial;
  // Dropped input counts as success. Releases still go through, so a key held when the pause came
  // can be let go.
  if (presses && b.state() == board::MachineState::Stopped) return true;
  switch (command->kind) {
    case Kind::TouchDown: b.touch_down(command->x, command->y); break;
    case Kind::TouchMove: b.touch_move(command->x, command->y); break;
    case Kind::TouchUp: b.touch_up(); break;
    case Kind::KeyDown: b.key_down(command->key); break;
    case Kind::KeyUp: b.key_up(command->key); break;
    case Kind::ButtonDown: b.button_down(command->button); break;
    case Kind::ButtonUp: b.button_up(command->button); break;
    case Kind::Serial:
      // Stops at the first byte refused; those before it stay sent.
      for (const char c : command->text)
        if (!b.uart0_send(static_cast<uint8_t>(c))) return fail("UART0 is full: the rest of the text was not taken");
      break;
    case Kind::Pause: b.stop(); break;
    case Kind::Resume: b.resume(); break;
    case Kind::Reset: return reset();
    case Kind::Save:
    case Kind::Restore: return fail("save and restore are calls of their own");
  }
  return true;
}

sim::Time BoardApi::run(sim::Time duration, bool until_output) {
  sim::Machine& machine = board_->machine();
  const sim::Time start = machine.now();
  if (board_->state() == board::MachineState::Stopped) return 0;
  until_output_ = until_output;
  // Clamped because `start + duration` could wrap: from time 5, a duration of kNever ends at
  // kNever.
  machine.run_until(duration > sim::kNever - start ? sim::kNever : start + duration);
  until_output_ = false;
  // Measured, not assumed to be `duration`, since a requested stop ends the run sooner.
  return machine.now() - start;
}

std::vector<SerialByte> BoardApi::take_serial() {
  std::vector<SerialByte> out;
  out.swap(serial_);
  return out;
}

std::optional<LcdRows> BoardApi::take_lcd_rows() {
  const soc::LcdFrame frame = board_->lcd_frame();
  const size_t width = static_cast<size_t>(frame.width);
  // 0xff is no level (they are 0..15), so every row differs at first, and again if the frame's
  // size changes.
  if (shown_.size() != frame.levels.size()) shown_.assign(frame.levels.size(), 0xff);  // none shown yet
  int first = -1, last = -1;
  for (int y = 0; y < frame.height; ++y) {
    const auto row = frame.levels.begin() + y * width;
    if (std::equal(row, row + width, shown_.begin() + y * width)) continue;
    if (first < 0) first = y;
    last = y;
  }
  if (first < 0) return std::nullopt;
  LcdRows rows;
  rows.first = first;
  // One span covers every change: if only rows 3 and 7 differ, `first` is 3 and `count` 5, and the
  // unchanged rows 4 to 6 go along.
  rows.count = last - first + 1;
  rows.levels.assign(frame.levels.begin() + first * width, frame.levels.begin() + (last + 1) * width);
  std::copy(rows.levels.begin(), rows.levels.end(), shown_.begin() + first * width);
  return rows;
}

std::string BoardApi::status() const {
  board::S3cev40& b = *board_;
  sim::Machine& machine = b.machine();
  const board::LedState leds = b.leds();
  const bool halted = machine.halted();
  std::string message;
  if (halted) {
    char where[160];
    std::snprintf(where, sizeof where, "the firmware halted at %s (pc 0x%08x); segment display 0x%02x (%s)",
                  sim::format_time(machine.now()).c_str(), machine.cpu().reg(15), b.segments(),
                  host::describe_segments(b.segments(), segments_).c_str());
    message = where;
  }
  // Put together without escaping, so the strings placed in it must hold no quotes, backslashes or
  // control characters.
  std::string s = "{\"type\":\"status\",\"time\":\"" + sim::format_time(machine.now()) + "\",\"ps\":" +
                  std::to_string(machine.now()) + ",\"state\":\"" + board::state_name(b.state()) +
                  "\",\"halted\":" + (halted ? "true" : "false") + ",\"message\":\"" + message +
                  "\",\"leds\":{\"left\":" + (leds.left ? "true" : "false") +
                  ",\"right\":" + (leds.right ? "true" : "false") +
                  "},\"segments\":" + std::to_string(host::lit_segments(b.segments(), segments_)) +
                  ",\"latch\":" + std::to_string(b.segments()) +
                  ",\"cycles\":" + std::to_string(machine.cpu().cycles()) +
                  ",\"instructions\":" + std::to_string(machine.cpu().instructions()) + "}";
  return s;
}

std::vector<uint8_t> BoardApi::save() const { return host::snapshot_bytes(*board_, origin_); }

bool BoardApi::restore(const std::vector<uint8_t>& bytes) {
  if (too_large(Input::Snapshot, 0, bytes.size())) return false;
  std::string why;
  // `shown_` and `serial_` are left alone: the next take_lcd_rows() compares the restored screen
  // with what the caller last got, and bytes not yet taken stay queued.
  if (!host::restore_snapshot_bytes(bytes, *board_, origin_, why)) return fail(why);
  return true;
}

}  // namespace ev40::wasm
