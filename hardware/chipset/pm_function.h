// The south bridge's power-management function on PCI: vendor 0x8086, device 0x7113,
// class 0x068000 (other bridge), no BARs. Configuration dword 0x40 holds the I/O base of its
// power-management block: bits 15-6 are the base (64-port aligned) and take writes, bit 0
// reads 1 (the I/O space indicator), the other bits read 0. The block itself answers on the
// bus wherever the machine's firmware attached it; the function only holds its address.
#pragma once

#include <cstdint>

#include "chipset/pm_block.h"
#include "pci/pci_function.h"

namespace vr::hw {

class PmFunction final : public PciFunction {
 public:
  static constexpr std::uint16_t kVendor = 0x8086;
  static constexpr std::uint16_t kDevice = 0x7113;
  static constexpr std::uint16_t kPmBase = 0x40;
  static constexpr std::uint32_t kPmBaseMask = 0x0000FFC0;
  static constexpr std::uint32_t kPmBaseIoIndicator = 0x00000001;

  PmFunction();

  // The base the function holds (indicator bit cleared).
  std::uint16_t PmBaseAddress() const;
  PmBlock& Block() { return block_; }
  const PmBlock& Block() const { return block_; }

 protected:
  std::uint32_t BarRead(int bar, std::uint32_t offset, unsigned width) override;
  void BarWrite(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) override;
  void DeviceConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value) override;

 private:
  PmBlock block_;
};

}  // namespace vr::hw
