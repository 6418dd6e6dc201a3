// One PHY on an MII management bus: the clause 22 management registers, the link to a
// partner at the far end of the PHY's medium, and auto-negotiation on the machine's clock.
//
// Registers (numbers and bits in phy/mii_registers.h):
//   0  control, read/write. Reset (bit 15) and restart auto-negotiation (bit 9) act when
//      written as 1 and read 0. A reset restores registers 0, 4 and 19 (the rest of the value
//      written with it is ignored). Resets to auto-negotiation enabled, speed select 100 when
//      the PHY has a 100 Mbit/s technology: 0x3000 (0x1000 without one).
//   1  status, read only: the abilities (bits 15-11, the PHY's technologies), extended
//      capability, auto-negotiation ability, auto-negotiation complete and link status. Link
//      status latches low: when the link fails the bit reads 0 until register 1 has been
//      read once; from then on it shows the present link.
//   2, 3  identifier, read only, as PhySpec gives them.
//   4  advertisement, read/write (bit 14 is reserved and reads 0); resets to the selector
//      00001 and the PHY's technologies. A new value counts at the next negotiation.
//   5  link partner ability, read only: the partner's base page (its abilities, selector
//      00001, acknowledge) once a negotiation has completed; 0 while negotiating, in forced
//      mode and without link.
//   19 vendor-specific, read/write, resets to PhySpec's vendor_reset; it has no other effect.
//   Every other register reads 0. A write to registers 1, 2, 3, 5 or to one the PHY does not
//   have is a complaint and changes nothing.
//
// The link. The PHY has a medium while the cable is plugged, a partner is at the far end and
// the PHY is not powered down (control bit 11). With a medium:
//   - auto-negotiation enabled: negotiation takes `autonegotiation_delay`, then the link comes
//     up in the highest common technology of the advertisement, the PHY's technologies and
//     the partner's abilities, by the clause 28 priority: 100BASE-TX full duplex, 100BASE-T4,
//     100BASE-TX, 10BASE-T full duplex, 10BASE-T. Auto-negotiation complete is set and
//     register 5 holds the partner's page. With nothing in common the link stays down and
//     negotiation never completes.
//   - auto-negotiation disabled (forced): after `forced_link_delay` the link comes up in the
//     speed and duplex of register 0 when the PHY and the partner both have that speed
//     (10BASE-T, or 100BASE-TX, either duplex): the negotiating partner detects the speed.
//     A duplex that differs from the partner's is not noticed.
// The link starts over (down at once, up again as above) when the cable is plugged, the
// partner changes, the PHY is reset or leaves power down, auto-negotiation is switched on or
// off or restarted, or, in forced mode, the speed or the duplex changes. Pulling the cable or
// powering down takes it down. Isolate, loopback and collision test are kept in register 0
// and change nothing else: frames do not pass through this model (the controller puts them
// on the wire itself). A delay of 0 brings the link up at once, inside the call.
//
// At construction the PHY is as it is long after power-on: with a medium, the link is up and
// negotiated already, and link status reads 1.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "clock/virtual_clock.h"
#include "phy/mii_registers.h"

namespace vr::hw {

// The station at the far end of a PHY's medium (a hub or switch port). It always
// negotiates.
struct LinkPartner {
  // The technology ability field of its base page: register 5 bits 12-5 (mii::k10Half to
  // mii::kReserved12). Other bits throw std::invalid_argument where a PHY takes the partner.
  std::uint16_t abilities = mii::k10And100Tx;
};

struct PhySpec {
  // A made-up identifier for a PHY that names none.
  static constexpr std::uint16_t kDefaultIdentifier1 = 0x0056;
  static constexpr std::uint16_t kDefaultIdentifier2 = 0x5201;
  static constexpr Microseconds kDefaultAutoNegotiationDelay = 1'500'000;
  static constexpr Microseconds kDefaultForcedLinkDelay = 500'000;

  std::uint8_t address = 1;  // 0-31
  std::uint16_t identifier1 = kDefaultIdentifier1;
  std::uint16_t identifier2 = kDefaultIdentifier2;
  // The media the PHY has: bits of mii::kTechnologies only.
  std::uint16_t technologies = mii::k10And100Tx;
  std::uint16_t vendor_reset = 0x0000;  // register 19 after a reset
  Microseconds autonegotiation_delay = kDefaultAutoNegotiationDelay;
  Microseconds forced_link_delay = kDefaultForcedLinkDelay;
  // The far end while the cable is plugged; none: nothing there, the PHY never has link.
  std::optional<LinkPartner> partner = LinkPartner{};
};

struct LinkMode {
  unsigned mbps = 10;  // 10 or 100
  bool full_duplex = false;
  bool operator==(const LinkMode&) const = default;
};

class MiiPhy {
 public:
  // Throws std::invalid_argument for an address above 31, technologies outside bits 9-5 or a
  // partner with abilities outside bits 12-5. The cable starts plugged.
  MiiPhy(VirtualClock& clock, const PhySpec& spec);
  ~MiiPhy();
  MiiPhy(const MiiPhy&) = delete;
  MiiPhy& operator=(const MiiPhy&) = delete;

  std::uint8_t Address() const { return spec_.address; }
  const PhySpec& Spec() const { return spec_; }

  // Management access, as through the MII; a register number above 31 throws
  // std::invalid_argument.
  std::uint16_t Read(std::uint8_t reg);
  void Write(std::uint8_t reg, std::uint16_t value);
  // What a read of `reg` would return now, without its side effect (the link-status latch).
  std::uint16_t Peek(std::uint8_t reg) const;

  // The medium.
  void SetCablePlugged(bool plugged);
  bool CablePlugged() const { return cable_plugged_; }
  void SetPartner(std::optional<LinkPartner> partner);
  const std::optional<LinkPartner>& Partner() const { return partner_; }

  // The link as it is now (not as latched in register 1), its mode while it is up, and
  // whether it is on its way up (negotiating, or a forced link training).
  bool LinkUp() const { return mode_.has_value(); }
  std::optional<LinkMode> Mode() const { return mode_; }
  bool AutoNegotiationComplete() const { return partner_page_ != 0; }
  bool LinkPending() const { return pending_.has_value(); }

  const std::vector<std::string>& Complaints() const { return complaints_; }

 private:
  bool HasMedium() const;
  void ApplyResetValues();
  void WriteControl(std::uint16_t value);
  void StartOver();  // the link goes down and, with a medium, comes up after its delay
  void DropLink();
  void Establish();  // the end of the delay: the link comes up if the modes allow it
  std::optional<LinkMode> Negotiated() const;
  std::optional<LinkMode> Forced() const;
  std::uint16_t StatusValue() const;
  void Complain(std::string what);

  VirtualClock& clock_;
  PhySpec spec_;
  std::uint16_t control_ = 0;
  std::uint16_t advertisement_ = 0;
  std::uint16_t vendor_ = 0;
  bool cable_plugged_ = true;
  std::optional<LinkPartner> partner_;
  std::optional<LinkMode> mode_;
  std::uint16_t partner_page_ = 0;  // register 5; nonzero exactly when negotiation completed
  bool failure_unread_ = false;     // the link failed and register 1 was not read since
  std::optional<VirtualClock::EventId> pending_;
  std::vector<std::string> complaints_;
};

}  // namespace vr::hw
