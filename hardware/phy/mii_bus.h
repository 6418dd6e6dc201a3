// The PHYs on one MII management bus, each at its own address, as the controller reaches
// them through BCR33 and BCR34. A read at an address where no PHY answers gives 0xFFFF; a
// write there goes nowhere. The bus owns its PHYs; they all hang off the board's one
// connector, so the cable reaches each of them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "clock/virtual_clock.h"
#include "controller/tarvo_core.h"
#include "phy/mii_phy.h"

namespace vr::hw {

class MiiBus final : public MiiManagement {
 public:
  explicit MiiBus(VirtualClock& clock) : clock_(clock) {}

  // A PHY built from `spec`, at its address; an address taken already throws
  // std::invalid_argument (as the PHY's own checks do).
  MiiPhy& Add(const PhySpec& spec);
  // The PHY at `address`, or null where none answers.
  MiiPhy* At(std::uint8_t address);
  const MiiPhy* At(std::uint8_t address) const;
  // In the order they were added.
  const std::vector<std::unique_ptr<MiiPhy>>& Phys() const { return phys_; }
  bool Empty() const { return phys_.empty(); }

  void SetCablePlugged(bool plugged);

  std::uint16_t MiiRead(std::uint8_t phy_address, std::uint8_t reg) override;
  void MiiWrite(std::uint8_t phy_address, std::uint8_t reg, std::uint16_t value) override;
  bool MiiLinkUp(std::uint8_t phy_address) const override;

 private:
  VirtualClock& clock_;
  std::vector<std::unique_ptr<MiiPhy>> phys_;
};

}  // namespace vr::hw
