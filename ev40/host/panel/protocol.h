// The messages between the front panel page and the program, over the panel's WebSocket.
//
// Page to program: one JSON object per text message, at most kMaxMessage bytes:
//   {"type":"touch","action":"down"|"move"|"up","x":X,"y":Y}   screen pixel, 0..319, 0..239
//   {"type":"key","action":"down"|"up","key":K}                 keypad scancode 0..15
//   {"type":"button","action":"down"|"up","button":"left"|"right"}
//   {"type":"serial","text":"..."}                              bytes for UART0 (UTF-8)
//   {"type":"pause"} {"type":"resume"} {"type":"reset"}
//   {"type":"save"}                                             a snapshot of the board, for this page
// and one binary message:
//   kRestoreMessage: a snapshot file (host/session/snapshot_file.h) to go on from, at most
//                    kMaxSnapshotFile bytes
// ("up" needs no x or y.) Anything else (not JSON, not an object, an unknown type or action,
// a value out of range, another binary message) is malformed: the program closes that connection.
//
// Program to page: JSON text messages ("hello" first, then "status" whenever it changes, see
// Panel) and binary messages whose first byte says what they carry:
//   kFrameMessage:  u16 first row, u16 row count (little-endian), then those rows of the LCD,
//                   two pixels a byte (the left one in the high nibble), grey level 0..15
//   kSerialMessage: bytes the firmware sent on UART0, as they came
//   kNoteMessage:   a line of the panel's own for the terminal, between UART0's bytes (UTF-8,
//                   no line end), e.g. "-- reset at 12.345 s --"
//   kSentMessage:   bytes sent to UART0 by another front end (the console, another page): to
//                   every page but the one that typed them, and in the scrollback a new page
//                   gets, so that every terminal shows both directions
//   kSnapshotMessage: the snapshot file a "save" asked for, to the page that asked, right after
//                   a text message {"type":"saved","time":"12.345"} (the board's virtual time
//                   in seconds, as the notes give it, for the file's name)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/push_buttons.h"

namespace ev40::host::panel {

constexpr size_t kMaxMessage = 4096;
constexpr uint8_t kFrameMessage = 1;
constexpr uint8_t kSerialMessage = 2;
constexpr uint8_t kNoteMessage = 3;
constexpr uint8_t kSnapshotMessage = 4;
constexpr uint8_t kRestoreMessage = 4;
constexpr uint8_t kSentMessage = 5;

struct PanelCommand {
  enum class Kind {
    TouchDown, TouchMove, TouchUp, KeyDown, KeyUp, ButtonDown, ButtonUp, Serial, Pause, Resume, Reset,
    Save, Restore,
  };
  Kind kind = Kind::Pause;
  int x = 0, y = 0;
  uint8_t key = 0;
  board::Button button = board::Button::Left;
  std::string text;  // Serial: the bytes; Restore: the snapshot file
  uint64_t page = 0;  // the connection it came from (Server::send_snapshot)
};

// One message from the page; nullopt and one line in `error` when it is malformed.
std::optional<PanelCommand> parse_panel_message(std::string_view message, std::string& error);

// A binary message from the page (its tag first); nullopt and one line in `error` when it is
// malformed.
std::optional<PanelCommand> parse_panel_binary(std::string_view message, std::string& error);

// The frame message for rows [first, first + count) of `levels` (width x height, a level a
// byte).
std::string frame_message(const std::vector<uint8_t>& levels, int width, int first, int count);

}  // namespace ev40::host::panel
