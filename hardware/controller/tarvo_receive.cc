// The controller's receiver: the address filter, the frame into the receive ring by DMA
// (chained over several descriptors when it is longer than a slot), the status written back,
// RINT, and MISS when the ring has no descriptor for it.
#include <algorithm>
#include <array>

#include "controller/address_filter.h"
#include "controller/hex.h"
#include "controller/tarvo_core.h"
#include "controller/wake_packet.h"
#include "wire/fcs.h"

namespace vr::hw {
namespace {

// The status extension bits of the filter that took the frame.
std::uint8_t MatchBits(AddressMatch match) {
  // A promiscuous match sets no bit, so a frame taken that way shows a zero extension. kNone is
  // listed to keep the switch complete, since Receive returns on it before asking for the bits.
  switch (match) {
    case AddressMatch::kPhysical:
      return kRxPam;
    case AddressMatch::kBroadcast:
      return kRxBam;
    case AddressMatch::kLogical:
      return kRxLafm;
    case AddressMatch::kNone:
    case AddressMatch::kPromiscuous:
      break;
  }
  return 0;
}

// The error bits of a frame that ends in its last descriptor (ENP set).
std::uint8_t EndErrors(ReceiveOutcome outcome, bool fcs_valid) {
  // The FCS matters only for kOk, where a mismatch still yields ERR and CRC; the two error
  // outcomes report CRC whatever the bytes say. Overflow and buffer error give 0 here because
  // StoreFrame takes the CutErrors branch for them first.
  switch (outcome) {
    case ReceiveOutcome::kOk:
      return fcs_valid ? 0 : kRxErr | kRxCrc;
    case ReceiveOutcome::kCrcError:
      return kRxErr | kRxCrc;
    case ReceiveOutcome::kFramingError:
      return kRxErr | kRxFram | kRxCrc;
    case ReceiveOutcome::kOverflow:
    case ReceiveOutcome::kBufferError:
      break;
  }
  return 0;
}

// The error bits of an outcome that cuts the frame in its first descriptor, or 0.
std::uint8_t CutErrors(ReceiveOutcome outcome) {
  // A nonzero result makes StoreFrame stop after one descriptor. Outcomes that leave the frame
  // whole give 0 and get their bits from EndErrors instead.
  switch (outcome) {
    case ReceiveOutcome::kOverflow:
      return kRxErr | kRxOflo;
    case ReceiveOutcome::kBufferError:
      return kRxErr | kRxBuff;
    case ReceiveOutcome::kOk:
    case ReceiveOutcome::kCrcError:
    case ReceiveOutcome::kFramingError:
      break;
  }
  return 0;
}

}  // namespace

// Each path through here leaves exactly one record. The tests before StoreFrame touch no
// descriptor, so a frame they turn away leaves the ring and rx_next_ as they were.
void TarvoCore::Receive(std::span<const std::uint8_t> frame_with_fcs) {
  ReceiveRecord record;
  record.time = clock_.Now();
  record.wire_bytes = frame_with_fcs.size();
  // Checked before the receiver state: in this mode a frame is only searched for the wake pattern,
  // never stored, even with the receiver on.
  if (WakePacketMode()) {
    record.result = ReceiveResult::kWatched;
    Record(record);
    if (ContainsWakePacket(frame_with_fcs, WakeAddress())) {
      ++wake_packets_seen_;
      // Last: the board's wake may call into the machine.
      if (wake_listener_) wake_listener_();
    }
    return;
  }
  if ((csr_[0] & kCsr0Rxon) == 0 || !in_force_) {
    record.result = ReceiveResult::kReceiverOff;
    Record(record);
    return;
  }
  // This must precede the copy of the destination, which reads the first six bytes without a check
  // of its own.
  if (frame_with_fcs.size() < kMinimumReceiveBytes) {
    record.result = ReceiveResult::kRunt;
    Record(record);
    return;
  }
  MacAddress destination{};
  std::copy_n(frame_with_fcs.begin(), destination.size(), destination.begin());
  const AddressMatch match = MatchDestination(*in_force_, destination);
  if (match == AddressMatch::kNone) {
    record.result = ReceiveResult::kFiltered;
    Record(record);
    return;
  }
  // Tested after the filter, so that a frame not meant for this station never raises MISS while
  // DMA is off.
  if (!DmaPossible()) {
    record.result = ReceiveResult::kMissed;
    Record(record);
    RaiseFlags(kCsr0Miss);
    return;
  }
  const unsigned handed_back = StoreFrame(frame_with_fcs, MatchBits(match), record);
  Record(record);
  // Last: the interrupt may call into the machine.
  if (record.result == ReceiveResult::kMissed) RaiseFlags(kCsr0Miss);
  // RINT follows the count, not the result: a chain that hits a bus error on its second descriptor
  // has still handed back the first. A missed frame has a count of 0, so MISS and RINT are never
  // both raised for one frame.
  if (handed_back > 0) RaiseFlags(kCsr0Rint);
}

bool TarvoCore::WakePacketMode() const {
  return (csr_[5] & kCsr5WakePacketMode) != 0 && (csr_[0] & kCsr0Strt) != 0;
}

// The three CSR words hold the address low byte first: the words 0x0000, 0x10E8 and 0x3020 give 00
// 00 E8 10 20 30.
MacAddress TarvoCore::WakeAddress() const {
  MacAddress address{};
  for (unsigned word = 0; word < 3; ++word) {
    const std::uint16_t value = csr_[kCsrPhysicalAddress + word];
    address[2 * word] = static_cast<std::uint8_t>(value & 0xFF);
    address[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return address;
}

// Fills the frame into descriptors from rx_next_ on and returns how many were handed back. With
// 512-byte slots, a 1000-byte frame puts 512 bytes in the first (STP, count 0) and 488 in the
// second (ENP, count 1000).
unsigned TarvoCore::StoreFrame(std::span<const std::uint8_t> frame, std::uint8_t match_bits,
                               ReceiveRecord& record) {
  record.first_descriptor = rx_next_;
  std::optional<RxDescriptor> current = ReadReceiveDescriptor(rx_next_);
  if (!current) {
    record.result = ReceiveResult::kBusError;
    return 0;
  }
  if ((current->status & kRxOwn) == 0) {
    record.result = ReceiveResult::kMissed;
    return 0;
  }
  // A queued outcome is used up only once a descriptor is owned, so a missed frame leaves it for
  // the next one.
  if (!rx_outcomes_.empty()) {
    record.outcome = rx_outcomes_.front();
    rx_outcomes_.pop_front();
  }
  const std::uint8_t cut = CutErrors(record.outcome);
  // The count covers the whole frame with its FCS, not the part in the last slot, and is written
  // only to the descriptor that ends the frame.
  const auto mcnt = static_cast<std::uint16_t>(frame.size() & kMcntMask);

  std::size_t offset = 0;
  unsigned handed_back = 0;
  for (;;) {
    const std::size_t chunk = std::min<std::size_t>(current->size, frame.size() - offset);
    if (!DmaWrite(current->slot, frame.subspan(offset, chunk),
                  DmaSubject{DmaSubject::Kind::kReceiveFrame, current->index, current->address})) {
      // The descriptor stays with the controller; the rest of the frame is lost.
      record.result = ReceiveResult::kBusError;
      break;
    }
    offset += chunk;
    // STP marks the first descriptor only; a frame that fits one slot gets STP and ENP together.
    const std::uint8_t stp = handed_back == 0 ? kRxStp : 0;
    const unsigned next_index = NextReceiveIndex(current->index);
    std::uint8_t status = 0;
    std::uint16_t count = 0;
    std::uint8_t extension = 0;
    std::optional<RxDescriptor> next;
    // A cut frame has its first chunk in memory but gets no ENP and a count of 0. `next` stays
    // empty, so the loop ends after this hand-back.
    if (cut != 0) {
      status = static_cast<std::uint8_t>(cut | stp);
    } else if (offset == frame.size()) {
      status = static_cast<std::uint8_t>(stp | kRxEnp | EndErrors(record.outcome, FcsValid(frame)));
      count = mcnt;
      extension = match_bits;
    } else {
      // Chaining: the next descriptor must be the controller's, and not the chain's own start.
      if (next_index != record.first_descriptor) next = ReadReceiveDescriptor(next_index);
      // The next descriptor is read before this one is handed back because this one's status
      // depends on it. In a ring of one, the next index is the chain's start, so a longer frame
      // ends with ERR and BUFF.
      const bool can_go_on = next.has_value() && (next->status & kRxOwn) != 0;
      status = static_cast<std::uint8_t>(stp | (can_go_on ? 0 : kRxErr | kRxBuff));
      if (!can_go_on) next.reset();
    }
    if (!HandBackReceive(*current, count, extension, status)) {
      record.result = ReceiveResult::kBusError;
      break;
    }
    ++handed_back;
    // Moves on only after a successful hand-back; after a bus error the next frame starts again at
    // the descriptor that failed.
    rx_next_ = next_index;
    if (!next) break;
    current = next;
  }
  record.descriptors = handed_back;
  return handed_back;
}

// Needs in_force_ to be set, which Receive has checked. An empty result means the DMA read failed;
// a descriptor the host still owns is returned as usual, and callers must test OWN.
std::optional<TarvoCore::RxDescriptor> TarvoCore::ReadReceiveDescriptor(unsigned index) {
  const bool wide = in_force_->wide;
  const RxDescriptorLayout& layout = RxDescriptorLayoutFor(wide);
  std::uint64_t address = in_force_->rdra + std::uint64_t{index} * layout.size;
  if (!wide) address &= kAddressMask24;
  const DmaSubject name{DmaSubject::Kind::kReceiveDescriptor, index, address};
  // The buffer has the size of the 32-bit layout, and the span narrows it to the layout in force,
  // so one buffer serves both.
  std::array<std::uint8_t, kRxDescriptor32.size> bytes{};
  const std::span<std::uint8_t> image(bytes.data(), layout.size);
  if (!DmaRead(address, image, name)) return std::nullopt;

  RxDescriptor descriptor;
  descriptor.index = index;
  descriptor.address = address;
  descriptor.slot = LoadLittleEndian(image, layout.address, layout.address_bytes);
  descriptor.status = image[layout.status];
  const auto count_word = static_cast<std::uint16_t>(LoadLittleEndian(image, layout.count, 2));
  descriptor.size = ByteCountOf(count_word);
  // Only descriptors given to the controller are checked, since the host may leave anything in its
  // own. The complaints do not reject the descriptor.
  if ((descriptor.status & kRxOwn) != 0) {
    if ((count_word & kBcntOnes) != kBcntOnes) {
      Complain(Describe(name) + ": ones/BCNT word " + HexString(count_word, 4) +
               " lacks the ones in bits 15-12");
    }
    if (descriptor.size == 0) {
      Complain(Describe(name) + ": byte count 0 (ones/BCNT word " + HexString(count_word, 4) +
               "): the slot holds nothing");
    }
  }
  return descriptor;
}

// MCNT (and, in the 32-bit layout, the status extension) first; the status byte, which
// hands the descriptor back, last.
bool TarvoCore::HandBackReceive(const RxDescriptor& descriptor, std::uint16_t mcnt,
                                std::uint8_t extension, std::uint8_t status) {
  // Any failed write returns at once, before the status byte, so OWN in memory is unchanged and
  // the host does not see a half-written descriptor as its own.
  const RxDescriptorLayout& layout = RxDescriptorLayoutFor(in_force_->wide);
  const DmaSubject name{DmaSubject::Kind::kReceiveDescriptor, descriptor.index, descriptor.address};
  std::array<std::uint8_t, 2> count{};
  StoreLittleEndian(count, 0, 2, mcnt);
  if (!DmaWrite(descriptor.address + layout.message_count, count, name)) return false;
  if (layout.has_extension) {
    const std::array<std::uint8_t, 1> byte{extension};
    if (!DmaWrite(descriptor.address + layout.extension, byte, name)) return false;
  }
  const std::array<std::uint8_t, 1> byte{status};
  return DmaWrite(descriptor.address + layout.status, byte, name);
}

// Wraps at the ring's end: in a ring of 4, index 3 is followed by 0.
unsigned TarvoCore::NextReceiveIndex(unsigned index) const {
  return (index + 1) % in_force_->RxRingLength();
}

std::string TarvoCore::ReceiveDescriptorName(unsigned index, std::uint64_t address) const {
  return "receive descriptor " + std::to_string(index) + " at " + HexString(address, 8);
}

void TarvoCore::Record(const ReceiveRecord& record) {
  rx_records_.push_back(record);
}

}  // namespace vr::hw
