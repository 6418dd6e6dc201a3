// The controller's transmitter: the walk of the transmit ring, the frame's time on the wire
// and the hand-back of each descriptor with its status.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>
#include <stdexcept>
#include <utility>

#include "controller/hex.h"
#include "controller/tarvo_core.h"
#include "wire/fcs.h"

namespace vr::hw {
namespace {

// What the controller writes for one outcome.
struct OutcomeEffect {
  std::uint8_t status;     // ERR, MORE, ONE, DEF
  std::uint16_t error;     // error word
  std::uint16_t retries;   // TRC (32-bit layout only)
  bool on_wire;            // the frame reaches the wire
  bool stops_transmitter;  // unless CSR3 DXSUFLO
};

// By outcome, in the order of TransmitOutcome: a lookup, as it is made twice per frame.
constexpr OutcomeEffect kEffects[] = {
    {0, 0, 0, true, false},              // kOk
    {kTxOne, 0, 1, true, false},         // kOneRetry
    {kTxMore, 0, 2, true, false},        // kMoreRetries
    {kTxDef, 0, 0, true, false},         // kDeferred
    {kTxErr, kTxUflo, 0, false, true},   // kUnderflow
    {kTxErr, kTxLcol, 0, false, false},  // kLateCollision
    {kTxErr, kTxLcar, 0, false, false},  // kLostCarrier
    {kTxErr, kTxRtry, 0, false, false},  // kRetryError
    {kTxErr, kTxBuff, 0, false, true},   // kBufferError
};
static_assert(static_cast<std::size_t>(TransmitOutcome::kBufferError) + 1 == std::size(kEffects));

OutcomeEffect EffectOf(TransmitOutcome outcome) {
  return kEffects[static_cast<std::size_t>(outcome)];
}

constexpr OutcomeEffect kHandedBackUnsent{0, 0, 0, false, false};

static_assert(kTxDescriptor32.size == 16, "a transmit descriptor image is 16 bytes");

// Whether a descriptor is as it was taken: both images hold the descriptor in their first
// bytes (8 or 16) and zeros after it, so they are compared whole, as two words, not by a
// call to memcmp.
bool SameImage(const std::array<std::uint8_t, 16>& now, const std::array<std::uint8_t, 16>& taken) {
  std::uint64_t now_words[2];
  std::uint64_t taken_words[2];
  std::memcpy(now_words, now.data(), sizeof now_words);
  std::memcpy(taken_words, taken.data(), sizeof taken_words);
  return ((now_words[0] ^ taken_words[0]) | (now_words[1] ^ taken_words[1])) == 0;
}

// Preamble with start delimiter, and the interframe gap, in bytes.
constexpr std::uint64_t kPreambleBytes = 8;
constexpr std::uint64_t kInterframeGapBytes = 12;
constexpr std::uint64_t kNanosecondsPerMicrosecond = 1000;

}  // namespace

void TarvoCore::ConnectTransmit(std::function<void(std::vector<std::uint8_t>)> transmit) {
  if (!transmit) {
    transmit_ = nullptr;
    return;
  }
  transmit_ = [transmit = std::move(transmit)](std::span<const std::uint8_t> frame) {
    transmit({frame.begin(), frame.end()});
  };
}

void TarvoCore::SetLinkSpeedMbps(unsigned mbps) {
  if (mbps != 10 && mbps != 100) {
    throw std::invalid_argument("link speed " + std::to_string(mbps) +
                                " Mbit/s: the controller runs at 10 or 100");
  }
  link_mbps_ = mbps;
}

std::string TarvoCore::DescriptorName(unsigned index, std::uint64_t address) const {
  return "transmit descriptor " + std::to_string(index) + " at " + HexString(address, 8);
}

// One descriptor at a time: the next is looked at when this one is handed back.
void TarvoCore::PollTransmitRing() {
  if (tx_in_flight_ || (csr_[0] & kCsr0Txon) == 0 || !in_force_ || !DmaPossible()) return;
  const bool wide = in_force_->wide;
  const TxDescriptorLayout& layout = TxDescriptorLayoutFor(wide);
  std::uint64_t address = in_force_->tdra + std::uint64_t{tx_next_} * layout.size;
  if (!wide) address &= kAddressMask24;
  TxImage image{};
  if (!DmaRead(address, std::span(image).first(layout.size),
               DmaSubject{DmaSubject::Kind::kTransmitDescriptor, tx_next_, address})) {
    tx_stopped_by_error_ = true;
    UpdateRunState();
    return;
  }
  if ((image[layout.status] & kTxOwn) == 0) {
    tx_demand_ = false;
    return;
  }
  TakeDescriptor(address, image);
}

void TarvoCore::TakeDescriptor(std::uint64_t address, const TxImage& image) {
  const bool wide = in_force_->wide;
  const TxDescriptorLayout& layout = TxDescriptorLayoutFor(wide);
  const DmaSubject descriptor{DmaSubject::Kind::kTransmitDescriptor, tx_next_, address};
  const auto name = [&] { return Describe(descriptor); };
  const std::span<const std::uint8_t> held = std::span(image).first(layout.size);
  const std::uint8_t status = held[layout.status];
  const auto count_word = static_cast<std::uint16_t>(LoadLittleEndian(held, layout.count, 2));
  const std::uint64_t slot = LoadLittleEndian(held, layout.address, layout.address_bytes);
  const unsigned count = ByteCountOf(count_word);

  bool send = true;
  if ((status & (kTxStp | kTxEnp)) != (kTxStp | kTxEnp)) {
    Complain(name() + ": status " + HexString(status, 2) +
             " lacks STP or ENP (frames in more than one buffer are not modelled); handed "
             "back unsent");
    send = false;
  }
  if ((count_word & kBcntOnes) != kBcntOnes) {
    Complain(name() + ": ones/BCNT word " + HexString(count_word, 4) +
             " lacks the ones in bits 15-12");
  }
  if (count == 0 || count > kMaxTransmitByteCount) {
    Complain(name() + ": byte count " + std::to_string(count) + " (ones/BCNT word " +
             HexString(count_word, 4) + ") is " + (count == 0 ? "0" : "above 1540") +
             "; handed back unsent");
    send = false;
  } else if (send && count < kMinTransmitByteCount) {
    Complain(name() + ": byte count " + std::to_string(count) +
             " is below the 60-byte minimum frame; sent as given");
  }

  InFlight flight;
  flight.descriptor = tx_next_;
  flight.descriptor_address = address;
  flight.image = image;
  flight.taken = clock_.Now();
  // The frame goes into storage kept from the frames before it; the wire copies it. The
  // DMA read fills all of it, so the size is set without clearing what is there first.
  // Sized with room for the FCS at once: growing by four bytes afterwards would be a call
  // that clears them first.
  std::vector<std::uint8_t>& frame = tx_frame_;
  if (!send) {
    frame.clear();
  } else {
    const bool with_fcs =
        (in_force_->mode & kModeDisableTransmitFcs) == 0 || (status & kTxAddFcs) != 0;
    frame.resize(count + (with_fcs ? kFcsBytes : 0));
    if (!DmaRead(slot, std::span(frame).first(count),
                 DmaSubject{DmaSubject::Kind::kTransmitFrame, tx_next_, address})) {
      // The descriptor stays with the controller; the transmitter stops on the bus error.
      tx_stopped_by_error_ = true;
      UpdateRunState();
      return;
    }
    if (!outcomes_.empty()) {
      flight.outcome = outcomes_.front();
      outcomes_.pop_front();
    }
    if (with_fcs) StoreFcs(frame);
    flight.sent = true;
    flight.on_wire = EffectOf(flight.outcome).on_wire;
    flight.wire_bytes = frame.size();
  }

  // Frames follow each other on the wire exactly: a frame taken when the one before it
  // left the wire (less than a microsecond ago, the event being rounded up) starts where
  // that one ended.
  const std::uint64_t now_ns = clock_.Now() * kNanosecondsPerMicrosecond;
  const std::uint64_t start_ns =
      wire_free_ns_ + kNanosecondsPerMicrosecond > now_ns ? wire_free_ns_ : now_ns;
  std::uint64_t end_ns = now_ns;
  if (send) {
    const std::uint64_t bit_ns = kNanosecondsPerMicrosecond / link_mbps_;
    end_ns = start_ns + (frame.size() + kPreambleBytes + kInterframeGapBytes) * 8 * bit_ns;
    wire_free_ns_ = end_ns;
  }
  const Microseconds hand_back =
      (end_ns + kNanosecondsPerMicrosecond - 1) / kNanosecondsPerMicrosecond;

  tx_in_flight_ = std::move(flight);
  tx_in_flight_->event = clock_.ScheduleAt(
      hand_back,
      [this] {
        tx_in_flight_->event.reset();
        HandBack();
      },
      "Tarvo hand-back");  // short: no allocation for the one event of every frame
  // Last: the wire may call back into the machine.
  if (send && tx_in_flight_->on_wire && transmit_) transmit_(frame);
}

void TarvoCore::HandBack() {
  if (!DmaPossible()) {
    tx_in_flight_->waiting_for_dma = true;
    return;
  }
  InFlight flight = std::move(*tx_in_flight_);
  tx_in_flight_.reset();
  const TxDescriptorLayout& layout = TxDescriptorLayoutFor(in_force_->wide);
  const DmaSubject name{DmaSubject::Kind::kTransmitDescriptor, flight.descriptor,
                        flight.descriptor_address};
  TxImage image{};
  const std::span<std::uint8_t> now_held = std::span(image).first(layout.size);
  if (!DmaRead(flight.descriptor_address, now_held, name)) {
    tx_stopped_by_error_ = true;
    UpdateRunState();
    return;
  }
  if (!SameImage(image, flight.image)) {
    Complain(Describe(name) + " changed while the controller owned it");
  }

  const OutcomeEffect effect = flight.sent ? EffectOf(flight.outcome) : kHandedBackUnsent;
  std::array<std::uint8_t, 2> word{};
  bool written = true;
  if (layout.has_retry_count) {
    StoreLittleEndian(word, 0, 2, effect.retries);
    written = DmaWrite(flight.descriptor_address, word, name);
  }
  StoreLittleEndian(word, 0, 2, effect.error);
  written = written && DmaWrite(flight.descriptor_address + layout.error, word, name);
  // The byte with OWN goes last.
  const std::array<std::uint8_t, 1> status{
      static_cast<std::uint8_t>((image[layout.status] & kTxStatusKept) | effect.status)};
  written = written && DmaWrite(flight.descriptor_address + layout.status, status, name);
  if (!written) {
    tx_stopped_by_error_ = true;
    UpdateRunState();
    return;
  }

  if (flight.sent) {
    tx_records_.push_back({flight.taken, clock_.Now(), flight.descriptor, flight.wire_bytes,
                           flight.outcome, flight.on_wire});
    ++frames_transmitted_;
    if (effect.stops_transmitter && (csr_[3] & kCsr3Dxsuflo) == 0) tx_stopped_by_error_ = true;
  }
  tx_next_ = (flight.descriptor + 1) % in_force_->TxRingLength();
  tx_demand_ = true;
  UpdateRunState();
  RaiseFlags(kCsr0Tint);
  PollTransmitRing();
}

}  // namespace vr::hw
