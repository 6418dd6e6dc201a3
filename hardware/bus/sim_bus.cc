/*
 * Carries each configuration, memory and port access from the host to the attached model that
 * decodes it, and passes it to the trace once the model has answered. Attaching a PCI function or
 * a memory device moves a shared decode counter. Memory accesses go through flat target tables
 * stamped with that counter, and routes handed to callers are checked against it too, so both go
 * stale together. Port accesses try the PCI configuration mechanism first, then the PCI functions,
 * then the fixed port ranges. Interrupt lines are kept apart from all this: sources are counted
 * per line, and listeners hear only changes of level.
 */
#include "bus/sim_bus.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "bus/memory_route.h"
#include "pci/pci_function.h"

namespace vr::hw {
namespace {

// `digits` is a minimum: Hex(0x10, 4) gives "0x0010", while a value with more digits is printed
// whole.
std::string Hex(std::uint64_t value, int digits) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase << std::setw(digits) << std::setfill('0') << value;
  return out.str();
}

// Width 4 has its own case because shifting a 32-bit 1 by 32 is undefined. Widths 1 and 2 give
// 0xFF and 0xFFFF.
std::uint32_t AllOnes(unsigned width) {
  return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

[[noreturn, gnu::cold]] void BadWidth(const char* space, std::uint64_t address, unsigned width) {
  throw std::invalid_argument(std::string(space) + " access at " + Hex(address, 4) +
                              " with width " + std::to_string(width) + ": needs width 1, 2 or 4");
}

void CheckWidth(const char* space, std::uint64_t address, unsigned width) {
  if (width != 1 && width != 2 && width != 4) [[unlikely]]
    BadWidth(space, address, width);
}

// The fields are widened to unsigned because a stream prints a std::uint8_t as a character.
std::string Name(PciAddress address) {
  std::ostringstream out;
  out << std::hex << std::setfill('0') << std::setw(2) << unsigned{address.bus} << ':'
      << std::setw(2) << unsigned{address.device} << '.' << unsigned{address.function};
  return out.str();
}

}  // namespace

// Packs the function the way CONFIG_ADDRESS does, without the enable bit: bus 0, device 3,
// function 0, offset 0x10 gives 3 << 11 | 0x10 = 0x1810. ToString unpacks the same layout, so the
// two must change together.
std::uint64_t ConfigAddress(PciAddress function, std::uint16_t offset) {
  return std::uint64_t{function.bus} << 16 | std::uint64_t{function.device} << 11 |
         std::uint64_t{function.function} << 8 | (offset & 0xFFu);
}

std::string ToString(const BusAccess& access) {
  const char* verb = nullptr;
  std::string where;
  switch (access.kind) {
    case BusAccess::Kind::ConfigRead:
    case BusAccess::Kind::ConfigWrite: {
      verb = access.kind == BusAccess::Kind::ConfigRead ? "config read " : "config write ";
      const PciAddress function{static_cast<std::uint8_t>(access.address >> 16),
                                static_cast<std::uint8_t>((access.address >> 11) & 0x1F),
                                static_cast<std::uint8_t>((access.address >> 8) & 0x7)};
      where = Name(function) + " " + Hex(access.address & 0xFF, 2);
      break;
    }
    case BusAccess::Kind::MemoryRead:
    case BusAccess::Kind::MemoryWrite:
      // Addresses above 4 GiB get 16 digits, so that nothing is cut and the usual ones stay at 8.
      verb = access.kind == BusAccess::Kind::MemoryRead ? "mem read " : "mem write ";
      where = Hex(access.address, access.address > 0xFFFFFFFF ? 16 : 8);
      break;
    case BusAccess::Kind::PortRead:
    case BusAccess::Kind::PortWrite:
      verb = access.kind == BusAccess::Kind::PortRead ? "port read " : "port write ";
      where = Hex(access.address, 4);
      break;
  }
  // Two digits per byte of the access: a 2-byte value of 0x1F is shown as 0x001F.
  return verb + where + " w" + std::to_string(access.width) + " " +
         Hex(access.value, static_cast<int>(2 * access.width));
}

// All checks come before the first change, so a refused attach leaves the bus and the function as
// they were.
void SimBus::AttachPci(PciAddress address, PciFunction& function) {
  if (address.device > 31 || address.function > 7) {
    throw std::invalid_argument("PCI address " + Name(address) + " does not exist");
  }
  if (pci_.contains(address)) {
    throw std::invalid_argument("a PCI function is already attached at " + Name(address));
  }
  // A function reports its decoding changes to one counter only. Attached to a second bus, it
  // would leave the tables and routes of one of them stale.
  if (function.DecodeChangesCounted()) {
    throw std::invalid_argument("the PCI function for " + Name(address) +
                                " is attached to another bus");
  }
  pci_.emplace(address, &function);
  function.CountDecodeChanges(decode_changes_);
  // The attach itself changes the decoding, so tables and routes made before it must no longer
  // count as current.
  ++*decode_changes_;
}

void SimBus::AttachPorts(std::uint16_t base, std::uint16_t length, PortDevice& device) {
  // The end is computed in 32 bits, as it may be 0x10000: base 0xFF00 with length 0x100 is
  // allowed, with length 0x101 refused.
  const std::uint32_t end = std::uint32_t{base} + length;
  const auto range_text = [&] { return Hex(base, 4) + "+" + std::to_string(length); };
  if (length == 0 || end > 0x10000) {
    throw std::invalid_argument("port range " + range_text() + " is empty or beyond 0xFFFF");
  }
  // Ranges are half open: eight ports from 0x0CF0 end just below the address port and pass, nine
  // reach it and are refused.
  if (base < kConfigDataPort + 4 && end > kConfigAddressPort) {
    throw std::invalid_argument("port range " + range_text() +
                                " overlaps PCI configuration ports 0x0CF8-0x0CFF");
  }
  // FindPortRange relies on ranges never overlapping: it looks at a single candidate.
  for (const auto& [other_base, other] : ports_) {
    if (base < other_base + other.length && end > other_base) {
      throw std::invalid_argument("port range " + range_text() + " overlaps the device at " +
                                  Hex(other_base, 4) + "+" + std::to_string(other.length));
    }
  }
  ports_.emplace(base, PortRange{length, &device});
}

// Takes the base given to AttachPorts; a port inside the range does not find it.
void SimBus::DetachPorts(std::uint16_t base) {
  if (ports_.erase(base) == 0) {
    throw std::invalid_argument("no port device attached at " + Hex(base, 4));
  }
}

PciFunction* SimBus::FindPci(PciAddress address) {
  const auto found = pci_.find(address);
  return found == pci_.end() ? nullptr : found->second;
}

bool SimBus::PciPresent(PciAddress address) {
  return FindPci(address) != nullptr;
}

std::uint32_t SimBus::ConfigReadUnrecorded(PciAddress address, std::uint16_t offset,
                                           unsigned width) {
  // Checked before the lookup, so that an access to an absent function is held to the same rules
  // as one to a present function.
  PciFunction::CheckConfigAccess(offset, width);
  PciFunction* function = FindPci(address);
  return function ? function->ConfigRead(offset, width) : AllOnes(width);
}

void SimBus::ConfigWriteUnrecorded(PciAddress address, std::uint16_t offset, unsigned width,
                                   std::uint32_t value) {
  PciFunction::CheckConfigAccess(offset, width);
  if (PciFunction* function = FindPci(address)) function->ConfigWrite(offset, width, value);
}

std::uint32_t SimBus::PciConfigRead(PciAddress address, std::uint16_t offset, unsigned width) {
  const std::uint32_t value = ConfigReadUnrecorded(address, offset, width);
  // Recorded after the read, as the value is known only then. Accesses the function causes while
  // answering therefore come earlier in the trace.
  Record(BusAccess::Kind::ConfigRead, ConfigAddress(address, offset), width, value);
  return value;
}

void SimBus::PciConfigWrite(PciAddress address, std::uint16_t offset, unsigned width,
                            std::uint32_t value) {
  ConfigWriteUnrecorded(address, offset, width, value);
  Record(BusAccess::Kind::ConfigWrite, ConfigAddress(address, offset), width, value);
}

void SimBus::AttachMemory(std::uint64_t base, std::uint32_t length, MemoryDevice& device) {
  if (length == 0) throw std::invalid_argument("memory range of length 0 at " + Hex(base, 8));
  // Only other memory devices are compared. BARs can be moved later by configuration writes, so an
  // overlap with one is settled at each access, where the device wins.
  for (const auto& [start, range] : memory_) {
    if (base < start + range.length && start < base + length) {
      throw std::invalid_argument("memory range at " + Hex(base, 8) + " overlaps one at " +
                                  Hex(start, 8));
    }
  }
  memory_[base] = MemoryRange{length, &device};
  ++*decode_changes_;
}

// Flattens the maps into vectors, so that an access need not walk the maps or ask every function
// for its ranges. The result holds until the decode counter moves.
void SimBus::BuildMemoryTargets() {
  device_targets_.clear();
  for (const auto& [base, range] : memory_) {
    device_targets_.push_back(DeviceTarget{base, range.length, range.device});
  }
  bar_targets_.clear();
  for (const auto& [where, function] : pci_) {
    for (const PciFunction::DecodedRange& bar :
         function->DecodedRanges(PciFunction::Bar::Kind::Memory)) {
      bar_targets_.push_back(BarTarget{bar.base, bar.size, function, bar.bar});
    }
  }
  // Compares every pair once; a single overlap clears the flag. BARs of 0x100 bytes at 0xE0000000
  // and 0xE0000080 do overlap, since each starts before the other ends.
  bar_targets_disjoint_ = true;
  for (std::size_t i = 0; i < bar_targets_.size(); ++i) {
    for (std::size_t j = i + 1; j < bar_targets_.size(); ++j) {
      const BarTarget& a = bar_targets_[i];
      const BarTarget& b = bar_targets_[j];
      if (a.base < b.base + b.size && b.base < a.base + a.size) bar_targets_disjoint_ = false;
    }
  }
  // It would otherwise point at an entry of the table as it was before the rebuild.
  last_bar_ = nullptr;
  memory_targets_built_ = *decode_changes_;
}

// The target is not looked at after the device's access, which may change the tables (an
// interrupt it raises runs a driver's handler, which may reach the configuration space).
std::uint32_t SimBus::MemoryRead(std::uint64_t address, unsigned width) {
  CheckWidth("memory", address, width);
  UpdateMemoryTargets();
  // Stays as the answer when neither a device nor a BAR decodes the address.
  std::uint32_t value = AllOnes(width);
  // Attached memory devices are asked before BARs. RouteMemory counts on this order when it
  // refuses a BAR that a device overlaps.
  if (const DeviceTarget* device = FindDeviceTarget(address, width)) [[unlikely]] {
    value = device->device->MemoryRead(static_cast<std::uint32_t>(address - device->base), width);
  } else if (const BarTarget* bar = FindBarTarget(address)) {
    value =
        bar->function->ReadBar(bar->bar, static_cast<std::uint32_t>(address - bar->base), width);
  }
  Record(BusAccess::Kind::MemoryRead, address, width, value);
  return value;
}

// A write that nothing decodes is dropped, yet still goes to the trace.
void SimBus::MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) {
  CheckWidth("memory", address, width);
  UpdateMemoryTargets();
  if (const DeviceTarget* device = FindDeviceTarget(address, width)) [[unlikely]] {
    device->device->MemoryWrite(static_cast<std::uint32_t>(address - device->base), width, value);
  } else if (const BarTarget* bar = FindBarTarget(address)) {
    bar->function->WriteBar(bar->bar, static_cast<std::uint32_t>(address - bar->base), width,
                            value);
  }
  Record(BusAccess::Kind::MemoryWrite, address, width, value);
}

// Hands out a BAR only when it shares no byte with another BAR or a memory device; otherwise the
// route keeps size 0 and holds no address.
void SimBus::RouteMemory(std::uint64_t address, MemoryRoute& route) {
  UpdateMemoryTargets();
  route = MemoryRoute{};
  // Set even when no BAR is found: the empty route is then current, and MemoryWindowPath does not
  // ask again until the decoding changes.
  route.changes = decode_changes_.get();
  route.generation = memory_targets_built_;
  route.recording = &recording_;
  const auto overlaps = [](std::uint64_t base, std::uint64_t size, std::uint64_t other_base,
                           std::uint64_t other_size) {
    return base < other_base + other_size && other_base < base + size;
  };
  const BarTarget* bar = nullptr;
  for (const BarTarget& target : bar_targets_) {
    // One unsigned compare checks both ends: an address below the base wraps to a huge difference
    // and fails.
    if (address - target.base < target.size) {
      bar = &target;
      break;
    }
  }
  if (bar == nullptr) return;
  // The whole BAR is compared, not just the address, because the caller will use the route for
  // every address in it.
  for (const BarTarget& other : bar_targets_) {
    if (&other != bar && overlaps(bar->base, bar->size, other.base, other.size)) return;
  }
  for (const DeviceTarget& device : device_targets_) {
    if (overlaps(bar->base, bar->size, device.base, device.length)) return;
  }
  route.base = bar->base;
  route.size = bar->size;
  route.function = bar->function;
  route.bar = bar->bar;
  route.access = bar->function->AccessOfBar(bar->bar);
}

// The function and register offset a CONFIG_DATA access at `port` reaches, when
// CONFIG_ADDRESS is enabled.
std::optional<std::pair<PciAddress, std::uint16_t>> SimBus::ConfigDataTarget(
    std::uint16_t port) const {
  if (port < kConfigDataPort || port >= kConfigDataPort + 4) return std::nullopt;
  // With the enable bit clear, the data ports are treated as ordinary I/O ports.
  if ((config_address_ & kConfigEnable) == 0) return std::nullopt;
  const PciAddress function{static_cast<std::uint8_t>(config_address_ >> 16),
                            static_cast<std::uint8_t>((config_address_ >> 11) & 0x1F),
                            static_cast<std::uint8_t>((config_address_ >> 8) & 0x7)};
  // The latched address picks the 4-byte register and the port picks the byte in it: with
  // 0x80001810 latched, port 0x0CFE reaches device 3, offset 0x12.
  const auto offset = static_cast<std::uint16_t>((config_address_ & 0xFC) | (port & 0x3));
  return std::make_pair(function, offset);
}

std::uint32_t SimBus::PortRead(std::uint16_t port, unsigned width) {
  CheckWidth("port", port, width);
  // Only a 4-byte access reaches the address latch; narrower ones at this port are routed like any
  // other port.
  if (port == kConfigAddressPort && width == 4) {
    Record(BusAccess::Kind::PortRead, port, width, config_address_);
    return config_address_;
  }
  if (const auto target = ConfigDataTarget(port)) {
    // PciConfigRead records this as a configuration read, so no port read is recorded as well.
    return PciConfigRead(target->first, target->second, width);
  }
  const std::uint32_t value = RoutePortRead(port, width);
  Record(BusAccess::Kind::PortRead, port, width, value);
  return value;
}

void SimBus::PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
  CheckWidth("port", port, width);
  if (port == kConfigAddressPort && width == 4) {
    // Bits 30-24 are reserved and bits 1-0 select nothing: they read back 0.
    config_address_ = value & 0x80FFFFFC;
    // The trace keeps the value as written: 0x80001813 is recorded whole but reads back as
    // 0x80001810.
    Record(BusAccess::Kind::PortWrite, port, width, value);
    return;
  }
  if (const auto target = ConfigDataTarget(port)) {
    PciConfigWrite(target->first, target->second, width, value);
    return;
  }
  RoutePortWrite(port, width, value);
  Record(BusAccess::Kind::PortWrite, port, width, value);
}

// The last range starting at or below the port is the only one that can hold it. With ranges of 2
// ports at 0x20 and 1 at 0x60, port 0x61 finds the one at 0x60, lies past its end and gives
// nullptr. `base` is written only on success.
SimBus::PortRange* SimBus::FindPortRange(std::uint16_t port, std::uint16_t* base) {
  auto after = ports_.upper_bound(port);
  if (after == ports_.begin()) return nullptr;
  auto range = std::prev(after);
  if (port >= range->first + range->second.length) return nullptr;
  *base = range->first;
  return &range->second;
}

std::uint32_t SimBus::RoutePortRead(std::uint16_t port, unsigned width) {
  std::uint32_t value = AllOnes(width);
  // PCI functions come before the fixed ranges, and the first one that claims the port ends the
  // search.
  for (auto& [where, function] : pci_) {
    if (function->PortAccess(port, width, &value, false)) return value;
  }
  std::uint16_t base = 0;
  if (PortRange* range = FindPortRange(port, &base)) {
    return range->device->PortRead(static_cast<std::uint16_t>(port - base), width);
  }
  return value;
}

void SimBus::RoutePortWrite(std::uint16_t port, unsigned width, std::uint32_t value) {
  for (auto& [where, function] : pci_) {
    if (function->PortAccess(port, width, &value, true)) return;
  }
  std::uint16_t base = 0;
  if (PortRange* range = FindPortRange(port, &base)) {
    range->device->PortWrite(static_cast<std::uint16_t>(port - base), width, value);
  }
}

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void NoSuchLine(std::uint8_t line) {
  throw std::invalid_argument("interrupt line " + std::to_string(line) + " does not exist");
}

}  // namespace

// The line's level changes only when its first source asserts it or its last one lets go.
void SimBus::DriveInterrupt(const void* source, std::uint8_t line, bool asserted) {
  if (line >= kInterruptLines) [[unlikely]]
    NoSuchLine(line);
  LineSources& sources = interrupt_sources_[line];
  if (asserted) {
    // The line is already high, so a further source changes only the bookkeeping and no listener
    // is told.
    if (sources.count != 0) return DriveSharedLine(sources, source, asserted);
    sources.first = source;
    sources.count = 1;
  } else {
    // Only the sole asserting source can lower the line here; a release by anyone else, or on an
    // idle line, is sorted out in DriveSharedLine.
    if (sources.count != 1 || sources.first != source) {
      return DriveSharedLine(sources, source, asserted);
    }
    sources.count = 0;
  }
  // Control gets here only when the level really changes, so a toggle is right both ways. It is
  // done before the listeners run, so InterruptAsserted already gives them the new level.
  asserted_lines_ = static_cast<std::uint16_t>(asserted_lines_ ^ (1u << line));
  if (interrupt_listeners_.size() == 1) {  // the host alone: its call ends this one
    // Copied because the listener may add another one, which can move the vector's storage during
    // the call.
    const InterruptListenerEntry only = interrupt_listeners_.front();
    return only.listener(only.context, line, asserted);
  }
  TellInterruptListeners(line, asserted);
}

// Handles the cases that leave the level alone. While count is not 0, it equals 1 (for `first`)
// plus the size of `others`. With A and B asserting, first is A, others holds B and count is 2;
// when A lets go, B becomes first, others is empty and count is 1.
void SimBus::DriveSharedLine(LineSources& sources, const void* source, bool asserted) {
  if (sources.count == 0) return;  // nothing asserts the line: nothing lets go
  std::vector<const void*>& others = sources.others;
  const auto other = std::find(others.begin(), others.end(), source);
  const bool asserting = sources.first == source || other != others.end();
  if (asserted) {
    // A source that asserts again is not counted twice, so one release is enough to undo it.
    if (!asserting) {
      others.push_back(source);
      ++sources.count;
    }
    return;
  }
  // A release by a source that does not assert the line must not take away another's assertion.
  if (!asserting) return;
  // More than one asserts the line here: one of the others takes the place of `source`.
  if (sources.first == source) {
    sources.first = others.back();
  } else {
    *other = others.back();
  }
  // The last entry has taken the place of the one that left, so dropping it keeps each source
  // once. The order of `others` carries no meaning.
  others.pop_back();
  --sources.count;
}

void SimBus::TellInterruptListeners(std::uint8_t line, bool asserted) {
  // A listener may add listeners; those hear the next change.
  const std::size_t listeners = interrupt_listeners_.size();
  for (std::size_t i = 0; i < listeners; ++i) {
    // Taken by value, since a listener that adds another may reallocate the vector while it is
    // being called.
    const InterruptListenerEntry entry = interrupt_listeners_[i];
    entry.listener(entry.context, line, asserted);
  }
}

bool SimBus::InterruptAsserted(std::uint8_t line) const {
  // A line that does not exist reads as not asserted, whereas DriveInterrupt throws for it. The
  // range test also comes first to keep the shift in bounds.
  return line < kInterruptLines && (asserted_lines_ & (1u << line)) != 0;
}

void SimBus::Append(const BusAccess& access) {
  trace_.push_back(access);
}

void SimBus::OnInterruptChange(InterruptListener listener, void* context) {
  // The context is kept as a bare pointer, so it must stay valid for as long as the line levels
  // can change.
  interrupt_listeners_.push_back(InterruptListenerEntry{listener, context});
}

void SimBus::OnInterruptChange(std::function<void(std::uint8_t, bool)> cb) {
  // The address of the stored callable becomes the listener's context, so the container must not
  // move its elements when it grows.
  std::function<void(std::uint8_t, bool)>& callable =
      interrupt_callables_.emplace_back(std::move(cb));
  // The lambda captures nothing, which lets it convert to the plain function pointer; it finds the
  // callable through its context. Both forms thus share one list and one calling order.
  OnInterruptChange(
      [](void* context, std::uint8_t line, bool asserted) {
        (*static_cast<std::function<void(std::uint8_t, bool)>*>(context))(line, asserted);
      },
      &callable);
}

}  // namespace vr::hw
