// The machine's one clock, in virtual microseconds.
//
// Devices schedule their timed behaviour as events; busy waits and timers advance the
// clock. Events fall due in (time, sequence) order, so two events due at the same time run
// in the order they were scheduled. Nothing here reads the wall clock.
//
// The simulation schedules a few events for every frame it moves, and only a handful are
// pending at once (the frame's hand-back and arrival, a timer or two far off), so the queue
// makes no allocation per event once it has grown to the number pending at once: the events
// live in reused slots; their entries sit in a small array kept sorted with the earliest
// last (a new event, due soon, goes in at or near the end, and the next one due comes off
// the end), and only when more are pending than the array holds do the latest go to a
// binary heap. An action that is a small plain callable (a lambda capturing a pointer or
// two, as the models' events of every frame are) is kept in its slot and called through one
// pointer, with nothing to allocate, copy through a manager or destroy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vr::hw {

using Microseconds = std::uint64_t;

class VirtualClock {
 public:
  using EventId = std::uint64_t;

  // What an event does: any callable that takes nothing. One that fits three pointers and is
  // trivially copyable and destructible lives inside the action; anything else (a capture
  // that owns memory, a std::function) lives on the heap, owned by the action. An empty
  // std::function or a null function pointer makes an empty action.
  class Action {
   public:
    Action() = default;
    Action(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): as std::function's
    template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Action> &&
             std::is_invocable_v<std::remove_cvref_t<F>&>)
        Action(F&& callable) {  // NOLINT(google-explicit-constructor): a lambda converts
      using Callable = std::remove_cvref_t<F>;
      if constexpr (std::is_pointer_v<Callable> || IsStdFunction<Callable>::value) {
        if (!callable) return;
      }
      if constexpr (sizeof(Callable) <= kInlineBytes && alignof(Callable) <= alignof(void*) &&
                    std::is_trivially_copyable_v<Callable> &&
                    std::is_trivially_destructible_v<Callable>) {
        ::new (static_cast<void*>(storage_)) Callable(std::forward<F>(callable));
        invoke_ = [](void* storage) { (*std::launder(static_cast<Callable*>(storage)))(); };
      } else {
        Callable* held = new Callable(std::forward<F>(callable));
        ::new (static_cast<void*>(storage_)) Callable*(held);
        invoke_ = [](void* storage) { (**std::launder(static_cast<Callable**>(storage)))(); };
        destroy_ = [](void* storage) { delete *std::launder(static_cast<Callable**>(storage)); };
      }
    }
    // What the action holds is trivially copyable or a pointer, so a move copies its bytes.
    Action(Action&& other) noexcept { TakeFrom(other); }
    Action& operator=(Action&& other) noexcept {
      if (this != &other) {
        Reset();
        TakeFrom(other);
      }
      return *this;
    }
    Action(const Action&) = delete;
    Action& operator=(const Action&) = delete;
    ~Action() { Reset(); }

    explicit operator bool() const { return invoke_ != nullptr; }
    void operator()() { invoke_(storage_); }

   private:
    template <typename T>
    struct IsStdFunction : std::false_type {};
    template <typename R, typename... Args>
    struct IsStdFunction<std::function<R(Args...)>> : std::true_type {};

    static constexpr std::size_t kInlineBytes = 3 * sizeof(void*);

    // A copy of a fixed size, which the compiler does in a few moves rather than a call.
    void TakeFrom(Action& other) {
      std::memcpy(storage_, other.storage_, kInlineBytes);
      invoke_ = std::exchange(other.invoke_, nullptr);
      destroy_ = std::exchange(other.destroy_, nullptr);
    }
    void Reset() {
      if (destroy_ != nullptr) destroy_(storage_);
      invoke_ = nullptr;
      destroy_ = nullptr;
    }

    alignas(void*) unsigned char storage_[kInlineBytes]{};
    void (*invoke_)(void*) = nullptr;
    void (*destroy_)(void*) = nullptr;  // only for an action on the heap
  };

  Microseconds Now() const { return now_; }

  // Schedules `action` at absolute time `when` (clamped to Now()). `what` names the event
  // in the error for a missing action. An event scheduled for Now() from inside an event
  // runs after it, in the same advance.
  EventId ScheduleAt(Microseconds when, Action action, std::string_view what = {}) {
    if (!action) RefuseEmptyAction(what);
    const std::uint32_t number = TakeSlot();
    Slot& slot = slots_[number];
    slot.action = std::move(action);
    ++pending_;
    const Entry entry{when < now_ ? now_ : when, next_sequence_++, number, slot.generation};
    if (soon_size_ < kSoonCapacity) {
      InsertSoon(entry);
    } else {
      InsertWithSoonFull(entry);
    }
    return MakeId(number, slot.generation);
  }
  EventId ScheduleAfter(Microseconds delay, Action action, std::string_view what = {}) {
    return ScheduleAt(SaturatingAdd(now_, delay), std::move(action), what);
  }
  // Removes a pending event; false when it already ran or was never scheduled.
  bool Cancel(EventId id);

  // Moves time forward by `delta`, running every event that falls due on the way; each
  // event sees Now() equal to its own due time. Events scheduled by events run too when
  // they fall within the span.
  // AdvanceTo a time before Now() throws std::invalid_argument.
  void AdvanceBy(Microseconds delta) { AdvanceTo(SaturatingAdd(now_, delta)); }
  void AdvanceTo(Microseconds when);

  // Runs events in order until none is pending or the next one lies beyond Now()+budget
  // (Now() taken at the call). Time then stands at the last event run. Returns the number
  // of events run.
  std::size_t RunUntilIdle(Microseconds budget);
  // Runs events in order until `condition` holds (checked before each event), or the budget
  // runs out; time then stands at the moment the condition became true, or at the end of the
  // budget. Returns whether the condition holds.
  bool RunUntil(const std::function<bool()>& condition, Microseconds budget);

  std::size_t PendingEvents() const { return pending_; }
  std::optional<Microseconds> NextEventTime() const {
    const Entry* next = Earliest();
    if (next == nullptr) return std::nullopt;
    return next->when;
  }

 private:
  // One pending event's place in the queue: its due time and sequence (its order), and its
  // slot with the slot's generation when it was scheduled.
  struct Entry {
    Microseconds when;
    std::uint64_t sequence;
    std::uint32_t slot;
    std::uint32_t generation;
  };
  // A pending event's action, or a free slot. The generation counts the slot's uses twice,
  // once when it is taken and once when it is freed, so it is odd exactly while the slot's
  // event is pending; the id of an event that ran or was cancelled thus never names its
  // slot's next event (until the count wraps, after 2^31 uses of the one slot).
  struct Slot {
    Action action;
    std::uint32_t generation = 0;
    std::uint32_t next_free = kNoSlot;  // while free: the next free slot, kNoSlot at the last
  };
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;
  // An id is the slot's generation (odd, so never 0) above its number.
  static constexpr unsigned kGenerationShift = 32;
  // How many entries the sorted array holds: more than the simulation has pending at once,
  // few enough that shifting them to make room costs no more than a heap's sift.
  static constexpr std::size_t kSoonCapacity = 16;
  static constexpr std::size_t kDeadAllowed = 32;

  // Time limits never wrap: a budget that would overflow means "as far as time goes".
  static Microseconds SaturatingAdd(Microseconds a, Microseconds b) {
    return b > ~Microseconds{0} - a ? ~Microseconds{0} : a + b;
  }
  static EventId MakeId(std::uint32_t slot, std::uint32_t generation) {
    return (EventId{generation} << kGenerationShift) | slot;
  }
  [[noreturn]] static void RefuseEmptyAction(std::string_view what);

  static bool Before(const Entry& a, const Entry& b) {
    return a.when != b.when ? a.when < b.when : a.sequence < b.sequence;
  }
  bool Dead(const Entry& entry) const { return slots_[entry.slot].generation != entry.generation; }

  std::uint32_t TakeSlot() {
    std::uint32_t number = first_free_;
    if (number == kNoSlot) number = AddSlot();
    Slot& slot = slots_[number];
    first_free_ = slot.next_free;
    ++slot.generation;  // odd: pending
    return number;
  }
  std::uint32_t AddSlot();
  void FreeSlot(Slot& slot, std::uint32_t number) {
    ++slot.generation;  // even: free
    slot.next_free = first_free_;
    first_free_ = number;
    --pending_;
  }

  // The sorted array, latest first: `entry` is the latest scheduled, so it goes after every
  // entry due at its time or before, and before those due later.
  void InsertSoon(const Entry& entry) {
    std::size_t index = soon_size_++;
    while (index > 0 && soon_[index - 1].when <= entry.when) {
      soon_[index] = soon_[index - 1];
      --index;
    }
    soon_[index] = entry;
  }
  // With the array full, the latest of it and `entry` goes to the heap.
  void InsertWithSoonFull(const Entry& entry);
  // Removes a pending slot's entry from the array; false when its entry is in the heap.
  bool EraseFromSoon(std::uint32_t slot);

  // The next event due: the earlier of the array's last entry and the heap's top, or
  // nullptr when nothing is pending.
  const Entry* Earliest() const {
    const Entry* heap_top = heap_.empty() ? nullptr : heap_.data();
    if (soon_size_ == 0) return heap_top;
    const Entry* soon = &soon_[soon_size_ - 1];
    return heap_top != nullptr && Before(*heap_top, *soon) ? heap_top : soon;
  }
  bool RunNextDueBy(Microseconds limit);

  // The heap holds entries only while more events are pending than the array holds. A
  // cancelled event's entry stays in the heap until it comes to the top (or the heap is
  // rebuilt without it): its slot's generation no longer matches, so the entry is known to
  // be dead. The heap's top is always a pending event.
  void PushHeap(const Entry& entry);
  // Takes the heap's top entry out, keeping the heap ordered.
  void PopHeapTop();
  // Pops dead entries off the top, and rebuilds the heap without dead entries once they
  // outnumber the pending events, so that cancelled events never pile up.
  void DropDeadHeapEntries();
  void SiftUpFrom(std::size_t index, Entry entry);
  void SiftDownFrom(std::size_t index, Entry entry);

  Microseconds now_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::size_t pending_ = 0;
  std::size_t soon_size_ = 0;
  Entry soon_[kSoonCapacity]{};  // [0, soon_size_): sorted by (when, sequence), latest first
  std::vector<Entry> heap_;      // a binary min-heap by (when, sequence)
  std::size_t dead_in_heap_ = 0;
  std::vector<Slot> slots_;
  std::uint32_t first_free_ = kNoSlot;  // the free slots, last freed first
};

}  // namespace vr::hw
