// A shortcut through memory space for a host that makes run after run of accesses to one
// register window (the kernel's register routines): the BAR that decodes the window's
// addresses, asked of the bus once and asked again only after the bus's decoding changed.
#pragma once

#include <cstdint>

#include "bus/bus.h"
#include "pci/pci_function.h"

namespace vr::hw {

// The BAR of one PCI function that alone decodes [base, base + size) of memory space,
// while `*changes == generation` (the bus moves its counter at every attach and every
// write to a function's BARs or command register). A route with size 0 routes nothing:
// every access goes to the bus as before.
struct MemoryRoute {
  static constexpr std::uint64_t kNeverChanges = 0;
  const std::uint64_t* changes = &kNeverChanges;  // a route never made is never current
  std::uint64_t generation = 1;
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  PciFunction* function = nullptr;
  int bar = 0;
  PciFunction::BarAccess access{};  // the function's way into `bar`
  const bool* recording = nullptr;  // the bus's trace is on: tell it of each access

  bool Current() const { return *changes == generation; }
  bool Holds(std::uint64_t address) const { return address - base < size; }
};

// Memory-space accesses through one window of a bus. Where the bus routes the address,
// the access is made on the function itself, and, while the bus records, told to the bus
// after the function's, exactly as the bus would record its own; everything else (what no
// BAR or more than one thing decodes, a memory device, a width the bus refuses) goes to
// the bus as before, with its checks and its faults.
//
// A path made for one window (the kernel's mappings) also takes accesses by their offset in
// the window. While the route covers the whole window and the bus was not recording when
// it was made, such an access is the function's access and nothing else: one compare of
// the bus's counter (StartRecording and StopRecording move it too) says the route still
// stands, and the offset into the BAR is the window's, kept with the route.
class MemoryWindowPath {
 public:
  explicit MemoryWindowPath(Bus& bus) : bus_(&bus) {}
  MemoryWindowPath(Bus& bus, std::uint64_t window_base, std::uint64_t window_length)
      : bus_(&bus), window_base_(window_base), window_length_(window_length) {}

  // An access at `offset` in the window, wholly inside it (the caller has checked).
  std::uint32_t ReadInWindow(std::uint64_t offset, unsigned width) {
    if (Direct(width)) [[likely]] {
      const auto at = static_cast<std::uint32_t>(offset + direct_offset_);
      if (width == 2) return direct_.read_word(direct_.context, at);
      return direct_.read(direct_.context, at, width);
    }
    return ReadOffDirect(offset, width);
  }
  void WriteInWindow(std::uint64_t offset, unsigned width, std::uint32_t value) {
    if (Direct(width)) [[likely]] {
      const auto at = static_cast<std::uint32_t>(offset + direct_offset_);
      if (width == 2) {
        direct_.write_word(direct_.context, at, value);
      } else {
        direct_.write(direct_.context, at, width, value);
      }
      return;
    }
    WriteOffDirect(offset, width, value);
  }

  std::uint32_t Read(std::uint64_t address, unsigned width) {
    if (!OnRoute(address, width)) [[unlikely]]
      return ReadOffRoute(address, width);
    return ReadRouted(address, width);
  }

  void Write(std::uint64_t address, unsigned width, std::uint32_t value) {
    if (!OnRoute(address, width)) [[unlikely]] {
      WriteOffRoute(address, width, value);
      return;
    }
    WriteRouted(address, width, value);
  }

  const MemoryRoute& Route() const { return route_; }
  // The window's accesses go straight to the function (see above).
  bool DirectNow() const { return *direct_changes_ == direct_generation_; }

 private:
  static bool BusWidth(unsigned width) { return width == 1 || width == 2 || width == 4; }
  bool Direct(unsigned width) const { return BusWidth(width) && DirectNow(); }
  // Not straight to the function: the access at its address, as any other. Cold, so that
  // the direct access is the straight line through the caller.
  [[gnu::noinline, gnu::cold]] std::uint32_t ReadOffDirect(std::uint64_t offset, unsigned width) {
    return Read(window_base_ + offset, width);
  }
  [[gnu::noinline, gnu::cold]] void WriteOffDirect(std::uint64_t offset, unsigned width,
                                                   std::uint32_t value) {
    Write(window_base_ + offset, width, value);
  }
  // The route as it stands holds the access (a width the bus refuses is the bus's).
  bool OnRoute(std::uint64_t address, unsigned width) const {
    return BusWidth(width) && route_.Current() && route_.Holds(address);
  }

  // The device's access may run a driver's handler that unmaps this very window: what
  // is needed afterwards is taken first.
  std::uint32_t ReadRouted(std::uint64_t address, unsigned width) {
    Bus* const bus = bus_;
    const bool* const recording = route_.recording;
    const std::uint32_t value = route_.access.read(
        route_.access.context, static_cast<std::uint32_t>(address - route_.base), width);
    if (*recording) [[unlikely]]
      bus->RecordRouted(false, address, width, value);
    return value;
  }
  void WriteRouted(std::uint64_t address, unsigned width, std::uint32_t value) {
    Bus* const bus = bus_;
    const bool* const recording = route_.recording;
    route_.access.write(route_.access.context, static_cast<std::uint32_t>(address - route_.base),
                        width, value);
    if (*recording) [[unlikely]]
      bus->RecordRouted(true, address, width, value);
  }

  // Off the route as it stands: the route asked again when the decoding changed, and the
  // access made on it when it holds the address, else by the bus. Out of line, so that
  // the routed access keeps nothing across a call before the device's.
  [[gnu::noinline]] std::uint32_t ReadOffRoute(std::uint64_t address, unsigned width) {
    if (Reroute(address, width)) return ReadRouted(address, width);
    return bus_->MemoryRead(address, width);
  }
  [[gnu::noinline]] void WriteOffRoute(std::uint64_t address, unsigned width, std::uint32_t value) {
    if (Reroute(address, width)) {
      WriteRouted(address, width, value);
      return;
    }
    bus_->MemoryWrite(address, width, value);
  }
  bool Reroute(std::uint64_t address, unsigned width) {
    if (!BusWidth(width)) return false;
    if (!route_.Current()) {
      bus_->RouteMemory(address, route_);
      TakeDirectRoute();
    }
    return route_.Holds(address);
  }
  // The route as just made, for the window's accesses by offset: only when it stands, covers
  // the window whole and the bus does not record (each access would have to be told).
  void TakeDirectRoute() {
    const bool covers = window_length_ != 0 && window_base_ >= route_.base &&
                        window_base_ - route_.base <= route_.size &&
                        window_length_ <= route_.size - (window_base_ - route_.base);
    if (route_.Current() && covers && route_.recording != nullptr && !*route_.recording) {
      direct_changes_ = route_.changes;
      direct_generation_ = route_.generation;
      direct_offset_ = window_base_ - route_.base;
      direct_ = route_.access;
    } else {
      direct_changes_ = &MemoryRoute::kNeverChanges;
      direct_generation_ = 1;
    }
  }

  Bus* bus_;
  MemoryRoute route_;
  std::uint64_t window_base_ = 0;
  std::uint64_t window_length_ = 0;  // 0: no window, never direct
  // The direct route: good while `*direct_changes_ == direct_generation_` (never, as made).
  const std::uint64_t* direct_changes_ = &MemoryRoute::kNeverChanges;
  std::uint64_t direct_generation_ = 1;
  std::uint64_t direct_offset_ = 0;  // of the window's start in the BAR
  PciFunction::BarAccess direct_{};
};

}  // namespace vr::hw
