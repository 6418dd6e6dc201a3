/*
 * Routes management reads, writes and link queries to the PHY whose address matches, found by a
 * linear scan of the owned list. Add runs the same scan before it builds a PHY, so an address
 * names at most one and the first match is the only one.
 */
#include "phy/mii_bus.h"

#include <stdexcept>
#include <string>

namespace vr::hw {

MiiPhy& MiiBus::Add(const PhySpec& spec) {
  if (At(spec.address) != nullptr) {
    throw std::invalid_argument("a second PHY at MII address " + std::to_string(spec.address));
  }
  // Each PHY has its own heap allocation, so the returned reference survives a later Add that
  // reallocates the vector.
  return *phys_.emplace_back(std::make_unique<MiiPhy>(clock_, spec));
}

MiiPhy* MiiBus::At(std::uint8_t address) {
  for (const auto& phy : phys_) {
    if (phy->Address() == address) return phy.get();
  }
  return nullptr;
}

const MiiPhy* MiiBus::At(std::uint8_t address) const {
  for (const auto& phy : phys_) {
    if (phy->Address() == address) return phy.get();
  }
  return nullptr;
}

void MiiBus::SetCablePlugged(bool plugged) {
  for (const auto& phy : phys_) phy->SetCablePlugged(plugged);
}

std::uint16_t MiiBus::MiiRead(std::uint8_t phy_address, std::uint8_t reg) {
  MiiPhy* phy = At(phy_address);
  return phy != nullptr ? phy->Read(reg) : mii::kNoPhy;
}

void MiiBus::MiiWrite(std::uint8_t phy_address, std::uint8_t reg, std::uint16_t value) {
  if (MiiPhy* phy = At(phy_address)) phy->Write(reg, value);
}

bool MiiBus::MiiLinkUp(std::uint8_t phy_address) const {
  const MiiPhy* phy = At(phy_address);
  return phy != nullptr && phy->LinkUp();
}

}  // namespace vr::hw
