#include "controller/tarvo_pci.h"

namespace vr::hw {
namespace {

constexpr std::uint32_t kEthernetClass = 0x020000;
constexpr std::uint8_t kPmCapabilityId = 0x01;
constexpr std::uint8_t kD0 = 0;
constexpr std::uint8_t kD3 = 3;

PciFunction::Identity TarvoIdentity(const TarvoPciBoard& board) {
  PciFunction::Identity identity{TarvoPciController::kVendor, TarvoPciController::kDevice,
                                 board.revision, kEthernetClass};
  identity.interrupt_pin = 1;
  identity.capabilities_pointer = TarvoPciController::kPmCapability;
  return identity;
}

AddressProm PciProm(const TarvoPciBoard& board) {
  AddressPromContents contents;
  contents.station_address = board.station_address;
  contents.board_type = 0x00;
  return BuildAddressProm(contents);
}

std::uint32_t ReadCoreWindow(void* core, std::uint32_t offset, unsigned width) {
  return static_cast<TarvoCore*>(core)->WindowRead(offset, width);
}
void WriteCoreWindow(void* core, std::uint32_t offset, unsigned width, std::uint32_t value) {
  static_cast<TarvoCore*>(core)->WindowWrite(offset, width, value);
}
std::uint32_t ReadCoreWindowWord(void* core, std::uint32_t offset) {
  return static_cast<TarvoCore*>(core)->WindowRead(offset, 2);
}
void WriteCoreWindowWord(void* core, std::uint32_t offset, std::uint32_t value) {
  static_cast<TarvoCore*>(core)->WindowWrite(offset, 2, value);
}

}  // namespace

TarvoPciBoard Board5302() {
  TarvoPciBoard board;
  board.revision = 0x20;
  board.board_id = kBoardId5302;
  board.phys.push_back(PhySpec{.address = 1,
                               .identifier1 = kPhyIdentifier7810,
                               .identifier2 = 0x0000,
                               .vendor_reset = 0x0004});
  return board;
}

TarvoPciController::TarvoPciController(VirtualClock& clock, const TarvoPciBoard& board)
    : PciFunction(TarvoIdentity(board),
                  {Bar{Bar::Kind::Io, kWindowBarSize}, Bar{Bar::Kind::Memory, kWindowBarSize},
                   Bar{}, Bar{}, Bar{}, Bar{}}),
      mii_(clock),
      core_(clock, PciProm(board)) {
  core_.SetBoardId(board.board_id);
  for (const PhySpec& phy : board.phys) mii_.Add(phy);
  // An empty bus is never attached; SetCablePlugged tests the same condition to decide whether the
  // cable drives the PHYs or the core's own port.
  if (!mii_.Empty()) core_.AttachMii(&mii_);
  // Stored straight into config_, because DeviceConfigWrite drops writes to these offsets.
  config_[kPmCapability] = kPmCapabilityId;
  config_[kPmCapability + 1] = 0x00;  // last capability
  config_[kPmCapabilities] = kPmCapabilitiesValue & 0xFF;
  config_[kPmCapabilities + 1] = kPmCapabilitiesValue >> 8;
  // The gate reads the bus master bit at each call instead of keeping a copy, so it follows the
  // command register.
  core_.SetDmaGate({[this] { return BusMasterEnabled(); },
                    [this] { SetStatusBits(kStatusReceivedMasterAbort); }});
  core_.OnWakePacket([this] { SignalPme(); });
}

void TarvoPciController::SetCablePlugged(bool plugged) {
  cable_plugged_ = plugged;
  if (mii_.Empty()) {
    core_.SetPortLinkUp(plugged);
  } else {
    mii_.SetCablePlugged(plugged);
  }
}

// The gate callback only answers when asked, so the core must be told here that the answer may
// have changed; otherwise work waiting for bus mastering could stay stalled.
void TarvoPciController::CommandChanged() {
  core_.DmaGateChanged();
}

std::uint32_t TarvoPciController::BarRead(int /*bar*/, std::uint32_t offset, unsigned width) {
  return core_.WindowRead(offset, width);
}

void TarvoPciController::BarWrite(int /*bar*/, std::uint32_t offset, unsigned width,
                                  std::uint32_t value) {
  core_.WindowWrite(offset, width, value);
}

PciFunction::BarAccess TarvoPciController::AccessOfBar(int /*bar*/) {
  return BarAccess{&ReadCoreWindow, &WriteCoreWindow, &core_, &ReadCoreWindowWord,
                   &WriteCoreWindowWord};
}

// The capability header and PMC are read only; past the capability the space is plain
// storage.
void TarvoPciController::DeviceConfigWrite(std::uint16_t offset, unsigned width,
                                           std::uint32_t value) {
  // Each byte is handled by its own offset, so any access width works: a 32-bit write of
  // 0x00008103 at 0x44 selects D3 with its first byte, then sets the enable bit and clears the
  // status bit with its second. Offsets below 0x48 that match no branch are ignored.
  for (unsigned i = 0; i < width; ++i) {
    const auto at = static_cast<std::uint16_t>(offset + i);
    const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
    if (at == kPmControlStatus) {
      const auto state = static_cast<std::uint8_t>(byte & kPmPowerStateMask);
      if (state == kD0 || state == kD3) {
        config_[at] = static_cast<std::uint8_t>((config_[at] & ~kPmPowerStateMask) | state);
      }
    } else if (at == kPmControlStatus + 1) {
      constexpr auto kPmeEnableBit = static_cast<std::uint8_t>(kPmPmeEnable >> 8);
      constexpr auto kPmeStatusBit = static_cast<std::uint8_t>(kPmPmeStatus >> 8);
      auto next =
          static_cast<std::uint8_t>((config_[at] & ~kPmeEnableBit) | (byte & kPmeEnableBit));
      // Because next starts from the stored byte, writing 0 here keeps a pending status: 0x01
      // written over 0x80 gives 0x81, which asserts PME#.
      if ((byte & kPmeStatusBit) != 0) next &= static_cast<std::uint8_t>(~kPmeStatusBit);
      config_[at] = next;
    } else if (at >= kPmCapability + 8) {
      PciFunction::DeviceConfigWrite(at, 1, byte);
    }
  }
  UpdatePme();
}

std::uint8_t TarvoPciController::PowerState() const {
  return config_[kPmControlStatus] & kPmPowerStateMask;
}

bool TarvoPciController::PmeEnabled() const {
  return (ConfigRead(kPmControlStatus, 2) & kPmPmeEnable) != 0;
}

void TarvoPciController::SignalPme() {
  // The status is set even while PME is disabled, so enabling it later still raises PME#. Going
  // through DeviceConfigWrite would clear the bit instead.
  config_[kPmControlStatus + 1] |= static_cast<std::uint8_t>(kPmPmeStatus >> 8);
  UpdatePme();
}

bool TarvoPciController::PmeStatus() const {
  return (ConfigRead(kPmControlStatus, 2) & kPmPmeStatus) != 0;
}

void TarvoPciController::UpdatePme() {
  const bool asserted = PmeStatus() && PmeEnabled();
  // Only a change from low to high counts, so a second wake event while PME# is asserted calls
  // nothing; the host must first clear the status or the enable bit.
  const bool rising = asserted && !pme_asserted_;
  // Updated before the listener runs, so a listener that reads PmeAsserted sees the new state and
  // one that signals again does not call itself.
  pme_asserted_ = asserted;
  if (rising && pme_listener_) pme_listener_();
}

}  // namespace vr::hw
