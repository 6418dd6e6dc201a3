// The controller as a PCI function: vendor 0x1022, device 0x2000, the revision chosen per
// board (which makes the variant), class 0x020000 (Ethernet). BAR0 is a 32-byte I/O window
// and BAR1 a 32-byte memory window onto the same registers. A power-management capability
// sits at 0x40 with its control/status register at 0x44.
#pragma once

#include <cstdint>

#include "controller/tarvo_core.h"
#include "pci/pci_function.h"

namespace vr::hw {

struct TarvoPciBoard {
  std::uint8_t revision = 0x10;
  MacAddress station_address{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};
};

class TarvoPciController final : public PciFunction {
 public:
  static constexpr std::uint16_t kVendor = 0x1022;
  static constexpr std::uint16_t kDevice = 0x2000;
  static constexpr std::uint16_t kPmCapability = 0x40;
  static constexpr std::uint16_t kPmControlStatus = 0x44;

  TarvoPciController(VirtualClock& clock, const TarvoPciBoard& board);

  TarvoCore& Core() { return core_; }
  const TarvoCore& Core() const { return core_; }

 protected:
  std::uint32_t BarRead(int bar, std::uint32_t offset, unsigned width) override;
  void BarWrite(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) override;
  void DeviceConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value) override;

 private:
  TarvoCore core_;
};

}  // namespace vr::hw
