/*
 * Keeps pending events in a priority queue ordered by due time, then by order of scheduling, and
 * fires those that have come due. Moving or cancelling an event leaves its old queue entry in
 * place but bumps the event's generation, so the entry no longer matches and is dropped once it
 * reaches the top. An Event therefore has to outlive its entries, even cancelled ones.
 */
#include "sim/scheduler.h"

#include <algorithm>
#include <utility>

namespace ev40::sim {

void Scheduler::schedule(Event& event, Time when) {
  // Taken before the generation changes, so it still counts this event's old time: moving the
  // earliest event from 100 to 80 calls on_earlier_, moving it to 120 does not.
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
    // Popped and marked idle before firing, so the handler can schedule the same event again. An
    // event due at 100 and run at 130 gets late = 30.
    queue_.pop();
    Event& event = *entry.event;
    event.pending_ = false;
    event.when_ = kNever;
    firing_time_ = entry.when;
    event.fire_(now - entry.when);
  }
  firing_time_ = outer;
}

void Scheduler::save(StateWriter& w, std::span<Event* const> events) const {
  std::vector<std::pair<uint32_t, Time>> pending;
  // A priority queue can't be iterated, so a copy is popped, which also yields firing order.
  auto queue = queue_;
  for (; !queue.empty(); queue.pop()) {
    const Entry& entry = queue.top();
    if (entry.generation != entry.event->generation_) continue;
    const auto it = std::find(events.begin(), events.end(), entry.event);
    if (it != events.end()) pending.emplace_back(static_cast<uint32_t>(it - events.begin()), entry.when);
  }
  w.begin_section("schd");
  w.u32(static_cast<uint32_t>(pending.size()));
  for (const auto& [index, when] : pending) {
    w.u32(index);
    w.u64(when);
  }
  w.end_section();
}

void Scheduler::restore(StateReader& r, std::span<Event* const> events) {
  r.begin_section("schd");
  // 12 bytes an item: a 4-byte index and an 8-byte time. The checks finish before the queue is
  // touched, so a rejected state leaves the pending events as they were.
  std::vector<std::pair<uint32_t, Time>> pending(r.count(events.size(), 12));
  for (auto& [index, when] : pending) {
    index = r.at_most(static_cast<uint32_t>(events.size() - 1));
    when = r.u64();
    if (when == kNever) r.fail("an event due never");
  }
  r.end_section();
  for (size_t i = 0; i < pending.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (pending[i].first == pending[j].first) r.fail(std::string("event '") + events[pending[i].first]->name() + "' pending twice");
  for (; !queue_.empty(); queue_.pop()) {
    Event& event = *queue_.top().event;
    ++event.generation_;
    event.pending_ = false;
    event.when_ = kNever;
  }
  for (const auto& [index, when] : pending) {
    Event& event = *events[index];
    ++event.generation_;
    event.when_ = when;
    event.pending_ = true;
    queue_.push({when, sequence_++, event.generation_, &event});
  }
}

}  // namespace ev40::sim
