// The controller's transmitter: hand-built descriptors in both layouts, the frame with its
// FCS, the status written back, TINT, the ring walk and its wrap, wire time, injected
// outcomes and what the driver can get wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo_dma_fixture.h"

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::kTx16;
using testing::kTx32;
using testing::TxOffsets;

using Bytes = std::vector<std::uint8_t>;

// A 60-byte broadcast ARP-type frame from 00-00-E8-10-20-30, payload 0, 1, ..., 45. Its
// FCS, computed independently (Python's zlib.crc32: 0x11022884), least significant byte
// first.
Bytes BroadcastFrame() {
  Bytes frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                 0x00, 0xE8, 0x10, 0x20, 0x30, 0x08, 0x06};
  // The 14 header bytes and these 46 make 60, the smallest frame the controller takes without a
  // complaint; the 4 FCS bytes are left for the transmitter to add.
  for (std::uint8_t i = 0; i < 46; ++i) frame.push_back(i);
  return frame;
}
const Bytes kBroadcastFcs = {0x84, 0x28, 0x02, 0x11};

// A 60-byte directed IPv4-type frame to 00-00-E8-40-50-60 from 02-00-00-00-00-01, payload
// i * 7 mod 256. FCS 0x6046E5A9 (zlib.crc32).
Bytes DirectedFrame() {
  Bytes frame = {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0x02,
                 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00};
  // The cast keeps the low byte, so the payload wraps: i = 37 gives 259, stored as 3. It differs
  // from the broadcast payload, so a test that queues both frames can tell which one was sent.
  for (unsigned i = 0; i < 46; ++i) frame.push_back(static_cast<std::uint8_t>(i * 7));
  return frame;
}
const Bytes kDirectedFcs = {0xA9, 0xE5, 0x46, 0x60};

// Takes the frame by value and extends that copy. The FCS arrives already in wire order and is
// appended as it stands.
Bytes WithFcs(Bytes frame, const Bytes& fcs) {
  frame.insert(frame.end(), fcs.begin(), fcs.end());
  return frame;
}

// One frame as the transmit callback received it, with the clock reading at that moment. That is
// the start of sending, not the hand-back of the descriptor.
struct Sent {
  Microseconds time;
  Bytes bytes;
};

// Shared fixture: Boot brings the controller up in one of the two layouts, Queue plays the driver,
// Demand asks for transmission, and the callback collects what goes out. Boot has to come first,
// because the descriptor helpers choose their offsets by wide_.
class TransmitBase : public testing::TarvoDmaTest {
 protected:
  static constexpr std::uint32_t kBlock = 0x10000;
  // The longer initialization block is 28 bytes, ending at 0x1001B, so the ring can start at
  // 0x10020. With 128 descriptors of 16 bytes it ends at 0x10820, well below the receive ring.
  static constexpr std::uint32_t kRing = 0x10020;
  static constexpr std::uint32_t kRxRing = 0x18000;
  static constexpr std::uint32_t kSlots = 0x20000;
  static constexpr std::uint32_t kSlotSize = 1536;

  TransmitBase() {
    // The callback runs inside the core's own processing, so clock_.Now() is the time the frame
    // was handed over. Frames pile up in sent_ for the whole test, also across a second Boot.
    core_.ConnectTransmit([this](Bytes frame) { sent_.push_back({clock_.Now(), frame}); });
  }

  // An initialization block in the literal layout of the documentation, then INIT and STRT; the
  // transmitter runs 20 microseconds later.
  void Boot(bool wide, unsigned tlen = 7, std::uint16_t mode = 0, std::uint16_t csr3 = 0x0100) {
    // Must be set before any descriptor helper is used: Tx(), and through it Descriptor, Queue,
    // Status and ErrorWord, all read it.
    wide_ = wide;
    Bytes block(wide ? 28 : 24, 0);
    block[0] = static_cast<std::uint8_t>(mode);
    block[1] = static_cast<std::uint8_t>(mode >> 8);
    if (wide) {
      // Ring lengths are given as powers of two, in the upper four bits of their own bytes: 5
      // means 32 receive descriptors, and the default tlen of 7 is stored as 0x70 and means 128.
      block[2] = 5 << 4;
      block[3] = static_cast<std::uint8_t>(tlen << 4);
      Put(block, 20, 4, kRxRing);
      Put(block, 24, 4, kRing);
    } else {
      // Here the ring address has only three bytes, because the fourth holds the length in its top
      // three bits. A tlen of 7 becomes 0xE0 in byte 23, and a four-byte address would overwrite
      // it.
      Put(block, 16, 3, kRxRing);
      block[19] = 5 << 5;
      Put(block, 20, 3, kRing);
      block[23] = static_cast<std::uint8_t>(tlen << 5);
    }
    Poke(kBlock, block);
    // The layout choice has to match the block just written and be in place before INIT makes the
    // controller read that block.
    WriteCsr(58, wide ? 0x0003 : 0x0000);
    // The default 0x0100 masks IDON, so the finished initialization does not raise INTR and the
    // tests can watch INTR for TINT alone.
    WriteCsr(3, csr3);
    PointAtBlock(kBlock);
    WriteCsr(0, 0x0003);
    clock_.AdvanceBy(20);
    // INIT, STRT, TXON and RXON must all be set. A failed ASSERT only leaves Boot: when called
    // from SetUp it keeps the test body from running, but a test that calls Boot itself goes on.
    ASSERT_EQ(ReadCsr(0) & 0x0033, 0x0033);
  }

  const TxOffsets& Tx() const { return wide_ ? kTx32 : kTx16; }
  std::uint64_t Descriptor(unsigned index) const { return kRing + index * Tx().size; }
  static std::uint64_t Slot(unsigned index) { return kSlots + index * kSlotSize; }

  // The driver's way: every field first, the status byte last.
  void Queue(unsigned index, const Bytes& frame, std::uint8_t status = 0x83,
             std::optional<std::uint16_t> count_word = std::nullopt,
             std::optional<std::uint64_t> slot = std::nullopt) {
    const std::uint64_t at = slot.value_or(Slot(index));
    // With an empty frame nothing is written at the slot, which lets a test point a descriptor at
    // an address outside RAM.
    if (!frame.empty()) Poke(at, frame);
    // Starts from the descriptor's present bytes, so those that no field below covers keep their
    // values.
    Bytes image = Peek(Descriptor(index), Tx().size);
    // Only address_bytes bytes are written. In the 16-bit layout the status byte follows the three
    // address bytes directly, so a wider write would run into it.
    Put(image, Tx().address, Tx().address_bytes, at);
    Put(image, Tx().count, 2,
        count_word.value_or(static_cast<std::uint16_t>(0x10000 - frame.size())));
    // The count above is the negated length: 60 bytes give 0x10000 - 60 = 0xFFC4, whose top four
    // bits are the required ones. An empty frame would give 0x0000, so tests with no frame pass
    // their own count word.
    Put(image, Tx().error, 2, 0);
    // The whole image goes out with OWN clear, and only the one-byte write after it gives the
    // descriptor away. The controller can therefore never own a half-written descriptor.
    image[Tx().status] = 0x00;
    Poke(Descriptor(index), image);
    Poke(Descriptor(index) + Tx().status, {status});
  }
  std::uint8_t Status(unsigned index) { return Peek(Descriptor(index) + Tx().status, 1)[0]; }
  std::uint16_t ErrorWord(unsigned index) { return Peek16(Descriptor(index) + Tx().error); }
  // Sets TDMD alone. The zero bits in the write do not undo INIT, STRT or a pending start, so this
  // can be called at any time after Boot.
  void Demand() { WriteCsr(0, 0x0008); }

  // Stores the low width bytes, least significant first, and drops the rest: 0x10020 in three
  // bytes becomes 20 00 01. The caller must make sure the image is long enough.
  static void Put(Bytes& image, unsigned offset, unsigned width, std::uint64_t value) {
    for (unsigned i = 0; i < width; ++i)
      image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  bool wide_ = false;
  std::vector<Sent> sent_;
};

// Runs each test once per layout, the parameter being true for the 32-bit one. SetUp has already
// booted a ring of 128 descriptors, so a test body begins at time 20 with the transmitter running.
class Transmit : public TransmitBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Boot(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Layouts, Transmit, ::testing::Values(false, true),
                         [](const auto& layout) { return layout.param ? "Wide" : "Narrow"; });

// TDMD is served within the register write itself: the frame is in sent_ although the clock has
// not moved since Boot.
TEST_P(Transmit, SendsTheFrameWithItsFcs) {
  Queue(0, BroadcastFrame());
  Demand();
  ASSERT_EQ(sent_.size(), 1u);  // handed to the wire when sending begins
  EXPECT_EQ(sent_[0].time, 20u);
  EXPECT_EQ(sent_[0].bytes, WithFcs(BroadcastFrame(), kBroadcastFcs));
  EXPECT_EQ(Status(0), 0x83);  // still the controller's while on the wire
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_P(Transmit, HandsTheDescriptorBackWithItsStatusAndTint) {
  Queue(0, DirectedFrame());
  Demand();
  clock_.AdvanceBy(67);
  // Sending began at 20 and takes 67.2 us, so it ends at 87.2. The clock counts whole
  // microseconds; at 87 the frame is still going out, and the hand-back comes at 88.
  EXPECT_EQ(Status(0), 0x83);
  EXPECT_EQ(ReadCsr(0) & 0x0200, 0);
  clock_.AdvanceBy(1);  // 64 bytes + 20: 672 bit times, 67.2 us
  EXPECT_EQ(sent_.at(0).bytes, WithFcs(DirectedFrame(), kDirectedFcs));
  if (GetParam()) {
    // TRC 0, error word 0, BCNT 0xFFC4, zero, status 0x03, slot 0x00020000, untouched.
    EXPECT_THAT(Peek(Descriptor(0), 16),
                ElementsAre(0x00, 0x00, 0x00, 0x00, 0xC4, 0xFF, 0x00, 0x03, 0x00, 0x00, 0x02, 0x00,
                            0x00, 0x00, 0x00, 0x00));
  } else {
    // Slot 0x020000 in bits 23-0, status 0x03, BCNT 0xFFC4, error word 0.
    EXPECT_THAT(Peek(Descriptor(0), 8),
                ElementsAre(0x00, 0x00, 0x02, 0x03, 0xC4, 0xFF, 0x00, 0x00));
  }
  EXPECT_EQ(ReadCsr(0), 0x03B3);           // TINT and INTR, still running (IDON masked)
  EXPECT_FALSE(core_.InterruptRequest());  // IENA off
  EXPECT_EQ(core_.TransmitPosition(), 1u);
  // Writing a one to TINT clears it, while 0x0040 sets IENA. INTR falls with TINT, since the IDON
  // that remains is masked.
  WriteCsr(0, 0x0240);  // the driver's acknowledgement, IENA on
  EXPECT_EQ(ReadCsr(0), 0x0173);
}

TEST_P(Transmit, TintmKeepsTintFromRaisingIntr) {
  // Adds the TINT mask, 0x0200, to the IDON mask from Boot. The flag itself is still set in CSR0;
  // only INTR stays off.
  WriteCsr(3, 0x0300);
  Queue(0, DirectedFrame());
  Demand();
  clock_.AdvanceBy(100);
  EXPECT_EQ(ReadCsr(0), 0x0333);
}

TEST_P(Transmit, FramesTakeTheirTimeOnTheWireBackToBack) {
  Queue(0, BroadcastFrame());
  Queue(1, DirectedFrame());
  Demand();
  clock_.AdvanceBy(1000);
  ASSERT_EQ(sent_.size(), 2u);
  // The second frame starts at the hand-back of the first, without a second TDMD.
  EXPECT_EQ(sent_[1].time, 88u);
  const auto& records = core_.TransmitRecords();
  ASSERT_EQ(records.size(), 2u);
  // 67.2 us each, kept exactly: the second ends at 154.4 us after the first's 87.2.
  EXPECT_EQ(records[0].taken, 20u);
  EXPECT_EQ(records[0].returned, 88u);
  EXPECT_EQ(records[1].taken, 88u);
  // Shows that the fraction is carried over: counting from the rounded 88 would end at 155.2 and
  // be returned at 156.
  EXPECT_EQ(records[1].returned, 155u);
  EXPECT_EQ(records[0].descriptor, 0u);
  EXPECT_EQ(records[1].descriptor, 1u);
  EXPECT_EQ(records[0].wire_bytes, 64u);
  EXPECT_TRUE(records[1].on_wire);
  EXPECT_EQ(core_.FramesTransmitted(), 2u);
}

TEST_P(Transmit, AtOneHundredMegabitsAFrameTakesATenth) {
  core_.SetLinkSpeedMbps(100);
  Queue(0, BroadcastFrame());
  Queue(1, DirectedFrame());
  Demand();
  clock_.AdvanceBy(1000);
  const auto& records = core_.TransmitRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].returned, 27u);  // 20 + 6.72
  EXPECT_EQ(records[1].taken, 27u);
  EXPECT_EQ(records[1].returned, 34u);  // 26.72 + 6.72
  EXPECT_THROW(core_.SetLinkSpeedMbps(1000), std::invalid_argument);
}

// The controller does not look at the ring by itself here: an owned descriptor waits, even for 100
// ms, until the driver sets TDMD.
TEST_P(Transmit, NothingIsSentWithoutTdmd) {
  Queue(0, BroadcastFrame());
  clock_.AdvanceBy(100000);
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_EQ(Status(0), 0x83);
}

TEST_P(Transmit, TheWalkStopsAtADescriptorTheDriverOwns) {
  Queue(0, BroadcastFrame());
  // Descriptor 1 is left with the driver on purpose. The walk must not skip it to reach 2, and
  // once 1 is filled a single TDMD sends both.
  Queue(2, DirectedFrame());
  Demand();
  clock_.AdvanceBy(1000);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(core_.TransmitPosition(), 1u);
  EXPECT_EQ(Status(2), 0x83);
  Queue(1, BroadcastFrame());
  Demand();
  clock_.AdvanceBy(1000);
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[2].bytes, WithFcs(DirectedFrame(), kDirectedFcs));
  EXPECT_EQ(core_.TransmitPosition(), 3u);
}

TEST_P(Transmit, ATdmdWhileTheStartIsPendingIsServedWhenItComes) {
  // The restart is issued at time 20 and completes at 40. The TDMD written in between must be
  // remembered, not dropped.
  WriteCsr(0, 0x0043);  // INIT again with STRT: not running for 20 us
  Queue(0, BroadcastFrame());
  Demand();
  EXPECT_THAT(sent_, IsEmpty());
  clock_.AdvanceBy(20);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].time, 40u);
}

TEST_P(Transmit, StopAbandonsTheFrameInFlight) {
  Queue(0, BroadcastFrame());
  Demand();
  clock_.AdvanceBy(10);
  WriteCsr(0, 0x0004);
  clock_.AdvanceBy(1000);
  EXPECT_EQ(Status(0), 0x83);
  // STOP clears INIT, STRT, TXON and RXON and leaves IDON. The descriptor stays with the
  // controller, and no event may remain that would write to it later.
  EXPECT_EQ(ReadCsr(0), 0x0104);  // no TINT
  EXPECT_EQ(core_.TransmitPosition(), 0u);
  EXPECT_EQ(clock_.PendingEvents(), 0u);
  EXPECT_THAT(core_.TransmitRecords(), IsEmpty());
}

TEST_P(Transmit, ASoftwareResetAbandonsItToo) {
  Queue(0, BroadcastFrame());
  Demand();
  // The reset is triggered by reading this register, so the value read is of no interest.
  core_.WindowRead(TarvoCore::kReset, 2);
  clock_.AdvanceBy(1000);
  EXPECT_EQ(Status(0), 0x83);
  EXPECT_EQ(clock_.PendingEvents(), 0u);
}

TEST_P(Transmit, OutcomesAreTakenInOrderOnePerFrame) {
  core_.QueueTransmitOutcome(TransmitOutcome::kOneRetry);
  core_.QueueTransmitOutcome(TransmitOutcome::kLateCollision);
  // Two outcomes are queued for three frames; once the queue is empty a frame goes out normally,
  // hence the plain 0x03 for the last one.
  for (unsigned i = 0; i < 3; ++i) Queue(i, DirectedFrame());
  Demand();
  clock_.AdvanceBy(1000);
  EXPECT_EQ(Status(0), 0x0B);
  EXPECT_EQ(Status(1), 0x43);
  EXPECT_EQ(ErrorWord(1), 0x1000);
  EXPECT_EQ(Status(2), 0x03);
  EXPECT_EQ(sent_.size(), 2u);  // the late collision did not reach the wire
  EXPECT_EQ(core_.QueuedTransmitOutcomes(), 0u);
}

TEST_P(Transmit, AByteCountOfZeroIsAComplaintAndHandedBackUnsent) {
  // The low twelve bits of the word hold the negated count, and in 0xF000 they are zero. The walk
  // carries on past such a descriptor, so descriptor 1 is sent under the same TDMD.
  Queue(0, {}, 0x83, 0xF000);
  Queue(1, DirectedFrame());
  Demand();
  clock_.AdvanceBy(1000);
  EXPECT_EQ(Status(0), 0x03);
  EXPECT_EQ(ErrorWord(0), 0x0000);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, WithFcs(DirectedFrame(), kDirectedFcs));
  EXPECT_EQ(sent_[0].time, 20u);  // the bad descriptor took no wire time
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("transmit descriptor 0 at 0x00010020: byte count 0 (ones/BCNT word "
                          "0xF000) is 0; handed back unsent"));
}

TEST_P(Transmit, AByteCountAboveFifteenFortyIsAComplaint) {
  // Slots are 1536 bytes apart, so this frame runs 5 bytes into slot 1. Both frames are filled
  // with 0x5A, so the overlap changes no content.
  Queue(0, Bytes(1541, 0x5A));
  EXPECT_EQ(Peek16(Descriptor(0) + Tx().count), 0xF9FB);
  Queue(1, Bytes(1540, 0x5A));
  Demand();
  clock_.AdvanceBy(10000);
  EXPECT_EQ(Status(0), 0x03);
  ASSERT_EQ(sent_.size(), 1u);
  // 1540 is the largest count accepted, and with the 4 FCS bytes it makes 1544 on the wire.
  EXPECT_EQ(sent_[0].bytes.size(), 1544u);
  EXPECT_THAT(core_.Complaints(), ElementsAre("transmit descriptor 0 at 0x00010020: byte count "
                                              "1541 (ones/BCNT word 0xF9FB) is above 1540; handed "
                                              "back unsent"));
}

TEST_P(Transmit, ACountWordWithoutTheOnesIsAComplaintButSent) {
  // The low twelve bits are still right: 0x1000 - 0xFC4 = 60. Only the four upper bits are
  // missing, so the length is usable and the frame goes out.
  Queue(0, DirectedFrame(), 0x83, 0x0FC4);
  Demand();
  clock_.AdvanceBy(1000);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes.size(), 64u);
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("transmit descriptor 0 at 0x00010020: ones/BCNT word 0x0FC4 lacks "
                          "the ones in bits 15-12"));
}

TEST_P(Transmit, TheFcsOfTheCheckStringIsTheCheckValue) {
  // CRC-32 of "123456789" is 0xCBF43926, sent least significant byte first. Nine bytes is
  // below the minimum frame, which is a complaint, but the controller sends what it is
  // given.
  Queue(0, {'1', '2', '3', '4', '5', '6', '7', '8', '9'});
  Demand();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_THAT(sent_[0].bytes,
              ElementsAre('1', '2', '3', '4', '5', '6', '7', '8', '9', 0x26, 0x39, 0xF4, 0xCB));
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("transmit descriptor 0 at 0x00010020: byte count 9 is below the "
                          "60-byte minimum frame; sent as given"));
}

TEST_P(Transmit, ADescriptorWithoutStpAndEnpIsHandedBackUnsent) {
  Queue(0, DirectedFrame(), 0x82);
  Demand();
  clock_.AdvanceBy(1000);
  EXPECT_THAT(sent_, IsEmpty());
  // Only OWN is cleared and the other status bits return as the driver wrote them. TINT is set
  // although nothing was sent.
  EXPECT_EQ(Status(0), 0x02);
  EXPECT_EQ(ReadCsr(0) & 0x0200, 0x0200);
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("transmit descriptor 0 at 0x00010020: status 0x82 lacks STP or ENP "
                          "(frames in more than one buffer are not modelled); handed back "
                          "unsent"));
}

TEST_P(Transmit, ADescriptorChangedWhileOwnedIsAComplaint) {
  Queue(0, DirectedFrame());
  Demand();
  clock_.AdvanceBy(10);
  // The frame is on the wire from 20 to 88 and this write lands at 30. The descriptor is still
  // handed back as usual, along with the complaint.
  Poke16(Descriptor(0) + Tx().count, 0xFFC0);
  clock_.AdvanceBy(1000);
  EXPECT_EQ(Status(0), 0x03);
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("transmit descriptor 0 at 0x00010020 changed while the controller "
                          "owned it"));
}

TEST_P(Transmit, TheRingWrapsAtItsEnd) {
  // A second initialization on top of the one from SetUp; the clock moves on to 40 and the ring is
  // now 4 long.
  Boot(GetParam(), /*tlen=*/2);  // 4 descriptors
  // An owned descriptor just past the ring's end must never be taken.
  Queue(4, BroadcastFrame());
  for (unsigned i = 0; i < 4; ++i) Queue(i, DirectedFrame());
  Demand();
  clock_.AdvanceBy(10000);
  EXPECT_EQ(sent_.size(), 4u);
  EXPECT_EQ(core_.TransmitPosition(), 0u);
  Queue(0, BroadcastFrame());
  Queue(1, BroadcastFrame());
  Demand();
  clock_.AdvanceBy(10000);
  ASSERT_EQ(sent_.size(), 6u);
  EXPECT_EQ(sent_[4].bytes, WithFcs(BroadcastFrame(), kBroadcastFcs));
  std::vector<unsigned> order;
  for (const TransmitRecord& r : core_.TransmitRecords()) order.push_back(r.descriptor);
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 0, 1));
  EXPECT_EQ(Status(4), 0x83);
  EXPECT_EQ(core_.TransmitPosition(), 2u);
}

TEST_P(Transmit, TheWalkStartsWhereItLeftOffAndWraps) {
  Boot(GetParam(), /*tlen=*/2);
  Queue(0, DirectedFrame());
  Queue(1, DirectedFrame());
  Demand();
  clock_.AdvanceBy(1000);
  ASSERT_EQ(core_.TransmitPosition(), 2u);
  // The three are queued with descriptor 0 last because the walk resumes at 2: it takes 2 and 3,
  // wraps, and finds 0 refilled.
  Queue(2, BroadcastFrame());
  Queue(3, BroadcastFrame());
  Queue(0, BroadcastFrame());
  Demand();
  clock_.AdvanceBy(1000);
  std::vector<unsigned> order;
  for (const TransmitRecord& r : core_.TransmitRecords()) order.push_back(r.descriptor);
  EXPECT_THAT(order, ElementsAre(0, 1, 2, 3, 0));
  EXPECT_EQ(core_.TransmitPosition(), 1u);
}

TEST_P(Transmit, AnInitPutsTheTransmitterBackAtTheRingStart) {
  Queue(0, DirectedFrame());
  Demand();
  clock_.AdvanceBy(1000);
  ASSERT_EQ(core_.TransmitPosition(), 1u);
  WriteCsr(0, 0x0001);  // INIT alone, while running: STRT stays and takes effect again
  // TXON and RXON drop at once and come back when the initialization completes 20 us later.
  EXPECT_EQ(ReadCsr(0) & 0x0030, 0);
  clock_.AdvanceBy(20);
  EXPECT_EQ(ReadCsr(0) & 0x0033, 0x0033);
  EXPECT_EQ(core_.TransmitPosition(), 0u);
  Queue(0, BroadcastFrame());
  Demand();
  clock_.AdvanceBy(1000);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].bytes, WithFcs(BroadcastFrame(), kBroadcastFcs));
}

TEST_P(Transmit, DxmtfcsLeavesTheFcsToTheDescriptorsAddFcs) {
  Boot(GetParam(), 7, /*mode=*/0x0008);
  Queue(0, DirectedFrame(), 0x83);
  // 0xA3 is the usual 0x83 with ADD_FCS, 0x20. With the FCS switched off in the mode word, this
  // bit turns it back on for one frame, so only the second frame is 64 bytes long.
  Queue(1, DirectedFrame(), 0xA3);
  Demand();
  clock_.AdvanceBy(1000);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].bytes, DirectedFrame());
  EXPECT_EQ(sent_[1].bytes, WithFcs(DirectedFrame(), kDirectedFcs));
  EXPECT_EQ(Status(0), 0x03);
  EXPECT_EQ(Status(1), 0x23);  // ADD_FCS kept
}

TEST_P(Transmit, WhileDmaIsGatedTheTransmitterWaits) {
  bool open = true;
  // The gate reads the local variable whenever the core asks. Setting it back to true is followed
  // by DmaGateChanged, which makes the core take up the waiting work at once, without the clock
  // moving.
  core_.SetDmaGate({[&] { return open; }, {}});
  Queue(0, DirectedFrame());
  Queue(1, DirectedFrame());
  open = false;
  Demand();
  clock_.AdvanceBy(1000);
  EXPECT_THAT(sent_, IsEmpty());
  open = true;
  core_.DmaGateChanged();
  EXPECT_EQ(sent_.size(), 1u);
  // Gated again while the frame is on the wire: the hand-back waits for the gate.
  open = false;
  core_.DmaGateChanged();
  clock_.AdvanceBy(1000);
  // The wire time ended long ago, but writing the status needs DMA. The next frame is held back as
  // well, until the gate opens.
  EXPECT_EQ(Status(0), 0x83);
  open = true;
  core_.DmaGateChanged();
  EXPECT_EQ(Status(0), 0x03);
  clock_.AdvanceBy(1000);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(Status(1), 0x03);
}

// Injected outcomes, with the literal status byte and error word of the documentation.
struct OutcomeCase {
  TransmitOutcome outcome;
  std::uint8_t status;
  std::uint16_t error;
  std::uint16_t retry_count;  // the 32-bit layout's TRC word
  // Whether the frame reached the transmit callback. The four error bits that come without a stop
  // or with one all leave this false.
  bool on_wire;
  // Whether TXON goes off after the hand-back, leaving the next descriptor unsent until STRT is
  // written.
  bool transmitter_stops;
};

constexpr OutcomeCase kOutcomes[] = {
    {TransmitOutcome::kOk, 0x03, 0x0000, 0, true, false},
    {TransmitOutcome::kOneRetry, 0x0B, 0x0000, 1, true, false},        // ONE 0x08
    {TransmitOutcome::kMoreRetries, 0x13, 0x0000, 2, true, false},     // MORE 0x10
    {TransmitOutcome::kDeferred, 0x07, 0x0000, 0, true, false},        // DEF 0x04
    {TransmitOutcome::kUnderflow, 0x43, 0x4000, 0, false, true},       // ERR, UFLO
    {TransmitOutcome::kLateCollision, 0x43, 0x1000, 0, false, false},  // ERR, LCOL
    {TransmitOutcome::kLostCarrier, 0x43, 0x0800, 0, false, false},    // ERR, LCAR
    {TransmitOutcome::kRetryError, 0x43, 0x0400, 0, false, false},     // ERR, RTRY
    {TransmitOutcome::kBufferError, 0x43, 0x8000, 0, false, true},     // ERR, BUFF
};

// Has no SetUp of its own: the layout is one half of the parameter, so the test calls Boot itself.
class Outcome : public TransmitBase,
                public ::testing::WithParamInterface<std::tuple<bool, OutcomeCase>> {};

TEST_P(Outcome, WritesItsStatusAndErrorWord) {
  const auto& [wide, c] = GetParam();
  Boot(wide);
  core_.QueueTransmitOutcome(c.outcome);
  Queue(0, DirectedFrame());
  Queue(1, BroadcastFrame());
  Demand();
  clock_.AdvanceBy(68);
  EXPECT_EQ(Status(0), c.status);
  EXPECT_EQ(ErrorWord(0), c.error);
  if (wide) {
    // Checked only in the 32-bit layout, where this word holds the retry count; in the 16-bit one
    // the slot address is there.
    EXPECT_EQ(Peek16(Descriptor(0)), c.retry_count);
  }
  EXPECT_EQ(ReadCsr(0) & 0x0200, 0x0200);  // TINT, errors included
  // Compares contents and not just the number of frames: when frame 0 fails without stopping the
  // transmitter, the first entry may already be the broadcast frame from descriptor 1.
  EXPECT_EQ(!sent_.empty() && sent_[0].bytes == WithFcs(DirectedFrame(), kDirectedFcs), c.on_wire);
  ASSERT_FALSE(core_.TransmitRecords().empty());
  EXPECT_EQ(core_.TransmitRecords()[0].outcome, c.outcome);
  EXPECT_EQ(core_.TransmitRecords()[0].on_wire, c.on_wire);

  clock_.AdvanceBy(1000);
  EXPECT_EQ(ReadCsr(0) & 0x0010, c.transmitter_stops ? 0 : 0x0010);  // TXON
  EXPECT_EQ(Status(1), c.transmitter_stops ? 0x83 : 0x03);
  if (c.transmitter_stops) {
    // No new TDMD is needed here; descriptor 1, still owned by the controller, is sent after the
    // restart alone.
    WriteCsr(0, 0x0002);  // STRT starts it again, from where it stopped
    clock_.AdvanceBy(1000);
    EXPECT_EQ(Status(1), 0x03);
  }
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Outcome,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::ValuesIn(kOutcomes)));

TEST_P(Transmit, DxsufloKeepsTheTransmitterGoingAfterAnUnderflow) {
  // 0x0040 is DXSUFLO, added to the IDON mask. It covers both outcomes that otherwise stop the
  // transmitter, so one TDMD carries the walk through two failures to the third frame.
  WriteCsr(3, 0x0140);
  core_.QueueTransmitOutcome(TransmitOutcome::kUnderflow);
  core_.QueueTransmitOutcome(TransmitOutcome::kBufferError);
  Queue(0, DirectedFrame());
  Queue(1, DirectedFrame());
  Queue(2, BroadcastFrame());
  Demand();
  clock_.AdvanceBy(1000);
  EXPECT_EQ(ErrorWord(0), 0x4000);
  EXPECT_EQ(ErrorWord(1), 0x8000);
  EXPECT_EQ(Status(2), 0x03);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, WithFcs(BroadcastFrame(), kBroadcastFcs));
  EXPECT_EQ(ReadCsr(0) & 0x0010, 0x0010);
}

class TransmitLayouts : public TransmitBase {};

TEST_F(TransmitLayouts, TheSixteenBitSlotAddressIsTwentyFourBits) {
  // The status byte sits where a 32-bit address would have its top byte: a slot at
  // 0xFF0000 with OWN set would be 0x83FF0000 if read as 32 bits.
  Boot(false);
  Queue(0, DirectedFrame(), 0x83, std::nullopt, 0x00FF0000);
  Demand();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, WithFcs(DirectedFrame(), kDirectedFcs));
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_F(TransmitLayouts, TheThirtyTwoBitSlotAddressReachesAboveSixteenMegabytes) {
  Boot(true);
  // This address needs bit 24: cut to 24 bits it would be 0x800000, where no frame was written,
  // and the contents would not match.
  Queue(0, BroadcastFrame(), 0x83, std::nullopt, 0x01800000);
  Demand();
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].bytes, WithFcs(BroadcastFrame(), kBroadcastFcs));
}

TEST_F(TransmitLayouts, ASlotOutsideRamIsAMemoryErrorThatStopsTheTransmitter) {
  Boot(true);
  // No frame is written, and the count word is given by hand so that the descriptor itself is
  // valid at 60 bytes. Only the slot address is bad.
  Queue(0, {}, 0x83, 0xFFC4, 0x7F000000);
  Demand();
  clock_.AdvanceBy(1000);
  EXPECT_THAT(sent_, IsEmpty());
  EXPECT_EQ(Status(0), 0x83);     // still the controller's
  EXPECT_EQ(ReadCsr(0), 0x89A3);  // ERR, MERR, INTR, IDON, RXON, STRT, INIT: TXON off
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("DMA read of the frame of transmit descriptor 0 at 0x00010020 at "
                          "0x7F000000 (60 bytes) outside RAM: master abort, MERR"));
}

}  // namespace
}  // namespace vr::hw
