/*
 * Keeps the 256-byte configuration space of a type-0 PCI function and routes memory and port
 * accesses to the BAR that decodes them. Configuration writes below the device-specific area go
 * byte by byte through per-register rules, while those above go whole to DeviceConfigWrite, which
 * a derived function can override. Each BAR's value is held in bar_values_ for decoding and
 * mirrored in config_ for reads, and WriteBarByte keeps the two equal. An access passes the
 * command register's space enable, then Decode finds the BAR and calls the derived function's
 * BarRead or BarWrite with an offset into it.
 */
#include "pci/pci_function.h"

#include <bit>
#include <sstream>
#include <stdexcept>

namespace vr::hw {
namespace {

constexpr std::uint16_t kConfigSpaceSize = 256;
constexpr std::uint16_t kBarCount = 6;
// The first offset past the last BAR, so range tests use it as an exclusive bound.
constexpr std::uint16_t kBarEnd = PciFunction::kBar0 + 4 * kBarCount;
constexpr std::uint16_t kCacheLineSize = 0x0C;
constexpr std::uint16_t kLatencyTimer = 0x0D;

constexpr std::uint32_t kIoBarTypeBits = 0x1;          // bit 0: I/O space indicator
constexpr std::uint32_t kIoBarReadOnlyBits = 0x3;      // bits 1-0
constexpr std::uint32_t kMemoryBarReadOnlyBits = 0xF;  // 32-bit, non-prefetchable: bits 3-0

// Stores raw bytes with no bounds check and no regard for read-only bits; callers check the offset
// or pass a fixed register.
void PutLittleEndian(std::array<std::uint8_t, 256>& space, std::uint16_t offset, unsigned width,
                     std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    space[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// The width holds only for the next item written, so it is set after the prefix. Hex(0x4, 2) gives
// 0x04, and a longer value is not cut.
std::string Hex(unsigned value, int digits) {
  std::ostringstream out;
  out << "0x" << std::hex << std::uppercase;
  out.width(digits);
  out.fill('0');
  out << value;
  return out.str();
}

// The default way into a BAR: ReadBar and WriteBar with the BAR's number, the function
// being the context.
template <int kBar>
std::uint32_t ReadThroughBar(void* function, std::uint32_t offset, unsigned width) {
  return static_cast<PciFunction*>(function)->ReadBar(kBar, offset, width);
}
template <int kBar>
void WriteThroughBar(void* function, std::uint32_t offset, unsigned width, std::uint32_t value) {
  static_cast<PciFunction*>(function)->WriteBar(kBar, offset, width, value);
}
// The word forms fix the width at 2, so their callers need not pass it.
template <int kBar>
std::uint32_t ReadWordThroughBar(void* function, std::uint32_t offset) {
  return static_cast<PciFunction*>(function)->ReadBar(kBar, offset, 2);
}
template <int kBar>
void WriteWordThroughBar(void* function, std::uint32_t offset, std::uint32_t value) {
  static_cast<PciFunction*>(function)->WriteBar(kBar, offset, 2, value);
}
// Plain function pointers cannot carry a BAR number, so each BAR gets its own instances of the
// templates, with the number compiled in.
struct ThroughBar {
  std::uint32_t (*read)(void*, std::uint32_t, unsigned);
  void (*write)(void*, std::uint32_t, unsigned, std::uint32_t);
  std::uint32_t (*read_word)(void*, std::uint32_t);
  void (*write_word)(void*, std::uint32_t, std::uint32_t);
};
template <int kBar>
constexpr ThroughBar Through() {
  return {&ReadThroughBar<kBar>, &WriteThroughBar<kBar>, &ReadWordThroughBar<kBar>,
          &WriteWordThroughBar<kBar>};
}
// Indexed by BAR number, so the entries must stay in order.
constexpr std::array<ThroughBar, kBarCount> kThroughBar{{
    Through<0>(),
    Through<1>(),
    Through<2>(),
    Through<3>(),
    Through<4>(),
    Through<5>(),
}};

}  // namespace

// A BAR number outside 0 to 5 throws std::out_of_range; a negative one becomes a huge index and
// throws too. The result holds `this` as its context, so it must not outlive the function.
PciFunction::BarAccess PciFunction::AccessOfBar(int bar) {
  const ThroughBar& through = kThroughBar.at(static_cast<std::size_t>(bar));
  return BarAccess{through.read, through.write, this, through.read_word, through.write_word};
}

void PciFunction::CheckConfigAccess(std::uint16_t offset, unsigned width) {
  // The width is tested first, so a width of 0 never reaches the modulo. Offset 0xFE with width 4
  // fails on alignment, since 254 % 4 is 2.
  const bool width_ok = width == 1 || width == 2 || width == 4;
  if (!width_ok || offset % width != 0 || offset + width > kConfigSpaceSize) {
    throw std::invalid_argument("PCI configuration access at offset " + Hex(offset, 2) +
                                " with width " + std::to_string(width) +
                                ": needs width 1, 2 or 4, naturally aligned, inside 256 bytes");
  }
}

PciFunction::PciFunction(const Identity& identity, std::array<Bar, 6> bars) : bars_(bars) {
  for (std::size_t i = 0; i < bars_.size(); ++i) {
    const Bar& bar = bars_[i];
    // The minimum follows from the read-only low bits: two in an I/O BAR leave 4 bytes as the
    // smallest size, four in a memory BAR leave 16. The power of two lets size - 1 serve as the
    // offset mask. BARs of kind None skip the check.
    const std::uint32_t minimum = bar.kind == Bar::Kind::Io ? 4 : 16;
    if (bar.kind != Bar::Kind::None && (bar.size < minimum || !std::has_single_bit(bar.size))) {
      throw std::invalid_argument("BAR" + std::to_string(i) + " size " + std::to_string(bar.size) +
                                  " is not a power of two of at least " + std::to_string(minimum));
    }
  }
  // Zero means there is no capability list and is accepted as it is.
  if (identity.capabilities_pointer != 0 &&
      (identity.capabilities_pointer < kDeviceSpecific || identity.capabilities_pointer % 4 != 0)) {
    throw std::invalid_argument("capabilities pointer " + Hex(identity.capabilities_pointer, 2) +
                                " must be dword aligned at 0x40 or above");
  }
  // The identity goes straight into config_ because WriteHeaderByte ignores writes to these
  // registers.
  PutLittleEndian(config_, kVendorId, 2, identity.vendor_id);
  PutLittleEndian(config_, kVendorId + 2, 2, identity.device_id);
  config_[kRevision] = identity.revision;
  PutLittleEndian(config_, kClassCode, 3, identity.class_code);
  config_[kHeaderType] = 0x00;  // type 0, single function
  PutLittleEndian(config_, kSubsystemVendorId, 2, identity.subsystem_vendor_id);
  PutLittleEndian(config_, kSubsystemVendorId + 2, 2, identity.subsystem_id);
  config_[kCapabilitiesPointer] = identity.capabilities_pointer;
  config_[kInterruptPin] = identity.interrupt_pin;
  if (identity.capabilities_pointer != 0) {
    PutLittleEndian(config_, kStatus, 2, kStatusCapabilitiesList);
  }
  // Writing zeros sets the fixed type bits, so an I/O BAR reads 0x1 before the host gives it an
  // address.
  for (int i = 0; i < kBarCount; ++i) {
    for (unsigned byte = 0; byte < 4; ++byte) WriteBarByte(i, byte, 0);
  }
}

std::uint32_t PciFunction::ConfigRead(std::uint16_t offset, unsigned width) const {
  CheckConfigAccess(offset, width);
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(config_[offset + i]) << (8 * i);
  }
  return value;
}

void PciFunction::ConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value) {
  CheckConfigAccess(offset, width);
  // An aligned access of up to 4 bytes cannot straddle this dword-aligned boundary, so testing the
  // first byte settles it for all of them.
  if (offset >= kDeviceSpecific) {
    DeviceConfigWrite(offset, width, value);
    return;
  }
  bool command_written = false;
  for (unsigned i = 0; i < width; ++i) {
    const auto at = static_cast<std::uint16_t>(offset + i);
    WriteHeaderByte(at, static_cast<std::uint8_t>(value >> (8 * i)));
    command_written |= at == kCommand || at == kCommand + 1;
  }
  // Called once, after all bytes are stored, so the override sees the whole new command word and
  // not one half of it.
  if (command_written) CommandChanged();
}

// One byte of the type-0 header. Registers not named here are read only.
void PciFunction::WriteHeaderByte(std::uint16_t offset, std::uint8_t value) {
  // Offset 0x15, for example, is byte 1 of BAR1: (0x15 - 0x10) / 4 is 1 and the remainder is 1.
  if (offset >= kBar0 && offset < kBarEnd) {
    WriteBarByte((offset - kBar0) / 4, (offset - kBar0) % 4, value);
    return;
  }
  switch (offset) {
    case kCommand:
    case kCommand + 1: {
      // The 16-bit mask is shifted to the byte being written; bits outside it are stored as 0,
      // whatever the host wrote.
      const auto writable =
          static_cast<std::uint8_t>(kCommandWritable >> (8 * (offset - kCommand)));
      config_[offset] = value & writable;
      DecodeChanged();  // the space enables
      break;
    }
    case kStatus:
    case kStatus + 1: {
      // A 1 clears its bit and a 0 leaves it, so the host can acknowledge one event without losing
      // another. Ones on bits outside the mask do nothing.
      const auto clears =
          static_cast<std::uint8_t>(kStatusWriteOneToClear >> (8 * (offset - kStatus)));
      config_[offset] &= static_cast<std::uint8_t>(~(value & clears));
      break;
    }
    case kCacheLineSize:
    case kLatencyTimer:
    case kInterruptLine:
      config_[offset] = value;
      break;
    default:
      break;
  }
}

// A BAR keeps only the address bits its size allows, so that writing all ones reads back
// the size mask; the type bits are fixed.
void PciFunction::WriteBarByte(int bar, unsigned byte, std::uint8_t value) {
  // For a BAR of kind None both masks stay 0, so it reads as zero whatever is written.
  const Bar& b = bars_[bar];
  std::uint32_t writable = 0;
  std::uint32_t type = 0;
  if (b.kind == Bar::Kind::Io) {
    // For a 32-byte window the mask is 0xFFFFFFE0, so writing all ones reads back 0xFFFFFFE1 from
    // an I/O BAR and 0xFFFFFFE0 from a memory BAR.
    writable = ~(b.size - 1) & ~kIoBarReadOnlyBits;
    type = kIoBarTypeBits;
  } else if (b.kind == Bar::Kind::Memory) {
    writable = ~(b.size - 1) & ~kMemoryBarReadOnlyBits;
  }
  const unsigned shift = 8 * byte;
  const std::uint32_t lane = 0xFFu << shift;
  const std::uint32_t written = (static_cast<std::uint32_t>(value) << shift) & writable;
  // Only the written byte's lane changes. A 4-byte write arrives as four calls, so the base passes
  // through partly updated values, with DecodeChanged called after each.
  bar_values_[bar] = (bar_values_[bar] & ~lane) | ((written | type) & lane);
  PutLittleEndian(config_, static_cast<std::uint16_t>(kBar0 + 4 * bar), 4, bar_values_[bar]);
  DecodeChanged();
}

// The default makes the whole device-specific area plain storage; an override must apply any
// read-only or write-one-to-clear bits itself.
void PciFunction::DeviceConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value) {
  PutLittleEndian(config_, offset, width, value);
}

// Read on every memory and port access the function decodes: straight from the header.
std::uint16_t PciFunction::Command() const {
  return static_cast<std::uint16_t>(config_[kCommand] | config_[kCommand + 1] << 8);
}

std::uint16_t PciFunction::Status() const {
  return static_cast<std::uint16_t>(ConfigRead(kStatus, 2));
}

// For the function's own use, to record events: the bits are ORed in and stay until the host
// writes them as 1. Any other bit throws before the register changes.
void PciFunction::SetStatusBits(std::uint16_t bits) {
  if ((bits & ~kStatusWriteOneToClear) != 0) {
    throw std::invalid_argument("status bits " + Hex(bits, 4) +
                                " include bits that are not event bits");
  }
  PutLittleEndian(config_, kStatus, 2, Status() | bits);
}

// Gives the programmed address without the type bits, whether or not the command register enables
// the space. An unused BAR gives 0.
std::uint32_t PciFunction::BarAddress(int bar) const {
  switch (bars_.at(bar).kind) {
    case Bar::Kind::Io:
      return bar_values_[bar] & ~kIoBarReadOnlyBits;
    case Bar::Kind::Memory:
      return bar_values_[bar] & ~kMemoryBarReadOnlyBits;
    case Bar::Kind::None:
      break;
  }
  return 0;
}

// Zero means "does not decode": the BAR is of another kind or its address is still 0. The index is
// not checked here; callers loop over the six BARs.
std::uint32_t PciFunction::DecodingBase(int bar, Bar::Kind kind) const {
  if (bars_[bar].kind != kind) return 0;
  const std::uint32_t read_only =
      kind == Bar::Kind::Io ? kIoBarReadOnlyBits : kMemoryBarReadOnlyBits;
  return bar_values_[bar] & ~read_only;
}

bool PciFunction::Decode(Bar::Kind kind, std::uint64_t address, unsigned width,
                         std::uint32_t* value, bool write) {
  for (int i = 0; i < kBarCount; ++i) {
    const std::uint32_t base = DecodingBase(i, kind);
    // The test against the base comes before the subtraction, which would otherwise wrap. With
    // base 0xE000 and size 32, 0xE01F gives offset 31 and 0xE020 falls outside.
    if (base == 0 || address < base || address - base >= bars_[i].size) continue;
    const auto offset = static_cast<std::uint32_t>(address - base);
    // `value` is the input of a write and the output of a read; it is left alone when no BAR
    // matches. If ranges overlap, the lowest-numbered BAR takes the access.
    if (write) {
      BarWrite(i, offset, width, *value);
    } else {
      *value = BarRead(i, offset, width);
    }
    return true;
  }
  return false;
}

std::vector<PciFunction::DecodedRange> PciFunction::DecodedRanges(Bar::Kind kind) const {
  // Lists what Decode would accept at this moment, using the same base and enable rules. The list
  // goes stale when a BAR or the command register is written.
  const std::uint16_t enable = kind == Bar::Kind::Io ? kCommandIoSpace : kCommandMemorySpace;
  std::vector<DecodedRange> ranges;
  if (kind == Bar::Kind::None || (Command() & enable) == 0) return ranges;
  for (int i = 0; i < kBarCount; ++i) {
    const std::uint32_t base = DecodingBase(i, kind);
    if (base != 0) ranges.push_back(DecodedRange{i, base, bars_[i].size});
  }
  return ranges;
}

bool PciFunction::MemoryAccess(std::uint64_t address, unsigned width, std::uint32_t* value,
                               bool write) {
  // With the space disabled the access is refused before any BAR is looked at; false tells the
  // caller that this function did not claim it.
  if ((Command() & kCommandMemorySpace) == 0) return false;
  return Decode(Bar::Kind::Memory, address, width, value, write);
}

bool PciFunction::PortAccess(std::uint16_t port, unsigned width, std::uint32_t* value, bool write) {
  if ((Command() & kCommandIoSpace) == 0) return false;
  return Decode(Bar::Kind::Io, port, width, value, write);
}

}  // namespace vr::hw
