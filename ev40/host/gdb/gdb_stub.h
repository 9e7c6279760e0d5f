// The gdb remote serial protocol on the board, without sockets: bytes from the client go in
// through receive(), bytes for it come out through the `send` callback. The server (gdb_server)
// owns the connection; tests drive this class directly.
//
// The core as gdb sees it: r0..r12, sp, lr, pc and cpsr of the current mode, the PC being the
// next instruction to execute and the CPSR's T bit the Thumb state, then each mode's SPSR and
// banked registers (the target description names them). Memory reads peek (a dump never pops a
// FIFO or clears a flag); writes go to memory directly and to device registers as the core's
// stores would. Breakpoints are the core's own (no instruction is written into memory);
// watchpoints the bus's, reported as gdb on ARM expects: before the instruction that made the
// access (the history takes the board back to where it began). The boot code's ELF is offered
// as a library at address 0, for its symbols and call-frame information.
//
// The board is held (S3cev40::stop()) whenever the client sees it stopped: virtual time stands
// still there. `c` lets the session run it; a breakpoint, a watchpoint, a halt of the firmware or
// Ctrl-C stops it again with one stop reply. `s` executes one instruction, or enters the one
// interrupt the core takes before it; a core asleep in IDLE sleeps on, time passing, until an
// interrupt wakes it.
//
// Reverse execution (bs, bc, `monitor rewind`) goes through the board's history while a client
// is attached (host/gdb/history): a continue or step from the past replays, and the board goes
// live again where it was left.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "board/run_files.h"
#include "board/s3cev40.h"
#include "host/gdb/history.h"
#include "host/session/snapshot_file.h"

namespace ev40::host::gdb {

class GdbStub {
 public:
  static constexpr size_t kPacketSize = 0x1000;  // the largest packet either side sends

  // `history_limit`: bytes the history of the board may take (0: no reverse execution).
  GdbStub(board::S3cev40& board, std::function<void(std::string_view)> send,
          uint64_t history_limit = History::kDefaultLimit);
  ~GdbStub();
  GdbStub(const GdbStub&) = delete;
  GdbStub& operator=(const GdbStub&) = delete;

  // A client connected: the board is held where it is, in acknowledged mode.
  void attach();
  // The connection was lost: the client's breakpoints and watchpoints go, the board stays
  // held, ready for the next client.
  void connection_lost();
  // Bytes from the client in any pieces: packets, acknowledgements, Ctrl-C (0x03).
  void receive(std::string_view bytes);
  // Between two slices: reports the stop of a board running for the client, sleeps on a step
  // that waits in IDLE, and holds the board when it reaches the hold_at() address.
  void service();
  // Holds the board before the instruction at `address` (main, for --gdb-wait) the first time
  // it gets there, whether a client is connected yet or not.
  void hold_at(uint32_t address);
  // What the board was loaded from: `monitor save FILE` and `monitor restore FILE` need it.
  void set_snapshot_origin(const SnapshotOrigin& origin) { origin_ = origin; }
  // What the run reads and writes (not owned): `monitor save` and `monitor screenshot` replace
  // none of it.
  void set_run_files(const board::RunFiles* files) { files_ = files; }

  bool attached() const { return attached_; }
  // The board runs for the client: after `c`, or a step asleep in IDLE.
  bool running() const { return running_ || stepping_; }
  // The client asked to end the run (`k`).
  bool wants_quit() const { return quit_; }
  // The client detached (`D`) or killed: the connection is to be closed after the reply.
  bool wants_close() const { return close_; }
  const History& history() const { return history_; }

 private:
  void handle(std::string_view packet);
  std::optional<std::string> answer(std::string_view packet);
  void send_packet(std::string_view payload);
  void report_stop(const std::string& reply);
  void resume(bool step);
  std::optional<std::string> step_once();
  std::string stop_after_step();
  std::string read_registers() const;
  bool write_register(unsigned number, uint32_t value);
  std::optional<std::string> read_memory(uint32_t address, uint32_t length) const;
  bool write_memory(uint32_t address, std::string_view bytes);
  std::string breakpoint(std::string_view packet, bool insert);
  std::string reverse(std::string_view args);
  std::string monitor(const std::string& command);
  std::string watch_stop(const sim::WatchHit& hit) const;
  void drop_client_points();

  board::S3cev40& board_;
  std::function<void(std::string_view)> send_;

  // Framing of what comes in.
  enum class Frame { Idle, Data, Sum1, Sum2 } frame_ = Frame::Idle;
  std::string packet_;
  bool overflow_ = false;
  uint8_t sum_ = 0, given_sum_ = 0;
  bool checksum_ok_ = false;
  std::string last_sent_;  // for a retransmission on '-'

  bool attached_ = false;
  bool no_ack_ = false;
  bool running_ = false;   // resumed by `c`
  bool stepping_ = false;  // a step waiting in IDLE for an interrupt
  bool quit_ = false;
  bool close_ = false;
  uint64_t resume_cycles_ = 0;  // the core's cycles at the resume: a stop needs progress since
  std::string last_stop_ = "S05";
  std::optional<sim::WatchHit> watch_hit_;
  Moment watch_moment_;  // where the instruction that made watch_hit_'s access began
  bool own_access_ = false;  // the stub's own writes hit no watchpoint
  std::set<uint32_t> breakpoints_;
  std::optional<uint32_t> hold_;
  History history_;
  std::optional<SnapshotOrigin> origin_;
  const board::RunFiles* files_ = nullptr;
};

}  // namespace ev40::host::gdb
