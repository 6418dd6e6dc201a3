/*
 * Turns accesses to the controller's register window into PROM, CSR and BCR reads and writes, and
 * keeps the run state those registers command. An access of the wrong width, alignment or offset
 * is recorded as a complaint and has no other effect; a refused read gives all ones or, for RESET,
 * 0. CSR0 commands start or cancel the initialization and transmit work, whose progress, ring
 * positions and block in force are shared by the run-state, DMA-gate and reset methods. DMA goes
 * through two audited copies that need a bus attached first. Changes to flags or masks end in
 * UpdateCsr0Summary, which therefore runs after the state it sums up is in place.
 */
#include "controller/tarvo_core.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "controller/hex.h"

namespace vr::hw {
namespace {

struct ResetValue {
  unsigned number;
  std::uint16_t value;
};

// Registers not listed reset to 0.
constexpr ResetValue kCsrResetValues[] = {
    {0, TarvoCore::kCsr0Stop},  // stopped, interrupts disabled, no flags
    {3, 0x0000},                // no interrupt masked
    {4, 0x0115},                // test and features control
    {15, 0x0000},               // mode
    {58, 0x0000},               // software style 0: 16-bit descriptors and block
    {80, 0x1410},               // FIFO watermarks
    {82, 0x0000},               // bus timer
    {116, 0x0000},              // on-now miscellaneous
    {125, 0x3C60},              // MAC enhanced configuration
};

// BCR24 (board identification) is 0 on the bare controller; boards that carry an
// identification word set their own.
constexpr ResetValue kBcrResetValues[] = {
    {2, 0x0002},   // miscellaneous configuration: automatic port selection
    {4, 0x00C0},   // LED0
    {5, 0x0084},   // LED1
    {6, 0x0088},   // LED2
    {7, 0x0090},   // LED3
    {9, 0x0000},   // full-duplex control
    {18, 0x9001},  // burst and bus control
    {24, 0x0000},  // board identification
    {25, 0x0017},  // SRAM size
    {32, 0x0000},  // PHY control
    {33, 0x0000},  // PHY address and register
    {34, 0x0000},  // PHY data (read through the MII)
};

// Evaluated at compile time for the two banks below, so a listed register number of N or more
// fails to build instead of writing past the array. If a number is listed twice, the later entry
// wins.
template <std::size_t N, std::size_t M>
constexpr std::array<std::uint16_t, N> BuildResetBank(const ResetValue (&values)[M]) {
  std::array<std::uint16_t, N> bank{};
  for (const ResetValue& entry : values) bank[entry.number] = entry.value;
  return bank;
}

constexpr auto kCsrReset = BuildResetBank<TarvoCore::kCsrCount>(kCsrResetValues);
constexpr auto kBcrReset = BuildResetBank<TarvoCore::kBcrCount>(kBcrResetValues);

constexpr std::uint16_t kPromEnd = 0x10;
constexpr std::uint16_t kNoPhy = 0xFFFF;

std::string Hex(std::uint32_t value, int digits) {
  return HexString(value, digits);
}

// A width of 1 gives 0xFF and 2 gives 0xFFFF. Width 4 is taken apart because shifting a 32-bit
// value by 32 is undefined.
std::uint32_t AllOnes(unsigned width) {
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

// Expects an even offset, so callers clear bit 0 first; nullptr marks an offset with no register.
const char* RegisterName(std::uint32_t offset) {
  switch (offset) {
    case TarvoCore::kRdp:
      return "RDP";
    case TarvoCore::kRap:
      return "RAP";
    case TarvoCore::kReset:
      return "RESET";
    case TarvoCore::kBdp:
      return "BDP";
    default:
      return nullptr;
  }
}

}  // namespace

TarvoCore::TarvoCore(VirtualClock& clock, const AddressProm& prom) : clock_(clock), prom_(prom) {
  ApplyResetValues();
}

// The clock may outlive the core: nothing it still holds may call back into it.
TarvoCore::~TarvoCore() {
  CancelWork();
}

void TarvoCore::AttachBus(Bus& bus) {
  // Both pointers are set before the gate is looked at, because DmaGateChanged may start waiting
  // DMA at once, inside this call. The bus is not owned and must stay alive while the core can use
  // it.
  bus_ = &bus;
  ram_ = &bus.Ram();
  DmaGateChanged();
}

void TarvoCore::SetDmaGate(DmaGate gate) {
  gate_ = std::move(gate);
  DmaGateChanged();
}

bool TarvoCore::DmaPossible() const {
  // Without a bus DMA is impossible whatever the gate says; with one, a gate that has no `allowed`
  // callback counts as open.
  return bus_ != nullptr && (!gate_.allowed || gate_.allowed());
}

// Work that waited for DMA goes on, in the order it would have run: the initialization,
// then the transmitter's hand-back, then its ring walk.
void TarvoCore::DmaGateChanged() {
  if (!DmaPossible()) return;
  if (init_phase_ == InitPhase::kWaitingForDma) ReadInitBlock();
  if (tx_in_flight_ && tx_in_flight_->waiting_for_dma) HandBack();
  // Tested after the hand-back, so if that ends the frame in flight, a demand still pending is
  // served in the same call.
  if (!tx_in_flight_ && tx_demand_ && (csr_[0] & kCsr0Txon) != 0) PollTransmitRing();
  UpdateCsr0Summary();
}

// Transfers carry a DmaSubject rather than a string, so one that stays inside RAM with no listener
// set builds no name.
std::string TarvoCore::Describe(const DmaSubject& subject) const {
  switch (subject.kind) {
    case DmaSubject::Kind::kInitBlock:
      break;
    case DmaSubject::Kind::kTransmitDescriptor:
      return DescriptorName(subject.index, subject.descriptor_address);
    case DmaSubject::Kind::kTransmitFrame:
      return "the frame of " + DescriptorName(subject.index, subject.descriptor_address);
    case DmaSubject::Kind::kReceiveDescriptor:
      return ReceiveDescriptorName(subject.index, subject.descriptor_address);
    case DmaSubject::Kind::kReceiveFrame:
      return "the frame for " + ReceiveDescriptorName(subject.index, subject.descriptor_address);
  }
  return "the initialization block";
}

// On false, `into` is untouched and the complaint and MERR have already been raised, so the caller
// need not report it. The listener is told before the range is checked, and so hears of refused
// transfers too.
bool TarvoCore::AuditedDmaRead(std::uint64_t address, std::span<std::uint8_t> into,
                               const DmaSubject& what) {
  if (dma_listener_) TellDmaListener(address, into.size(), false, what);
  if (const std::uint8_t* ram = ram_->HostPointerOrNull(address, into.size())) {
    CopyForDma(into.data(), ram, into.size());
    return true;
  }
  DmaOutsideRam("read", address, into.size(), what);
  return false;
}

bool TarvoCore::AuditedDmaWrite(std::uint64_t address, std::span<const std::uint8_t> from,
                                const DmaSubject& what) {
  if (dma_listener_) TellDmaListener(address, from.size(), true, what);
  // The whole range is looked up before a byte is copied, so a refused write leaves nothing half
  // written.
  if (std::uint8_t* ram = ram_->HostPointerOrNull(address, from.size())) {
    CopyForDma(ram, from.data(), from.size());
    return true;
  }
  DmaOutsideRam("write", address, from.size(), what);
  return false;
}

void TarvoCore::TellDmaListener(std::uint64_t address, std::size_t length, bool write,
                                const DmaSubject& what) {
  dma_listener_(address, length, write, Describe(what));
}

void TarvoCore::DmaOutsideRam(const char* direction, std::uint64_t address, std::size_t length,
                              const DmaSubject& what) {
  Complain(std::string("DMA ") + direction + " of " + Describe(what) + " at " +
           HexString(address, 8) + " (" + std::to_string(length) +
           " bytes) outside RAM: master abort, MERR");
  // The gate hears of the abort before MERR goes up, so whatever reacts to the flag finds the
  // abort already reported.
  if (gate_.master_abort) gate_.master_abort();
  RaiseFlags(kCsr0Merr);
}

std::uint32_t TarvoCore::CheckedWindowRead(std::uint32_t offset, unsigned width) {
  if (width != 1 && width != 2) {
    Complain(std::to_string(8 * width) + "-bit read at window offset " + Hex(offset, 2));
    return AllOnes(width);
  }
  // The first test is not redundant: offset 0xFFFFFFFF with width 1 adds up to 0 and would pass
  // the second one alone.
  if (offset >= kWindowLength || offset + width > kWindowLength) {
    Complain("read beyond the window at offset " + Hex(offset, 2));
    return AllOnes(width);
  }
  if (width == 2 && offset % 2 != 0) {
    Complain("16-bit read at odd window offset " + Hex(offset, 2));
    return AllOnes(width);
  }
  // Odd 16-bit reads are already refused, so the highest word here starts at 0x0E and `offset + 1`
  // stays within the PROM.
  if (offset < kPromEnd) {
    const std::uint32_t low = prom_[offset];
    return width == 1 ? low : low | std::uint32_t{prom_[offset + 1]} << 8;
  }
  const std::uint32_t reg = offset & ~1u;
  std::uint16_t value = 0;
  switch (reg) {
    case kRdp:
      value = ReadCsr(rap_);
      break;
    case kRap:
      value = rap_;
      break;
    case kReset:
      // Returns directly, since RESET has no stored value to pick a byte from; an 8-bit read of
      // either half gives 0.
      return ReadReset(width);
    case kBdp:
      value = ReadBcr(rap_);
      break;
    default:
      Complain("read of reserved window offset " + Hex(offset, 2));
      return AllOnes(width);
  }
  // A byte read fetches the whole register and picks its half: with 0x1234 in it, the even offset
  // gives 0x34 and the odd one 0x12.
  return width == 2 ? value : (value >> (8 * (offset - reg))) & 0xFFu;
}

void TarvoCore::CheckedWindowWrite(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (width != 1 && width != 2) {
    Complain(std::to_string(8 * width) + "-bit write at window offset " + Hex(offset, 2));
    return;
  }
  if (offset >= kWindowLength || offset + width > kWindowLength) {
    Complain("write beyond the window at offset " + Hex(offset, 2));
    return;
  }
  if (offset < kPromEnd) {
    Complain("write to address PROM offset " + Hex(offset, 2));
    return;
  }
  const char* name = RegisterName(offset & ~1u);
  // Must come before `name` is used in a message below, as appending a null pointer to a string is
  // undefined.
  if (name == nullptr) {
    Complain("write to reserved window offset " + Hex(offset, 2));
    return;
  }
  // RESET has a name, so the reserved-offset test lets it through and it needs its own refusal.
  if ((offset & ~1u) == kReset) {
    Complain("write to RESET (a reset is a read)");
    return;
  }
  // Writes have no earlier alignment check, so this catches 16-bit writes at odd offsets as well
  // as byte writes.
  if (width != 2 || offset % 2 != 0) {
    Complain(std::to_string(8 * width) + "-bit write at window offset " + Hex(offset, 2) + " (" +
             name + " is written 16 bits wide)");
    return;
  }
  WriteWordRegister(offset, static_cast<std::uint16_t>(value));
}

void TarvoCore::ComplainOfRap(std::uint16_t value) {
  Complain("RAP written with " + Hex(value, 4) + ": register numbers stop at 127");
}

std::uint16_t TarvoCore::ReadReset(unsigned width) {
  if (width != 2) {
    Complain("8-bit read of RESET (a reset is a 16-bit read); no reset done");
    return 0;
  }
  Reset();
  return 0;
}

std::uint16_t TarvoCore::ReadCsr(unsigned number) {
  // A number beyond the bank throws std::out_of_range rather than reading past it.
  return csr_.at(number);
}

void TarvoCore::WriteCsr3(std::uint16_t value) {
  csr_[3] = value;
  UpdateUnmaskedFlags();
  UpdateCsr0Summary();
}

// STOP wins over INIT, STRT and TDMD written with it.
void TarvoCore::Csr0Commands(std::uint16_t value) {
  if ((value & kCsr0Stop) != 0) {
    OnStop();
  } else {
    // The order matters when the bits come together: the initialization begins first, and while it
    // is under way UpdateRunState keeps TXON and RXON off despite STRT. The demand comes last,
    // when TXON is settled.
    if ((value & kCsr0Init) != 0) OnInit();
    if ((value & kCsr0Strt) != 0) OnStart();
    if ((value & kCsr0Tdmd) != 0) OnTransmitDemand();
  }
  UpdateCsr0Summary();
}

// STOP: the controller halts at once and forgets its positions in the rings; the block in
// force stays.
void TarvoCore::OnStop() {
  CancelWork();
  tx_demand_ = false;
  tx_stopped_by_error_ = false;
  tx_next_ = 0;
  rx_next_ = 0;
  // The flag bits and the interrupt enable are left as they stand, so interrupts already pending
  // outlive a stop. The summary is left to the caller.
  csr_[0] = static_cast<std::uint16_t>(
      (csr_[0] & ~(kCsr0Init | kCsr0Strt | kCsr0Txon | kCsr0Rxon)) | kCsr0Stop);
}

void TarvoCore::OnInit() {
  csr_[0] = static_cast<std::uint16_t>((csr_[0] & ~kCsr0Stop) | kCsr0Init);
  BeginInit();
  // Run after BeginInit so that, on a controller already running, TXON and RXON drop while the
  // initialization is in progress.
  UpdateRunState();
}

void TarvoCore::OnStart() {
  csr_[0] = static_cast<std::uint16_t>((csr_[0] & ~kCsr0Stop) | kCsr0Strt);
  // STRT is what lets a transmitter halted by an error come on again.
  tx_stopped_by_error_ = false;
  UpdateRunState();
}

// TDMD is never stored (it reads 0): the demand is kept inside until it is served.
void TarvoCore::UpdateRunState() {
  const bool running =
      (csr_[0] & kCsr0Strt) != 0 && in_force_.has_value() && init_phase_ == InitPhase::kIdle;
  const std::uint16_t mode = in_force_ ? in_force_->mode : 0;
  const bool tx_on = running && (mode & kModeDisableTransmitter) == 0 && !tx_stopped_by_error_;
  const bool rx_on = running && (mode & kModeDisableReceiver) == 0;
  // Read before the next line clears the bit; otherwise the off-to-on change tested at the end
  // could not be told.
  const bool tx_was_on = (csr_[0] & kCsr0Txon) != 0;
  csr_[0] = static_cast<std::uint16_t>(csr_[0] & ~(kCsr0Txon | kCsr0Rxon));
  if (tx_on) csr_[0] |= kCsr0Txon;
  if (rx_on) csr_[0] |= kCsr0Rxon;
  // The ring walk starts here just on the change from off to on, and not while a frame is in
  // flight, so that a second walk is never begun beside one already going on.
  if (tx_on && !tx_was_on && tx_demand_ && !tx_in_flight_) PollTransmitRing();
}

// Harmless when nothing is pending. The frame in flight is dropped without a hand-back, so its
// descriptor stays in RAM as it was.
void TarvoCore::CancelWork() {
  if (init_event_) clock_.Cancel(*init_event_);
  init_event_.reset();
  init_phase_ = InitPhase::kIdle;
  if (tx_in_flight_ && tx_in_flight_->event) clock_.Cancel(*tx_in_flight_->event);
  tx_in_flight_.reset();
}

std::uint16_t TarvoCore::ReadBcr(unsigned number) {
  // BCR34 is a port to the PHY, not storage: BCR33 must be written first to choose what it
  // reaches. Bits 5-9 are the PHY address and bits 0-4 the register, so 0x0023 selects PHY 1,
  // register 3.
  if (number == 34) {
    const std::uint16_t select = bcr_[33];
    if (mii_ == nullptr) return kNoPhy;
    return mii_->MiiRead(static_cast<std::uint8_t>((select >> 5) & 0x1F),
                         static_cast<std::uint8_t>(select & 0x1F));
  }
  if (number >= kBcrLed0 && number <= kBcrLed3) return ReadLed(number);
  return bcr_.at(number);
}

// The lit bit is worked out at each read from the link and duplex state; WriteBcr strips it, so
// the stored value never carries a stale one.
std::uint16_t TarvoCore::ReadLed(unsigned number) const {
  const std::uint16_t control = bcr_[number];
  const bool link = LinkUp();
  const bool full_duplex = (bcr_[9] & kBcr9FullDuplex) != 0;
  const bool lit = ((control & kLedLink) != 0 && link) ||
                   ((control & kLedFullDuplexLink) != 0 && link && full_duplex);
  return lit ? static_cast<std::uint16_t>(control | kLedOut) : control;
}

bool TarvoCore::LinkUp() const {
  if (mii_ == nullptr) return port_link_up_;
  // The PHY asked is the one BCR33 selects at the moment, so writing BCR33 can change what the LED
  // registers show.
  return mii_->MiiLinkUp(static_cast<std::uint8_t>((bcr_[33] >> 5) & 0x1F));
}

void TarvoCore::SetBoardId(std::uint16_t id) {
  // Kept outside the bank as well, because a reset overwrites the bank and ApplyResetValues puts
  // the word back from here.
  board_id_ = id;
  bcr_[kBcrBoardId] = id;
}

void TarvoCore::WriteBcr(unsigned number, std::uint16_t value) {
  switch (number) {
    case 33:
      bcr_[33] = value & kBcr33Mask;
      break;
    case 34: {
      const std::uint16_t select = bcr_[33];
      // With no PHY attached the write is dropped; nothing is stored in BCR34 either way.
      if (mii_ != nullptr) {
        mii_->MiiWrite(static_cast<std::uint8_t>((select >> 5) & 0x1F),
                       static_cast<std::uint8_t>(select & 0x1F), value);
      }
      break;
    }
    case kBcrLed0:
    case kBcrLed0 + 1:
    case kBcrLed0 + 2:
    case kBcrLed3:
      bcr_[number] = value & static_cast<std::uint16_t>(~kLedOut);
      break;
    case kBcrBoardId:  // read only
      break;
    default:
      bcr_.at(number) = value;
      break;
  }
}

void TarvoCore::RaiseCsr0Flags(std::uint16_t flags) {
  // Checked before anything changes, so a throw leaves the registers as they were.
  if ((flags & ~kCsr0Flags) != 0) {
    throw std::invalid_argument("CSR0 flags " + Hex(flags, 4) + " are not all in bits 8-14");
  }
  RaiseFlags(flags);
}

void TarvoCore::StopOnItsOwn(std::uint16_t flags) {
  if ((flags & ~kCsr0Flags) != 0) {
    throw std::invalid_argument("CSR0 flags " + Hex(flags, 4) + " are not all in bits 8-14");
  }
  // Stopping keeps the flags already up; the new ones are then added, and RaiseFlags brings up to
  // date the summary that OnStop leaves alone.
  OnStop();
  RaiseFlags(flags);
}

void TarvoCore::RaiseFlags(std::uint16_t flags) {
  csr_[0] |= flags;
  UpdateCsr0Summary();
}

void TarvoCore::InterruptRequestChanged() {
  // Toggles instead of taking a level, so it may be called just when the request has really
  // changed. The new level is stored before the listener runs.
  interrupt_request_ = !interrupt_request_;
  if (interrupt_listener_ != nullptr)
    interrupt_listener_(interrupt_listener_context_, interrupt_request_);
}

// Replaces a listener of either form. The present level is not reported on registration, just
// later changes.
void TarvoCore::OnInterruptRequestChange(InterruptListener listener, void* context) {
  interrupt_callable_ = nullptr;
  interrupt_listener_ = listener;
  interrupt_listener_context_ = context;
}

void TarvoCore::OnInterruptRequestChange(std::function<void(bool)> listener) {
  interrupt_callable_ = std::move(listener);
  interrupt_listener_ = nullptr;
  interrupt_listener_context_ = nullptr;
  if (interrupt_callable_) {
    // A lambda without captures converts to the plain function pointer, so both forms are called
    // the same way. The context is this core's address, so the core must stay where it is while
    // the listener is set.
    interrupt_listener_ = [](void* core, bool asserted) {
      static_cast<TarvoCore*>(core)->interrupt_callable_(asserted);
    };
    interrupt_listener_context_ = this;
  }
}

void TarvoCore::ApplyResetValues() {
  csr_ = kCsrReset;
  bcr_ = kBcrReset;
  // The reset table holds 0 for this register, so the board's own word has to go in after the
  // copy.
  bcr_[kBcrBoardId] = board_id_;
  rap_ = 0;
  UpdateUnmaskedFlags();
  UpdateCsr0Summary();
}

void TarvoCore::Reset() {
  ++resets_;
  CancelWork();
  // Unlike STOP, a reset also forgets the block in force, so STRT cannot turn the transmitter or
  // receiver on until another block is in force. The bus, gate, listeners and complaints are kept.
  in_force_.reset();
  tx_demand_ = false;
  tx_stopped_by_error_ = false;
  tx_next_ = 0;
  rx_next_ = 0;
  ApplyResetValues();
}

void TarvoCore::Complain(std::string what) {
  complaints_.push_back(std::move(what));
}

}  // namespace vr::hw
