/*
 * Presents a PCI function whose one special register holds an I/O base. Configuration writes are
 * split into bytes so that this register's fixed bits hold at any width, and PmBaseAddress() reads
 * the base back.
 */
#include "chipset/pm_function.h"

#include <stdexcept>

namespace vr::hw {
namespace {

constexpr std::uint32_t kOtherBridgeClass = 0x068000;
constexpr std::uint8_t kRevision = 0x02;

PciFunction::Identity PmIdentity() {
  PciFunction::Identity identity{PmFunction::kVendor, PmFunction::kDevice, kRevision,
                                 kOtherBridgeClass};
  identity.interrupt_pin = 0;
  return identity;
}

}  // namespace

PmFunction::PmFunction() : PciFunction(PmIdentity(), {}) {
  // The indicator lies in the lowest byte, so one store suffices; DeviceConfigWrite() sets it
  // again on later writes.
  config_[kPmBase] = kPmBaseIoIndicator;
}

std::uint16_t PmFunction::PmBaseAddress() const {
  return static_cast<std::uint16_t>(ConfigRead(kPmBase, 4) & kPmBaseMask);
}

// No BAR is implemented, so nothing is ever decoded through one.
std::uint32_t PmFunction::BarRead(int bar, std::uint32_t, unsigned) {
  throw std::logic_error("power-management function has no BAR" + std::to_string(bar));
}

void PmFunction::BarWrite(int bar, std::uint32_t, unsigned, std::uint32_t) {
  throw std::logic_error("power-management function has no BAR" + std::to_string(bar));
}

// The base register keeps bits 15-6 and its indicator bit; the rest of the device-specific
// space is plain storage.
void PmFunction::DeviceConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value) {
  for (unsigned i = 0; i < width; ++i) {
    const auto at = static_cast<std::uint16_t>(offset + i);
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (at >= kPmBase && at < kPmBase + 4) {
      const unsigned lane = 8 * (at - kPmBase);
      // The masks are shifted to the byte at hand. A 4-byte write of 0x12345678 stores 0x41, 0x56,
      // 0 and 0, which reads back as 0x00005641.
      const auto writable = static_cast<std::uint8_t>(kPmBaseMask >> lane);
      const auto fixed = static_cast<std::uint8_t>(kPmBaseIoIndicator >> lane);
      config_[at] = static_cast<std::uint8_t>((byte & writable) | fixed);
    } else {
      // Passed on singly, so a write crossing the register's edge is handled correctly on both
      // sides.
      PciFunction::DeviceConfigWrite(at, 1, byte);
    }
  }
}

}  // namespace vr::hw
