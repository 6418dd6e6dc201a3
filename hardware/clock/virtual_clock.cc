#include "clock/virtual_clock.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vr::hw {
namespace {

// Time limits never wrap: a budget that would overflow means "as far as time goes".
Microseconds SaturatingAdd(Microseconds a, Microseconds b) {
  const Microseconds max = std::numeric_limits<Microseconds>::max();
  return b > max - a ? max : a + b;
}

// An id is the slot's generation (never 0) above its number.
constexpr unsigned kGenerationShift = 32;

VirtualClock::EventId MakeId(std::uint32_t slot, std::uint32_t generation) {
  return (VirtualClock::EventId{generation} << kGenerationShift) | slot;
}

}  // namespace

VirtualClock::EventId VirtualClock::ScheduleAt(Microseconds when, Action action,
                                               std::string_view what) {
  if (!action) {
    throw std::invalid_argument("clock event '" + std::string(what) +
                                "' scheduled without an action");
  }
  const std::uint32_t slot_number = TakeSlot();
  Slot& slot = slots_[slot_number];
  slot.action = std::move(action);
  slot.pending = true;
  ++pending_;
  heap_.emplace_back();
  SiftUpFrom(heap_.size() - 1,
             {when < now_ ? now_ : when, next_sequence_++, slot_number, slot.generation});
  return MakeId(slot_number, slot.generation);
}

VirtualClock::EventId VirtualClock::ScheduleAfter(Microseconds delay, Action action,
                                                  std::string_view what) {
  return ScheduleAt(SaturatingAdd(now_, delay), std::move(action), what);
}

bool VirtualClock::Cancel(EventId id) {
  Slot* slot = PendingSlot(id);
  if (slot == nullptr) return false;
  // The action is destroyed on the way out, with the queue already in order.
  Action dropped;
  FreeSlot(static_cast<std::uint32_t>(id), dropped);
  DropDeadEntries();
  return true;
}

std::optional<Microseconds> VirtualClock::NextEventTime() const {
  if (heap_.empty()) return std::nullopt;
  return heap_.front().when;
}

VirtualClock::Slot* VirtualClock::PendingSlot(EventId id) {
  const auto number = static_cast<std::uint32_t>(id);
  const auto generation = static_cast<std::uint32_t>(id >> kGenerationShift);
  if (number >= slots_.size()) return nullptr;
  Slot& slot = slots_[number];
  return slot.pending && slot.generation == generation ? &slot : nullptr;
}

std::uint32_t VirtualClock::TakeSlot() {
  std::uint32_t number = first_free_;
  if (number == kNoSlot) {
    number = static_cast<std::uint32_t>(slots_.size());
    slots_.emplace_back();
  } else {
    first_free_ = slots_[number].next_free;
  }
  Slot& slot = slots_[number];
  if (++slot.generation == 0) slot.generation = 1;
  return number;
}

void VirtualClock::FreeSlot(std::uint32_t number, Action& action) {
  Slot& slot = slots_[number];
  slot.pending = false;
  action = std::move(slot.action);
  slot.next_free = first_free_;
  first_free_ = number;
  --pending_;
}

void VirtualClock::PopTop() {
  const Entry last = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) SiftDownFrom(0, last);
}

void VirtualClock::DropDeadEntriesNow() {
  while (!heap_.empty() && Dead(heap_.front())) PopTop();
  if (heap_.size() <= 2 * pending_ + kDeadAllowed) return;
  // Every entry's key is distinct, so any heap of the pending entries gives the same order.
  std::erase_if(heap_, [this](const Entry& entry) { return Dead(entry); });
  for (std::size_t index = heap_.size() / 2; index-- > 0;) SiftDownFrom(index, heap_[index]);
}

// Moves the entries above `index` that `entry` goes before down, one level at a time, and
// puts `entry` in the place they leave.
void VirtualClock::SiftUpFrom(std::size_t index, const Entry entry) {
  Entry* const heap = heap_.data();
  while (index > 0) {
    const std::size_t parent = (index - 1) / 2;
    if (!Before(entry, heap[parent])) break;
    heap[index] = heap[parent];
    index = parent;
  }
  heap[index] = entry;
}

// Moves the smaller child of `index` up while it goes before `entry`, and puts `entry` in
// the place left.
void VirtualClock::SiftDownFrom(std::size_t index, const Entry entry) {
  Entry* const heap = heap_.data();
  const std::size_t size = heap_.size();
  for (;;) {
    std::size_t child = 2 * index + 1;
    if (child >= size) break;
    if (child + 1 < size && Before(heap[child + 1], heap[child])) ++child;
    if (!Before(heap[child], entry)) break;
    heap[index] = heap[child];
    index = child;
  }
  heap[index] = entry;
}

// Takes the earliest event out of the queue before running it, so that the action may
// schedule or cancel events (itself included) freely.
bool VirtualClock::RunNextDueBy(Microseconds limit) {
  if (heap_.empty()) return false;
  const Entry first = heap_.front();
  if (first.when > limit) return false;
  Action action;
  FreeSlot(first.slot, action);
  PopTop();
  DropDeadEntries();
  now_ = first.when;
  action();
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
