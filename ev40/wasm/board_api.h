// The board for a front end that holds it in its own process (the WebAssembly module, driven from
// JavaScript): images and pictures given as bytes, runs of virtual time, the inputs and outputs of
// the front panel's messages (host/panel/protocol.h), and snapshots as bytes. The same class
// builds natively, which is how the two builds are compared.
//
// Images and pictures are kept as files in `folder` (emscripten's file system in the module) so
// that the loader and the snapshot's hashes read them as they read any other: the board loaded
// here is the board `ev40 run` loads from the same files.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "host/display/segment_map.h"
#include "host/session/snapshot_file.h"
#include "sim/time.h"

namespace ev40::wasm {

// A byte the firmware sent on UART0, when it left.
struct SerialByte {
  sim::Time time;
  uint8_t byte;
};

// Rows of the LCD that changed: [first, first + count), a level 0..15 a byte.
struct LcdRows {
  int first = 0;
  int count = 0;
  std::vector<uint8_t> levels;
};

class BoardApi {
 public:
  // `folder` is made if it is not there; the board starts with its RTC at `rtc` (local time, as
  // "YYYY-MM-DD HH:MM:SS"; empty: the host's clock). `segments` is the segment display's wiring
  // as `ev40 run --segments` takes it (host/display/segment_map.h; empty: the default). A bad one of
  // either: nullptr, and one line in `why` (the module's C++ has no exceptions to throw).
  static std::unique_ptr<BoardApi> open(std::string folder, const std::string& rtc, const std::string& segments,
                                        std::string& why);

  // Each returns false and sets error() to one line on failure; the board is then as it was.
  bool load_elf(const std::vector<uint8_t>& bytes);
  bool load_raw(const std::vector<uint8_t>& bytes, uint32_t address);
  // Picture 0..9 (board::kPictures), loaded with the next load_elf/load_raw or reset, as
  // `ev40 run` loads the pictures before the images.
  bool set_picture(int index, const std::vector<uint8_t>& bytes);
  // The board reset and every image loaded again, as `ev40 run` does at a reset.
  bool reset();
  // A panel message from the page (JSON text, protocol.h): touches, keys, buttons, serial,
  // pause, resume, reset. "save" is save() below, and a restore is restore().
  bool message(const std::string& text);

  // Runs `duration` of virtual time, or until UART0 sends a byte when `until_output`; nothing
  // runs while the board is stopped (paused). Returns the virtual time run.
  sim::Time run(sim::Time duration, bool until_output);

  // What the firmware sent since the last call.
  std::vector<SerialByte> take_serial();
  // The LCD's rows that differ from those the last call returned (all of them the first time);
  // nullopt when none do.
  std::optional<LcdRows> take_lcd_rows();
  // Like the panel's status message (host/panel/panel.h): {"type":"status","time":"1.250000 s",
  // "ps":PICOSECONDS,"state":"running"|"halted"|"paused","halted":..,"message":"...",
  // "leds":{"left":..,"right":..},"segments":LIT,"latch":SEGMENT_LATCH,"cycles":...,
  // "instructions":...}: LIT the segments lit, a in bit 0 .. dp in bit 7; "message" what a halt
  // says (where, and the segment display as a person reads it), empty while the firmware runs.
  std::string status() const;

  std::vector<uint8_t> save() const;
  bool restore(const std::vector<uint8_t>& bytes);

  // Whether `size` bytes are more than load_elf and load_raw (Image), set_picture(index, ..)
  // (Picture) or restore (Snapshot) take: true, and the call's error in error(). A page asks
  // before it copies the bytes into the module, whose memory would grow by them for good.
  enum class Input { Image, Picture, Snapshot };
  bool too_large(Input input, int index, size_t size);

  board::S3cev40& board() { return *board_; }
  const std::string& error() const { return error_; }

 private:
  BoardApi(std::string folder, const board::BoardOptions& options, const host::SegmentMap& segments);
  bool fail(std::string line) {
    error_ = std::move(line);
    return false;
  }
  void load_pictures();  // those given, into the board's SDRAM
  bool load_all(std::string& why);  // the pictures and images held, after a reset
  void start_raw();
  bool origin(host::SnapshotOrigin& origin, std::string& why) const;
  void attach();

  std::string folder_;
  board::BoardOptions options_;
  host::SegmentMap segments_;
  std::unique_ptr<board::S3cev40> board_;
  struct Loaded {
    std::string path;
    std::optional<uint32_t> address;  // none for an ELF
  };
  std::vector<Loaded> images_;
  host::SnapshotOrigin origin_;
  std::vector<SerialByte> serial_;
  bool until_output_ = false;
  std::vector<uint8_t> shown_;  // the levels take_lcd_rows() last returned
  std::string error_;
};

}  // namespace ev40::wasm
