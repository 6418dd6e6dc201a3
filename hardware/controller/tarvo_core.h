// The Tarvo controller's register window and register banks.
//
// Window layout (offsets from the window base, memory or I/O):
//   0x00-0x0F address PROM (read only, 8 or 16 bits)
//   0x10 RDP   data port of the CSR whose number is in RAP
//   0x12 RAP   register address port (one RAP for both banks)
//   0x14 RESET a read resets the controller; the value read is meaningless
//   0x16 BDP   data port of the BCR whose number is in RAP (8-bit reads give bits 0-7)
// CSR0 follows its documented semantics: INIT, STRT, STOP and TDMD act when written as 1
// and writing 0 to them does nothing; IENA is read/write; bits 8-14 clear when written as
// 1; TXON, RXON, INTR and ERR are read only. BCR33/BCR34 reach the PHY management
// registers through the MII management interface; with no PHY attached at the selected
// address BCR34 reads 0xFFFF.
//
// The core is shared by the PCI function and by the legacy boards; what the driver does
// wrong (an access width the window does not have, a write to the PROM) is reported as a
// complaint for the test, not ignored.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "clock/virtual_clock.h"
#include "controller/address_prom.h"

namespace vr::hw {

// The management side of the MII: a PHY model implements it (the link work adds one).
class MiiManagement {
 public:
  virtual ~MiiManagement() = default;
  // Returns 0xFFFF when no PHY answers at `phy_address`.
  virtual std::uint16_t MiiRead(std::uint8_t phy_address, std::uint8_t reg) = 0;
  virtual void MiiWrite(std::uint8_t phy_address, std::uint8_t reg, std::uint16_t value) = 0;
};

class TarvoCore {
 public:
  static constexpr unsigned kCsrCount = 128;
  static constexpr unsigned kBcrCount = 128;
  static constexpr std::uint32_t kWindowLength = 0x20;

  // Window offsets.
  static constexpr std::uint32_t kRdp = 0x10;
  static constexpr std::uint32_t kRap = 0x12;
  static constexpr std::uint32_t kReset = 0x14;
  static constexpr std::uint32_t kBdp = 0x16;

  TarvoCore(VirtualClock& clock, const AddressProm& prom);

  // Window access, width 1 or 2 (4 is a complaint and reads all ones).
  std::uint32_t WindowRead(std::uint32_t offset, unsigned width);
  void WindowWrite(std::uint32_t offset, unsigned width, std::uint32_t value);

  // The state a test or the host inspects (no side effects).
  std::uint16_t Csr(unsigned number) const { return csr_.at(number); }
  std::uint16_t Bcr(unsigned number) const { return bcr_.at(number); }
  std::uint16_t Rap() const { return rap_; }
  const AddressProm& Prom() const { return prom_; }
  std::uint64_t ResetCount() const { return resets_; }

  // Fault and event injection: sets CSR0 flags of bits 8-14 as the hardware would.
  void RaiseCsr0Flags(std::uint16_t flags);

  void AttachMii(MiiManagement* mii) { mii_ = mii; }

  // Software reset (a read of RESET): CSRs, BCRs and RAP return to their reset values.
  void Reset();

  const std::vector<std::string>& Complaints() const { return complaints_; }

 private:
  std::uint16_t ReadCsr(unsigned number);
  void WriteCsr(unsigned number, std::uint16_t value);
  void WriteCsr0(std::uint16_t value);
  std::uint16_t ReadBcr(unsigned number);
  void WriteBcr(unsigned number, std::uint16_t value);
  void UpdateCsr0Summary();  // INTR and ERR follow the flags
  void Complain(std::string what);

  VirtualClock& clock_;
  AddressProm prom_;
  std::array<std::uint16_t, kCsrCount> csr_{};
  std::array<std::uint16_t, kBcrCount> bcr_{};
  std::uint16_t rap_ = 0;
  std::uint64_t resets_ = 0;
  MiiManagement* mii_ = nullptr;
  std::vector<std::string> complaints_;
};

}  // namespace vr::hw
