// The MII management registers of IEEE 802.3 clause 22 (with the auto-negotiation registers
// of clause 28) that the PHY model implements, and their bits.
//
// Register 4 (advertisement) and register 5 (link partner ability) share one layout: the
// selector field in bits 4-0 (00001 for IEEE 802.3), the technology ability field in bits
// 12-5, remote fault 13, acknowledge 14, next page 15. The technologies in bits 9-5 appear
// again, six places up, as the abilities in register 1 bits 15-11.
#pragma once

#include <cstdint>

namespace vr::hw::mii {

inline constexpr unsigned kAddressCount = 32;    // 5-bit PHY address
inline constexpr unsigned kRegisterCount = 32;   // 5-bit register number
inline constexpr std::uint16_t kNoPhy = 0xFFFF;  // what a read finds where no PHY answers

// Register numbers.
inline constexpr std::uint8_t kControl = 0;
inline constexpr std::uint8_t kStatus = 1;
inline constexpr std::uint8_t kIdentifier1 = 2;
inline constexpr std::uint8_t kIdentifier2 = 3;
inline constexpr std::uint8_t kAdvertisement = 4;
inline constexpr std::uint8_t kPartnerAbility = 5;
inline constexpr std::uint8_t kVendor = 19;  // vendor-specific configuration

// Register 0, control.
inline constexpr std::uint16_t kControlReset = 0x8000;  // self-clearing
inline constexpr std::uint16_t kControlLoopback = 0x4000;
inline constexpr std::uint16_t kControlSpeed100 = 0x2000;  // forced speed: 1 100, 0 10 Mbit/s
inline constexpr std::uint16_t kControlAutoNegotiation = 0x1000;
inline constexpr std::uint16_t kControlPowerDown = 0x0800;
inline constexpr std::uint16_t kControlIsolate = 0x0400;
inline constexpr std::uint16_t kControlRestartAutoNegotiation = 0x0200;  // self-clearing
inline constexpr std::uint16_t kControlFullDuplex = 0x0100;              // forced duplex
inline constexpr std::uint16_t kControlCollisionTest = 0x0080;
inline constexpr std::uint16_t kControlSelfClearing =
    kControlReset | kControlRestartAutoNegotiation;

// Register 1, status (read only).
inline constexpr std::uint16_t kStatus100T4 = 0x8000;
inline constexpr std::uint16_t kStatus100TxFull = 0x4000;
inline constexpr std::uint16_t kStatus100TxHalf = 0x2000;
inline constexpr std::uint16_t kStatus10Full = 0x1000;
inline constexpr std::uint16_t kStatus10Half = 0x0800;
inline constexpr std::uint16_t kStatusAutoNegotiationComplete = 0x0020;
inline constexpr std::uint16_t kStatusRemoteFault = 0x0010;
inline constexpr std::uint16_t kStatusAutoNegotiationAbility = 0x0008;
inline constexpr std::uint16_t kStatusLink = 0x0004;  // latches low
inline constexpr std::uint16_t kStatusJabber = 0x0002;
inline constexpr std::uint16_t kStatusExtendedCapability = 0x0001;
inline constexpr unsigned kStatusAbilityShift = 6;  // technology bit 5 is status bit 11

// Registers 4 and 5.
inline constexpr std::uint16_t kSelectorIeee8023 = 0x0001;
inline constexpr std::uint16_t kSelectorMask = 0x001F;
inline constexpr std::uint16_t k10Half = 0x0020;
inline constexpr std::uint16_t k10Full = 0x0040;
inline constexpr std::uint16_t k100TxHalf = 0x0080;
inline constexpr std::uint16_t k100TxFull = 0x0100;
inline constexpr std::uint16_t k100T4 = 0x0200;
inline constexpr std::uint16_t kPause = 0x0400;
inline constexpr std::uint16_t kAsymmetricPause = 0x0800;  // reserved in the older editions
inline constexpr std::uint16_t kReserved12 = 0x1000;
inline constexpr std::uint16_t kRemoteFault = 0x2000;
inline constexpr std::uint16_t kAcknowledge = 0x4000;
inline constexpr std::uint16_t kNextPage = 0x8000;
inline constexpr std::uint16_t kTechnologies = 0x03E0;  // bits 9-5: the media a PHY may have
inline constexpr std::uint16_t kAbilityField = 0x1FE0;  // bits 12-5
// The four 10BASE-T and 100BASE-TX technologies.
inline constexpr std::uint16_t k10And100Tx = k10Half | k10Full | k100TxHalf | k100TxFull;

}  // namespace vr::hw::mii
