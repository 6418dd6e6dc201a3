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
#include <functional>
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

  // CSR0 bits.
  static constexpr std::uint16_t kCsr0Init = 0x0001;
  static constexpr std::uint16_t kCsr0Strt = 0x0002;
  static constexpr std::uint16_t kCsr0Stop = 0x0004;
  static constexpr std::uint16_t kCsr0Tdmd = 0x0008;
  static constexpr std::uint16_t kCsr0Txon = 0x0010;
  static constexpr std::uint16_t kCsr0Rxon = 0x0020;
  static constexpr std::uint16_t kCsr0Iena = 0x0040;
  static constexpr std::uint16_t kCsr0Intr = 0x0080;
  static constexpr std::uint16_t kCsr0Idon = 0x0100;
  static constexpr std::uint16_t kCsr0Tint = 0x0200;
  static constexpr std::uint16_t kCsr0Rint = 0x0400;
  static constexpr std::uint16_t kCsr0Merr = 0x0800;
  static constexpr std::uint16_t kCsr0Miss = 0x1000;
  static constexpr std::uint16_t kCsr0Cerr = 0x2000;
  static constexpr std::uint16_t kCsr0Babl = 0x4000;
  static constexpr std::uint16_t kCsr0Err = 0x8000;
  static constexpr std::uint16_t kCsr0Flags = 0x7F00;       // bits 8-14, write one to clear
  static constexpr std::uint16_t kCsr0ErrorFlags = 0x7800;  // BABL, CERR, MISS, MERR: ERR
  // CSR3 masks sit at the positions of the CSR0 flags they mask (IDONM 0x0100, TINTM
  // 0x0200, RINTM 0x0400, MERRM 0x0800, MISSM 0x1000, BABLM 0x4000); CERR has no mask.
  static constexpr std::uint16_t kCsr3FlagMasks = 0x5F00;
  static constexpr std::uint16_t kRapMask = 0x007F;
  static constexpr std::uint16_t kBcr33Mask = 0x03FF;  // PHY address 9-5, register 4-0

  // Starts with the reset values (not counted as a reset).
  TarvoCore(VirtualClock& clock, const AddressProm& prom);
  TarvoCore(const TarvoCore&) = delete;
  TarvoCore& operator=(const TarvoCore&) = delete;

  // Window access, width 1 or 2 (4 is a complaint and reads all ones). Byte reads of RDP,
  // RAP and BDP give the byte of the register at that address (bits 0-7 at the even
  // offset); the registers are written 16 bits wide only, anything else is a complaint.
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

  // The interrupt request: INTR and IENA both set. The listener hears every change; the
  // board that carries the core drives its interrupt line from it.
  bool InterruptRequest() const;
  void OnInterruptRequestChange(std::function<void(bool asserted)> listener);

  // Software reset (a read of RESET): CSRs, BCRs and RAP return to their reset values.
  void Reset();

  const std::vector<std::string>& Complaints() const { return complaints_; }

 private:
  std::uint16_t ReadCsr(unsigned number);
  void WriteCsr(unsigned number, std::uint16_t value);
  void WriteCsr0(std::uint16_t value);
  std::uint16_t ReadBcr(unsigned number);
  void WriteBcr(unsigned number, std::uint16_t value);
  void WriteRap(std::uint16_t value);
  std::uint16_t ReadReset(unsigned width);
  // The CSR0 commands. STOP halts at once; INIT, STRT and TDMD are the seams where the
  // initialization-block DMA, the rings and the transmit poll attach.
  void OnStop();
  void OnInit();
  void OnStart();
  void OnTransmitDemand();
  void ApplyResetValues();
  void UpdateCsr0Summary();  // INTR and ERR follow the flags; the interrupt request follows
  void Complain(std::string what);

  // Timed behaviour (initialization done, frames) is scheduled on it.
  [[maybe_unused]] VirtualClock& clock_;
  AddressProm prom_;
  std::array<std::uint16_t, kCsrCount> csr_{};
  std::array<std::uint16_t, kBcrCount> bcr_{};
  std::uint16_t rap_ = 0;
  std::uint64_t resets_ = 0;
  MiiManagement* mii_ = nullptr;
  bool interrupt_request_ = false;
  std::function<void(bool)> interrupt_listener_;
  std::vector<std::string> complaints_;
};

}  // namespace vr::hw
