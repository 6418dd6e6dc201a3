/*
 * Acts on a running controller at random moments by chaining one clock event to the next. Each
 * event draws one act by weight, which either changes a descriptor in RAM that the controller owns
 * and raises the matching CSR0 flag, or goes straight to the core for a flag or a stop. All draws
 * come from one seeded generator, so the order of the draws is part of what makes a run repeat. At
 * most one event is pending at a time, held in next_.
 */
#include "controller/hostile_controller.h"

#include <array>
#include <vector>

#include "controller/tarvo_formats.h"

namespace vr::hw {
namespace {

constexpr std::uint16_t kFlagBits = TarvoCore::kCsr0Flags;  // bits 8-14

}  // namespace

HostileController::HostileController(VirtualClock& clock, PhysicalMemory& ram, TarvoCore& core,
                                     Hostility hostility)
    : clock_(clock), ram_(ram), core_(core), hostility_(hostility), random_(hostility.seed) {}

HostileController::~HostileController() {
  // The pending event captures this, so it must be cancelled before the object goes.
  Stop();
}

void HostileController::Start() {
  running_ = true;
  // A second Start while an event is pending keeps that event, so two chains of acts do not run
  // side by side.
  if (!next_) ScheduleNext();
}

void HostileController::Stop() {
  running_ = false;
  // Called from inside an act, this finds next_ empty, and clearing running_ is what ends the
  // chain.
  if (next_) clock_.Cancel(*next_);
  next_.reset();
}

std::uint32_t HostileController::Below(std::uint32_t bound) {
  // A bound of 0 has to be caught here, since bound - 1 would wrap to the largest 32-bit number.
  return bound == 0 ? 0 : std::uniform_int_distribution<std::uint32_t>(0, bound - 1)(random_);
}

void HostileController::ScheduleNext() {
  // A mean of 40 draws 0 to 79 and waits 1 to 80. The added 1 makes time move between acts, so an
  // advance of the clock can't loop here for ever.
  const Microseconds delay = 1 + Below(static_cast<std::uint32_t>(2 * hostility_.mean_interval));
  next_ = clock_.ScheduleAfter(
      delay,
      [this] {
        // This event is already running, so its id is dropped before the act; a Stop or Start made
        // during the act then sees that nothing is pending.
        next_.reset();
        Act();
        // What the act set off (an interrupt, the driver's handlers) may have stopped it.
        if (running_ && !next_) ScheduleNext();
      },
      "hostile controller act");
}

void HostileController::Act() {
  const unsigned total = hostility_.receive_scribbles + hostility_.transmit_scribbles +
                         hostility_.spurious_interrupts + hostility_.stops;
  // With weights 8, 4, 4 and 1 the pick is 0 to 16: 0-7 receive, 8-11 transmit, 12-15 interrupt,
  // 16 stop. Each subtraction below rebases the pick to the next act's range.
  unsigned pick = Below(total);
  if (pick < hostility_.receive_scribbles) {
    if (!ScribbleReceive()) ++acts_.idle;
    return;
  }
  pick -= hostility_.receive_scribbles;
  if (pick < hostility_.transmit_scribbles) {
    if (!ScribbleTransmit()) ++acts_.idle;
    return;
  }
  pick -= hostility_.transmit_scribbles;
  if (pick < hostility_.spurious_interrupts) {
    SpuriousInterrupt();
    return;
  }
  StopAtRandom();
}

bool HostileController::ScribbleReceive() {
  const std::optional<LoadedInitBlock>& block = core_.LastInitBlock();
  if (!block) return false;
  const RxDescriptorLayout& layout = RxDescriptorLayoutFor(block->wide);
  const unsigned length = block->RxRingLength();
  std::vector<unsigned> owned;
  for (unsigned i = 0; i < length; ++i) {
    std::uint64_t address = block->rdra + std::uint64_t{i} * layout.size;
    if (!block->wide) address &= kAddressMask24;
    // One descriptor outside RAM gives up the whole act, before anything has been written.
    if (!ram_.Contains(address, layout.size)) return false;
    std::array<std::uint8_t, 1> status{};
    ram_.Read(address + layout.status, status);
    if ((status[0] & kRxOwn) != 0) owned.push_back(i);
  }
  if (owned.empty()) return false;
  // The list holds ring indexes, so the address is worked out again: with 2, 5 and 6 owned, a draw
  // of 1 picks descriptor 5.
  std::uint64_t address =
      block->rdra +
      std::uint64_t{owned[Below(static_cast<std::uint32_t>(owned.size()))]} * layout.size;
  if (!block->wide) address &= kAddressMask24;
  std::array<std::uint8_t, 2> mcnt{};
  StoreLittleEndian(mcnt, 0, 2, Below(0x10000));
  ram_.Write(address + layout.message_count, mcnt);
  if (layout.has_extension) {
    const std::array<std::uint8_t, 1> extension{static_cast<std::uint8_t>(Below(0x100))};
    ram_.Write(address + layout.extension, extension);
  }
  // The status byte, which hands the descriptor back, last.
  const std::array<std::uint8_t, 1> status{static_cast<std::uint8_t>(Below(0x100) & ~kRxOwn)};
  ram_.Write(address + layout.status, status);
  ++acts_.receive_scribbles;
  // Raised after the descriptor is complete, because the interrupt may run the driver's handler
  // before this call returns.
  core_.RaiseCsr0Flags(TarvoCore::kCsr0Rint);
  return true;
}

// Works as ScribbleReceive does, on the transmit ring: it lists the owned descriptors, picks one,
// writes the error word and clears OWN last.
bool HostileController::ScribbleTransmit() {
  const std::optional<LoadedInitBlock>& block = core_.LastInitBlock();
  if (!block) return false;
  const TxDescriptorLayout& layout = TxDescriptorLayoutFor(block->wide);
  const unsigned length = block->TxRingLength();
  std::vector<unsigned> owned;
  for (unsigned i = 0; i < length; ++i) {
    std::uint64_t address = block->tdra + std::uint64_t{i} * layout.size;
    if (!block->wide) address &= kAddressMask24;
    if (!ram_.Contains(address, layout.size)) return false;
    std::array<std::uint8_t, 1> status{};
    ram_.Read(address + layout.status, status);
    if ((status[0] & kTxOwn) != 0) owned.push_back(i);
  }
  if (owned.empty()) return false;
  std::uint64_t address =
      block->tdra +
      std::uint64_t{owned[Below(static_cast<std::uint32_t>(owned.size()))]} * layout.size;
  if (!block->wide) address &= kAddressMask24;
  std::array<std::uint8_t, 2> error{};
  StoreLittleEndian(error, 0, 2, Below(0x10000));
  ram_.Write(address + layout.error, error);
  const std::array<std::uint8_t, 1> status{static_cast<std::uint8_t>(Below(0x100) & ~kTxOwn)};
  ram_.Write(address + layout.status, status);
  ++acts_.transmit_scribbles;
  core_.RaiseCsr0Flags(TarvoCore::kCsr0Tint);
  return true;
}

void HostileController::SpuriousInterrupt() {
  std::uint16_t flags = static_cast<std::uint16_t>(Below(0x10000) & kFlagBits);
  // A draw without any flag would raise nothing, so RINT stands in for it.
  if (flags == 0) flags = TarvoCore::kCsr0Rint;
  core_.RaiseCsr0Flags(flags);
  ++acts_.spurious_interrupts;
}

void HostileController::StopAtRandom() {
  // The mask keeps the draw within the bits StopOnItsOwn accepts without throwing. A draw of 0 is
  // kept: the core then stops without a new flag.
  core_.StopOnItsOwn(static_cast<std::uint16_t>(Below(0x10000) & kFlagBits));
  ++acts_.stops;
}

}  // namespace vr::hw
