// A PCI function with a type-0 configuration header: identity, command and status (status
// bits write-one-to-clear), base address registers with the standard sizing behaviour,
// interrupt line and pin, and a capability list. Subclasses decode their BARs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace vr::hw {

class PciFunction {
 public:
  virtual ~PciFunction() = default;

  // Configuration space access, width 1, 2 or 4, naturally aligned.
  std::uint32_t ConfigRead(std::uint16_t offset, unsigned width) const;
  void ConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value);

  // Decoding: when the command register enables the space and an address falls inside a
  // BAR of that kind, the access goes to BarRead/BarWrite with the offset inside the BAR.
  // Returns false when this function does not decode the address.
  bool MemoryAccess(std::uint64_t address, unsigned width, std::uint32_t* value, bool write);
  bool PortAccess(std::uint16_t port, unsigned width, std::uint32_t* value, bool write);

  // Standard register offsets and command bits.
  static constexpr std::uint16_t kVendorId = 0x00;
  static constexpr std::uint16_t kCommand = 0x04;
  static constexpr std::uint16_t kStatus = 0x06;
  static constexpr std::uint16_t kRevision = 0x08;
  static constexpr std::uint16_t kBar0 = 0x10;
  static constexpr std::uint16_t kInterruptLine = 0x3C;
  static constexpr std::uint16_t kCommandIoSpace = 0x0001;
  static constexpr std::uint16_t kCommandMemorySpace = 0x0002;
  static constexpr std::uint16_t kCommandBusMaster = 0x0004;

  std::uint16_t Command() const;
  std::uint16_t Status() const;
  bool BusMasterEnabled() const { return (Command() & kCommandBusMaster) != 0; }
  // Sets status bits, as the device does when an event occurs (e.g. a master abort).
  void SetStatusBits(std::uint16_t bits);

 protected:
  struct Bar {
    enum class Kind { None, Io, Memory } kind = Kind::None;
    std::uint32_t size = 0;  // power of two
  };
  struct Identity {
    std::uint16_t vendor_id, device_id;
    std::uint8_t revision;
    std::uint32_t class_code;  // 24 bits: base class, subclass, programming interface
    std::uint16_t subsystem_vendor_id = 0, subsystem_id = 0;
    std::uint8_t interrupt_pin = 1;  // INTA#
  };
  PciFunction(const Identity& identity, std::array<Bar, 6> bars);

  virtual std::uint32_t BarRead(int bar, std::uint32_t offset, unsigned width) = 0;
  virtual void BarWrite(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
  // Device-specific configuration registers (capabilities, offsets 0x40 and up). The
  // default keeps them as plain read/write bytes.
  virtual void DeviceConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value);
  // Called after any write to the command register.
  virtual void CommandChanged() {}

  std::array<std::uint8_t, 256> config_{};
  std::array<Bar, 6> bars_;
  std::array<std::uint32_t, 6> bar_values_{};
};

}  // namespace vr::hw
