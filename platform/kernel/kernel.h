// The kernel and HAL services of one machine: register windows mapped into a reserved,
// inaccessible address range and reached only through the register routines; processor
// port I/O; busy waits on the machine's clock; the processor's interrupt level.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "bus/memory_route.h"
#include "clock/virtual_clock.h"
#include "machine/verifier.h"
#include "ntdef.h"

namespace vr::kernel {

enum class Irql : KIRQL { Passive = 0, Dispatch = 2, Device = 5 };
std::string ToString(Irql irql);

class Kernel {
 public:
  Kernel(hw::VirtualClock& clock, hw::Bus& bus, Verifier& verifier);
  ~Kernel();
  Kernel(const Kernel&) = delete;
  Kernel& operator=(const Kernel&) = delete;

  // The reserved range of register windows and its pages.
  static constexpr std::size_t kReservedBytes = std::size_t{16} << 20;
  static constexpr std::size_t kPageBytes = 4096;
  static constexpr std::size_t kReservedPages = kReservedBytes / kPageBytes;

  // Register windows. Map returns an address inside the reserved range that keeps the
  // physical address's offset within its page; a plain load or store there faults.
  void* MapIoSpace(std::uint64_t physical, std::uint32_t length);
  // False (and a violation) when the address and length are not those of a mapping.
  bool UnmapIoSpace(const void* address, std::uint32_t length, std::string_view caller);
  std::size_t Mappings() const { return mappings_.size(); }

  // The register routines. `routine` names the caller in violations. Inline: the driver's
  // every register access comes through them, and the import entries take them in whole.
  [[gnu::always_inline]] std::uint32_t ReadRegister(const void* address, unsigned width,
                                                    const char* routine) {
    std::uint64_t offset = 0;
    Mapping* mapping = Find(address, width, &offset);
    if (mapping == nullptr) [[unlikely]]
      return NotMapped(address, width, routine);
    const std::uint32_t value = mapping->path.ReadInWindow(offset, width);
    AfterRegisterAccess();
    return value;
  }
  [[gnu::always_inline]] void WriteRegister(const void* address, unsigned width,
                                            std::uint32_t value, const char* routine) {
    std::uint64_t offset = 0;
    Mapping* mapping = Find(address, width, &offset);
    if (mapping == nullptr) [[unlikely]] {
      NotMapped(address, width, routine);
      return;
    }
    mapping->path.WriteInWindow(offset, width, value);
    AfterRegisterAccess();
  }

  // The same accesses as the driver's import entries make them, the fast way: false, with
  // nothing done, when the access is not inside a window or while the driver's calls are
  // watched (SetCallsWatched), so that the entry takes the watched or the checked way
  // instead. While calls are not watched, the watching costs the access nothing.
  [[gnu::always_inline]] bool TryReadRegister(const void* address, unsigned width,
                                              std::uint32_t* value) {
    std::uint64_t offset = 0;
    Mapping* mapping = Find(address, width, &offset, &Mapping::unwatched_fit_below);
    if (mapping == nullptr) [[unlikely]]
      return false;
    *value = mapping->path.ReadInWindow(offset, width);
    AfterRegisterAccess();
    return true;
  }
  [[gnu::always_inline]] bool TryWriteRegister(const void* address, unsigned width,
                                               std::uint32_t value) {
    std::uint64_t offset = 0;
    Mapping* mapping = Find(address, width, &offset, &Mapping::unwatched_fit_below);
    if (mapping == nullptr) [[unlikely]]
      return false;
    mapping->path.WriteInWindow(offset, width, value);
    AfterRegisterAccess();
    return true;
  }
  // Whether the driver's calls are watched (recorded, or shown to a hook): the fast way
  // above then takes no access. The machine says so at every change.
  void SetCallsWatched(bool watched);

  std::uint32_t ReadPort(std::uintptr_t port, unsigned width, const char* routine);
  void WritePort(std::uintptr_t port, unsigned width, std::uint32_t value, const char* routine);

  // Busy wait: the machine's time moves on and device events fall due.
  void Stall(std::uint32_t microseconds);

  Irql CurrentIrql() const { return irql_; }
  // Raises or lowers the level for the duration of a host call into the driver.
  class IrqlScope {
   public:
    IrqlScope(Kernel& kernel, Irql level) : kernel_(kernel), saved_(kernel.irql_) {
      kernel.irql_ = level;
    }
    ~IrqlScope() { kernel_.irql_ = saved_; }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

   private:
    Kernel& kernel_;
    Irql saved_;
  };

  // Spin locks, checked as the verifier checks them: a lock is initialized before use, never
  // acquired while this processor holds it (a deadlock on one processor), released only
  // when held, and the Dpr forms are used only at DISPATCH_LEVEL. `routine` names the caller.
  // Acquire and release decide the common case inline (a lock found among the recent ones,
  // taken and given back as it should be) and leave every other case, violations included,
  // to their out-of-line forms: a transmit path takes a lock for every frame it tags.
  void InitializeSpinLock(const void* lock, const char* routine);
  void ForgetSpinLock(const void* lock, const char* routine);
  void AcquireSpinLock(const void* lock, bool at_dispatch, const char* routine) {
    SpinLockState* state = RecentSpinLock(lock);
    const bool level_right = at_dispatch ? irql_ == Irql::Dispatch : irql_ <= Irql::Dispatch;
    if (state == nullptr || state->held || !level_right) [[unlikely]] {
      AcquireSpinLockChecked(lock, at_dispatch, routine);
      return;
    }
    state->held = true;
    state->saved = irql_;
    if (!at_dispatch) irql_ = Irql::Dispatch;
  }
  void ReleaseSpinLock(const void* lock, bool at_dispatch, const char* routine) {
    SpinLockState* state = RecentSpinLock(lock);
    if (state == nullptr || !state->held) [[unlikely]] {
      ReleaseSpinLockChecked(lock, at_dispatch, routine);
      return;
    }
    state->held = false;
    if (!at_dispatch) irql_ = state->saved;
  }
  bool SpinLockHeld(const void* lock) const;

  // Called with `context` after every register access the driver makes while the word at
  // `due` is nonzero (the host delivers interrupts between accesses through it, and keeps
  // the word nonzero whenever it may have something to do then); nullptr removes it. A
  // plain function and a word tested inline, as the accesses come some 30 times per frame
  // and nearly all of them find nothing to do.
  using RegisterHook = void (*)(void* context);
  void OnRegisterAccess(RegisterHook hook, void* context, const std::uint32_t* due) {
    register_hook_ = hook;
    register_hook_context_ = context;
    register_hook_due_ = hook != nullptr && due != nullptr ? due : &kNothingDue;
  }

 private:
  struct Mapping {
    std::uintptr_t address;  // virtual, inside the reserved range
    std::uint64_t physical;
    std::uint32_t length;
    // For each width the routines use (1, 2, 4): the offsets below it hold an access of
    // that width wholly inside the window (0 when none does).
    std::array<std::uint64_t, 5> fit_below;
    // The same while the driver's calls are not watched, all 0 while they are.
    std::array<std::uint64_t, 5> unwatched_fit_below;
    // The window's way through the bus: straight to the BAR that decodes it while the
    // bus's decoding stays as it was (its accesses are the bus's own all the same), and
    // straight to the function while the bus does not record either.
    hw::MemoryWindowPath path;
  };
  // The first page at or after `from` that begins `count` pages free of live mappings and
  // their guard pages, within the reserved range.
  std::optional<std::size_t> FreePages(std::size_t from, std::size_t count) const;
  static std::array<std::uint64_t, 5> FitBelow(std::uint32_t length);
  // The mapping containing [address, address+width), with the offset in its window. The
  // range is aligned to its size, so an address's page in it is the low bits of its page
  // number. An address outside the range takes the page its page number wraps to: every
  // window lies inside the range, so the address is below that page's window (and its
  // offset wraps far past every fit) or at or past the window's end.
  using Fits = std::array<std::uint64_t, 5> Mapping::*;
  Mapping* Find(const void* address, unsigned width, std::uint64_t* window_offset,
                Fits fits = &Mapping::fit_below) const {
    static_assert(std::has_single_bit(kReservedPages) && std::has_single_bit(kReservedBytes));
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    const std::size_t page = (where / kPageBytes) & (kReservedPages - 1);
    Mapping* mapping = window_of_page_[page];
    const std::uintptr_t offset = where - mapping->address;
    if (offset >= (mapping->*fits)[width]) return nullptr;
    *window_offset = offset;
    return mapping;
  }
  // After the access: the hook, when its word says it may have something to do.
  void AfterRegisterAccess() {
    if (*register_hook_due_ != 0) [[unlikely]]
      register_hook_(register_hook_context_);
  }

  hw::VirtualClock& clock_;
  hw::Bus& bus_;
  Verifier& verifier_;
  std::uint8_t* reserved_ = nullptr;
  std::size_t next_page_ = 0;
  std::map<std::uintptr_t, Mapping> mappings_;  // by virtual address
  // What a page no window covers has: a window nothing fits in.
  Mapping no_window_;
  // For each page of the reserved range, the mapping whose window covers it (&no_window_
  // for none; guard pages have none): every register access finds its window in one step,
  // however many adapters the machine has. No two windows share a page. Held in the
  // kernel itself: the lookup is one load from the kernel's own address.
  std::array<Mapping*, kReservedPages> window_of_page_;
  void SetWindowOfPages(const Mapping& mapping, Mapping* window);
  // The violation for a register access outside every window (out of line: the access
  // path itself builds no strings); returns what such a read gives, all ones.
  [[gnu::cold, gnu::noinline]] std::uint32_t NotMapped(const void* address, unsigned width,
                                                       const char* routine);
  Irql irql_ = Irql::Passive;
  bool calls_watched_ = false;
  static constexpr std::uint32_t kNothingDue = 0;
  RegisterHook register_hook_ = nullptr;
  void* register_hook_context_ = nullptr;
  const std::uint32_t* register_hook_due_ = &kNothingDue;
  struct SpinLockState {
    bool held = false;
    Irql saved = Irql::Passive;
  };
  std::map<const void*, SpinLockState> spin_locks_;
  // The locks found last, most recent first: a driver has a few locks, so its every
  // acquire and release finds its lock here without a walk of the map. Map nodes stay
  // where they are; an entry is dropped when its lock is forgotten. An unused entry has no
  // state, and a lock not here is looked up in the map.
  struct RecentLock {
    const void* lock = nullptr;
    SpinLockState* state = nullptr;
  };
  static constexpr std::size_t kRecentLocks = 4;
  std::array<RecentLock, kRecentLocks> recent_locks_{};
  // The state of the most recent lock when it is `lock`, else nullptr: a lock is mostly
  // given back before another is taken, and any other lock goes the out-of-line way, which
  // makes it the most recent.
  SpinLockState* RecentSpinLock(const void* lock) {
    return recent_locks_[0].lock == lock ? recent_locks_[0].state : nullptr;
  }
  // The state of any initialized lock (nullptr for none), made the most recent: found
  // among the recent locks, or else in the map.
  SpinLockState* FindSpinLock(const void* lock);
  [[gnu::noinline]] void AcquireSpinLockChecked(const void* lock, bool at_dispatch,
                                                const char* routine);
  [[gnu::noinline]] void ReleaseSpinLockChecked(const void* lock, bool at_dispatch,
                                                const char* routine);
};

}  // namespace vr::kernel
