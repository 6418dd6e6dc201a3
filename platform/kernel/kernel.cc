/*
 * Holds the state behind the driver's register, port, stall and spin-lock calls. A register window
 * is entered twice: in an ordered map, which owns it and serves allocation and unmapping, and in a
 * table by page, through which the inline register routines find it, so both have to change
 * together. Spin locks follow the same pattern, with a map that owns their state and a short
 * recent list pointing into it. Misuse is reported to the verifier, and the code after a report
 * still leaves a defined result.
 */
#include "kernel/kernel.h"

#include <sys/mman.h>

#include <cstdio>
#include <stdexcept>

namespace vr::kernel {

namespace {

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// Width is in bytes: 1 gives 0xFF and 2 gives 0xFFFF. Four is answered separately because shifting
// a 32-bit value by 32 is undefined.
std::uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

}  // namespace

std::string ToString(Irql irql) {
  switch (irql) {
    case Irql::Passive:
      return "PASSIVE_LEVEL";
    case Irql::Dispatch:
      return "DISPATCH_LEVEL";
    case Irql::Device:
      return "device level";
  }
  return "level " + std::to_string(static_cast<int>(irql));
}

Kernel::Kernel(hw::VirtualClock& clock, hw::Bus& bus, Verifier& verifier)
    : clock_(clock),
      bus_(bus),
      verifier_(verifier),
      no_window_{0, 0, 0, FitBelow(0), FitBelow(0), hw::MemoryWindowPath(bus)} {
  // Each page starts out pointing at a real, empty window, so Find can dereference the table entry
  // without a null test. The empty window's fits are all 0, and no offset is below 0. These
  // pointers lead into this very object, so a copied kernel would point into the old one.
  window_of_page_.fill(&no_window_);
  // Twice the range, then all but an aligned range given back: the range starts on a
  // multiple of its size, so that an address's page in it is its page number's low bits.
  void* range = mmap(nullptr, 2 * kReservedBytes, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (range == MAP_FAILED) throw std::runtime_error("kernel: cannot reserve register space");
  const auto start = reinterpret_cast<std::uintptr_t>(range);
  // Rounds up to the next 16 MiB multiple: a start of 0x7F0000345000 gives 0x7F0001000000, so
  // 0xCBB000 bytes in front and 0x345000 behind are returned. A start already aligned has nothing
  // in front, and munmap rejects a zero length, hence the test.
  const std::uintptr_t aligned = (start + kReservedBytes - 1) & ~(kReservedBytes - 1);
  if (aligned > start) munmap(range, aligned - start);
  const std::uintptr_t end = start + 2 * kReservedBytes;
  if (end > aligned + kReservedBytes)
    munmap(reinterpret_cast<void*>(aligned + kReservedBytes), end - (aligned + kReservedBytes));
  reserved_ = reinterpret_cast<std::uint8_t*>(aligned);
}

Kernel::~Kernel() {
  munmap(reserved_, kReservedBytes);
}

// Pages a window of `length` bytes at `physical` spans, and the guard page behind it.
static std::size_t PagesWithGuard(std::uint64_t physical, std::uint32_t length) {
  // The offset in the first page counts too: 0x100 bytes at an offset of 0xF80 end at 0x1080, so
  // they touch two pages, and the guard makes three.
  std::size_t in_page = physical % Kernel::kPageBytes;
  return (in_page + length + Kernel::kPageBytes - 1) / Kernel::kPageBytes + 1;
}

std::optional<std::size_t> Kernel::FreePages(std::size_t from, std::size_t count) const {
  // First fit, relying on the map's address order: the candidate moves past each mapping that
  // overlaps it until a large enough gap opens. With mappings on pages 0-1 and 4-5, a request for
  // 3 pages from 0 tries 0, then 2, then settles on 6.
  std::size_t candidate = from;
  for (const auto& [address, mapping] : mappings_) {
    std::size_t start = (address - reinterpret_cast<std::uintptr_t>(reserved_)) / kPageBytes;
    std::size_t end = start + PagesWithGuard(mapping.physical, mapping.length);
    if (end <= candidate) continue;
    if (start >= candidate + count) break;
    candidate = end;
  }
  if ((candidate + count) * kPageBytes > kReservedBytes) return std::nullopt;
  return candidate;
}

// Fresh pages first, so that an address of a window unmapped earlier keeps faulting for as
// long as possible; once the range is used up, the first gap between the live mappings
// that fits, so that a host mapping and unmapping for a long time never runs out.
void* Kernel::MapIoSpace(std::uint64_t physical, std::uint32_t length) {
  if (length == 0) return nullptr;
  std::size_t pages = PagesWithGuard(physical, length);
  std::optional<std::size_t> first = FreePages(next_page_, pages);
  if (!first) first = FreePages(0, pages);
  if (!first) return nullptr;
  std::uint8_t* address = reserved_ + *first * kPageBytes + physical % kPageBytes;
  // After a fallback to an earlier gap this moves backwards, and the next search goes on from the
  // reused place.
  next_page_ = *first + pages;
  const auto virtual_address = reinterpret_cast<std::uintptr_t>(address);
  // The page table keeps a pointer to this element. That works because std::map leaves its nodes
  // in place when others are inserted or erased.
  Mapping& mapping =
      mappings_
          .insert_or_assign(virtual_address,
                            Mapping{virtual_address, physical, length, FitBelow(length),
                                    FitBelow(calls_watched_ ? 0 : length),
                                    hw::MemoryWindowPath(bus_, physical, length)})
          .first->second;
  SetWindowOfPages(mapping, &mapping);
  return address;
}

// Indexed by width, so slots 0 and 3 stay 0. A length of 6 gives 6, 5 and 3 for widths 1, 2 and 4:
// a 4-byte access may start at offset 2 but not at 3. A window shorter than the width gets 0
// instead of a wrapped, huge limit.
std::array<std::uint64_t, 5> Kernel::FitBelow(std::uint32_t length) {
  std::array<std::uint64_t, 5> fit{};
  for (std::uint32_t width : {1u, 2u, 4u}) fit[width] = length >= width ? length - width + 1 : 0;
  return fit;
}

void Kernel::SetCallsWatched(bool watched) {
  // The flag covers windows mapped later, the loop those already live. Only the fast limits
  // change; fit_below stays, so the checked routines still reach their windows.
  calls_watched_ = watched;
  for (auto& [address, mapping] : mappings_)
    mapping.unwatched_fit_below = watched ? FitBelow(0) : mapping.fit_below;
}

// The pages [address, address + length) touches, the guard page not included.
void Kernel::SetWindowOfPages(const Mapping& mapping, Mapping* window) {
  const std::uintptr_t start = mapping.address - reinterpret_cast<std::uintptr_t>(reserved_);
  const std::size_t first = start / kPageBytes;
  const std::size_t end = (start + mapping.length + kPageBytes - 1) / kPageBytes;
  for (std::size_t page = first; page < end; ++page) window_of_page_[page] = window;
}

bool Kernel::UnmapIoSpace(const void* address, std::uint32_t length, std::string_view caller) {
  // Only the exact address MapIoSpace returned is a key; an address further inside a window is not
  // found.
  auto it = mappings_.find(reinterpret_cast<std::uintptr_t>(address));
  if (it == mappings_.end()) {
    verifier_.Violation(std::string(caller) + ": " +
                        Hex(reinterpret_cast<std::uintptr_t>(address)) +
                        " is not a mapped register window");
    return false;
  }
  if (it->second.length != length) {
    verifier_.Violation(std::string(caller) + ": window at " +
                        Hex(reinterpret_cast<std::uintptr_t>(address)) +
                        " was mapped with length " + std::to_string(it->second.length) +
                        ", unmapped with " + std::to_string(length));
    return false;
  }
  // The pages are reset first, while the mapping can still tell which they are; erased first, it
  // would leave the table pointing at a freed node.
  SetWindowOfPages(it->second, &no_window_);
  mappings_.erase(it);
  return true;
}

std::uint32_t Kernel::NotMapped(const void* address, unsigned width, const char* routine) {
  verifier_.Violation(std::string(routine) + "(" + Hex(reinterpret_cast<std::uintptr_t>(address)) +
                      "): address is not inside a mapped register window");
  return AllOnes(width);
}

std::uint32_t Kernel::ReadPort(std::uintptr_t port, unsigned width, const char* routine) {
  // Tested before the cast to 16 bits, which would otherwise turn 0x10020 into port 0x20.
  if (port > 0xFFFF) {
    verifier_.Violation(std::string(routine) + "(" + Hex(port) + "): no such I/O port");
    return AllOnes(width);
  }
  return bus_.PortRead(static_cast<std::uint16_t>(port), width);
}

void Kernel::WritePort(std::uintptr_t port, unsigned width, std::uint32_t value,
                       const char* routine) {
  if (port > 0xFFFF) {
    verifier_.Violation(std::string(routine) + "(" + Hex(port) + "): no such I/O port");
    return;
  }
  bus_.PortWrite(static_cast<std::uint16_t>(port), width, value);
}

void Kernel::Stall(std::uint32_t microseconds) {
  clock_.AdvanceBy(microseconds);
}

void Kernel::InitializeSpinLock(const void* lock, const char* routine) {
  auto it = spin_locks_.find(lock);
  if (it != spin_locks_.end() && it->second.held) {
    verifier_.Violation(std::string(routine) + ": the lock is initialized again while held");
  }
  // Assigning in place keeps the map node, so an entry in the recent list that points to this lock
  // remains valid and sees the fresh state.
  spin_locks_[lock] = SpinLockState{};
}

void Kernel::ForgetSpinLock(const void* lock, const char* routine) {
  auto it = spin_locks_.find(lock);
  if (it == spin_locks_.end()) {
    verifier_.Violation(std::string(routine) + ": the lock was never initialized");
    return;
  }
  if (it->second.held) verifier_.Violation(std::string(routine) + ": the lock is still held");
  // Has to precede the erase: a recent entry left behind would point at a freed node and match a
  // later lock at the same address.
  for (RecentLock& recent : recent_locks_) {
    if (recent.state == &it->second) recent = RecentLock{};
  }
  spin_locks_.erase(it);
}

// With A, B, C, D in the list, finding C gives C, A, B, D, and finding E from the map gives E, A,
// B, C. A lock that was never initialized returns before the list is touched.
Kernel::SpinLockState* Kernel::FindSpinLock(const void* lock) {
  // The entries before the lock's own (or all but the oldest, for a lock not among them)
  // move one place down, and the lock goes first.
  std::size_t place = kRecentLocks - 1;
  SpinLockState* state = nullptr;
  for (std::size_t i = 0; i < kRecentLocks; ++i) {
    // The state test matters for a null lock address, which would otherwise match an unused entry.
    if (recent_locks_[i].lock == lock && recent_locks_[i].state != nullptr) {
      place = i;
      state = recent_locks_[i].state;
      break;
    }
  }
  if (state == nullptr) {
    auto it = spin_locks_.find(lock);
    if (it == spin_locks_.end()) return nullptr;
    state = &it->second;
  }
  for (; place > 0; --place) recent_locks_[place] = recent_locks_[place - 1];
  recent_locks_[0] = RecentLock{lock, state};
  return state;
}

void Kernel::AcquireSpinLockChecked(const void* lock, bool at_dispatch, const char* routine) {
  // Arriving here does not mean misuse: a lock that is merely not the most recent comes this way
  // as well, so all the conditions are tested afresh.
  SpinLockState* state = FindSpinLock(lock);
  if (state == nullptr) {
    verifier_.Violation(std::string(routine) + ": the lock was never initialized");
    return;
  }
  if (state->held) {
    verifier_.Violation(std::string(routine) + ": the lock is acquired again while held");
    return;
  }
  // The Dpr form needs exactly DISPATCH_LEVEL, the plain form that or lower. A wrong level is
  // reported, but the lock is still taken, so that the matching release finds it held.
  if (at_dispatch ? irql_ != Irql::Dispatch : irql_ > Irql::Dispatch) {
    verifier_.Violation(std::string(routine) + " called at " + ToString(irql_));
  }
  state->held = true;
  state->saved = irql_;
  if (!at_dispatch) irql_ = Irql::Dispatch;
}

void Kernel::ReleaseSpinLockChecked(const void* lock, bool at_dispatch, const char* routine) {
  SpinLockState* state = FindSpinLock(lock);
  if (state == nullptr || !state->held) {
    verifier_.Violation(std::string(routine) + ": the lock is not held");
    return;
  }
  state->held = false;
  // Nested locks unwind through their own saved levels: from PASSIVE_LEVEL the outer lock saves 0
  // and the inner one 2, so releasing the inner keeps level 2 and releasing the outer restores 0.
  if (!at_dispatch) irql_ = state->saved;
}

bool Kernel::SpinLockHeld(const void* lock) const {
  // Looks in the map directly, which leaves the order of the recent list alone; an unknown lock
  // counts as not held.
  auto it = spin_locks_.find(lock);
  return it != spin_locks_.end() && it->second.held;
}

}  // namespace vr::kernel
