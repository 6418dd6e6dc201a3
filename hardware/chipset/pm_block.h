// The south bridge's power-management I/O block: 64 ports at the base its PCI function holds
// in configuration dword 0x40. Three 16-bit registers are modelled: the control register at
// +0x04 (plain read/write), the status register at +0x0C (event bits set by the hardware,
// each cleared by writing it as 1) and the enable register at +0x0E (plain read/write). The
// other ports read 0 and ignore writes. Accesses are 1 or 2 bytes wide, inside one register
// at a time; anything else is recorded as a complaint and reads all ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bus/sim_bus.h"

namespace vr::hw {

class PmBlock final : public PortDevice {
 public:
  static constexpr std::uint16_t kLength = 64;
  static constexpr std::uint16_t kControl = 0x04;
  static constexpr std::uint16_t kStatus = 0x0C;
  static constexpr std::uint16_t kEnable = 0x0E;

  std::uint32_t PortRead(std::uint16_t offset, unsigned width) override;
  void PortWrite(std::uint16_t offset, unsigned width, std::uint32_t value) override;

  // A power-management event: sets status bits, which stay until written back as 1.
  void SetStatusBits(std::uint16_t bits) { status_ |= bits; }
  std::uint16_t Status() const { return status_; }
  std::uint16_t Enable() const { return enable_; }
  std::uint16_t Control() const { return control_; }
  const std::vector<std::string>& Complaints() const { return complaints_; }

 private:
  // The register holding `offset`, or nullptr for the unmodelled ports.
  std::uint16_t* Register(std::uint16_t offset);
  bool CheckAccess(std::uint16_t offset, unsigned width, const char* verb);

  std::uint16_t control_ = 0;
  std::uint16_t status_ = 0;
  std::uint16_t enable_ = 0;
  std::vector<std::string> complaints_;
};

}  // namespace vr::hw
