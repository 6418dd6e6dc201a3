#include "clock/virtual_clock.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Each event notes its name and the time it saw.
class ClockTest : public ::testing::Test {
 protected:
  VirtualClock::Action Note(std::string name) {
    return [this, name] { ran_.emplace_back(name, clock_.Now()); };
  }

  VirtualClock clock_;
  std::vector<std::pair<std::string, Microseconds>> ran_;
};

TEST_F(ClockTest, EventsRunByTimeThenBySchedulingOrderAndSeeTheirDueTime) {
  clock_.ScheduleAt(30, Note("c"));
  clock_.ScheduleAt(10, Note("a1"));
  clock_.ScheduleAfter(20, Note("b"));
  clock_.ScheduleAt(10, Note("a2"));
  clock_.AdvanceTo(30);
  EXPECT_THAT(ran_, ElementsAre(Pair("a1", 10), Pair("a2", 10), Pair("b", 20), Pair("c", 30)));
  EXPECT_EQ(clock_.Now(), 30u);
  EXPECT_EQ(clock_.PendingEvents(), 0u);
}

TEST_F(ClockTest, AdvanceStopsAtTheTargetAndLeavesLaterEventsPending) {
  clock_.ScheduleAt(100, Note("late"));
  clock_.AdvanceBy(99);
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(clock_.Now(), 99u);
  EXPECT_EQ(clock_.NextEventTime(), 100u);
  clock_.AdvanceBy(1);
  EXPECT_THAT(ran_, ElementsAre(Pair("late", 100)));
  EXPECT_EQ(clock_.NextEventTime(), std::nullopt);
}

TEST_F(ClockTest, CancelRemovesOnlyPendingEvents) {
  const auto kept = clock_.ScheduleAt(5, Note("kept"));
  const auto dropped = clock_.ScheduleAt(5, Note("dropped"));
  EXPECT_TRUE(clock_.Cancel(dropped));
  EXPECT_FALSE(clock_.Cancel(dropped));
  clock_.AdvanceBy(10);
  EXPECT_THAT(ran_, ElementsAre(Pair("kept", 5)));
  EXPECT_FALSE(clock_.Cancel(kept));  // already ran
  EXPECT_FALSE(clock_.Cancel(12345));
}

TEST_F(ClockTest, EventsScheduledByEventsRunWithinTheSameAdvance) {
  clock_.ScheduleAt(10, [this] {
    Note("outer")();
    clock_.ScheduleAfter(5, Note("after 5"));
    clock_.ScheduleAfter(0, Note("now"));
    clock_.ScheduleAfter(100, Note("beyond"));
  });
  clock_.AdvanceTo(15);
  EXPECT_THAT(ran_, ElementsAre(Pair("outer", 10), Pair("now", 10), Pair("after 5", 15)));
  EXPECT_EQ(clock_.NextEventTime(), 110u);
}

TEST_F(ClockTest, AnEventCanCancelALaterOne) {
  VirtualClock::EventId later = 0;
  clock_.ScheduleAt(1, [&] { EXPECT_TRUE(clock_.Cancel(later)); });
  later = clock_.ScheduleAt(2, Note("cancelled"));
  clock_.AdvanceBy(3);
  EXPECT_TRUE(ran_.empty());
}

TEST_F(ClockTest, APastTimeIsClampedToNow) {
  clock_.AdvanceTo(100);
  clock_.ScheduleAt(50, Note("past"));
  EXPECT_EQ(clock_.NextEventTime(), 100u);
  clock_.AdvanceBy(0);
  EXPECT_THAT(ran_, ElementsAre(Pair("past", 100)));
}

TEST_F(ClockTest, TimeNeverGoesBack) {
  clock_.AdvanceTo(10);
  EXPECT_THROW(clock_.AdvanceTo(9), std::invalid_argument);
  EXPECT_EQ(clock_.Now(), 10u);
}

TEST_F(ClockTest, RunUntilIdleRunsOnlyWithinTheBudget) {
  clock_.ScheduleAt(10, Note("a"));
  clock_.ScheduleAt(20, Note("b"));
  clock_.ScheduleAt(1000, Note("far"));
  EXPECT_EQ(clock_.RunUntilIdle(100), 2u);
  EXPECT_EQ(clock_.Now(), 20u);  // the last event run, not the end of the budget
  EXPECT_EQ(clock_.PendingEvents(), 1u);
  EXPECT_EQ(clock_.RunUntilIdle(1000), 1u);
  EXPECT_EQ(clock_.Now(), 1000u);
}

TEST_F(ClockTest, RunUntilStopsWhenTheConditionHolds) {
  bool done = false;
  clock_.ScheduleAt(40, [&] { done = true; });
  clock_.ScheduleAt(60, Note("after"));
  EXPECT_TRUE(clock_.RunUntil([&] { return done; }, 100));
  EXPECT_EQ(clock_.Now(), 40u);
  EXPECT_TRUE(ran_.empty());
}

TEST_F(ClockTest, RunUntilGivesUpAtTheEndOfTheBudget) {
  clock_.AdvanceTo(1000);
  clock_.ScheduleAfter(30, Note("inside"));
  clock_.ScheduleAfter(80, Note("outside"));
  EXPECT_FALSE(clock_.RunUntil([] { return false; }, 50));
  EXPECT_EQ(clock_.Now(), 1050u);
  EXPECT_THAT(ran_, ElementsAre(Pair("inside", 1030)));
}

// An action's captures live as long as its event: released once it ran, when it is
// cancelled, and with the clock when it never ran; whatever their size.
TEST(ClockActions, CapturesAreReleasedWhenTheEventIsDone) {
  auto token = std::make_shared<int>(0);
  std::string large(100, 'x');  // a capture too large to be kept inside the action
  {
    VirtualClock clock;
    int small_runs = 0;
    clock.ScheduleAt(1, [token, &small_runs] { ++small_runs; });
    clock.ScheduleAt(1, [token, large] { EXPECT_EQ(large.size(), 100u); });
    const auto cancelled = clock.ScheduleAt(2, [token] { ADD_FAILURE() << "cancelled event ran"; });
    clock.ScheduleAt(3, [token, large] { ADD_FAILURE() << "event beyond the advance ran"; });
    EXPECT_EQ(token.use_count(), 5);
    clock.AdvanceTo(1);
    EXPECT_EQ(small_runs, 1);
    EXPECT_EQ(token.use_count(), 3);
    EXPECT_TRUE(clock.Cancel(cancelled));
    EXPECT_EQ(token.use_count(), 2);
    clock.AdvanceTo(2);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ClockActions, AnEmptyActionIsRefused) {
  VirtualClock clock;
  EXPECT_THROW(clock.ScheduleAt(1, std::function<void()>{}, "empty"), std::invalid_argument);
  EXPECT_THROW(clock.ScheduleAt(1, nullptr, "null"), std::invalid_argument);
  void (*no_function)() = nullptr;
  EXPECT_THROW(clock.ScheduleAfter(1, no_function, "no function"), std::invalid_argument);
  EXPECT_EQ(clock.PendingEvents(), 0u);
  // A std::function that holds something runs.
  bool ran = false;
  clock.ScheduleAt(1, std::function<void()>([&ran] { ran = true; }));
  clock.AdvanceTo(1);
  EXPECT_TRUE(ran);
}

// A timer re-armed over and over (cancelled, scheduled again further on) while other
// events run: only its last arming runs, the pending count and the next due time follow
// every step, and the events in between run in their order.
TEST_F(ClockTest, ARearmedTimerRunsOnceAtItsLastTime) {
  VirtualClock::EventId timer = clock_.ScheduleAt(1000, Note("timer 0"));
  for (int i = 1; i <= 5000; ++i) {
    ASSERT_TRUE(clock_.Cancel(timer));
    timer = clock_.ScheduleAt(1000 + static_cast<Microseconds>(i), Note("timer"));
    if (i % 1000 == 0) clock_.ScheduleAt(static_cast<Microseconds>(i / 1000), Note("tick"));
    ASSERT_EQ(clock_.PendingEvents(), 1u + static_cast<std::size_t>(i / 1000));
  }
  EXPECT_EQ(clock_.NextEventTime(), std::optional<Microseconds>(1));
  clock_.AdvanceTo(5);
  EXPECT_EQ(clock_.NextEventTime(), std::optional<Microseconds>(6000));
  EXPECT_EQ(clock_.PendingEvents(), 1u);
  clock_.AdvanceTo(10000);
  EXPECT_THAT(ran_, ElementsAre(Pair("tick", 1), Pair("tick", 2), Pair("tick", 3), Pair("tick", 4),
                                Pair("tick", 5), Pair("timer", 6000)));
  EXPECT_EQ(clock_.PendingEvents(), 0u);
  EXPECT_EQ(clock_.NextEventTime(), std::nullopt);
}

// Many events at few distinct times, some cancelled (from outside and from inside events),
// some scheduled by events for Now(): every one that was not cancelled runs once, by due
// time and then by scheduling order, and the pending count follows.
TEST_F(ClockTest, ManyEventsRunInOrderAcrossCancellationsAndReuse) {
  struct Expected {
    Microseconds when;
    int order;  // scheduling order
  };
  std::mt19937 random(7);
  std::vector<Expected> expected;
  std::vector<std::pair<Microseconds, int>> ran;
  std::vector<VirtualClock::EventId> ids;
  int scheduled = 0;
  for (int round = 0; round < 20; ++round) {
    const Microseconds base = clock_.Now();
    std::vector<std::pair<VirtualClock::EventId, Expected>> batch;
    for (int i = 0; i < 50; ++i) {
      const Microseconds when = base + random() % 8;
      const int order = scheduled++;
      const bool spawns = random() % 5 == 0;
      const auto id = clock_.ScheduleAt(when, [&, when, order, spawns] {
        ran.emplace_back(clock_.Now(), order);
        EXPECT_EQ(clock_.Now(), when);
        if (spawns) {
          const int child = scheduled++;
          expected.push_back({when, child});
          clock_.ScheduleAfter(0, [&, child] { ran.emplace_back(clock_.Now(), child); });
        }
      });
      batch.push_back({id, {when, order}});
    }
    // A third cancelled before the advance, some of them twice; one event cancels another
    // that is still pending when it runs.
    std::size_t pending = batch.size();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (random() % 3 == 0) {
        EXPECT_TRUE(clock_.Cancel(batch[i].first));
        EXPECT_FALSE(clock_.Cancel(batch[i].first));
        batch[i].first = 0;
        --pending;
      }
    }
    EXPECT_EQ(clock_.PendingEvents(), pending);
    const auto victim =
        clock_.ScheduleAt(base + 9, [&] { ADD_FAILURE() << "cancelled event ran"; });
    const int canceller = scheduled++;
    clock_.ScheduleAt(base + 8, [&, victim, canceller] {
      ran.emplace_back(clock_.Now(), canceller);
      EXPECT_TRUE(clock_.Cancel(victim));
    });
    expected.push_back({base + 8, canceller});
    for (const auto& [id, event] : batch) {
      if (id != 0) expected.push_back(event);
      ids.push_back(id);
    }
    clock_.AdvanceBy(10);
    EXPECT_EQ(clock_.PendingEvents(), 0u);
  }
  // Ids of events that ran or were cancelled name nothing, even with their slots reused.
  for (const auto id : ids) EXPECT_FALSE(clock_.Cancel(id));

  std::sort(expected.begin(), expected.end(), [](const Expected& a, const Expected& b) {
    return a.when != b.when ? a.when < b.when : a.order < b.order;
  });
  ASSERT_EQ(ran.size(), expected.size());
  for (std::size_t i = 0; i < ran.size(); ++i) {
    EXPECT_EQ(ran[i].first, expected[i].when) << "event " << i;
    EXPECT_EQ(ran[i].second, expected[i].order) << "event " << i;
  }
}

// The queue against a plain sorted reference, over random schedules (bursts of more events
// than the clock keeps in its sorted array, timers far off, events due at the same time),
// cancellations of any id issued, and advances, with events themselves scheduling and
// cancelling: every event runs at its time in the reference's order, Cancel answers as the
// reference does, and the pending count and next due time follow every step.
class ReferenceRun {
 public:
  void Schedule(Microseconds when) {
    const int order = static_cast<int>(ids_.size());
    due_.push_back(std::max(when, clock_.Now()));
    pending_.insert({due_.back(), order});
    ids_.push_back(clock_.ScheduleAt(when, [this, order] { Run(order); }));
  }
  void CancelAny() {
    if (ids_.empty()) return;
    const int order = static_cast<int>(random_() % ids_.size());
    const bool was_pending = pending_.erase({due_[order], order}) == 1;
    cancelled_ += was_pending ? 1 : 0;
    EXPECT_EQ(clock_.Cancel(ids_[order]), was_pending) << "event " << order;
  }
  void Step() {
    const Microseconds now = clock_.Now();
    const auto pick = random_() % 10;
    if (pick < 4) {
      Schedule(now + random_() % 40);
    } else if (pick == 4) {
      Schedule(now + 1000 + random_() % 5000);  // a timer far off
    } else if (pick == 5) {
      for (int i = 0; i < 30; ++i) Schedule(now + random_() % 20);
    } else if (pick < 8) {
      CancelAny();
    } else {
      clock_.AdvanceBy(random_() % 25);
    }
    ASSERT_EQ(clock_.PendingEvents(), pending_.size());
    const std::optional<Microseconds> next =
        pending_.empty() ? std::nullopt : std::optional(pending_.begin()->first);
    ASSERT_EQ(clock_.NextEventTime(), next);
  }
  void Finish() {
    clock_.AdvanceBy(10'000);
    EXPECT_TRUE(pending_.empty());
    EXPECT_EQ(ran_ + cancelled_, ids_.size());
    EXPECT_GT(ran_, ids_.size() / 2);
  }

 private:
  void Run(int order) {
    ASSERT_FALSE(pending_.empty());
    EXPECT_EQ(*pending_.begin(), std::make_pair(clock_.Now(), order));
    pending_.erase({due_[order], order});
    ++ran_;
    if (random_() % 6 == 0) Schedule(clock_.Now() + random_() % 3);
    if (random_() % 8 == 0) CancelAny();
  }

  VirtualClock clock_;
  std::mt19937 random_{11};
  std::set<std::pair<Microseconds, int>> pending_;  // by (due time, scheduling order)
  std::vector<VirtualClock::EventId> ids_;          // by scheduling order
  std::vector<Microseconds> due_;
  std::size_t ran_ = 0;
  std::size_t cancelled_ = 0;
};

TEST(ClockOrder, FollowsASortedReferenceOverRandomOperations) {
  ReferenceRun run;
  for (int step = 0; step < 4000; ++step) {
    run.Step();
    if (::testing::Test::HasFatalFailure()) return;
  }
  run.Finish();
}

}  // namespace
}  // namespace vr::hw
