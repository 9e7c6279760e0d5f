// The board's past while gdb is attached, for reverse execution: snapshots of the whole board
// every kSnapshotInterval of virtual time, and every input the board took (UART0 bytes,
// touches, keys, buttons), logged at the moment it took it. The board is deterministic, so any
// earlier moment is reached again exactly by restoring the latest snapshot before it and
// running forward with the logged inputs given at their moments.
//
// A moment is the core's cycle count with the virtual time: every instruction and every entry
// into an exception spends cycles, and while the core sleeps in IDLE time passes alone. The
// live end is the latest moment the board has reached; behind it the board replays (the front
// ends' inputs wait, UART0's output goes nowhere: S3cev40::set_replaying) until it gets there
// again. A change made from outside (a debugger's write, a reset, a snapshot restored) drops
// what was recorded after it: the present becomes the live end.
//
// Snapshots are kept in pages of 4 KB, a page equal to the same page of the previous snapshot
// shared with it: from one snapshot to the next most of memory stays as it was. The pages and
// the log never take more than the limit (--history): the oldest snapshots go first, with
// the inputs before the oldest one kept.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/s3cev40.h"
#include "sim/system_bus.h"
#include "sim/time.h"

namespace ev40::host::gdb {

struct Moment {
  uint64_t cycles = 0;
  sim::Time time = 0;
  auto operator<=>(const Moment&) const = default;
};

class History {
 public:
  static constexpr sim::Time kSnapshotInterval = 50 * sim::kMillisecond;
  // A reverse step finds the steps before the present by stepping the last this many cycles
  // of it once; the steps before those again need another such window.
  static constexpr uint64_t kWindowCycles = 4096;
  static constexpr uint64_t kDefaultLimit = uint64_t{4} << 30;

  // `limit`: bytes of snapshots and log at most (0: no history).
  History(board::S3cev40& board, uint64_t limit);
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Starts over at the board's present (a client attached); forgets everything (it left). A
  // board left behind the live end goes live from where it is.
  void start();
  void stop();
  bool enabled() const { return limit_ != 0; }

  Moment now() const;
  // Between two runs: a snapshot when the newest is kSnapshotInterval old (only at the live end).
  void record();
  // The board's state was changed from outside at the present: the past before it stays.
  void changed();
  // Behind the live end.
  bool replaying() const { return board_.replaying(); }

  // Runs forward while replaying, giving the logged inputs at their moments, until `end`, the
  // live end (where the board goes live), a breakpoint or a stop request.
  void replay_until(sim::Time end);
  // One step forward, as sim::Machine::step, with the logged inputs due given.
  bool replay_step(sim::Time limit);

  // Back to the moment before the last step (an instruction or an exception's entry); false,
  // the board unmoved, when that is before the oldest snapshot.
  bool step_back();
  // Back to the last breakpoint or watchpoint hit before the present (the watchpoint's, when
  // it was one, in `watch`); false when there is none: the board is then at the oldest snapshot.
  bool continue_back(std::optional<sim::WatchHit>& watch);
  // To the first instruction boundary at or after `time` within the history, before the
  // present or after it up to the live end (the oldest snapshot when `time` is earlier); false
  // when `time` is after the live end.
  bool rewind(sim::Time time);
  // Back to `moment`, an instruction boundary of the present's past (where the instruction
  // that made a watchpoint's access began); false, the board unmoved, when it is before the
  // oldest snapshot.
  bool back_to(Moment moment);
  // The latest moment's time the board has reached.
  sim::Time live_time() const { return live_.time; }
  // The bus's watch listener hands each hit here first: true when it belongs to a replay.
  bool watch_hit(const sim::WatchHit& hit);

  // "history: 2.150000 s .. 4.300000 s of virtual time, 44 snapshots, 61 MiB of 4096 MiB".
  // Then the snapshots' times: all of them, or (`all` false) the oldest 6 and the newest 18.
  std::string describe(bool all = false) const;
  uint64_t bytes() const { return bytes_; }
  size_t snapshots() const { return snapshots_.size(); }

 private:
  using Page = std::vector<uint8_t>;
  struct Snapshot {
    Moment at;
    uint64_t log_index;  // the first input taken after it
    size_t size;
    std::vector<std::shared_ptr<const Page>> pages;
    // Taken just after a change from outside: a replay that gets to its moment takes it up
    // there, the change being in no log.
    bool change = false;
  };
  struct Logged {
    Moment at;
    board::BoardInput input;
  };
  // Breakpoints and watchpoints lifted while the board runs to a moment (its fast-forward
  // then stays on), and their hits ignored.
  class Lifted;
  struct Window {  // the steps of the last cycles before a moment, from a reverse step
    Moment begin, end;
    std::vector<uint8_t> state;
    uint64_t log_index;
    std::vector<Moment> starts;  // the moment each step began
  };

  void log(const board::BoardInput& input);
  void take_snapshot(bool change = false);
  // The first snapshot of a change after the present, if any.
  const Snapshot* next_change() const;
  static uint64_t overhead(const Snapshot& snapshot);
  void drop_oldest();
  void trim();
  std::vector<uint8_t> assemble(const Snapshot& snapshot) const;
  void restore(const std::vector<uint8_t>& state, Moment at, uint64_t log_index);
  void restore(const Snapshot& snapshot) { restore(assemble(snapshot), snapshot.at, snapshot.log_index); }
  // The index of the newest snapshot before (`strictly`) or at `moment`.
  std::optional<size_t> snapshot_before(Moment moment, bool strictly) const;
  // Runs forward until `end` or the core's cycle count `cycle_end` (sim::Machine::run_until),
  // the live end, a breakpoint or a stop request, giving the logged inputs.
  void advance(sim::Time end, uint64_t cycle_end);
  void give_due_inputs();
  void reach(Moment moment);  // from the present, at or before it: runs there with all lifted
  void note_live();
  // A reset from a front end is as changed(); a snapshot restored by another than the history
  // starts it over.
  void notice_outside_changes();
  void go_live();
  bool build_window(Moment end);  // false: no snapshot before `end`

  board::S3cev40& board_;
  uint64_t limit_;
  bool active_ = false;
  Moment live_;
  std::deque<Snapshot> snapshots_;
  std::vector<Moment> changes_;  // the moments of the snapshots of changes, oldest first
  std::deque<Logged> log_;
  uint64_t log_base_ = 0;   // the index of log_.front()
  uint64_t next_input_ = 0;  // the next logged input to give while replaying
  uint64_t bytes_ = 0;
  uint64_t resets_ = 0, restores_ = 0;  // the board's counts the history has taken in
  bool change_pending_ = false;  // changed() with its snapshot still to take
  Moment restored_at_;  // where the board was last restored or changed: its change is in it
  bool seeking_ = false;  // watch hits are ignored
  // A reverse continue's scan of one interval: its last hit before scan_end_ so far, and the
  // watchpoint's when it was one.
  bool scanning_ = false;
  Moment scan_end_;
  std::optional<std::pair<Moment, std::optional<sim::WatchHit>>> scan_best_;
  std::optional<Window> window_;
};

}  // namespace ev40::host::gdb
