#include "clock/virtual_clock.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vr::hw {
namespace {

[[noreturn]] void RefuseToGoBack(Microseconds now, Microseconds when) {
  std::ostringstream message;
  message << "clock cannot go back from " << now << " us to " << when << " us";
  throw std::invalid_argument(message.str());
}

}  // namespace

void VirtualClock::RefuseEmptyAction(std::string_view what) {
  throw std::invalid_argument("clock event '" + std::string(what) +
                              "' scheduled without an action");
}

bool VirtualClock::Cancel(EventId id) {
  const auto number = static_cast<std::uint32_t>(id);
  const auto generation = static_cast<std::uint32_t>(id >> kGenerationShift);
  if (number >= slots_.size() || slots_[number].generation != generation) return false;
  Slot& slot = slots_[number];
  // The action is destroyed on the way out, with the queue already in order.
  const Action dropped(std::move(slot.action));
  FreeSlot(slot, number);
  if (!EraseFromSoon(number)) {
    ++dead_in_heap_;
    DropDeadHeapEntries();
  }
  return true;
}

std::uint32_t VirtualClock::AddSlot() {
  slots_.emplace_back();
  return static_cast<std::uint32_t>(slots_.size() - 1);
}

void VirtualClock::InsertWithSoonFull(const Entry& entry) {
  // The array's first entry is its latest; `entry`, scheduled last, goes after it when due
  // at its time or later.
  if (entry.when >= soon_[0].when) {
    PushHeap(entry);
    return;
  }
  PushHeap(soon_[0]);
  std::copy(soon_ + 1, soon_ + soon_size_, soon_);
  --soon_size_;
  InsertSoon(entry);
}

bool VirtualClock::EraseFromSoon(std::uint32_t slot) {
  // Every entry in the array is pending, so the slot names at most one of them.
  Entry* const end = soon_ + soon_size_;
  Entry* const found =
      std::find_if(soon_, end, [slot](const Entry& entry) { return entry.slot == slot; });
  if (found == end) return false;
  std::copy(found + 1, end, found);
  --soon_size_;
  return true;
}

void VirtualClock::PushHeap(const Entry& entry) {
  heap_.emplace_back();
  SiftUpFrom(heap_.size() - 1, entry);
}

void VirtualClock::PopHeapTop() {
  const Entry last = heap_.back();
  heap_.pop_back();
  if (!heap_.empty()) SiftDownFrom(0, last);
}

void VirtualClock::DropDeadHeapEntries() {
  while (dead_in_heap_ > 0 && !heap_.empty() && Dead(heap_.front())) {
    PopHeapTop();
    --dead_in_heap_;
  }
  if (dead_in_heap_ <= pending_ + kDeadAllowed) return;
  // Every entry's key is distinct, so any heap of the pending entries gives the same order.
  std::erase_if(heap_, [this](const Entry& entry) { return Dead(entry); });
  dead_in_heap_ = 0;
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

// Takes the earliest event out of the queue and its action out of the slot before running
// it, so that the action may schedule or cancel events (itself included) freely, and the
// slots may move as they grow.
bool VirtualClock::RunNextDueBy(Microseconds limit) {
  const Entry* const next = Earliest();
  if (next == nullptr || next->when > limit) return false;
  const Entry first = *next;
  if (next == heap_.data()) {
    PopHeapTop();
    if (dead_in_heap_ > 0) DropDeadHeapEntries();
  } else {
    --soon_size_;
  }
  Slot& slot = slots_[first.slot];
  Action action(std::move(slot.action));
  FreeSlot(slot, first.slot);
  now_ = first.when;
  action();
  return true;
}

void VirtualClock::AdvanceTo(Microseconds when) {
  if (when < now_) RefuseToGoBack(now_, when);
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
