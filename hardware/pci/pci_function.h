// A PCI function with a type-0 configuration header: identity, command and status (status
// bits write-one-to-clear), base address registers with the standard sizing behaviour,
// interrupt line and pin, and a capability list. Subclasses decode their BARs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vr::hw {

class PciFunction {
 public:
  // A base address register: its kind and size (the subclass decodes it).
  struct Bar {
    enum class Kind { None, Io, Memory } kind = Kind::None;
    std::uint32_t size = 0;  // power of two
  };
  // What the read-only header registers hold.
  struct Identity {
    std::uint16_t vendor_id, device_id;
    std::uint8_t revision;
    std::uint32_t class_code;  // 24 bits: base class, subclass, programming interface
    std::uint16_t subsystem_vendor_id = 0, subsystem_id = 0;
    std::uint8_t interrupt_pin = 1;  // INTA#
    // First capability in configuration space (0x40 or above), 0 for none; the subclass
    // builds the list itself in config_.
    std::uint8_t capabilities_pointer = 0;
  };

  virtual ~PciFunction() = default;
  PciFunction(const PciFunction&) = delete;
  PciFunction& operator=(const PciFunction&) = delete;

  // Throws std::invalid_argument naming the offset and width unless the access has width
  // 1, 2 or 4, is naturally aligned and lies inside the 256-byte space: a bad access is the
  // host's mistake, not something a driver can make through the mechanism.
  static void CheckConfigAccess(std::uint16_t offset, unsigned width);

  // Configuration space access, width 1, 2 or 4, naturally aligned (checked as above).
  std::uint32_t ConfigRead(std::uint16_t offset, unsigned width) const;
  void ConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value);

  // Decoding: when the command register enables the space and an address falls inside a
  // BAR of that kind, the access goes to BarRead/BarWrite with the offset inside the BAR.
  // A BAR holding base 0 is taken as unassigned and decodes nothing. Returns false when
  // this function does not decode the address.
  bool MemoryAccess(std::uint64_t address, unsigned width, std::uint32_t* value, bool write);
  bool PortAccess(std::uint16_t port, unsigned width, std::uint32_t* value, bool write);

  // The same decoding as a list, for a bus that keeps a table of what answers where: the
  // BARs of `kind` that decode now (the space enabled in the command register, a base
  // assigned), in BAR order, the first holding an address being the one that takes it.
  // ReadBar and WriteBar make the access the bus decoded from such a range.
  struct DecodedRange {
    int bar;
    std::uint32_t base;
    std::uint32_t size;
  };
  std::vector<DecodedRange> DecodedRanges(Bar::Kind kind) const;
  std::uint32_t ReadBar(int bar, std::uint32_t offset, unsigned width) {
    return BarRead(bar, offset, width);
  }
  void WriteBar(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) {
    BarWrite(bar, offset, width, value);
  }
  // The accesses of one BAR as plain calls with `context`: the same accesses as ReadBar and
  // WriteBar of that BAR make. A bus keeps them in a route to the BAR and calls them for run
  // after run of accesses there. By default they go through ReadBar and WriteBar; a function
  // that has a shorter way to its registers offers that instead. The word forms are the
  // accesses of width 2, apart: most register files are reached 16 bits at a time.
  struct BarAccess {
    std::uint32_t (*read)(void* context, std::uint32_t offset, unsigned width);
    void (*write)(void* context, std::uint32_t offset, unsigned width, std::uint32_t value);
    void* context;
    std::uint32_t (*read_word)(void* context, std::uint32_t offset);
    void (*write_word)(void* context, std::uint32_t offset, std::uint32_t value);
  };
  virtual BarAccess AccessOfBar(int bar);
  // Every write that may change what the function decodes (a BAR byte, a command byte)
  // advances `counter`, so that the bus holding the same counter knows its table is out
  // of date before the next access. Shared, so that the bus and the function may go in
  // either order. A function counts for one bus at a time.
  void CountDecodeChanges(std::shared_ptr<std::uint64_t> counter) {
    decode_changes_ = std::move(counter);
  }
  // Whether a bus that is still there counts this function's decode changes.
  bool DecodeChangesCounted() const { return decode_changes_.use_count() > 1; }

  // Standard register offsets and command bits.
  static constexpr std::uint16_t kVendorId = 0x00;
  static constexpr std::uint16_t kCommand = 0x04;
  static constexpr std::uint16_t kStatus = 0x06;
  static constexpr std::uint16_t kRevision = 0x08;
  static constexpr std::uint16_t kClassCode = 0x09;
  static constexpr std::uint16_t kHeaderType = 0x0E;
  static constexpr std::uint16_t kBar0 = 0x10;
  static constexpr std::uint16_t kSubsystemVendorId = 0x2C;
  static constexpr std::uint16_t kCapabilitiesPointer = 0x34;
  static constexpr std::uint16_t kInterruptLine = 0x3C;
  static constexpr std::uint16_t kInterruptPin = 0x3D;
  static constexpr std::uint16_t kDeviceSpecific = 0x40;
  static constexpr std::uint16_t kCommandIoSpace = 0x0001;
  static constexpr std::uint16_t kCommandMemorySpace = 0x0002;
  static constexpr std::uint16_t kCommandBusMaster = 0x0004;
  // Writable command bits: I/O, memory, bus master, parity error response (6), SERR# (8).
  static constexpr std::uint16_t kCommandWritable = 0x0147;
  static constexpr std::uint16_t kStatusCapabilitiesList = 0x0010;  // read only
  // Event bits, cleared by writing 1: master data parity error (8), signaled target abort
  // (11), received target abort (12), received master abort (13), signaled system error
  // (14), detected parity error (15).
  static constexpr std::uint16_t kStatusWriteOneToClear = 0xF900;

  std::uint16_t Command() const;
  std::uint16_t Status() const;
  bool BusMasterEnabled() const { return (Command() & kCommandBusMaster) != 0; }
  // Sets status event bits (kStatusWriteOneToClear), as the device does when an event
  // occurs (e.g. a master abort); other bits throw std::invalid_argument.
  void SetStatusBits(std::uint16_t bits);
  // The address a BAR holds (type bits cleared); 0 when unassigned or not implemented.
  std::uint32_t BarAddress(int bar) const;

 protected:
  PciFunction(const Identity& identity, std::array<Bar, 6> bars);

  virtual std::uint32_t BarRead(int bar, std::uint32_t offset, unsigned width) = 0;
  virtual void BarWrite(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) = 0;
  // Device-specific configuration registers (capabilities, offsets 0x40 and up); the
  // access is already checked. Reads come from config_, so an override keeps config_ up
  // to date. The default keeps them as plain read/write bytes.
  virtual void DeviceConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value);
  // Called after any write to the command register.
  virtual void CommandChanged() {}

  // The header. The command register and the BARs change only through ConfigWrite, which
  // counts each change for the bus's decode table (CountDecodeChanges).
  std::array<std::uint8_t, 256> config_{};
  std::array<Bar, 6> bars_;

 private:
  void WriteHeaderByte(std::uint16_t offset, std::uint8_t value);
  void WriteBarByte(int bar, unsigned byte, std::uint8_t value);
  void DecodeChanged() {
    if (decode_changes_) ++*decode_changes_;
  }
  // The base BAR `bar` decodes `kind` at now, 0 when it does not (another kind, no base).
  std::uint32_t DecodingBase(int bar, Bar::Kind kind) const;
  bool Decode(Bar::Kind kind, std::uint64_t address, unsigned width, std::uint32_t* value,
              bool write);

  std::array<std::uint32_t, 6> bar_values_{};
  std::shared_ptr<std::uint64_t> decode_changes_;
};

}  // namespace vr::hw
