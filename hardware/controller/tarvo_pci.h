// The controller as a PCI function: vendor 0x1022, device 0x2000, the revision chosen per
// board (which makes the variant), class 0x020000 (Ethernet). BAR0 is a 32-byte I/O window
// and BAR1 a 32-byte memory window onto the same registers. A power-management capability
// sits at 0x40 (capabilities pointer 0x34) with its capabilities at 0x42 (D0 and D3, PME#
// from D3hot and D3cold) and its control/status register at 0x44: power state bits 1-0
// (writes of the unsupported D1 and D2 are ignored), PME_En bit 8, PME_Status bit 15
// (write one to clear). The address PROM holds the board's station address, board type
// 0x00.
//
// The controller's DMA is gated by bus mastering (command bit 2): while it is off the core
// makes no DMA access, and work that needs one waits until it is switched on. A DMA access
// outside RAM sets received master abort (status bit 13).
//
// The board carries its identification word (BCR24) and the PHYs on its MII, each at its own
// address; with none, BCR34 reads 0xFFFF and the controller's own port has the link. The
// cable at the board's connector reaches every PHY (or that own port).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "controller/tarvo_core.h"
#include "pci/pci_function.h"
#include "phy/mii_bus.h"

namespace vr::hw {

struct TarvoPciBoard {
  std::uint8_t revision = 0x10;
  MacAddress station_address{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};
  std::uint16_t board_id = 0x0000;  // BCR24
  std::vector<PhySpec> phys{};      // distinct addresses
};

// The board whose PHY setup the driver fixes up: identification word 0x5302, revision 0x20
// (the variant with an MII PHY) and one PHY, at address 1, identifying as 0x7810 in register
// 2 (register 3 reads 0x0000 here), with the vendor register 19 resetting to 0x0004.
inline constexpr std::uint16_t kBoardId5302 = 0x5302;
inline constexpr std::uint16_t kPhyIdentifier7810 = 0x7810;
TarvoPciBoard Board5302();

class TarvoPciController final : public PciFunction {
 public:
  static constexpr std::uint16_t kVendor = 0x1022;
  static constexpr std::uint16_t kDevice = 0x2000;
  static constexpr std::uint16_t kPmCapability = 0x40;
  static constexpr std::uint16_t kPmCapabilities = 0x42;
  static constexpr std::uint16_t kPmControlStatus = 0x44;
  static constexpr std::uint16_t kPmCapabilitiesValue = 0xC802;  // version 1.1, PME# D3hot/cold
  static constexpr std::uint16_t kPmPowerStateMask = 0x0003;
  static constexpr std::uint16_t kPmPmeEnable = 0x0100;
  static constexpr std::uint16_t kPmPmeStatus = 0x8000;
  static constexpr std::uint32_t kWindowBarSize = 32;
  static constexpr std::uint16_t kStatusReceivedMasterAbort = 0x2000;

  TarvoPciController(VirtualClock& clock, const TarvoPciBoard& board);

  TarvoCore& Core() { return core_; }
  const TarvoCore& Core() const { return core_; }
  MiiBus& Mii() { return mii_; }
  const MiiBus& Mii() const { return mii_; }

  // The cable at the board's connector (plugged at construction).
  void SetCablePlugged(bool plugged);
  bool CablePlugged() const { return cable_plugged_; }

  // The power-management state the host set: D0 to D3 and whether PME# is enabled.
  std::uint8_t PowerState() const;
  bool PmeEnabled() const;
  // A wake event: sets PME_Status, which stays until the host writes it as 1. The core's
  // wake-up packets signal it.
  void SignalPme();
  bool PmeStatus() const;
  // PME#: asserted while PME_Status and PME_En are both set. The listener hears each
  // assertion (a wake event with PME enabled, or PME enabled over a pending status).
  bool PmeAsserted() const { return pme_asserted_; }
  void OnPme(std::function<void()> listener) { pme_listener_ = std::move(listener); }

  // Both windows reach the core's registers directly: a plain call into its window access.
  BarAccess AccessOfBar(int bar) override;

 protected:
  std::uint32_t BarRead(int bar, std::uint32_t offset, unsigned width) override;
  void BarWrite(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) override;
  void DeviceConfigWrite(std::uint16_t offset, unsigned width, std::uint32_t value) override;
  void CommandChanged() override;

 private:
  MiiBus mii_;  // before the core, which holds a pointer to it
  TarvoCore core_;
  void UpdatePme();

  bool cable_plugged_ = true;
  bool pme_asserted_ = false;
  std::function<void()> pme_listener_;
};

}  // namespace vr::hw
