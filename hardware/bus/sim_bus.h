// The in-process implementation of the bus: routes configuration, memory and port accesses
// to the attached device models, implements PCI configuration mechanism #1, and can record
// every access for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

// One recorded bus access.
struct BusAccess {
  enum class Kind { ConfigRead, ConfigWrite, MemoryRead, MemoryWrite, PortRead, PortWrite };
  Kind kind;
  std::uint64_t address;  // memory address, port, or (device << 8 | offset) for config
  unsigned width;
  std::uint32_t value;    // value read or written
  bool operator==(const BusAccess&) const = default;
};
std::string ToString(const BusAccess& access);

class SimBus final : public Bus {
 public:
  explicit SimBus(PhysicalMemory& ram) : ram_(ram) {}

  // Attaching: the bus does not own the devices; they must outlive it.
  void AttachPci(PciAddress address, PciFunction& function);
  void AttachPorts(std::uint16_t base, std::uint16_t length, PortDevice& device);
  void DetachPorts(std::uint16_t base);

  // Bus trace: while recording, every access made through this interface is appended.
  void StartRecording() { recording_ = true; trace_.clear(); }
  std::vector<BusAccess> StopRecording() { recording_ = false; return std::move(trace_); }
  const std::vector<BusAccess>& Trace() const { return trace_; }

  bool PciPresent(PciAddress address) override;
  std::uint32_t PciConfigRead(PciAddress address, std::uint16_t offset, unsigned width) override;
  void PciConfigWrite(PciAddress address, std::uint16_t offset, unsigned width,
                      std::uint32_t value) override;
  std::uint32_t MemoryRead(std::uint64_t address, unsigned width) override;
  void MemoryWrite(std::uint64_t address, unsigned width, std::uint32_t value) override;
  std::uint32_t PortRead(std::uint16_t port, unsigned width) override;
  void PortWrite(std::uint16_t port, unsigned width, std::uint32_t value) override;
  PhysicalMemory& Ram() override { return ram_; }
  void DriveInterrupt(const void* source, std::uint8_t line, bool asserted) override;
  bool InterruptAsserted(std::uint8_t line) const override;
  void OnInterruptChange(std::function<void(std::uint8_t, bool)> cb) override;

 private:
  struct PortRange {
    std::uint16_t length;
    PortDevice* device;
  };
  PciFunction* FindPci(PciAddress address);
  void Record(BusAccess::Kind kind, std::uint64_t address, unsigned width, std::uint32_t value);

  PhysicalMemory& ram_;
  std::map<PciAddress, PciFunction*> pci_;
  std::map<std::uint16_t, PortRange> ports_;  // by base
  std::uint32_t config_address_ = 0;         // mechanism #1 CONFIG_ADDRESS (port 0xCF8)
  std::map<std::uint8_t, std::map<const void*, bool>> interrupt_sources_;
  std::vector<std::function<void(std::uint8_t, bool)>> interrupt_listeners_;
  bool recording_ = false;
  std::vector<BusAccess> trace_;
};

}  // namespace vr::hw
