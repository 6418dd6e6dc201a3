// The controller's initialization: INIT reads the initialization block by DMA, IDON
// follows after the initialization delay, and only then is the block in force.
#include <array>

#include "controller/hex.h"
#include "controller/tarvo_core.h"

namespace vr::hw {
namespace {

constexpr unsigned kCsrInitAddressLow = 1;
constexpr unsigned kCsrInitAddressHigh = 2;
constexpr unsigned kCsrSoftwareStyle = 58;

}  // namespace

// A new INIT starts over: a pending one is dropped, and so is the frame in flight, since the
// transmitter begins again at the new ring's first descriptor.
void TarvoCore::BeginInit() {
  CancelWork();
  init_phase_ = InitPhase::kWaitingForDma;
  if (DmaPossible()) ReadInitBlock();
}

void TarvoCore::ReadInitBlock() {
  if (init_never_completes_) {
    init_phase_ = InitPhase::kHung;
    return;
  }
  const auto style = static_cast<std::uint8_t>(csr_[kCsrSoftwareStyle] & kSoftwareStyleMask);
  if (style != kSoftwareStyle16Bit && style != kSoftwareStyle32Bit &&
      style != kSoftwareStyle32BitPci) {
    Complain("INIT with software style " + std::to_string(style) + " (CSR58 " +
             HexString(csr_[kCsrSoftwareStyle], 4) +
             "): only styles 0, 2 and 3 are modelled; the initialization never completes");
    init_phase_ = InitPhase::kHung;
    return;
  }
  const bool wide = style != kSoftwareStyle16Bit;
  const std::uint16_t high = csr_[kCsrInitAddressHigh];
  std::uint64_t address = csr_[kCsrInitAddressLow];
  // In the 16-bit layout CSR2 bits 15-8 are not part of the address. They are not a
  // mistake either: the variant-7 stop runs an INIT before the driver selects style 3, with
  // CSR2 holding bits 31-16 of a 32-bit address.
  address |= std::uint64_t{wide ? high : static_cast<std::uint16_t>(high & 0x00FFu)} << 16;
  const InitBlockLayout& layout = InitBlockLayoutFor(wide);
  std::array<std::uint8_t, kInitBlock32.size> image{};
  const std::span<std::uint8_t> block(image.data(), layout.size);
  if (!DmaRead(address, block, DmaSubject{DmaSubject::Kind::kInitBlock})) {
    init_phase_ = InitPhase::kHung;
    return;
  }
  const LoadedInitBlock loaded = ParseInitBlock(block, wide, address);
  init_phase_ = InitPhase::kLoading;
  init_event_ = clock_.ScheduleAfter(
      init_delay_,
      [this, loaded] {
        init_event_.reset();
        CompleteInit(loaded);
      },
      "Tarvo initialization done (IDON)");
}

void TarvoCore::CompleteInit(const LoadedInitBlock& block) {
  in_force_ = block;
  last_init_block_ = block;
  ++init_count_;
  init_phase_ = InitPhase::kIdle;
  tx_next_ = 0;
  rx_next_ = 0;
  tx_stopped_by_error_ = false;
  csr_[0] |= kCsr0Idon;
  UpdateRunState();
  UpdateCsr0Summary();
}

}  // namespace vr::hw
