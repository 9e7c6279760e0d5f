// One run of the board behind `ev40 run`: the machine runs in slices of virtual time; between
// two slices the serial port is polled for input (no more than UART0's host end has room for:
// the rest waits at its source) and the run checks whether to end.
//
// Pacing: with `fast` the slices follow each other at once. Otherwise virtual time follows
// the wall clock: after each slice the run waits (in the serial port's poll, so typed input
// is taken at once) until the wall clock has caught up. A run that falls behind by more than
// kMaxLag does not race to catch up: the wall clock's origin moves instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/s3cev40.h"
#include "host/options.h"
#include "host/session/serial_port.h"
#include "host/session/snapshot_file.h"
#include "sim/time.h"

namespace ev40::host {

// A front end besides the serial port: the panel, a debugger, a recorder. service() runs on the
// session's thread between two slices, with the machine at an instruction boundary: the one
// place where a front end may use the board. A front end with threads of its own queues what
// they receive and hands it to the board in service(). While the board is stopped
// (S3cev40::stop(), a pause or a debugger holding it) the session runs nothing and keeps
// calling service() every kRealTimeSlice of wall time, so a front end can step the machine
// itself there or resume() it.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual void service(board::S3cev40& board) = 0;
  // True when the front end asks the run to end (a quit from the panel, a debugger's kill).
  virtual bool wants_quit() const { return false; }
  // Each byte the firmware sent on UART0, as the serial port gets it (on the session's thread,
  // during a slice: keep it, use the board in service()).
  virtual void uart0_output(uint8_t) {}
  // The bytes the serial port's user sent to UART0, as UART0 took them (between slices).
  virtual void uart0_input(std::string_view) {}
  // True while the front end wants a firmware that halted for good kept rather than the run
  // ended: a debugger attached (it is then expected to stop() the board), the panel showing the
  // halted board until a reset from it brings the firmware back. The devices' time goes on.
  virtual bool keeps_halted() const { return false; }
};

struct SessionConfig {
  bool fast = false;
  std::optional<sim::Time> until;  // stop at this virtual time
  // PNGs of the LCD panel, each as it shows at the first instruction boundary at or after its
  // time. Those still to come when the firmware halts are taken from the halted board (its
  // state no longer changes); those still to come at any other end are not taken, with a note.
  std::vector<ScreenshotRequest> screenshots;
  // Snapshots of the whole board (snapshot_file.h), each taken at the first instruction
  // boundary at or after its time, of a board loaded as `origin` says. Those still to come at
  // the end of the run are not taken, with a note.
  std::vector<SnapshotRequest> snapshots;
  SnapshotOrigin origin;
  // Served between slices, in this order; not owned.
  std::vector<FrontEnd*> front_ends;
};

enum class SessionEnd {
  Until,   // reached --until
  Halted,  // the firmware halted for good (Machine::halted()); the run goes on until UART0's
           // transmitter is empty (200 ms at most), so that the fatal message gets out. With a
           // front end that keeps the halted board, also a run ended (quit, --until) while the
           // firmware is halted
  Quit,    // Ctrl-C on the terminal, or a front end's wants_quit()
  Signal,  // a stop signal (stop_signal())
};

constexpr sim::Time kRealTimeSlice = 5 * sim::kMillisecond;
constexpr sim::Time kFastSlice = 10 * sim::kMillisecond;
constexpr sim::Time kMaxLag = 100 * sim::kMillisecond;

// Connects UART0 to `port` and runs until one of the ends above. `halted_at`, if given, gets
// the end of the slice in which the halt was seen; `notes`, if given, lines for standard error
// once the terminal is back to normal (screenshots that failed or were not taken).
SessionEnd run_session(board::S3cev40& board, SerialPort& port, const SessionConfig& config,
                       sim::Time* halted_at = nullptr, std::vector<std::string>* notes = nullptr);

}  // namespace ev40::host
