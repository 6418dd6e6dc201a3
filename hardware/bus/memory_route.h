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
class MemoryWindowPath {
 public:
  explicit MemoryWindowPath(Bus& bus) : bus_(&bus) {}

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

 private:
  static bool BusWidth(unsigned width) { return width == 1 || width == 2 || width == 4; }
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
    if (!route_.Current()) bus_->RouteMemory(address, route_);
    return route_.Holds(address);
  }

  Bus* bus_;
  MemoryRoute route_;
};

}  // namespace vr::hw
