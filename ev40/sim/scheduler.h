// The one event queue of the board. Each device owns its Events (named, so that a trace or a
// saved state can say what is pending) and schedules them at absolute virtual times. Events
// due at the same time fire in the order they were scheduled.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <span>
#include <vector>

#include "sim/state_stream.h"
#include "sim/time.h"

namespace ev40::sim {

class Scheduler;

class Event {
 public:
  // `fire(late)`: `late` is how far past its time the event fired (the core finishes the
  // instruction under way first), so periodic sources can reschedule without drift.
  Event(const char* name, std::function<void(Time late)> fire)
      : name_(name), fire_(std::move(fire)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  const char* name() const { return name_; }
  bool pending() const { return pending_; }
  Time when() const { return when_; }

 private:
  friend class Scheduler;
  const char* name_;
  std::function<void(Time)> fire_;
  Time when_ = kNever;
  uint64_t generation_ = 0;  // entries of an earlier scheduling are stale
  bool pending_ = false;
};

class Scheduler {
 public:
  // Called when an event is scheduled earlier than the time returned by next_time() before
  // (the machine then ends the core's current slice).
  void set_on_earlier(std::function<void()> callback) { on_earlier_ = std::move(callback); }

  // (Re)schedules `event` at `when`; a pending event moves.
  void schedule(Event& event, Time when);
  void cancel(Event& event);
  Time next_time();
  // Fires, in order, every event due at or before `now`, including those that firing
  // schedules within that time.
  void run_due(Time now);
  // While an event fires: the time it was due (what it does happens from then on); kNever
  // otherwise.
  Time firing_time() const { return firing_time_; }

  // A saved state holds the pending events among `events` (the board's own, in a fixed
  // order) as their index there and their time, in the order they would fire; the events of
  // others (a front end's) are left out. Restoring cancels every pending event, then schedules
  // those saved again in that order, so that events due at the same time keep their order.
  void save(StateWriter& w, std::span<Event* const> events) const;
  void restore(StateReader& r, std::span<Event* const> events);

 private:
  struct Entry {
    Time when;
    uint64_t sequence;
    uint64_t generation;
    Event* event;
    bool operator>(const Entry& o) const {
      return when != o.when ? when > o.when : sequence > o.sequence;
    }
  };
  void drop_stale();

  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  uint64_t sequence_ = 0;
  Time firing_time_ = kNever;
  std::function<void()> on_earlier_;
};

}  // namespace ev40::sim
