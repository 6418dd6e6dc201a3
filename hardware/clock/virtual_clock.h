// The machine's one clock, in virtual microseconds.
//
// Devices schedule their timed behaviour as events; busy waits and timers advance the
// clock. Events fall due in (time, sequence) order, so two events due at the same time run
// in the order they were scheduled. Nothing here reads the wall clock.
//
// The simulation schedules a few events for every frame it moves, so the queue makes no
// allocation per event once it has grown to the number of events pending at once: the
// events live in reused slots, ordered by a binary heap of slot numbers, and an action that
// is a small plain callable (a lambda capturing a pointer or two, as the models' events of
// every frame are) is kept in its slot and called through one pointer, with nothing to
// allocate, copy through a manager or destroy.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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

    void TakeFrom(Action& other) {
      std::copy_n(other.storage_, kInlineBytes, storage_);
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
  EventId ScheduleAt(Microseconds when, Action action, std::string_view what = {});
  EventId ScheduleAfter(Microseconds delay, Action action, std::string_view what = {});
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

  std::size_t PendingEvents() const { return pending_; }
  std::optional<Microseconds> NextEventTime() const;

 private:
  // One entry of the heap: the event's due time and sequence (its order), and its slot with
  // the slot's generation when it was scheduled. A cancelled event's entry stays in the heap
  // until it comes to the top (or the heap is rebuilt without it): the generation no longer
  // matches, or the slot is no longer pending, so the entry is known to be dead. The heap's
  // top is always a pending event.
  struct Entry {
    Microseconds when;
    std::uint64_t sequence;
    std::uint32_t slot;
    std::uint32_t generation;
  };
  // A pending event's action, or a free slot. The generation counts the slot's uses, so
  // that the id of an event that ran or was cancelled never names its slot's next event.
  struct Slot {
    Action action;
    std::uint32_t generation = 0;
    std::uint32_t next_free = 0;  // while free: the next free slot, kNoSlot at the last
    bool pending = false;
  };
  static constexpr std::uint32_t kNoSlot = 0xFFFFFFFF;

  static bool Before(const Entry& a, const Entry& b) {
    return a.when != b.when ? a.when < b.when : a.sequence < b.sequence;
  }
  bool Dead(const Entry& entry) const {
    const Slot& slot = slots_[entry.slot];
    return !slot.pending || slot.generation != entry.generation;
  }
  // The slot an id names while its event is pending, or nullptr.
  Slot* PendingSlot(EventId id);
  std::uint32_t TakeSlot();
  // Frees a pending event's slot; its action moves into `action`.
  void FreeSlot(std::uint32_t number, Action& action);
  // Takes the heap's top entry out, keeping the heap ordered.
  void PopTop();
  // Pops dead entries off the top, and rebuilds the heap without dead entries once they
  // outnumber the pending ones, so that cancelled events never pile up.
  void DropDeadEntries() {
    if ((!heap_.empty() && Dead(heap_.front())) || heap_.size() > 2 * pending_ + kDeadAllowed) {
      DropDeadEntriesNow();
    }
  }
  void DropDeadEntriesNow();
  static constexpr std::size_t kDeadAllowed = 32;
  void SiftUpFrom(std::size_t index, Entry entry);
  void SiftDownFrom(std::size_t index, Entry entry);
  bool RunNextDueBy(Microseconds limit);

  Microseconds now_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::size_t pending_ = 0;
  std::vector<Entry> heap_;  // a binary min-heap by (when, sequence)
  std::vector<Slot> slots_;
  std::uint32_t first_free_ = kNoSlot;  // the free slots, last freed first
};

}  // namespace vr::hw
