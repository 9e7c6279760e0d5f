/*
 * Drives the scheduler by hand, with no machine or clock behind it: run_due(now) fires what is due
 * by the time it is given. The callbacks write to locals of the test, which then checks the order,
 * the count and the due times.
 */
#include "sim/scheduler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ev40::sim {
namespace {

TEST(Scheduler, FiresInTimeOrderThenInSchedulingOrder) {
  Scheduler s;
  std::string order;
  Event a("a", [&](Time) { order += 'a'; });
  Event b("b", [&](Time) { order += 'b'; });
  Event c("c", [&](Time) { order += 'c'; });
  // b goes in before a for the same time 10, so the tie gives "ba" although a was constructed
  // first; c waits for 30.
  s.schedule(c, 30);
  s.schedule(b, 10);
  s.schedule(a, 10);
  EXPECT_EQ(s.next_time(), 10u);
  s.run_due(25);
  EXPECT_EQ(order, "ba");
  s.run_due(30);
  EXPECT_EQ(order, "bac");
  EXPECT_EQ(s.next_time(), kNever);
}

TEST(Scheduler, ReschedulingMovesAnEventAndCancelForgetsIt) {
  Scheduler s;
  int fired = 0;
  Event e("e", [&](Time) { ++fired; });
  s.schedule(e, 100);
  s.schedule(e, 50);  // moves: fires once, at 50
  EXPECT_EQ(s.next_time(), 50u);
  s.run_due(200);
  EXPECT_EQ(fired, 1);
  s.schedule(e, 300);
  s.cancel(e);
  EXPECT_FALSE(e.pending());
  s.run_due(1000);
  EXPECT_EQ(fired, 1);
}

TEST(Scheduler, PassesLatenessSoPeriodicSourcesDoNotDrift) {
  Scheduler s;
  std::vector<Time> fired_at;
  Time period = 100, next = 100;
  Event tick("tick", [&](Time late) {
    fired_at.push_back(next);
    EXPECT_LT(late, period);
    next += period;  // from the due time, not from when it fired
    s.schedule(tick, next);
  });
  s.schedule(tick, next);
  // The steps of 37 miss the due times: 100 fires at 111, 200 at 222, 900 at 925. The last step is
  // 999, so 1000 stays pending and nine have fired.
  for (Time now = 0; now <= 1000; now += 37) s.run_due(now);
  ASSERT_EQ(fired_at.size(), 9u);
  EXPECT_EQ(fired_at.back(), 900u);
}

TEST(Scheduler, EventsScheduledWhileFiringRunIfAlreadyDue) {
  Scheduler s;
  int second = 0;
  Event b("b", [&](Time) { ++second; });
  Event a("a", [&](Time) { s.schedule(b, 5); });
  s.schedule(a, 5);
  s.run_due(5);
  EXPECT_EQ(second, 1);
}

TEST(Scheduler, ReportsAnEventEarlierThanTheNextOne) {
  Scheduler s;
  int earlier = 0;
  s.set_on_earlier([&] { ++earlier; });
  Event a("a", [](Time) {}), b("b", [](Time) {});
  s.schedule(a, 100);
  s.schedule(b, 200);  // later than the next: nothing to say
  s.schedule(b, 50);
  // Two calls: 100 into an empty scheduler counts as earlier, and so does 50 before 100.
  EXPECT_EQ(earlier, 2);
}

}  // namespace
}  // namespace ev40::sim
