// The in-process implementation of the bus: routes configuration, memory and port accesses
// to the attached device models, implements PCI configuration mechanism #1, and can record
// every access for tests.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bus/bus.h"

namespace vr::hw {

class PciFunction;

// A device that answers a range of processor I/O ports (legacy boards, chipset blocks).
class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual std::uint32_t PortRead(std::uint16_t offset, unsigned width) = 0;
  virtual void PortWrite(std::uint16_t offset, unsigned width, std::uint32_t value) = 0;
};

// A device that answers a range of memory-space addresses outside PCI (the register window
// of a legacy board in the adapter memory hole).
class MemoryDevice {
 public:
  virtual ~MemoryDevice() = default;
  virtual std::uint32_t MemoryRead(std::uint32_t offset, unsigned width) = 0;
  virtual void MemoryWrite(std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
};

// One recorded bus access.
struct BusAccess {
  enum class Kind { ConfigRead, ConfigWrite, MemoryRead, MemoryWrite, PortRead, PortWrite };
  Kind kind;
  // Memory address, port, or for config accesses the mechanism #1 layout without the
  // enable bit: bus << 16 | device << 11 | function << 8 | offset (ConfigAddress()).
  std::uint64_t address;
  unsigned width;
  std::uint32_t value;  // value read or written
  bool operator==(const BusAccess&) const = default;
};
std::uint64_t ConfigAddress(PciAddress function, std::uint16_t offset);
// For example "mem write 0xF0000012 w2 0x0004", "port read 0x0300 w1 0x00",
// "config read 00:03.0 0x04 w4 0x02800007".
std::string ToString(const BusAccess& access);

// Routing: configuration accesses go to the function attached at the address; memory
// accesses to the PCI functions whose enabled memory BARs decode them; port accesses to
// mechanism #1, then to the functions' enabled I/O BARs, then to the attached port
// devices. What nothing decodes reads all ones and is dropped when written. Accesses of a
// width other than 1, 2 or 4 throw std::invalid_argument (the host's mistake).
//
// Mechanism #1: a 32-bit access to 0xCF8 reaches CONFIG_ADDRESS (bit 31 enable, bus
// 23-16, device 15-11, function 10-8, register 7-2); while it is enabled, an access of any
// width to 0xCFC-0xCFF reaches the selected dword at the byte lane of the port. Other
// accesses to these ports are ordinary port accesses.
class SimBus final : public Bus {
 public:
  static constexpr std::uint16_t kConfigAddressPort = 0xCF8;
  static constexpr std::uint16_t kConfigDataPort = 0xCFC;
  static constexpr std::uint32_t kConfigEnable = 0x80000000;
  static constexpr std::uint8_t kInterruptLines = 16;

  explicit SimBus(PhysicalMemory& ram)
      : ram_(ram), decode_changes_(std::make_shared<std::uint64_t>(0)) {}

  // Attaching: the bus does not own the devices; they must outlive it. A second function
  // at one address, a function attached to another bus, an overlapping port range, or
  // detaching a range that is not attached throws std::invalid_argument.
  void AttachPci(PciAddress address, PciFunction& function);
  void AttachPorts(std::uint16_t base, std::uint16_t length, PortDevice& device);
  void DetachPorts(std::uint16_t base);
  void AttachMemory(std::uint64_t base, std::uint32_t length, MemoryDevice& device);

  // Bus trace: while recording, every access made through this interface is appended,
  // decoded or not. A mechanism #1 data access is recorded once, as the config access it
  // becomes; a CONFIG_ADDRESS access as a port access. Starting and stopping count as
  // decode changes: a route made while the bus did not record may then skip telling it of
  // its accesses (bus/memory_route.h) until the next change.
  void StartRecording() {
    recording_ = true;
    trace_.clear();
    ++*decode_changes_;
  }
  std::vector<BusAccess> StopRecording() {
    recording_ = false;
    ++*decode_changes_;
    return std::move(trace_);
  }
  const std::vector<BusAccess>& Trace() const { return trace_; }

  bool PciPresent(PciAddress address) override;
  std::uint32_t PciConfigRead(PciAddress address, std::uint16_t offset, unsigned width) override;
  void PciConfigWrite(PciAddress address, std::uint16_t offset, unsigned width,
                      std::uint32_t value) override;
  std::uint32_t MemoryRead(std::uint64_t address, unsigned width) override;
  void MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) override;
  // A route to the BAR holding `address` when it alone decodes its whole range (no memory
  // device and no other BAR overlaps it): then every access there goes where the routing
  // below would send it. Otherwise, or when nothing decodes the address, an empty route,
  // good until the decoding changes.
  void RouteMemory(std::uint64_t address, MemoryRoute& route) override;
  void RecordRouted(bool write, std::uint64_t address, unsigned width,
                    std::uint32_t value) override {
    Record(write ? BusAccess::Kind::MemoryWrite : BusAccess::Kind::MemoryRead, address, width,
           value);
  }
  std::uint32_t PortRead(std::uint16_t port, unsigned width) override;
  void PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) override;
  PhysicalMemory& Ram() override { return ram_; }
  void DriveInterrupt(const void* source, std::uint8_t line, bool asserted) override;
  bool InterruptAsserted(std::uint8_t line) const override;
  void OnInterruptChange(InterruptListener listener, void* context) override;
  void OnInterruptChange(std::function<void(std::uint8_t, bool)> cb) override;

 private:
  struct PortRange {
    std::uint16_t length;
    PortDevice* device;
  };
  PciFunction* FindPci(PciAddress address);
  std::optional<std::pair<PciAddress, std::uint16_t>> ConfigDataTarget(std::uint16_t port) const;
  std::uint32_t ConfigReadUnrecorded(PciAddress address, std::uint16_t offset, unsigned width);
  void ConfigWriteUnrecorded(PciAddress address, std::uint16_t offset, unsigned width,
                             std::uint32_t value);
  std::uint32_t RoutePortRead(std::uint16_t port, unsigned width);
  void RoutePortWrite(std::uint16_t port, unsigned width, std::uint32_t value);
  PortRange* FindPortRange(std::uint16_t port, std::uint16_t* base);
  // Inline, with the append out of line, so that the access path carries no vector growth.
  void Record(BusAccess::Kind kind, std::uint64_t address, unsigned width, std::uint32_t value) {
    if (recording_) [[unlikely]]
      Append(BusAccess{kind, address, width, value});
  }
  [[gnu::noinline]] void Append(const BusAccess& access);

  PhysicalMemory& ram_;
  std::map<PciAddress, PciFunction*> pci_;
  std::map<std::uint16_t, PortRange> ports_;  // by base
  struct MemoryRange {
    std::uint32_t length;
    MemoryDevice* device;
  };
  std::map<std::uint64_t, MemoryRange> memory_;  // by base

  // Memory-space routing as tables of what answers where, in the order routing tries
  // them: the memory devices (an access must lie wholly inside one), then each PCI
  // function's enabled memory BARs, functions by address and BARs by number (the BAR holds
  // the access's first byte). Every register access of a driver comes this way; the tables
  // make it a short scan instead of a walk through every function and BAR. They are built
  // at the first access after `decode_changes_` moved: attaching a function or a memory
  // device, and every write to a function's BARs or command register (the functions count
  // those themselves, however they are written), move it.
  struct DeviceTarget {
    std::uint64_t base;
    std::uint64_t length;
    MemoryDevice* device;
  };
  struct BarTarget {
    std::uint64_t base;
    std::uint64_t size;
    PciFunction* function;
    int bar;
  };
  void BuildMemoryTargets();
  void UpdateMemoryTargets() {
    if (*decode_changes_ != memory_targets_built_) [[unlikely]]
      BuildMemoryTargets();
  }
  const DeviceTarget* FindDeviceTarget(std::uint64_t address, unsigned width) const {
    for (const DeviceTarget& target : device_targets_) {
      if (address >= target.base && address - target.base + width <= target.length) return &target;
    }
    return nullptr;
  }
  // A driver makes run after run of accesses to one window: the BAR found last is tried
  // first. Only while no two BAR targets overlap, so that the one holding an address is the
  // only one (as every firmware assignment has it); otherwise the scan in routing order
  // decides every time. (An address below a base wraps to far beyond any size.)
  const BarTarget* FindBarTarget(std::uint64_t address) {
    if (last_bar_ != nullptr && address - last_bar_->base < last_bar_->size) return last_bar_;
    for (const BarTarget& target : bar_targets_) {
      if (address - target.base < target.size) {
        if (bar_targets_disjoint_) last_bar_ = &target;
        return &target;
      }
    }
    return nullptr;
  }
  std::vector<DeviceTarget> device_targets_;
  std::vector<BarTarget> bar_targets_;
  bool bar_targets_disjoint_ = true;
  const BarTarget* last_bar_ = nullptr;            // into bar_targets_, forgotten at every build
  std::shared_ptr<std::uint64_t> decode_changes_;  // shared with the attached functions
  std::uint64_t memory_targets_built_ = ~std::uint64_t{0};  // decode_changes_ when built
  std::uint32_t config_address_ = 0;  // mechanism #1 CONFIG_ADDRESS (port 0xCF8)
  // The sources asserting one line. Nearly always one at most (the lines move with every
  // frame): the first is kept in place, any further ones in a short list.
  struct LineSources {
    std::size_t count = 0;
    const void* first = nullptr;      // while count > 0
    std::vector<const void*> others;  // count - 1 of them
  };
  std::array<LineSources, kInterruptLines> interrupt_sources_;
  // A change that leaves the line's level as it is: one more or one fewer source beside
  // the others, or one that is not asserting letting go. Apart from DriveInterrupt, whose
  // common changes then need no frame of their own.
  [[gnu::noinline]] static void DriveSharedLine(LineSources& sources, const void* source,
                                                bool asserted);
  // Bit n set while line n has a source asserting it: the host asks at every register access.
  std::uint16_t asserted_lines_ = 0;
  struct InterruptListenerEntry {
    InterruptListener listener;
    void* context;
  };
  std::vector<InterruptListenerEntry> interrupt_listeners_;
  void TellInterruptListeners(std::uint8_t line, bool asserted);
  // The callables listening, each the context of its entry above (a deque: they stay put).
  std::deque<std::function<void(std::uint8_t, bool)>> interrupt_callables_;
  bool recording_ = false;
  std::vector<BusAccess> trace_;
};

}  // namespace vr::hw
