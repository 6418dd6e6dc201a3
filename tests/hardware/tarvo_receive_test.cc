// The controller's receiver: hand-built receive rings in both layouts, frames from the wire
// into the slots with MCNT and the status written back, the address filter, RINT and MISS
// with their masks, injected receive errors, the frame longer than a slot, and what the
// driver can get wrong.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tarvo_dma_fixture.h"
#include "wire/endpoint.h"
#include "wire/fcs.h"
#include "wire/segment.h"

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testing::kStation;

using Bytes = std::vector<std::uint8_t>;

// Literal receive descriptor offsets.
struct RxOffsets {
  unsigned size, address, address_bytes, status, count, mcnt;
  int extension;  // -1: none
};
constexpr RxOffsets kRx16{8, 0, 3, 3, 4, 6, -1};
constexpr RxOffsets kRx32{16, 8, 4, 7, 4, 0, 6};

constexpr MacAddress kOtherStation{0x00, 0x00, 0xE8, 0x10, 0x20, 0x31};
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr MacAddress kAllHosts{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};   // LADRF bit 54
constexpr MacAddress kMdnsGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};  // LADRF bit 16

// A frame to `to` from 02-00-00-00-00-01, type 0x0800, payload i * 7 mod 256, `length`
// bytes before its FCS.
Bytes FrameBody(const MacAddress& to, std::size_t length) {
  Bytes frame(to.begin(), to.end());
  frame.insert(frame.end(), {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00});
  for (unsigned i = 0; frame.size() < length; ++i)
    frame.push_back(static_cast<std::uint8_t>(i * 7));
  return frame;
}
Bytes Frame(const MacAddress& to, std::size_t length = 60) {
  Bytes frame = FrameBody(to, length);
  AppendFcs(frame);
  return frame;
}

class ReceiveBase : public testing::TarvoDmaTest {
 protected:
  static constexpr std::uint32_t kBlock = 0x10000;
  static constexpr std::uint32_t kTxRing = 0x10020;
  static constexpr std::uint32_t kRing = 0x18000;
  static constexpr std::uint32_t kSlots = 0x40000;
  static constexpr std::uint32_t kSlotSize = 1536;

  struct BootOptions {
    unsigned rlen = 5;  // 32 descriptors
    std::uint16_t mode = 0;
    std::array<std::uint8_t, 8> ladrf{};
    std::uint16_t csr3 = 0x0100;  // IDON masked, as the driver does
    bool give_ring = true;        // every descriptor to the controller before the start
  };

  // An initialization block in the literal layout of the documentation, the receive ring
  // laid out as the driver's ring reset does it, then INIT and STRT.
  void Boot(bool wide, const BootOptions& options) {
    wide_ = wide;
    rlen_ = options.rlen;
    Bytes block(wide ? 28 : 24, 0);
    block[0] = static_cast<std::uint8_t>(options.mode);
    block[1] = static_cast<std::uint8_t>(options.mode >> 8);
    const unsigned padr = wide ? 4 : 2;
    const unsigned ladrf = wide ? 12 : 8;
    std::copy(kStation.begin(), kStation.end(), block.begin() + padr);
    std::copy(options.ladrf.begin(), options.ladrf.end(), block.begin() + ladrf);
    if (wide) {
      block[2] = static_cast<std::uint8_t>(options.rlen << 4);
      block[3] = 7 << 4;
      Put(block, 20, 4, kRing);
      Put(block, 24, 4, kTxRing);
    } else {
      Put(block, 16, 3, kRing);
      block[19] = static_cast<std::uint8_t>(options.rlen << 5);
      Put(block, 20, 3, kTxRing);
      block[23] = 7 << 5;
    }
    Poke(kBlock, block);
    if (options.give_ring) {
      for (unsigned i = 0; i < RingLength(); ++i) Give(i);
    }
    WriteCsr(58, wide ? 0x0003 : 0x0000);
    WriteCsr(3, options.csr3);
    PointAtBlock(kBlock);
    WriteCsr(0, 0x0003);
    clock_.AdvanceBy(20);
    ASSERT_EQ(ReadCsr(0) & 0x0103, 0x0103);  // IDON; INIT and STRT
  }
  void Boot(bool wide) { Boot(wide, BootOptions{}); }

  unsigned RingLength() const { return 1u << rlen_; }
  const RxOffsets& Rx() const { return wide_ ? kRx32 : kRx16; }
  std::uint64_t Descriptor(unsigned index) const { return kRing + index * Rx().size; }
  static std::uint64_t Slot(unsigned index) { return kSlots + index * kSlotSize; }

  // The driver's way: slot, BCNT 0xFA00, MCNT 0, extension 0, the status byte 0x80 last.
  void Give(unsigned index, std::optional<std::uint64_t> slot = std::nullopt,
            std::uint16_t count_word = 0xFA00) {
    Bytes image(Rx().size, 0);
    Put(image, Rx().address, Rx().address_bytes, slot.value_or(Slot(index)));
    Put(image, Rx().count, 2, count_word);
    Poke(Descriptor(index), image);
    Poke(Descriptor(index) + Rx().status, {0x80});
  }
  // The driver keeps the descriptor (status byte 0x00).
  void Keep(unsigned index) { Poke(Descriptor(index) + Rx().status, {0x00}); }

  std::uint8_t Status(unsigned index) { return Peek(Descriptor(index) + Rx().status, 1)[0]; }
  std::uint16_t Mcnt(unsigned index) { return Peek16(Descriptor(index) + Rx().mcnt); }
  std::uint8_t Extension(unsigned index) {
    return Rx().extension < 0 ? 0 : Peek(Descriptor(index) + Rx().extension, 1)[0];
  }
  Bytes SlotBytes(unsigned index, std::size_t length) { return Peek(Slot(index), length); }

  static void Put(Bytes& image, unsigned offset, unsigned width, std::uint64_t value) {
    for (unsigned i = 0; i < width; ++i)
      image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }

  bool wide_ = false;
  unsigned rlen_ = 5;
};

class Receive : public ReceiveBase, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { Boot(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Layouts, Receive, ::testing::Values(false, true),
                         [](const auto& layout) { return layout.param ? "Wide" : "Narrow"; });

TEST_P(Receive, StoresAFrameWithItsFcsAndHandsTheDescriptorBack) {
  const Bytes frame = FrameBody(kStation, 60);
  Bytes wire = frame;
  // Its FCS, computed independently (Python's zlib.crc32: 0x030230F4), least significant
  // byte first.
  wire.insert(wire.end(), {0xF4, 0x30, 0x02, 0x03});
  core_.Receive(wire);

  EXPECT_EQ(SlotBytes(0, 64), wire);
  if (GetParam()) {
    // MCNT 64, the controller's word untouched, BCNT 0xFA00, PAM, status 0x03 (STP, ENP),
    // slot 0x00040000, untouched.
    EXPECT_THAT(Peek(Descriptor(0), 16),
                ElementsAre(0x40, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x40, 0x03, 0x00, 0x00, 0x04, 0x00,
                            0x00, 0x00, 0x00, 0x00));
  } else {
    // Slot 0x040000 in bits 23-0, status 0x03, BCNT 0xFA00, MCNT 64.
    EXPECT_THAT(Peek(Descriptor(0), 8),
                ElementsAre(0x00, 0x00, 0x04, 0x03, 0x00, 0xFA, 0x40, 0x00));
  }
  EXPECT_EQ(Status(1), 0x80);
  EXPECT_EQ(ReadCsr(0), 0x05B3);           // RINT and INTR, still running (IDON masked)
  EXPECT_FALSE(core_.InterruptRequest());  // IENA off
  EXPECT_EQ(core_.ReceivePosition(), 1u);
  ASSERT_EQ(core_.ReceiveRecords().size(), 1u);
  EXPECT_EQ(core_.ReceiveRecords()[0].result, ReceiveResult::kStored);
  EXPECT_EQ(core_.ReceiveRecords()[0].descriptors, 1u);
  EXPECT_EQ(core_.ReceiveRecords()[0].wire_bytes, 64u);
  WriteCsr(0, 0x0440);  // the driver's acknowledgement, IENA on
  EXPECT_EQ(ReadCsr(0), 0x0173);
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_P(Receive, RintRaisesTheInterruptRequestWithIena) {
  std::vector<bool> line;
  core_.OnInterruptRequestChange([&](bool asserted) { line.push_back(asserted); });
  WriteCsr(0, 0x0040);
  core_.Receive(Frame(kStation));
  EXPECT_TRUE(core_.InterruptRequest());
  WriteCsr(0, 0x0440);
  EXPECT_FALSE(core_.InterruptRequest());
  EXPECT_THAT(line, ElementsAre(true, false));
}

TEST_P(Receive, RintmKeepsRintFromRaisingIntr) {
  WriteCsr(3, 0x0500);
  WriteCsr(0, 0x0040);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(ReadCsr(0), 0x0573);  // RINT without INTR
  EXPECT_FALSE(core_.InterruptRequest());
  EXPECT_EQ(Status(0), 0x03);
}

TEST_P(Receive, FramesFillTheRingInOrderAndWrap) {
  Boot(GetParam(), {.rlen = 2});  // 4 descriptors
  Give(4);                        // just past the ring's end: must never be used
  for (unsigned i = 0; i < 4; ++i) core_.Receive(Frame(kStation, 60 + i));
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(Status(i), 0x03) << i;
    EXPECT_EQ(Mcnt(i), 64 + i) << i;
    EXPECT_EQ(SlotBytes(i, 64 + i), Frame(kStation, 60 + i)) << i;
  }
  EXPECT_EQ(core_.ReceivePosition(), 0u);
  Give(0);
  core_.Receive(Frame(kBroadcast, 100));
  EXPECT_EQ(Status(0), 0x03);
  EXPECT_EQ(Mcnt(0), 104);
  EXPECT_EQ(SlotBytes(0, 104), Frame(kBroadcast, 100));
  EXPECT_EQ(Status(4), 0x80);
  EXPECT_EQ(core_.ReceivePosition(), 1u);
}

TEST_P(Receive, AFullRingLosesTheFrameAndSetsMiss) {
  Boot(GetParam(), {.rlen = 1});  // 2 descriptors
  core_.Receive(Frame(kStation));
  core_.Receive(Frame(kStation));
  WriteCsr(0, 0x0400);  // RINT acknowledged; both descriptors still with the driver
  core_.Receive(Frame(kBroadcast));
  EXPECT_EQ(ReadCsr(0), 0x91B3);  // ERR, MISS, INTR: no RINT
  EXPECT_EQ(core_.ReceivePosition(), 0u);
  EXPECT_EQ(SlotBytes(0, 64), Frame(kStation));  // not overwritten
  EXPECT_EQ(core_.ReceiveRecords().back().result, ReceiveResult::kMissed);
  // The driver gives descriptor 0 back: the next frame goes there.
  WriteCsr(0, 0x1000);
  Give(0);
  core_.Receive(Frame(kBroadcast));
  EXPECT_EQ(ReadCsr(0), 0x05B3);
  EXPECT_EQ(SlotBytes(0, 64), Frame(kBroadcast));
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_P(Receive, MissmKeepsMissFromRaisingIntr) {
  WriteCsr(3, 0x1100);
  Keep(0);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(ReadCsr(0), 0x9133);  // ERR and MISS, no INTR
  Give(0);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(ReadCsr(0), 0x95B3);  // RINT is not masked
}

TEST_P(Receive, ADescriptorTheDriverKeepsIsNotSkipped) {
  Keep(0);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(1), 0x80);  // owned by the controller, but not next in the ring
  EXPECT_EQ(ReadCsr(0) & 0x1400, 0x1000);
  EXPECT_EQ(core_.ReceivePosition(), 0u);
}

// What the filter takes, with the filter bit it uses (computed independently, see
// address_filter_test.cc), and the status extension bits of the 32-bit layout.
struct FilterCase {
  const char* name;
  std::uint16_t mode;
  std::array<std::uint8_t, 8> ladrf;
  MacAddress destination;
  bool taken;
  std::uint8_t extension;  // PAM 0x40, LAFM 0x20, BAM 0x10
};

constexpr std::array<std::uint8_t, 8> kNoGroups{};
constexpr std::array<std::uint8_t, 8> kBit54{0, 0, 0, 0, 0, 0, 0x40, 0};  // byte 6, bit 6

constexpr FilterCase kFilterCases[] = {
    {"Station", 0x0000, kNoGroups, kStation, true, 0x40},
    {"OtherStation", 0x0000, kNoGroups, kOtherStation, false, 0},
    {"Broadcast", 0x0000, kNoGroups, kBroadcast, true, 0x10},
    {"MulticastOnSetBit54", 0x0000, kBit54, kAllHosts, true, 0x20},
    {"MulticastOnClearBit54", 0x0000, kNoGroups, kAllHosts, false, 0},
    {"MulticastOnClearBit16", 0x0000, kBit54, kMdnsGroup, false, 0},
    {"MulticastOnSetBit16", 0x0000, {0, 0, 0x01, 0, 0, 0, 0, 0}, kMdnsGroup, true, 0x20},
    {"PromiscuousOtherStation", 0x8000, kNoGroups, kOtherStation, true, 0},
    {"PromiscuousMulticastOffItsBit", 0x8000, kNoGroups, kMdnsGroup, true, 0},
    {"PromiscuousStation", 0x8000, kNoGroups, kStation, true, 0x40},
    {"PortBitsWithoutProm", 0x1080, kNoGroups, kOtherStation, false, 0},
};

class ReceiveFilter : public ReceiveBase,
                      public ::testing::WithParamInterface<std::tuple<bool, FilterCase>> {};

TEST_P(ReceiveFilter, TakesWhatTheBlockSaysAndIgnoresTheRestSilently) {
  const auto& [wide, c] = GetParam();
  Boot(wide, {.mode = c.mode, .ladrf = c.ladrf});
  core_.Receive(Frame(c.destination));
  if (c.taken) {
    EXPECT_EQ(Status(0), 0x03);
    EXPECT_EQ(Mcnt(0), 64);
    EXPECT_EQ(SlotBytes(0, 64), Frame(c.destination));
    EXPECT_EQ(Extension(0), wide ? c.extension : 0);
    EXPECT_EQ(ReadCsr(0), 0x05B3);
    EXPECT_EQ(core_.ReceivePosition(), 1u);
  } else {
    EXPECT_EQ(Status(0), 0x80);
    EXPECT_EQ(Mcnt(0), 0);
    EXPECT_EQ(ReadCsr(0), 0x0133);  // no RINT, no MISS
    EXPECT_EQ(core_.ReceivePosition(), 0u);
    EXPECT_EQ(core_.ReceiveRecords().back().result, ReceiveResult::kFiltered);
  }
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveFilter,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::ValuesIn(kFilterCases)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param) ? "Wide" : "Narrow") +
                                  std::get<1>(test.param).name;
                         });

TEST_P(Receive, NothingIsTakenWhileTheReceiverIsOff) {
  WriteCsr(0, 0x0004);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(0), 0x80);
  EXPECT_EQ(ReadCsr(0), 0x0104);
  EXPECT_EQ(core_.ReceiveRecords().back().result, ReceiveResult::kReceiverOff);
  // STRT again: the block is still in force, the receiver starts at descriptor 0.
  WriteCsr(0, 0x0002);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(0), 0x03);
}

TEST_P(Receive, DrxKeepsTheReceiverOff) {
  Boot(GetParam(), {.mode = 0x0001});
  EXPECT_EQ(ReadCsr(0) & 0x0020, 0);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(0), 0x80);
  EXPECT_EQ(ReadCsr(0) & 0x1400, 0);
}

TEST_P(Receive, StopAndInitPutTheReceiverBackAtTheRingStart) {
  core_.Receive(Frame(kStation));
  core_.Receive(Frame(kStation));
  ASSERT_EQ(core_.ReceivePosition(), 2u);
  WriteCsr(0, 0x0001);  // INIT while running
  clock_.AdvanceBy(20);
  EXPECT_EQ(core_.ReceivePosition(), 0u);
  Give(0);
  core_.Receive(Frame(kBroadcast));
  EXPECT_EQ(SlotBytes(0, 64), Frame(kBroadcast));
  WriteCsr(0, 0x0004);
  EXPECT_EQ(core_.ReceivePosition(), 0u);
}

TEST_P(Receive, ARuntIsDropped) {
  Bytes runt = Frame(kStation, 59);  // 63 bytes with its FCS
  core_.Receive(runt);
  EXPECT_EQ(Status(0), 0x80);
  EXPECT_EQ(ReadCsr(0) & 0x1400, 0);
  EXPECT_EQ(core_.ReceiveRecords().back().result, ReceiveResult::kRunt);
}

TEST_P(Receive, AWrongFcsIsACrcError) {
  Bytes frame = Frame(kStation);
  frame[20] ^= 0x01;
  core_.Receive(frame);
  EXPECT_EQ(Status(0), 0x4B);  // ERR, CRC, STP, ENP
  EXPECT_EQ(Mcnt(0), 64);
  EXPECT_EQ(SlotBytes(0, 64), frame);
  EXPECT_EQ(ReadCsr(0), 0x05B3);  // RINT; a CRC error is no CSR0 error
}

TEST_P(Receive, AFrameOfAWholeSlotFitsInOne) {
  core_.Receive(Frame(kStation, 1532));
  EXPECT_EQ(Status(0), 0x03);
  EXPECT_EQ(Mcnt(0), 0x0600);  // 1536
  EXPECT_EQ(SlotBytes(0, 1536), Frame(kStation, 1532));
  EXPECT_EQ(core_.ReceivePosition(), 1u);
}

TEST_P(Receive, ALongerFrameSpillsIntoTheNextDescriptors) {
  const Bytes frame = Frame(kStation, 3196);  // 3200 bytes with its FCS: three slots
  core_.Receive(frame);
  EXPECT_EQ(Status(0), 0x02);  // STP only
  EXPECT_EQ(Status(1), 0x00);  // neither
  EXPECT_EQ(Status(2), 0x01);  // ENP only
  EXPECT_EQ(Mcnt(0), 0);
  EXPECT_EQ(Mcnt(1), 0);
  EXPECT_EQ(Mcnt(2), 0x0C80);  // 3200: the whole frame
  EXPECT_EQ(Extension(0), 0);
  EXPECT_EQ(Extension(2), GetParam() ? 0x40 : 0);
  const Bytes first(frame.begin(), frame.begin() + 1536);
  const Bytes second(frame.begin() + 1536, frame.begin() + 3072);
  const Bytes third(frame.begin() + 3072, frame.end());
  EXPECT_EQ(SlotBytes(0, 1536), first);
  EXPECT_EQ(SlotBytes(1, 1536), second);
  EXPECT_EQ(SlotBytes(2, 128), third);
  EXPECT_EQ(Status(3), 0x80);
  EXPECT_EQ(core_.ReceivePosition(), 3u);
  EXPECT_EQ(core_.ReceiveRecords().back().descriptors, 3u);
  EXPECT_EQ(ReadCsr(0), 0x05B3);  // one RINT
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_P(Receive, AChainThatFindsNoNextDescriptorEndsInABufferError) {
  Keep(1);
  core_.Receive(Frame(kStation, 1996));  // 2000 bytes
  EXPECT_EQ(Status(0), 0x46);            // ERR, BUFF, STP; no ENP
  EXPECT_EQ(Mcnt(0), 0);
  EXPECT_EQ(Status(1), 0x00);
  EXPECT_EQ(core_.ReceivePosition(), 1u);
  EXPECT_EQ(ReadCsr(0), 0x05B3);  // RINT; BUFF is no CSR0 error
  core_.Receive(Frame(kStation));
  EXPECT_EQ(ReadCsr(0) & 0x1000, 0x1000);  // position 1 is still the driver's: MISS
}

TEST_P(Receive, AChainDoesNotComeRoundToItsOwnStart) {
  Boot(GetParam(), {.rlen = 1});  // 2 descriptors, 3072 bytes
  core_.Receive(Frame(kStation, 3196));
  EXPECT_EQ(Status(0), 0x02);  // STP
  EXPECT_EQ(Status(1), 0x44);  // ERR, BUFF
  EXPECT_EQ(core_.ReceivePosition(), 0u);
}

// Injected outcomes with the literal status byte and MCNT of the documentation.
struct OutcomeCase {
  const char* name;
  ReceiveOutcome outcome;
  std::uint8_t status;
  std::uint16_t mcnt;
};

constexpr OutcomeCase kOutcomes[] = {
    {"Ok", ReceiveOutcome::kOk, 0x03, 64},
    {"Crc", ReceiveOutcome::kCrcError, 0x4B, 64},          // ERR, CRC, STP, ENP
    {"Framing", ReceiveOutcome::kFramingError, 0x6B, 64},  // ERR, FRAM, CRC, STP, ENP
    {"Overflow", ReceiveOutcome::kOverflow, 0x52, 0},      // ERR, OFLO, STP
    {"Buffer", ReceiveOutcome::kBufferError, 0x46, 0},     // ERR, BUFF, STP
};

class ReceiveStatus : public ReceiveBase,
                      public ::testing::WithParamInterface<std::tuple<bool, OutcomeCase>> {};

TEST_P(ReceiveStatus, WritesItsStatusForOneFrame) {
  const auto& [wide, c] = GetParam();
  Boot(wide);
  core_.QueueReceiveOutcome(c.outcome);
  core_.Receive(Frame(kOtherStation));  // filtered: takes no outcome
  core_.Receive(Frame(kStation));
  core_.Receive(Frame(kBroadcast));
  EXPECT_EQ(Status(0), c.status);
  EXPECT_EQ(Mcnt(0), c.mcnt);
  EXPECT_EQ(SlotBytes(0, 64), Frame(kStation));
  EXPECT_EQ(Status(1), 0x03);
  EXPECT_EQ(Mcnt(1), 64);
  EXPECT_EQ(core_.ReceivePosition(), 2u);
  EXPECT_EQ(core_.QueuedReceiveOutcomes(), 0u);
  EXPECT_EQ(ReadCsr(0), 0x05B3);  // RINT, errors included
  EXPECT_EQ(core_.ReceiveRecords()[1].outcome, c.outcome);
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, ReceiveStatus,
                         ::testing::Combine(::testing::Values(false, true),
                                            ::testing::ValuesIn(kOutcomes)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param) ? "Wide" : "Narrow") +
                                  std::get<1>(test.param).name;
                         });

TEST_P(Receive, ACrcOutcomeOnALongFrameMarksItsLastDescriptor) {
  core_.QueueReceiveOutcome(ReceiveOutcome::kFramingError);
  core_.Receive(Frame(kStation, 1996));
  EXPECT_EQ(Status(0), 0x02);
  EXPECT_EQ(Status(1), 0x69);  // ERR, FRAM, CRC, ENP
  EXPECT_EQ(Mcnt(1), 2000);
}

TEST_P(Receive, WhileDmaIsGatedFramesAreMissed) {
  bool open = false;
  core_.SetDmaGate({[&] { return open; }, {}});
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(0), 0x80);
  EXPECT_EQ(ReadCsr(0) & 0x1400, 0x1000);
  open = true;
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(0), 0x03);
}

TEST_P(Receive, ADescriptorWithoutTheOnesIsAComplaintButUsed) {
  Give(0, std::nullopt, 0x0A00);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(0), 0x03);
  EXPECT_THAT(core_.Complaints(), ElementsAre("receive descriptor 0 at 0x00018000: ones/BCNT "
                                              "word 0x0A00 lacks the ones in bits 15-12"));
}

TEST_P(Receive, AByteCountOfZeroIsAComplaintAndTheFrameGoesOn) {
  Give(0, std::nullopt, 0xF000);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(0), 0x02);  // STP, nothing stored
  EXPECT_EQ(Status(1), 0x01);
  EXPECT_EQ(SlotBytes(1, 64), Frame(kStation));
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("receive descriptor 0 at 0x00018000: byte count 0 (ones/BCNT word "
                          "0xF000): the slot holds nothing"));
}

TEST_P(Receive, AControllerThatStopsByItselfRaisesItsFlagAndTakesNothing) {
  WriteCsr(0, 0x0040);
  core_.Receive(Frame(kStation));
  WriteCsr(0, 0x0440);
  ASSERT_FALSE(core_.InterruptRequest());
  core_.StopOnItsOwn(0x0800);  // a memory error that stopped it
  // STOP, IENA kept, MERR with ERR and INTR; INIT, STRT, TXON and RXON off.
  EXPECT_EQ(ReadCsr(0), 0x89C4);
  EXPECT_TRUE(core_.InterruptRequest());
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(1), 0x80);
  EXPECT_EQ(core_.ReceiveRecords().back().result, ReceiveResult::kReceiverOff);
  // The driver's restart: STOP with every flag cleared, then INIT and STRT from the block.
  Give(0);
  WriteCsr(0, 0xFF04);
  EXPECT_FALSE(core_.InterruptRequest());
  WriteCsr(0, 0x0043);
  clock_.AdvanceBy(20);
  core_.Receive(Frame(kBroadcast));
  EXPECT_EQ(Status(0), 0x03);  // back at descriptor 0
  EXPECT_EQ(SlotBytes(0, 64), Frame(kBroadcast));
}

TEST_P(Receive, AStopByItselfWithoutAFlagRaisesNoInterrupt) {
  WriteCsr(0, 0x0040);
  core_.StopOnItsOwn(0x0000);
  EXPECT_EQ(ReadCsr(0), 0x0144);  // IDON stays masked: no INTR
  EXPECT_FALSE(core_.InterruptRequest());
}

class ReceiveLayouts : public ReceiveBase {};

// Every 24-bit address lies inside the tests' 32 MB of RAM: only the 32-bit layout can point
// outside it.
TEST_F(ReceiveLayouts, ASlotOutsideRamIsAMemoryError) {
  Boot(true);
  Give(0, 0x7F000000);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Status(0), 0x80);     // still the controller's
  EXPECT_EQ(ReadCsr(0), 0x89B3);  // ERR, MERR, INTR; no RINT
  EXPECT_EQ(core_.ReceiveRecords().back().result, ReceiveResult::kBusError);
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("DMA write of the frame for receive descriptor 0 at 0x00018000 at "
                          "0x7F000000 (64 bytes) outside RAM: master abort, MERR"));
}

TEST_F(ReceiveLayouts, TheSixteenBitSlotAddressIsTwentyFourBits) {
  // The status byte sits where a 32-bit address would have its top byte: a slot at 0xFF0000
  // with OWN set would be 0x80FF0000 if read as 32 bits.
  Boot(false);
  Give(0, 0x00FF0000);
  core_.Receive(Frame(kStation));
  EXPECT_EQ(Peek(0x00FF0000, 64), Frame(kStation));
  EXPECT_THAT(Peek(Descriptor(0), 8), ElementsAre(0x00, 0x00, 0xFF, 0x03, 0x00, 0xFA, 0x40, 0x00));
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_F(ReceiveLayouts, TheThirtyTwoBitSlotAddressReachesAboveSixteenMegabytes) {
  Boot(true);
  Give(0, 0x01800000);
  core_.Receive(Frame(kBroadcast));
  EXPECT_EQ(Peek(0x01800000, 64), Frame(kBroadcast));
  EXPECT_THAT(Peek(Descriptor(0), 16), ElementsAre(0x40, 0x00, 0x00, 0x00, 0x00, 0xFA, 0x10, 0x03,
                                                   0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00));
}

TEST_F(ReceiveLayouts, AFrameFromTheWireArrivesWhenItsLastBitDoes) {
  Boot(true);
  Segment wire(clock_);
  wire.Attach("controller", [this](std::span<const std::uint8_t> frame) { core_.Receive(frame); });
  Endpoint host(wire, "host");
  const Bytes body = FrameBody(kStation, 60);
  // 64 bytes and the preamble at 10 Mbit/s: 57.6 us, the arrival at the next whole one.
  ASSERT_EQ(host.Inject(body, Endpoint::Fcs::kAppend), clock_.Now() + 58);
  clock_.AdvanceBy(57);
  EXPECT_EQ(Status(0), 0x80);
  clock_.AdvanceBy(1);
  EXPECT_EQ(Status(0), 0x03);
  EXPECT_EQ(SlotBytes(0, 64), Frame(kStation));
}

}  // namespace
}  // namespace vr::hw
