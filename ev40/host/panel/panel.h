// The front panel in the browser: the board on the desk. A front end of the session (session/session.h)
// that serves the page (server.h) and, between slices, hands the board what the pages did and
// the pages what the board shows:
//
// - the LCD: looked at no more than once per 1/60 s of wall time and only when its change
//   counter has moved; a frame goes out only when its pixels differ from the last one sent;
// - UART0's bytes, as they come (the serial port on the terminal gets them too), and the bytes
//   sent to UART0, by the console (uart0_input) or by a page: every terminal shows both
//   directions (protocol.h's kSentMessage), and the console gets what the pages typed
//   (PanelConfig::console_typed);
// - a status message whenever the machine's state, the LEDs or the segment display change, and
//   every kStatusPeriod for the virtual time and the speed:
//     {"type":"status","time":"1.250000 s","speed":1.0,"state":"running"|"halted"|"paused",
//      "message":"...","leds":{"left":false,"right":true},"segments":LIT,"latch":VALUE,
//      "held":{"keys":MASK,"left":false,"right":false}}
//   (LIT: one bit a segment, a in bit 0 .. dp in bit 7, as the segment map wires them;
//   "message": what the halt said: where, the segment display, the last line on UART0; or for
//   kNoticeFor what a reset, a restore or typing could not do; "held": the keypad's keys held,
//   bit k for scancode k, and the push-buttons, by whichever page, so that all draw them);
// - the pages' touches, keys, buttons and typed bytes go to the board API as they come (typed
//   bytes as UART0's host end has room for them), so a recorder listening to the board sees
//   them like any other input; pause stops the board,
//   resume lets it go, reset restarts it through `reset` (the board reset and the images
//   loaded again, as at the start of the run) and leaves a note in the terminals:
//   "-- reset at 12.345 s --"; save sends the page that asked a snapshot of the board
//   (session/snapshot_file.h), which it downloads, and restore goes on from one the page sends, with a
//   note "-- restored at 12.345 s --" (one that cannot be restored leaves the board as it was
//   and says why in the status); the console gets a note for each pause, resume, reset and
//   restore (PanelConfig::console_note), since its user did not do them;
// - while the board is stopped (paused, or held by a debugger) the inputs that would press or
//   type are not taken, since the firmware would never see them; releases are, so that nothing
//   stays held.
//
// The hello message names the run: {"type":"hello","width":320,"height":240,"image":"scale.elf",
// "version":"0.1.0","run":"3f2a..."} (run: a random id of this run, for a page that connects
// again to tell the same run from a new one). It keeps the halted board on show (keeps_halted): the run goes on until it
// is ended or the page resets the board. When the run is over the pages get a last status whose
// state is "ended".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/display/segment_map.h"
#include "host/options.h"
#include "host/panel/server.h"
#include "host/session/session.h"

namespace ev40::host::panel {

struct PanelConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 8040;
  std::string token;  // what the pages must show (server.h); empty: a random one off loopback, none on it
  SegmentMap segments;
  std::string image;  // the image the run started, as the page's header names it
  // The reset button: puts the board back as it was at the start of the run. False and one
  // line in `error` when it could not (the board is left reset). Default: board.reset().
  std::function<bool(board::S3cev40&, std::string& error)> reset;
  // What the board was loaded from: written into the snapshots the pages save, and what those
  // they restore must match.
  SnapshotOrigin origin;
  // The run's inputs are being recorded (--record): a restored snapshot would put inputs of
  // another past into the recording, which would not replay, so Restore is refused.
  bool recording = false;
  // The console's side of the terminal: what the pages typed, as UART0 took it, and a line for
  // what the pages did to the board ("panel: reset at 12.345 s"). Either may be empty.
  std::function<void(std::string_view)> console_typed;
  std::function<void(const std::string&)> console_note;
};

class Panel final : public FrontEnd {
 public:
  static constexpr auto kFramePeriod = std::chrono::microseconds(16'667);
  static constexpr auto kStatusPeriod = std::chrono::milliseconds(200);
  // Typed bytes waiting for the line (it takes about 11 KB a second); more are dropped, with a
  // notice in the status.
  static constexpr size_t kMaxTyped = 64 * 1024;
  static constexpr auto kNoticeFor = std::chrono::seconds(10);

  explicit Panel(PanelConfig config);
  ~Panel() override;

  // Starts the server (server.h's start: the next ports are tried when one is taken).
  bool start(std::string& error, std::vector<std::string>& notes);
  std::string url() const { return server_.url(); }

  void service(board::S3cev40& board) override;
  void uart0_output(uint8_t byte) override;
  void uart0_input(std::string_view bytes) override;
  bool keeps_halted() const override { return true; }

 private:
  using Clock = std::chrono::steady_clock;
  void apply(board::S3cev40& board, const PanelCommand& command);
  void update_frame(board::S3cev40& board, Clock::time_point now);
  void update_status(board::S3cev40& board, Clock::time_point now);
  void reset(board::S3cev40& board);
  void restore(board::S3cev40& board, const std::string& file);
  void flush_terminal();
  void notice(std::string text);
  void tell_console(const char* what, sim::Time at);

  PanelConfig config_;
  Server server_;
  // Bytes for the terminals not yet handed to the server, in their order: runs of the firmware's
  // (received) and of the console's (sent).
  std::vector<std::pair<bool, std::string>> terminal_;  // (sent, bytes)
  std::string typed_;      // bytes from the pages that UART0's host end has had no room for yet
  std::string last_line_;  // the last line the firmware sent that had something on it
  std::string line_;       // the line it is sending now
  std::string notice_;     // a failed reset or restore, shown in the status until notice_until_
  Clock::time_point notice_until_;

  bool first_ = true;
  std::optional<uint64_t> lcd_changes_;
  soc::LcdFrame frame_;
  Clock::time_point frame_checked_;

  std::string status_key_;  // what the last status showed, apart from time and speed
  std::string last_status_;
  sim::Time last_time_ = 0;  // the virtual time at the last service, for the status at the end
  Clock::time_point status_sent_;
  std::string halt_message_;
  bool was_halted_ = false;
  // The speed: virtual time against the wall clock since the start of the current window.
  Clock::time_point speed_wall_;
  uint64_t speed_virtual_ = 0;
  double speed_ = 0;
};

// What `ev40 run`'s command line says of the panel.
struct PanelChoice {
  bool asked = false;    // --panel [HOST:]PORT
  bool refused = false;  // --no-panel
  PanelAddress address;
  std::string token;  // --panel-token
};

// The panel of `ev40 run`, started. Asked for, it is served whatever the run; refused, never. By
// default it is served when a person watches the run: paced to the wall clock (not --fast) with
// standard input on a terminal; runs of scripts and tests (a pipe or nothing on standard input,
// or --fast) get none, so that they never depend on a free port. nullptr with no error when
// there is no panel, also when the default one cannot listen (a warning in `notes`, the run
// goes on without it); nullptr and `error` when the asked-for one cannot. `notes` also gets a
// line for each port found taken and the address served.
std::unique_ptr<Panel> open_panel(const PanelChoice& choice, bool fast, bool interactive, PanelConfig config,
                                  std::string& error, std::vector<std::string>& notes);

}  // namespace ev40::host::panel
