/*
 * Models a PHY as a set of registers and a link state that share control_, advertisement_ and
 * partner_. A change of the medium, or of a control bit that matters to the link, goes through
 * StartOver, which drops the link and then reaches Establish at once or from a clock event.
 * Establish picks the mode through Negotiated or Forced, and the status register is computed from
 * the result whenever it is read. At most one event is outstanding, because DropLink cancels the
 * previous one before StartOver schedules another.
 */
#include "phy/mii_phy.h"

#include <stdexcept>
#include <utility>

#include "controller/hex.h"

namespace vr::hw {
namespace {

// Highest common technology first, as clause 28 orders them.
struct Resolution {
  std::uint16_t technology;
  LinkMode mode;
};
constexpr Resolution kPriority[] = {
    {mii::k100TxFull, {100, true}}, {mii::k100T4, {100, false}}, {mii::k100TxHalf, {100, false}},
    {mii::k10Full, {10, true}},     {mii::k10Half, {10, false}},
};

constexpr std::uint16_t k100Tx = mii::k100TxHalf | mii::k100TxFull;
constexpr std::uint16_t k10 = mii::k10Half | mii::k10Full;

std::string RegisterLabel(std::uint8_t reg) {
  switch (reg) {
    case mii::kStatus:
      return "register 1 (status)";
    case mii::kIdentifier1:
      return "register 2 (identifier)";
    case mii::kIdentifier2:
      return "register 3 (identifier)";
    case mii::kPartnerAbility:
      return "register 5 (link partner ability)";
    default:
      return "register " + std::to_string(reg);
  }
}

void CheckRegister(std::uint8_t reg, const char* what) {
  if (reg >= mii::kRegisterCount) {
    throw std::invalid_argument(std::string(what) + " of PHY register " + std::to_string(reg) +
                                ": register numbers stop at 31");
  }
}

void CheckPartner(const std::optional<LinkPartner>& partner) {
  if (partner && (partner->abilities & ~mii::kAbilityField) != 0) {
    throw std::invalid_argument("link partner abilities " + HexString(partner->abilities, 4) +
                                " outside the technology ability field (bits 12-5)");
  }
}

}  // namespace

MiiPhy::MiiPhy(VirtualClock& clock, const PhySpec& spec)
    : clock_(clock), spec_(spec), partner_(spec.partner) {
  if (spec.address >= mii::kAddressCount) {
    throw std::invalid_argument("PHY address " + std::to_string(spec.address) +
                                ": addresses stop at 31");
  }
  if ((spec.technologies & ~mii::kTechnologies) != 0) {
    throw std::invalid_argument("PHY technologies " + HexString(spec.technologies, 4) +
                                " outside bits 9-5");
  }
  CheckPartner(partner_);
  ApplyResetValues();
  // The reset values must be in place first, since HasMedium and Negotiated read control_ and
  // advertisement_. Calling Establish directly skips the delay and leaves failure_unread_ false.
  if (HasMedium()) Establish();
}

// The clock may outlive the PHY: nothing it still holds may call back into it.
MiiPhy::~MiiPhy() {
  if (pending_) clock_.Cancel(*pending_);
}

std::uint16_t MiiPhy::Read(std::uint8_t reg) {
  CheckRegister(reg, "read");
  const std::uint16_t value = Peek(reg);
  // Cleared only after Peek has taken the value, so this read still reports the failure and the
  // next one shows the present link.
  if (reg == mii::kStatus) failure_unread_ = false;
  return value;
}

std::uint16_t MiiPhy::Peek(std::uint8_t reg) const {
  CheckRegister(reg, "peek");
  switch (reg) {
    case mii::kControl:
      return control_;
    case mii::kStatus:
      return StatusValue();
    case mii::kIdentifier1:
      return spec_.identifier1;
    case mii::kIdentifier2:
      return spec_.identifier2;
    case mii::kAdvertisement:
      return advertisement_;
    case mii::kPartnerAbility:
      return partner_page_;
    case mii::kVendor:
      return vendor_;
    default:
      return 0;
  }
}

void MiiPhy::Write(std::uint8_t reg, std::uint16_t value) {
  CheckRegister(reg, "write");
  switch (reg) {
    case mii::kControl:
      WriteControl(value);
      break;
    case mii::kAdvertisement:
      // Bits for technologies the PHY lacks are stored and read back; Negotiated masks them out.
      advertisement_ = value & static_cast<std::uint16_t>(~mii::kAcknowledge);
      break;
    case mii::kVendor:
      vendor_ = value;
      break;
    case mii::kStatus:
    case mii::kIdentifier1:
    case mii::kIdentifier2:
    case mii::kPartnerAbility:
      Complain("write of " + HexString(value, 4) + " to " + RegisterLabel(reg) +
               ", which is read only");
      break;
    default:
      Complain("write of " + HexString(value, 4) + " to " + RegisterLabel(reg) +
               ", which the PHY does not have");
      break;
  }
}

std::uint16_t MiiPhy::StatusValue() const {
  // With technologies 0x01E0 the shift gives 0x7800, and the two fixed bits make it 0x7809; a
  // completed negotiation with an unlatched link reads 0x782D.
  auto value = static_cast<std::uint16_t>((spec_.technologies << mii::kStatusAbilityShift) |
                                          mii::kStatusAutoNegotiationAbility |
                                          mii::kStatusExtendedCapability);
  if (AutoNegotiationComplete()) value |= mii::kStatusAutoNegotiationComplete;
  if (LinkUp() && !failure_unread_) value |= mii::kStatusLink;
  return value;
}

void MiiPhy::SetCablePlugged(bool plugged) {
  if (plugged == cable_plugged_) return;
  cable_plugged_ = plugged;
  StartOver();
}

void MiiPhy::SetPartner(std::optional<LinkPartner> partner) {
  CheckPartner(partner);
  // The check comes first, so a rejected partner leaves the old one and its link untouched. Unlike
  // the cable, an equal partner still restarts the link.
  partner_ = partner;
  StartOver();
}

bool MiiPhy::HasMedium() const {
  return cable_plugged_ && partner_.has_value() && (control_ & mii::kControlPowerDown) == 0;
}

void MiiPhy::ApplyResetValues() {
  control_ = mii::kControlAutoNegotiation;
  if ((spec_.technologies & (k100Tx | mii::k100T4)) != 0) control_ |= mii::kControlSpeed100;
  advertisement_ = static_cast<std::uint16_t>(mii::kSelectorIeee8023 | spec_.technologies);
  vendor_ = spec_.vendor_reset;
}

void MiiPhy::WriteControl(std::uint16_t value) {
  if ((value & mii::kControlReset) != 0) {
    // Must precede StartOver, which reads control_ to find the medium and the kind of link. A
    // write of 0x8800 therefore ends powered up and negotiating.
    ApplyResetValues();
    StartOver();
    return;
  }
  const std::uint16_t before = control_;
  control_ = value & static_cast<std::uint16_t>(~mii::kControlSelfClearing);
  const auto changed = static_cast<std::uint16_t>(before ^ control_);
  bool start_over = (changed & (mii::kControlPowerDown | mii::kControlAutoNegotiation)) != 0;
  // The restart bit is tested in `value` because control_ no longer has it: writing 0x3200 over
  // 0x3000 changes no stored bit yet renegotiates. While negotiation is enabled, speed and duplex
  // bits are stored without disturbing the link.
  if ((control_ & mii::kControlAutoNegotiation) != 0) {
    start_over = start_over || (value & mii::kControlRestartAutoNegotiation) != 0;
  } else {
    start_over = start_over || (changed & (mii::kControlSpeed100 | mii::kControlFullDuplex)) != 0;
  }
  if (start_over) StartOver();
}

void MiiPhy::StartOver() {
  DropLink();
  if (!HasMedium()) return;
  const bool negotiate = (control_ & mii::kControlAutoNegotiation) != 0;
  const Microseconds delay = negotiate ? spec_.autonegotiation_delay : spec_.forced_link_delay;
  if (delay == 0) {
    Establish();
    return;
  }
  pending_ = clock_.ScheduleAfter(
      delay,
      [this] {
        // The event has fired, so its id is forgotten before anything else; LinkPending turns
        // false and neither DropLink nor the destructor cancels it later.
        pending_.reset();
        Establish();
      },
      "PHY " + std::to_string(spec_.address) + (negotiate ? " negotiation" : " forced link"));
}

void MiiPhy::DropLink() {
  if (pending_) clock_.Cancel(*pending_);
  pending_.reset();
  // Must run before mode_ is reset, as LinkUp reads it. Only a link that was up counts as a
  // failure, so restarting an unfinished negotiation sets no latch. With a delay of 0 the link is
  // back at once, but the next read of register 1 still shows it down.
  if (LinkUp()) failure_unread_ = true;
  mode_.reset();
  partner_page_ = 0;
}

void MiiPhy::Establish() {
  // Guards the dereference of partner_ here and in both mode functions.
  if (!HasMedium()) return;
  if ((control_ & mii::kControlAutoNegotiation) != 0) {
    mode_ = Negotiated();
    // Without a common technology partner_page_ keeps the 0 from DropLink and no event remains, so
    // the link stays down until the next StartOver. On success the selector and acknowledge bits
    // make the page nonzero even for small ability sets, which AutoNegotiationComplete relies on;
    // abilities 0x01E0 give 0x41E1.
    if (mode_) {
      partner_page_ = static_cast<std::uint16_t>(partner_->abilities | mii::kSelectorIeee8023 |
                                                 mii::kAcknowledge);
    }
  } else {
    mode_ = Forced();
  }
}

std::optional<LinkMode> MiiPhy::Negotiated() const {
  // Masking with the PHY's technologies also removes the selector bits. Advertisement 0x01E1,
  // technologies 0x01E0 and partner 0x00A0 leave 0x00A0, and the first table entry to match is 100
  // Mbit/s half duplex.
  const auto common =
      static_cast<std::uint16_t>(advertisement_ & spec_.technologies & partner_->abilities);
  for (const Resolution& entry : kPriority) {
    if ((common & entry.technology) != 0) return entry.mode;
  }
  return std::nullopt;
}

std::optional<LinkMode> MiiPhy::Forced() const {
  const bool fast = (control_ & mii::kControlSpeed100) != 0;
  const std::uint16_t needed = fast ? k100Tx : k10;
  // One duplex variant of the speed is enough on each side, and the duplex then comes from
  // register 0 alone. 100BASE-T4 is not in k100Tx, so a PHY with only that technology gets no
  // forced link.
  if ((spec_.technologies & needed) == 0 || (partner_->abilities & needed) == 0) {
    return std::nullopt;
  }
  return LinkMode{fast ? 100u : 10u, (control_ & mii::kControlFullDuplex) != 0};
}

void MiiPhy::Complain(std::string what) {
  complaints_.push_back("PHY " + std::to_string(spec_.address) + ": " + std::move(what));
}

}  // namespace vr::hw
