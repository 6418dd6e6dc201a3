// The machine's one clock, in virtual microseconds.
//
// Devices schedule their timed behaviour as events; busy waits and timers advance the
// clock. Events fall due in (time, sequence) order, so two events due at the same time run
// in the order they were scheduled. Nothing here reads the wall clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace vr::hw {

using Microseconds = std::uint64_t;

class VirtualClock {
 public:
  using EventId = std::uint64_t;
  using Action = std::function<void()>;

  Microseconds Now() const { return now_; }

  // Schedules `action` at absolute time `when` (clamped to Now()). `what` names the event
  // in diagnostics. An event scheduled for Now() from inside an event runs after it, in
  // the same advance.
  EventId ScheduleAt(Microseconds when, Action action, std::string what = {});
  EventId ScheduleAfter(Microseconds delay, Action action, std::string what = {});
  // Removes a pending event; false when it already ran or was never scheduled.
  bool Cancel(EventId id);

  // Moves time forward by `delta`, running every event that falls due on the way; each
  // event sees Now() equal to its own due time. Events scheduled by events run too when
  // they fall within the span.
  // AdvanceTo a time before Now() throws std::invalid_argument.
  void AdvanceBy(Microseconds delta);
  void AdvanceTo(Microseconds when);

  // Runs events in order until none is pending or the next one lies beyond Now()+budget
  // (Now() taken at the call). Time then stands at the last event run. Returns the number
  // of events run.
  std::size_t RunUntilIdle(Microseconds budget);
  // Runs events in order until `condition` holds (checked before each event), or the budget
  // runs out; time then stands at the moment the condition became true, or at the end of the
  // budget. Returns whether the condition holds.
  bool RunUntil(const std::function<bool()>& condition, Microseconds budget);

  std::size_t PendingEvents() const { return events_.size(); }
  std::optional<Microseconds> NextEventTime() const;

 private:
  struct Key {
    Microseconds when;
    std::uint64_t sequence;
    auto operator<=>(const Key&) const = default;
  };
  struct Event {
    EventId id;
    Action action;
    std::string what;
  };
  bool RunNextDueBy(Microseconds limit);

  Microseconds now_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::map<Key, Event> events_;
  std::map<EventId, Key> index_;
};

}  // namespace vr::hw
