#include "host/gdb/history.h"

#include <algorithm>
#include <cstring>

namespace ev40::host::gdb {

namespace {

// The unit in which snapshots share state: 10000 bytes become pages of 4096, 4096 and 1808.
constexpr size_t kPage = 4096;

// Each field the lesser: a run stops at whichever of the two comes first.
Moment earliest(Moment a, Moment b) { return {std::min(a.cycles, b.cycles), std::min(a.time, b.time)}; }
// Both fields must be there: {500, 80} has not reached {500, 90}.
bool reached(Moment now, Moment at) { return now.cycles >= at.cycles && now.time >= at.time; }

}  // namespace

// Takes the client's breakpoints and watchpoints off for a scope, so that a seek runs through
// them. Scopes must not nest: the inner destructor would clear seeking_ while the outer seek still
// ran. That is why build_window() calls advance() and not reach().
class History::Lifted {
 public:
  explicit Lifted(History& history)
      : history_(history),
        breakpoints_(history.board_.machine().cpu().breakpoints()),
        watchpoints_(history.board_.machine().bus().watchpoints()) {
    // The initializers above have already copied both lists; clearing first would lose them.
    history_.board_.machine().cpu().clear_breakpoints();
    history_.board_.machine().bus().clear_watchpoints();
    history_.seeking_ = true;
  }
  ~Lifted() {
    for (uint32_t address : breakpoints_) history_.board_.machine().cpu().add_breakpoint(address);
    for (const sim::Watchpoint& watchpoint : watchpoints_) history_.board_.machine().bus().add_watchpoint(watchpoint);
    history_.seeking_ = false;
  }
  Lifted(const Lifted&) = delete;
  Lifted& operator=(const Lifted&) = delete;

 private:
  History& history_;
  std::vector<uint32_t> breakpoints_;
  std::vector<sim::Watchpoint> watchpoints_;
};

History::History(board::S3cev40& board, uint64_t limit) : board_(board), limit_(limit) {}

History::~History() { stop(); }

Moment History::now() const {
  sim::Machine& machine = board_.machine();
  return {machine.cpu().cycles(), machine.now()};
}

void History::start() {
  stop();
  // A limit of 0 leaves the history inactive, after stop() has discarded any earlier recording.
  if (!limit_) return;
  active_ = true;
  live_ = now();
  resets_ = board_.resets();
  restores_ = board_.restores();
  restored_at_ = live_;
  board_.set_input_log([this](const board::BoardInput& input) { log(input); });
  take_snapshot();
}

void History::stop() {
  if (!active_) return;
  board_.set_input_log(nullptr);
  if (replaying()) board_.set_replaying(false);  // the board goes on live from where it is
  active_ = false;
  snapshots_.clear();
  changes_.clear();
  log_.clear();
  // Input indices are absolute: entry i of log_ has index log_base_ + i, so an index held by a
  // snapshot stays valid when older inputs are dropped.
  log_base_ = next_input_ = 0;
  bytes_ = 0;
  window_.reset();
  change_pending_ = false;
}

void History::log(const board::BoardInput& input) {
  live_ = now();
  log_.push_back({live_, input});
  bytes_ += sizeof(Logged);
  trim();
}

void History::note_live() {
  notice_outside_changes();
  if (active_ && !replaying()) live_ = now();
}

void History::notice_outside_changes() {
  if (!active_) return;
  if (board_.restores() != restores_) {
    start();  // another present, which the past recorded does not lead to
  } else if (board_.resets() != resets_) {
    changed();  // the past up to the reset stays
  }
  if (change_pending_) {
    change_pending_ = false;
    take_snapshot(true);
    // The board already contains this change, so next_change() must not offer it again.
    restored_at_ = now();
  }
}

void History::record() {
  notice_outside_changes();
  if (!active_ || replaying()) return;
  live_ = now();
  if (snapshots_.empty() || live_.time - snapshots_.back().at.time >= kSnapshotInterval) take_snapshot();
}

void History::take_snapshot(bool change) {
  const std::vector<uint8_t> state = board_.save_state();
  // The log index is that of the next input to come: with log_base_ 5 and 3 inputs held it is 8,
  // and a replay from here begins with input 8.
  Snapshot snapshot{now(), log_base_ + log_.size(), state.size(), {}, change};
  const Snapshot* previous = snapshots_.empty() ? nullptr : &snapshots_.back();
  for (size_t offset = 0, k = 0; offset < state.size(); offset += kPage, ++k) {
    const size_t n = std::min(kPage, state.size() - offset);
    // Only the page at the same position in the preceding snapshot is compared. An equal one is
    // shared and adds nothing to bytes_ but its list entry.
    if (previous && k < previous->pages.size() && previous->pages[k]->size() == n &&
        std::memcmp(previous->pages[k]->data(), state.data() + offset, n) == 0) {
      snapshot.pages.push_back(previous->pages[k]);
    } else {
      snapshot.pages.push_back(std::make_shared<const Page>(state.begin() + offset, state.begin() + offset + n));
      bytes_ += n;
    }
  }
  bytes_ += overhead(snapshot);
  if (change) changes_.push_back(snapshot.at);
  snapshots_.push_back(std::move(snapshot));
  // This may drop even the snapshot just taken, if it alone exceeds the limit.
  trim();
}

void History::trim() {
  while (bytes_ > limit_ && !snapshots_.empty()) drop_oldest();
}

// What a snapshot takes besides its pages' bytes: itself and its list of pages, each page's
// own header counted with every snapshot listing it (an upper bound).
uint64_t History::overhead(const Snapshot& snapshot) {
  return sizeof(Snapshot) + snapshot.pages.size() * (sizeof(std::shared_ptr<const Page>) + sizeof(Page));
}

void History::drop_oldest() {
  // A page is subtracted only with its last holder: shared by two snapshots it has a count of 2
  // and stays counted when the first goes. The counting must precede pop_front().
  for (const auto& page : snapshots_.front().pages)
    if (page.use_count() == 1) bytes_ -= page->size();
  bytes_ -= overhead(snapshots_.front());
  // Both lists are in order of time, so the oldest snapshot's change is the front of changes_.
  if (snapshots_.front().change) changes_.erase(changes_.begin());
  snapshots_.pop_front();
  // The inputs before the oldest snapshot are never given again.
  const uint64_t keep = snapshots_.empty() ? log_base_ + log_.size() : snapshots_.front().log_index;
  while (log_base_ < keep) {
    log_.pop_front();
    ++log_base_;
    bytes_ -= sizeof(Logged);
  }
  next_input_ = std::max(next_input_, log_base_);
  // A window whose first input is gone could no longer be replayed.
  if (window_ && window_->log_index < log_base_) window_.reset();
}

// Makes the present moment the live end after a change from outside, cutting off what was recorded
// beyond it. A snapshot at exactly this moment goes too, as it shows the board before the change,
// while an input at this moment stays, since it is part of the past.
void History::changed() {
  if (!active_) return;
  resets_ = board_.resets();
  const Moment present = now();
  // What was recorded from here on is of a future that will not come.
  while (!snapshots_.empty() && snapshots_.back().at >= present) {
    for (const auto& page : snapshots_.back().pages)
      if (page.use_count() == 1) bytes_ -= page->size();
    bytes_ -= overhead(snapshots_.back());
    if (snapshots_.back().change) changes_.pop_back();
    snapshots_.pop_back();
  }
  while (!log_.empty() && log_.back().at > present) {
    log_.pop_back();
    bytes_ -= sizeof(Logged);
  }
  window_.reset();
  next_input_ = log_base_ + log_.size();
  live_ = present;
  if (replaying()) board_.set_replaying(false);
  // The snapshot of the change waits until the board moves on or goes back: one for many
  // writes in a row.
  change_pending_ = true;
}

const History::Snapshot* History::next_change() const {
  const Moment present = now();
  for (const Moment& at : changes_) {
    // A change at or before restored_at_ is already in the restored state; taking it up again
    // would restore the same snapshot without end.
    if (at < present || at <= restored_at_) continue;
    const auto it = std::lower_bound(snapshots_.begin(), snapshots_.end(), at,
                                     [](const Snapshot& s, const Moment& m) { return s.at < m; });
    // No check for the end is needed: drop_oldest() and changed() remove a change together with
    // its snapshot.
    return &*it;
  }
  return nullptr;
}

std::vector<uint8_t> History::assemble(const Snapshot& snapshot) const {
  std::vector<uint8_t> state;
  state.reserve(snapshot.size);
  for (const auto& page : snapshot.pages) state.insert(state.end(), page->begin(), page->end());
  return state;
}

void History::restore(const std::vector<uint8_t>& state, Moment at, uint64_t log_index) {
  board_.restore_state(state);
  restores_ = board_.restores();  // its own restores are not changes
  restored_at_ = at;
  next_input_ = log_index;
  // Restoring the live moment itself leaves the board live.
  board_.set_replaying(at < live_);
}

// Searches from the newest. With snapshots at 100 and 200 and the moment 200, strictly gives the
// first, otherwise the second; backward runs need the strict form to have something before them to
// replay.
std::optional<size_t> History::snapshot_before(Moment moment, bool strictly) const {
  for (size_t i = snapshots_.size(); i-- > 0;)
    if (strictly ? snapshots_[i].at < moment : snapshots_[i].at <= moment) return i;
  return std::nullopt;
}

void History::go_live() {
  board_.set_replaying(false);
  // A run may end past the recorded live moment, so the end is taken from the board.
  live_ = now();
}

void History::give_due_inputs() {
  // Inputs go in by log order, and the first one not yet due stops the loop, so none overtakes
  // another.
  while (replaying() && next_input_ < log_base_ + log_.size()) {
    const Logged& logged = log_[next_input_ - log_base_];
    if (!reached(now(), logged.at)) break;
    board_.replay_input(logged.input);
    ++next_input_;
  }
  // At the moment of a change from outside, the board as the change left it.
  if (const Snapshot* change = replaying() ? next_change() : nullptr; change && reached(now(), change->at)) restore(*change);
  if (replaying() && reached(now(), live_)) go_live();
}

// Runs to the given limits, halting on the way at each logged input, recorded change and the live
// moment. It may return early, at a breakpoint, on a requested stop or on going live, so callers
// that need an exact moment call it in a loop.
void History::advance(sim::Time end, uint64_t cycle_end) {
  sim::Machine& machine = board_.machine();
  for (;;) {
    const bool was_replaying = replaying();
    give_due_inputs();
    if (was_replaying && !replaying()) return;  // live again: the caller's run goes on live
    Moment stop{cycle_end, end};
    const Logged* input = replaying() && next_input_ < log_base_ + log_.size() ? &log_[next_input_ - log_base_] : nullptr;
    if (replaying()) stop = earliest(stop, live_);
    if (input) stop = earliest(stop, input->at);
    const Snapshot* change = replaying() ? next_change() : nullptr;
    if (change) stop = earliest(stop, change->at);
    const Moment before = now();
    machine.run_until(stop.time, stop.cycles);
    const bool at_breakpoint = machine.at_breakpoint() && machine.cpu().has_breakpoint(machine.cpu().reg(15));
    if (machine.stop_requested() || at_breakpoint) break;
    if ((input && reached(now(), input->at)) || (change && reached(now(), change->at)))
      continue;  // given or taken up at the top
    // For example, an input at {500, 90} with the board at {500, 80}: the cycle limit ends each
    // run at once, and the loop would make no progress.
    if (input && now() == before && input->at.cycles <= now().cycles) {
      // Its cycles reached but not its time, with the core awake: not a replay of the same
      // run. The input is given here rather than never.
      board_.replay_input(input->input);
      ++next_input_;
      continue;
    }
    break;
  }
  give_due_inputs();
}

void History::reach(Moment moment) {
  Lifted lifted(*this);
  // The loop goes on after an early return; a pass that moves nothing ends it, even short of the
  // moment.
  for (Moment before = now(); now() < moment;) {
    advance(moment.time, moment.cycles);
    if (now() == before) break;
    before = now();
  }
}

void History::replay_until(sim::Time end) {
  notice_outside_changes();
  // No cycle limit. Once live, advance() returns and the rest of the time is left to the caller.
  if (replaying()) advance(end, ~uint64_t{0});
}

bool History::replay_step(sim::Time limit) {
  notice_outside_changes();
  give_due_inputs();
  if (replaying() && next_input_ < log_base_ + log_.size())
    limit = std::min(limit, log_[next_input_ - log_base_].at.time);
  const bool stepped = board_.machine().step(limit);
  give_due_inputs();
  return stepped;
}

// Replays the stretch before `end` one instruction at a time and notes where each began, so that
// several steps back can share one replay. It returns false without moving the board if no
// snapshot lies before `end`.
bool History::build_window(Moment end) {
  const auto index = snapshot_before(end, true);
  if (!index) return false;
  const Snapshot* snapshot = &snapshots_[*index];
  Lifted lifted(*this);
  restore(*snapshot);
  // The comparison keeps the unsigned subtraction from wrapping early in a run.
  const uint64_t begin = std::max(snapshot->at.cycles, end.cycles > kWindowCycles ? end.cycles - kWindowCycles : 0);
  for (Moment before = now(); now().cycles < begin && now().time < end.time;) {
    advance(end.time, begin);
    if (now() == before) break;
    before = now();
  }
  Window window{now(), end, board_.save_state(), next_input_, {}};
  while (now() < end) {
    const Moment start = now();
    // A pass that executed nothing but let time go by is not noted, so a step back does not land
    // in it.
    if (replay_step(end.time))
      window.starts.push_back(start);
    else if (now() == start)
      break;
  }
  window_ = std::move(window);
  return true;
}

bool History::step_back() {
  if (!active_) return false;
  note_live();
  Moment present = now();
  std::optional<Window> fallback;
  for (;;) {
    // The window serves while the present lies after its beginning and no later than its end.
    if (!window_ || !(window_->begin < present && present <= window_->end)) {
      if (!build_window(present)) {
        // Before the oldest snapshot: the board stays at the oldest moment reached.
        if (fallback) restore(fallback->state, fallback->begin, fallback->log_index);
        window_ = std::move(fallback);
        return false;
      }
    }
    const auto& starts = window_->starts;
    // The target is the last start before the present: with starts 10, 11, 13 and the present 13,
    // lower_bound finds 13 and the one before it is 11.
    const auto later = std::lower_bound(starts.begin(), starts.end(), present);
    if (later != starts.begin()) {
      const Moment target = *std::prev(later);
      restore(window_->state, window_->begin, window_->log_index);
      reach(target);
      return true;
    }
    // No instruction began in this window before the present, so the search goes on from its
    // beginning, which is earlier each time.
    present = window_->begin;
    fallback = std::move(window_);
    window_.reset();
  }
}

// Returns true when the hit belongs to a seek or a backward scan, false in an ordinary run. Later
// hits overwrite earlier ones, leaving the last before scan_end_.
bool History::watch_hit(const sim::WatchHit& hit) {
  if (seeking_) return true;
  if (!scanning_) return false;
  // During the access: the moment the instruction making it began, where a reverse run stops.
  const Moment at = now();
  if (at < scan_end_) scan_best_ = {at, hit};
  return true;
}

bool History::continue_back(std::optional<sim::WatchHit>& watch) {
  if (!active_) return false;
  note_live();
  const Moment present = now();
  sim::Machine& machine = board_.machine();
  const auto newest = snapshot_before(present, true);
  if (!newest) return false;
  // The intervals between snapshots, newest first, each run forward once while its hits are
  // noted; the last hit of the newest interval that has one is where the run back stops.
  for (size_t i = *newest + 1; i-- > 0;) {
    const Snapshot& snapshot = snapshots_[i];
    const Moment end = i == *newest ? present : snapshots_[i + 1].at;
    restore(snapshot);
    scan_best_.reset();
    scan_end_ = present;
    scanning_ = true;
    auto note_breakpoint = [&] {
      const Moment at = now();
      if (machine.cpu().has_breakpoint(machine.cpu().reg(15)) && at < present) scan_best_ = {at, std::nullopt};
    };
    note_breakpoint();
    for (Moment before = now(); now() < end;) {
      advance(end.time, end.cycles);
      note_breakpoint();
      if (now() == before) break;
      before = now();
    }
    scanning_ = false;
    if (scan_best_) {
      const auto [at, hit] = *scan_best_;
      restore(snapshot);
      reach(at);
      if (hit) {
        // Just after the instruction that made the access: gdb on ARM takes a watchpoint as
        // reported before its access and steps over it (back, here) to where the access was made.
        Lifted lifted(*this);
        replay_step(~sim::Time{0});
      }
      watch = hit;
      return true;
    }
  }
  restore(snapshots_.front());
  return false;
}

bool History::rewind(sim::Time time) {
  if (!active_ || snapshots_.empty()) return false;
  note_live();
  if (time > live_.time) return false;
  const Snapshot* snapshot = &snapshots_.front();
  for (const Snapshot& s : snapshots_)
    if (s.at.time <= time) snapshot = &s;
  // Forward within the history from a moment before: on from where the board is, when no
  // snapshot comes between.
  if (!(now().time <= time && snapshot->at <= now())) restore(*snapshot);
  reach({~uint64_t{0}, time});
  return true;
}

bool History::back_to(Moment moment) {
  if (!active_) return false;
  note_live();
  const auto index = snapshot_before(moment, false);
  if (!index) return false;
  const std::vector<uint8_t> state = board_.save_state();
  const Moment restored_at = restored_at_;
  const uint64_t next_input = next_input_;
  const bool was_replaying = replaying();
  restore(snapshots_[*index]);
  reach(moment);
  if (now() == moment) return true;
  // Not reached (a board changed behind the history's back): where it was rather than elsewhere.
  restore(state, restored_at, next_input);
  board_.set_replaying(was_replaying);
  return false;
}

std::string History::describe(bool all) const {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  if (!active_) return "history: off (--history 0)\n";
  std::string text = "history: ";
  if (snapshots_.empty())
    text += "none (one snapshot of the board is more than the limit)";
  else
    text += sim::format_time(snapshots_.front().at.time) + " .. " + sim::format_time(live_.time) +
            " of virtual time";
  text += ", " + std::to_string(snapshots_.size()) + " snapshots, " + std::to_string(bytes_ / kMiB) + " MiB of " +
          std::to_string(limit_ / kMiB) + " MiB\n";
  if (replaying())
    text += "the board is at " + sim::format_time(now().time) + ", in the past (the live end is " +
            sim::format_time(live_.time) + ")\n";
  // The times a rewind gets to fastest, six to a line: all of them, or the oldest and the
  // newest ones.
  constexpr size_t kOldest = 6, kNewest = 18;
  const size_t count = snapshots_.size();
  const bool cut = !all && count > kOldest + kNewest;
  std::vector<sim::Time> shown;
  for (size_t i = 0; i < count; ++i)
    if (!cut || i < kOldest || i >= count - kNewest) shown.push_back(snapshots_[i].at.time);
  for (size_t i = 0; i < shown.size(); ++i) {
    text += i % 6 ? ", " : i ? ",\n  " : "snapshots at:\n  ";
    if (cut && i == kOldest) text += "... (" + std::to_string(count - shown.size()) + " more: monitor history all) ...\n  ";
    text += sim::format_time(shown[i]);
  }
  return shown.empty() ? text : text + "\n";
}

}  // namespace ev40::host::gdb
