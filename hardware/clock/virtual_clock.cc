#include "clock/virtual_clock.h"

#include <limits>
#include <sstream>
#include <stdexcept>

namespace vr::hw {
namespace {

// Time limits never wrap: a budget that would overflow means "as far as time goes".
Microseconds SaturatingAdd(Microseconds a, Microseconds b) {
  const Microseconds max = std::numeric_limits<Microseconds>::max();
  return b > max - a ? max : a + b;
}

}  // namespace

VirtualClock::EventId VirtualClock::ScheduleAt(Microseconds when, Action action, std::string what) {
  if (!action) {
    throw std::invalid_argument("clock event '" + what + "' scheduled without an action");
  }
  const Key key{when < now_ ? now_ : when, next_sequence_++};
  const EventId id = key.sequence;
  events_.emplace(key, Event{id, std::move(action), std::move(what)});
  index_.emplace(id, key);
  return id;
}

VirtualClock::EventId VirtualClock::ScheduleAfter(Microseconds delay, Action action,
                                                  std::string what) {
  return ScheduleAt(SaturatingAdd(now_, delay), std::move(action), std::move(what));
}

bool VirtualClock::Cancel(EventId id) {
  const auto found = index_.find(id);
  if (found == index_.end()) return false;
  events_.erase(found->second);
  index_.erase(found);
  return true;
}

std::optional<Microseconds> VirtualClock::NextEventTime() const {
  if (events_.empty()) return std::nullopt;
  return events_.begin()->first.when;
}

// Takes the earliest event out of the queue before running it, so that the action may
// schedule or cancel events (itself included) freely.
bool VirtualClock::RunNextDueBy(Microseconds limit) {
  if (events_.empty()) return false;
  const auto first = events_.begin();
  if (first->first.when > limit) return false;
  const Microseconds when = first->first.when;
  Event event = std::move(first->second);
  events_.erase(first);
  index_.erase(event.id);
  now_ = when;
  event.action();
  return true;
}

void VirtualClock::AdvanceBy(Microseconds delta) {
  AdvanceTo(SaturatingAdd(now_, delta));
}

void VirtualClock::AdvanceTo(Microseconds when) {
  if (when < now_) {
    std::ostringstream message;
    message << "clock cannot go back from " << now_ << " us to " << when << " us";
    throw std::invalid_argument(message.str());
  }
  while (RunNextDueBy(when)) {
  }
  now_ = when;
}

std::size_t VirtualClock::RunUntilIdle(Microseconds budget) {
  const Microseconds limit = SaturatingAdd(now_, budget);
  std::size_t run = 0;
  while (RunNextDueBy(limit)) ++run;
  return run;
}

bool VirtualClock::RunUntil(const std::function<bool()>& condition, Microseconds budget) {
  const Microseconds limit = SaturatingAdd(now_, budget);
  while (!condition()) {
    if (!RunNextDueBy(limit)) {
      now_ = limit;
      return condition();
    }
  }
  return true;
}

}  // namespace vr::hw
