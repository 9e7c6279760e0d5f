#include "sim/scheduler.h"

namespace ev40::sim {

void Scheduler::schedule(Event& event, Time when) {
  const Time before = next_time();
  ++event.generation_;
  event.when_ = when;
  event.pending_ = true;
  queue_.push({when, sequence_++, event.generation_, &event});
  if (when < before && on_earlier_) on_earlier_();
}

void Scheduler::cancel(Event& event) {
  ++event.generation_;
  event.pending_ = false;
  event.when_ = kNever;
}

void Scheduler::drop_stale() {
  while (!queue_.empty() && queue_.top().generation != queue_.top().event->generation_)
    queue_.pop();
}

Time Scheduler::next_time() {
  drop_stale();
  return queue_.empty() ? kNever : queue_.top().when;
}

void Scheduler::run_due(Time now) {
  const Time outer = firing_time_;
  for (;;) {
    drop_stale();
    if (queue_.empty() || queue_.top().when > now) break;
    const Entry entry = queue_.top();
    queue_.pop();
    Event& event = *entry.event;
    event.pending_ = false;
    event.when_ = kNever;
    firing_time_ = entry.when;
    event.fire_(now - entry.when);
  }
  firing_time_ = outer;
}

}  // namespace ev40::sim
