// The transmit path as the protocol, the controller and the wire see it: the one transmit
// demand of every call, a full ring, short frames padded, descriptors in both layouts, the
// 802.1Q tag and the classification key it comes from, frames on the wire byte for byte
// and in order for every buffer shape, frames too long for their slot, the statistics
// taken when a slot comes round again, and the restarts of a controller found stopped or
// after an underflow; then the packet copy routine on its own, both ways.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/running_adapter.h"
#include "wire/crossing.h"

namespace vr::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;
using Ip4 = std::array<std::uint8_t, 4>;
using hw::TransmitOutcome;
using ndis::BufferShape;

constexpr Mac kStation = {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};
constexpr Mac kPeer = {0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66};
constexpr Mac kOtherPeer = {0x00, 0xA0, 0xC9, 0x77, 0x88, 0x99};
constexpr Ip4 kPeerIp = {10, 1, 2, 3};

constexpr std::uint16_t kTypeIp = 0x0800;
constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

constexpr std::size_t kRing = 128;
constexpr std::size_t kSlot = 1536;
constexpr std::size_t kFcs = 4;
// Long enough for 128 full-size frames at 10 Mbit/s to leave the ring.
constexpr hw::Microseconds kDrain = 1'000'000;

// A frame of `length` bytes to `destination` from the station, with `type`, and a payload
// that counts up from `seed` so that every byte of it is told apart.
Bytes EthernetFrame(const Mac& destination, std::uint16_t type, std::size_t length,
                    std::uint8_t seed = 0) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + i);
  for (std::size_t i = 0; i < 6 && i < length; ++i) frame[i] = destination[i];
  for (std::size_t i = 0; i < 6 && 6 + i < length; ++i) frame[6 + i] = kStation[i];
  if (length > 12) frame[12] = static_cast<std::uint8_t>(type >> 8);
  if (length > 13) frame[13] = static_cast<std::uint8_t>(type);
  return frame;
}

// An IPv4 frame to the peer as the classifier reads it: protocol in byte 23, the
// destination address in bytes 30-33, the source port in 34-35, the destination port in
// 36-37 (each only as far as the frame reaches).
Bytes IpFrame(std::uint8_t protocol, const Ip4& address, std::uint16_t source_port,
              std::uint16_t destination_port, std::size_t length, std::uint16_t type = kTypeIp) {
  Bytes frame = EthernetFrame(kPeer, type, length, 0x40);
  auto put = [&](std::size_t at, std::uint8_t value) {
    if (at < frame.size()) frame[at] = value;
  };
  put(14, 0x45);
  put(23, protocol);
  for (std::size_t i = 0; i < 4; ++i) put(30 + i, address[i]);
  put(34, static_cast<std::uint8_t>(source_port >> 8));
  put(35, static_cast<std::uint8_t>(source_port));
  put(36, static_cast<std::uint8_t>(destination_port >> 8));
  put(37, static_cast<std::uint8_t>(destination_port));
  return frame;
}

// What the wire must carry for `frame` (the FCS left out): the frame with the tag bytes
// 0x81 0x00 `tci_high` 0x00 after its addresses when `tci_high` is given, padded with
// zeros to 60 bytes.
Bytes OnWire(const Bytes& frame, std::optional<std::uint8_t> tci_high = std::nullopt) {
  Bytes wire = frame;
  if (tci_high) {
    const std::uint8_t tag[] = {0x81, 0x00, *tci_high, 0x00};
    wire.insert(
        wire.begin() + std::min<std::ptrdiff_t>(12, static_cast<std::ptrdiff_t>(wire.size())),
        std::begin(tag), std::end(tag));
  }
  if (wire.size() < 60) wire.resize(60, 0);
  return wire;
}

std::uint16_t Le16(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | at[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* at) {
  return at[0] | at[1] << 8 | at[2] << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

PRIORITY_KEY AddressKey(const Mac& address, USHORT ether_type, USHORT priority) {
  PRIORITY_KEY key{};
  std::copy(address.begin(), address.end(), key.DestinationAddress);
  key.EtherType = ether_type;
  key.Priority = priority;
  return key;
}

PRIORITY_KEY IpKey(USHORT protocol, USHORT destination_port, USHORT source_port, const Ip4& address,
                   USHORT priority) {
  PRIORITY_KEY key{};
  key.Protocol = protocol;
  key.DestinationPort = destination_port;
  key.SourcePort = source_port;
  std::copy(address.begin(), address.end(), key.IpAddress);
  key.Priority = priority;
  return key;
}

// ---- A running adapter on a wire -------------------------------------------------------

class Transmit : public RunningAdapter {
 protected:
  // Boots a machine with one PCI controller of `revision` in slot 1 and initializes its
  // adapter the way NDIS does, "Priority8021p" configured as `tagging`; the controller
  // runs, plugged into the machine's wire.
  void BringUp(std::uint8_t revision = 0x10, bool tagging = false) {
    BootPci(PciMachine({revision}));
    window_ = machine_->PciResources(0).memory_base;
    port_ = "slot 1";
    Start(PciAt(1, {{"Priority8021p", Dword(tagging ? 1 : 0)}}));
    ASSERT_EQ(Record().Priority8021pEnabled, tagging ? 1 : 0);
  }

  // The same with a legacy board of `kind` at I/O base 0x300, its register window at
  // memory 0xD8000, found by the probe of `bus`.
  void BringUpLegacy(hw::LegacyBoardKind kind, const char* bus) {
    window_ = kLegacyWindow;
    port_ = "board 0x300";
    BringUpLegacyBoard(kind, bus);
  }

  void AfterHalt() override {
    if (rules_) DRIVER_ROUTINE(*machine_, TarvoFreePriorityRuleTable)();
  }

  ndis::ProtocolBinding& Protocol() { return block_->Protocol(); }

  // Sends frames through the protocol; returns how many of them the adapter has completed
  // (in total, since bring-up).
  std::size_t Send(const std::vector<Bytes>& frames, BufferShape shape = {}) {
    Protocol().Send(frames, shape);
    return Protocol().Results().size();
  }
  // Sends `count` 60-byte frames to the peer.
  void SendFillers(std::size_t count) {
    Send(std::vector<Bytes>(count, EthernetFrame(kPeer, kTypeIp, 60, 0x99)));
  }
  void Drain() { machine_->Clock().AdvanceBy(kDrain); }

  // The frames the adapter put on the wire, in order, without their FCS.
  std::vector<Bytes> Wire() {
    std::vector<Bytes> frames;
    for (const hw::Crossing& crossing : machine_->Wire().Crossings()) {
      if (crossing.source != port_) continue;
      frames.emplace_back(crossing.bytes.begin(), crossing.bytes.end() - kFcs);
    }
    return frames;
  }

  // An empty rule table, as reading the configuration makes one.
  void CreateRules() {
    if (!rules_) {
      ASSERT_EQ(DRIVER_ROUTINE(*machine_, TarvoCreatePriorityRuleTable)(), NDIS_STATUS_SUCCESS);
      rules_ = true;
    }
  }
  void AddRule(const PRIORITY_KEY& key, bool wildcard, USHORT kind) {
    EXPECT_TRUE(rules_);
    EXPECT_NE(DRIVER_ROUTINE(*machine_, TarvoAddPriorityRule)(&key, wildcard ? 1 : 0, kind),
              nullptr);
  }

  // Every value the driver wrote into CSR0 between StartTrace and now, read from the bus.
  void StartTrace() { machine_->Bus().StartRecording(); }
  std::vector<std::uint16_t> Csr0Writes() {
    const std::uint64_t window = window_;
    std::vector<hw::BusAccess> trace = machine_->Bus().StopRecording();
    std::vector<std::uint16_t> writes;
    std::optional<std::uint32_t> selected;
    for (const hw::BusAccess& access : trace) {
      if (access.kind != hw::BusAccess::Kind::MemoryWrite) continue;
      if (access.address == window + 0x12) selected = access.value;
      if (access.address == window + 0x10 && selected == 0u) {
        writes.push_back(static_cast<std::uint16_t>(access.value));
      }
    }
    return writes;
  }

  // Transmit descriptor `index` and slot `index`, as in RAM. Descriptors of the 32-bit
  // layout (PCI, VESA) are 16 bytes, those of the 16-bit layout 8.
  const std::uint8_t* Descriptor(std::size_t index) {
    const std::size_t size = Record().BusFound == 1 || Record().BusFound == 3 ? 16 : 8;
    return static_cast<const std::uint8_t*>(Record().TxRing) + index * size;
  }
  std::uint8_t* Slot(std::size_t index) { return Record().TxBufferBase + index * kSlot; }

  std::vector<NDIS_STATUS> Statuses() {
    std::vector<NDIS_STATUS> statuses;
    for (const ndis::SendResult& result : Protocol().Results()) statuses.push_back(result.status);
    return statuses;
  }

 private:
  std::uint64_t window_ = 0;
  std::string port_;  // the machine's name for the controller's port on the wire
  bool rules_ = false;
};

// ---- The transmit demand and a full ring ---------------------------------------------------

TEST_F(Transmit, CallWithoutPacketsStillWritesTheTransmitDemand) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  StartTrace();
  Protocol().SendNothing();
  // TDMD with IENA as the running controller has it; no other bit written as 1.
  EXPECT_EQ(Csr0Writes(), std::vector<std::uint16_t>{0x0048});
  EXPECT_EQ(Record().TxNext, 0);
  EXPECT_EQ(Descriptor(0)[7], 0x03) << "no descriptor was handed over";
}

TEST_F(Transmit, OneTransmitDemandPerCallHoweverManyPackets) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  StartTrace();
  EXPECT_EQ(Send({EthernetFrame(kPeer, kTypeIp, 60), EthernetFrame(kPeer, kTypeIp, 61),
                  EthernetFrame(kPeer, kTypeIp, 62), EthernetFrame(kPeer, kTypeIp, 63)}),
            4u);
  EXPECT_EQ(Csr0Writes(), std::vector<std::uint16_t>{0x0048});
  EXPECT_EQ(Statuses(), std::vector<NDIS_STATUS>(4, NDIS_STATUS_SUCCESS));
  EXPECT_EQ(Record().TxNext, 4);
}

TEST_F(Transmit, FullRingAtTheFirstPacketRefusesTheArrayWithoutADemand) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  // Nothing leaves the ring while the clock stands still: 128 frames fill it.
  SendFillers(kRing);
  ASSERT_EQ(Protocol().Results().size(), kRing);
  ASSERT_EQ(Record().TxNext, 0);
  ASSERT_EQ(Record().AdapterFlags & TARVO_FLAG_TX_RING_FULL, 0);

  StartTrace();
  Send({EthernetFrame(kPeer, kTypeIp, 70, 1), EthernetFrame(kPeer, kTypeIp, 71, 2),
        EthernetFrame(kPeer, kTypeIp, 72, 3), EthernetFrame(kPeer, kTypeIp, 73, 4)});
  EXPECT_EQ(Csr0Writes(), std::vector<std::uint16_t>{}) << "nothing was queued: no demand";
  EXPECT_EQ(Protocol().Results().size(), kRing);
  EXPECT_EQ(Protocol().Queued(), 4u) << "all four came back with NDIS_STATUS_RESOURCES";
  EXPECT_EQ(Record().AdapterFlags & TARVO_FLAG_TX_RING_FULL, TARVO_FLAG_TX_RING_FULL);
  EXPECT_EQ(Record().TxNext, 0);

  // The refused packets go out as the ring drains: each transmit interrupt gives NDIS the
  // send resources it is owed, the protocol offers its packets again, the one slot just
  // freed takes the first of them and the rest are refused once more.
  Drain();
  ASSERT_EQ(Protocol().Results().size(), kRing + 4);
  for (std::size_t i = kRing; i < kRing + 4; ++i) {
    EXPECT_EQ(Protocol().Results()[i].status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(Protocol().Results()[i].refusals, i - kRing + 1);
  }
  std::vector<Bytes> wire = Wire();
  ASSERT_EQ(wire.size(), kRing + 4);
  EXPECT_EQ(wire[kRing], OnWire(EthernetFrame(kPeer, kTypeIp, 70, 1)));
  EXPECT_EQ(wire[kRing + 3], OnWire(EthernetFrame(kPeer, kTypeIp, 73, 4)));
}

TEST_F(Transmit, RingFullInsideAnArrayQueuesTheFirstPacketsAndDemandsOnce) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  SendFillers(kRing - 2);
  StartTrace();
  Send({EthernetFrame(kPeer, kTypeIp, 70, 1), EthernetFrame(kPeer, kTypeIp, 71, 2),
        EthernetFrame(kPeer, kTypeIp, 72, 3), EthernetFrame(kPeer, kTypeIp, 73, 4)});
  EXPECT_EQ(Csr0Writes(), std::vector<std::uint16_t>{0x0048});
  EXPECT_EQ(Protocol().Results().size(), kRing);
  EXPECT_EQ(Protocol().Queued(), 2u);
  EXPECT_EQ(Record().AdapterFlags & TARVO_FLAG_TX_RING_FULL, TARVO_FLAG_TX_RING_FULL);
}

// ---- Descriptors and slots -----------------------------------------------------------

TEST_F(Transmit, ShortFrameIsPaddedWithZerosToSixtyBytes) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  std::fill(Slot(0), Slot(0) + kSlot, 0xEE);  // what an earlier frame might have left
  const Bytes frame = EthernetFrame(kPeer, kTypeIp, 42, 7);
  Send({frame});

  const std::uint8_t* d = Descriptor(0);
  EXPECT_EQ(d[7], 0x83) << "OWN, STP, ENP";
  EXPECT_EQ(Le16(d + 4), 0xFFC4) << "byte count 60";
  EXPECT_EQ(Le16(d + 2), 0x0000) << "error word";
  EXPECT_EQ(Le32(d + 8), Record().TxBufferBasePhysical.LowPart);
  EXPECT_EQ(Bytes(Slot(0), Slot(0) + 42), frame);
  EXPECT_EQ(Bytes(Slot(0) + 42, Slot(0) + 60), Bytes(18, 0));
  EXPECT_EQ(Slot(0)[60], 0xEE) << "nothing is written past the byte count";
  EXPECT_EQ(Record().TxSlotLength[0], 42u) << "the length before padding";

  Drain();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0], OnWire(frame));
  EXPECT_EQ(Wire()[0].size(), 60u);
}

TEST_F(Transmit, EachDescriptorPointsAtItsOwnSlotWithItsCount) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < 6; ++i) frames.push_back(EthernetFrame(kPeer, kTypeIp, 100 + i));
  Send(frames);
  for (std::size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Le32(Descriptor(i) + 8), Record().TxBufferBasePhysical.LowPart + i * 1536);
    EXPECT_EQ(Le16(Descriptor(i) + 4), static_cast<std::uint16_t>(0x10000 - (100 + i)));
    EXPECT_EQ(Bytes(Slot(i), Slot(i) + 100 + i), frames[i]);
  }
  EXPECT_EQ(Descriptor(6)[7], 0x03) << "the next descriptor stays the driver's";
}

TEST_F(Transmit, AddFcsBitOfTheDescriptorIsKept) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  // The ring reset leaves ADD_FCS clear; one set in slot 1 survives the hand-over there.
  std::uint8_t* status = static_cast<std::uint8_t*>(Record().TxRing) + 16 + 7;
  *status = 0x23;
  Send({EthernetFrame(kPeer, kTypeIp, 60), EthernetFrame(kPeer, kTypeIp, 60)});
  EXPECT_EQ(Descriptor(0)[7], 0x83);
  EXPECT_EQ(Descriptor(1)[7], 0xA3);
}

// ---- Both descriptor layouts ------------------------------------------------------------

struct LayoutCase {
  std::string name;
  const char* bus;  // the legacy probe that finds the board; nullptr: the PCI controller
  hw::LegacyBoardKind kind;
  bool wide;  // the 32-bit layout
};

class DescriptorLayouts : public Transmit, public testing::WithParamInterface<LayoutCase> {
 protected:
  void BringUpCase() {
    if (GetParam().bus == nullptr) {
      BringUp();
    } else {
      BringUpLegacy(GetParam().kind, GetParam().bus);
    }
  }
};

TEST_P(DescriptorLayouts, DescriptorsAreFilledInTheLayoutOfTheBus) {
  ASSERT_NO_FATAL_FAILURE(BringUpCase());
  const Bytes short_frame = EthernetFrame(kPeer, kTypeIp, 42, 1);
  const Bytes long_frame = EthernetFrame(kPeer, kTypeIp, 1514, 2);
  Send({short_frame, long_frame});
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* d = Descriptor(i);
    const std::uint32_t slot =
        Record().TxBufferBasePhysical.LowPart + static_cast<std::uint32_t>(i * 1536);
    const std::uint16_t count = i == 0 ? 0xFFC4 : 0xFA16;  // 60 and 1514 bytes
    if (GetParam().wide) {
      EXPECT_EQ(Le16(d + 2), 0x0000) << "error word";
      EXPECT_EQ(Le16(d + 4), count);
      EXPECT_EQ(d[7], 0x83);
      EXPECT_EQ(Le32(d + 8), slot);
    } else {
      ASSERT_LT(slot, 0x01000000u);
      EXPECT_EQ(Le16(d + 0), slot & 0xFFFF);
      EXPECT_EQ(d[2], (slot >> 16) & 0xFF);
      EXPECT_EQ(d[3], 0x83);
      EXPECT_EQ(Le16(d + 4), count);
      EXPECT_EQ(Le16(d + 6), 0x0000) << "error word";
    }
  }
  Drain();
  EXPECT_EQ(Wire(), (std::vector<Bytes>{OnWire(short_frame), long_frame}));
}

TEST_P(DescriptorLayouts, StatusLeftByTheControllerIsReadInTheLayoutOfTheBus) {
  ASSERT_NO_FATAL_FAILURE(BringUpCase());
  Core().QueueTransmitOutcome(TransmitOutcome::kLateCollision);
  Core().QueueTransmitOutcome(TransmitOutcome::kOneRetry);
  Send({EthernetFrame(kPeer, kTypeIp, 100, 1), EthernetFrame(kPeer, kTypeIp, 100, 2)});
  SendFillers(kRing - 2);
  Drain();
  SendFillers(2);
  EXPECT_EQ(Record().TxErrorFrames, 1u);
  EXPECT_EQ(Record().TxLateCollisions, 1u);
  EXPECT_EQ(Record().TxOkFrames, 1u);
  EXPECT_EQ(Record().TxOneRetryFrames, 1u);
  EXPECT_EQ(Record().TxOkBytes.Low, 100u);
}

TEST_P(DescriptorLayouts, StoppedControllerIsRestartedOnEveryBus) {
  // Off PCI the variant is 0, which the health check covers as it does variant 7.
  ASSERT_NO_FATAL_FAILURE(BringUpCase());
  Send({EthernetFrame(kPeer, kTypeIp, 60, 1)});
  Drain();
  DRIVER_ROUTINE(Host(), TarvoWriteCsr)(&Record(), 0, 0x0004);  // CSR0: STOP
  const std::uint64_t starts = Core().InitCount();
  const Bytes frame = EthernetFrame(kPeer, kTypeIp, 80, 3);
  Send({frame});
  Drain();
  EXPECT_GT(Core().InitCount(), starts);
  EXPECT_EQ(Record().TxNext, 1);
  ASSERT_EQ(Wire().size(), 2u);
  EXPECT_EQ(Wire()[1], frame);
}

INSTANTIATE_TEST_SUITE_P(Buses, DescriptorLayouts,
                         testing::Values(LayoutCase{"Pci", nullptr, hw::LegacyBoardKind::Isa, true},
                                         LayoutCase{"Vesa", "VESA", hw::LegacyBoardKind::Vesa,
                                                    true},
                                         LayoutCase{"Isa", "ISA", hw::LegacyBoardKind::Isa, false}),
                         CaseName<LayoutCase>);

// ---- The 802.1Q tag --------------------------------------------------------------------

struct TagCase {
  std::string name;
  USHORT priority;
  std::uint8_t tci_high;
};

class TagBytes : public Transmit, public testing::WithParamInterface<TagCase> {};

TEST_P(TagBytes, TagAfterTheAddressesCarriesThePriority) {
  const TagCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, true));
  ASSERT_NO_FATAL_FAILURE(CreateRules());
  AddRule(AddressKey(kPeer, kTypeIp, c.priority), false, TARVO_RULE_KIND_ADDRESS);
  const Bytes frame = EthernetFrame(kPeer, kTypeIp, 100, 3);
  Send({frame});

  const std::uint8_t* slot = Slot(0);
  EXPECT_EQ(Bytes(slot, slot + 12), Bytes(frame.begin(), frame.begin() + 12));
  EXPECT_EQ(Bytes(slot + 12, slot + 16), (Bytes{0x81, 0x00, c.tci_high, 0x00}));
  EXPECT_EQ(Bytes(slot + 16, slot + 104), Bytes(frame.begin() + 12, frame.end()));
  EXPECT_EQ(Le16(Descriptor(0) + 4), 0xFF98) << "byte count 104";
  EXPECT_EQ(Record().TxSlotLength[0], 104u);
  Drain();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0], OnWire(frame, c.tci_high));
}

INSTANTIATE_TEST_SUITE_P(
    Priorities, TagBytes,
    testing::Values(TagCase{"Priority1", 1, 0x20}, TagCase{"Priority2", 2, 0x40},
                    TagCase{"Priority3", 3, 0x60}, TagCase{"Priority4", 4, 0x80},
                    TagCase{"Priority5", 5, 0xA0}, TagCase{"Priority6", 6, 0xC0},
                    TagCase{"Priority7", 7, 0xE0},
                    // Only the low three bits of a rule's priority count.
                    TagCase{"Priority13", 13, 0xA0}),
    CaseName<TagCase>);

struct UntaggedCase {
  std::string name;
  bool tagging;
  bool table;
  std::optional<PRIORITY_KEY> rule;
};

class Untagged : public Transmit, public testing::WithParamInterface<UntaggedCase> {};

TEST_P(Untagged, FrameGoesOutAsGiven) {
  const UntaggedCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, c.tagging));
  if (c.table) {
    ASSERT_NO_FATAL_FAILURE(CreateRules());
  }
  if (c.rule) AddRule(*c.rule, false, TARVO_RULE_KIND_ADDRESS);
  const Bytes frame = EthernetFrame(kPeer, kTypeIp, 100, 3);
  Send({frame});
  EXPECT_EQ(Le16(Descriptor(0) + 4), 0xFF9C) << "byte count 100";
  EXPECT_EQ(Record().TxSlotLength[0], 100u);
  Drain();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0], frame);
}

INSTANTIATE_TEST_SUITE_P(
    NoTag, Untagged,
    testing::Values(UntaggedCase{"RulePriority0", true, true, AddressKey(kPeer, kTypeIp, 0)},
                    UntaggedCase{"RulePriority8", true, true, AddressKey(kPeer, kTypeIp, 8)},
                    UntaggedCase{"NoMatchingRule", true, true, AddressKey(kOtherPeer, kTypeIp, 5)},
                    UntaggedCase{"EmptyTable", true, true, std::nullopt},
                    UntaggedCase{"NoTable", true, false, std::nullopt},
                    UntaggedCase{"TaggingOff", false, true, AddressKey(kPeer, kTypeIp, 5)}),
    CaseName<UntaggedCase>);

// The key is read at fixed offsets: byte 23 for the protocol, 30-33 for the address, and
// the ports 34-37 only when the frame reaches byte 37.
struct KeyCase {
  std::string name;
  PRIORITY_KEY rule;
  Bytes frame;
  bool tagged;
};

class ClassificationKey : public Transmit, public testing::WithParamInterface<KeyCase> {};

TEST_P(ClassificationKey, RuleMatchesOnlyTheKeyTheFrameGives) {
  const KeyCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, true));
  ASSERT_NO_FATAL_FAILURE(CreateRules());
  AddRule(c.rule, false, TARVO_RULE_KIND_IP);
  Send({c.frame});
  Drain();
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0], c.tagged ? OnWire(c.frame, 0x60) : OnWire(c.frame));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, ClassificationKey,
    testing::Values(
        // 36 bytes: the source port is there, the destination port is not; the key has
        // protocol and address but no ports.
        KeyCase{"Tcp36BytesHasNoPorts", IpKey(kTcp, 0, 0, kPeerIp, 3),
                IpFrame(kTcp, kPeerIp, 1024, 80, 36), true},
        KeyCase{"Tcp36BytesMissesAPortRule", IpKey(kTcp, 80, 1024, kPeerIp, 3),
                IpFrame(kTcp, kPeerIp, 1024, 80, 36), false},
        KeyCase{"Tcp38BytesHasPorts", IpKey(kTcp, 80, 1024, kPeerIp, 3),
                IpFrame(kTcp, kPeerIp, 1024, 80, 38), true},
        KeyCase{"Tcp38BytesMissesTheRuleWithoutPorts", IpKey(kTcp, 0, 0, kPeerIp, 3),
                IpFrame(kTcp, kPeerIp, 1024, 80, 38), false},
        KeyCase{"UdpPorts", IpKey(kUdp, 53, 5353, kPeerIp, 3),
                IpFrame(kUdp, kPeerIp, 5353, 53, 100), true},
        // ICMP carries no ports: they stay 0 in the key even where the frame has bytes.
        KeyCase{"IcmpWithoutPorts", IpKey(1, 0, 0, kPeerIp, 3), IpFrame(1, kPeerIp, 1024, 80, 100),
                true},
        KeyCase{"OspfWithoutPorts", IpKey(89, 0, 0, kPeerIp, 3),
                IpFrame(89, kPeerIp, 1024, 80, 100), true},
        // Byte 23 is read whatever the type field says.
        KeyCase{"ProtocolByteReadWhateverTheType", IpKey(kUdp, 53, 5353, kPeerIp, 3),
                IpFrame(kUdp, kPeerIp, 5353, 53, 100, 0x86DD), true},
        KeyCase{"ProtocolNotClassified", IpKey(4, 0, 0, kPeerIp, 3),
                IpFrame(4, kPeerIp, 1024, 80, 100), false}),
    CaseName<KeyCase>);

// ---- Frames on the wire -------------------------------------------------------------------

struct ShapeCase {
  std::string name;
  BufferShape shape;
};

class BufferShapes : public Transmit, public testing::WithParamInterface<ShapeCase> {};

TEST_P(BufferShapes, FramesLeaveByteForByteInOrder) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const std::vector<std::size_t> lengths = {42, 60, 61, 14, 1514, 100, 12, 1, 300};
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    frames.push_back(EthernetFrame(kPeer, kTypeIp, lengths[i], static_cast<std::uint8_t>(i * 17)));
  }
  Send(frames, GetParam().shape);
  Drain();
  EXPECT_EQ(Statuses(), std::vector<NDIS_STATUS>(frames.size(), NDIS_STATUS_SUCCESS));
  std::vector<Bytes> wire = Wire();
  ASSERT_EQ(wire.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wire[i], OnWire(frames[i]));
  }
}

TEST_P(BufferShapes, TaggedFramesLeaveWithTheTagAfterTheAddresses) {
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, true));
  ASSERT_NO_FATAL_FAILURE(CreateRules());
  AddRule(AddressKey(kPeer, kTypeIp, 3), false, TARVO_RULE_KIND_ADDRESS);
  const std::vector<std::size_t> lengths = {14, 42, 56, 57, 100, 1514, 300};
  std::vector<Bytes> frames;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    frames.push_back(EthernetFrame(kPeer, kTypeIp, lengths[i], static_cast<std::uint8_t>(i * 29)));
  }
  frames.push_back(EthernetFrame(kOtherPeer, kTypeIp, 80, 5));  // no rule: untagged
  Send(frames, GetParam().shape);
  Drain();
  std::vector<Bytes> wire = Wire();
  ASSERT_EQ(wire.size(), frames.size());
  for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(wire[i], OnWire(frames[i], 0x60));
  }
  EXPECT_EQ(wire.back(), OnWire(frames.back()));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BufferShapes,
    testing::Values(ShapeCase{"OneBuffer", {BufferShape::Kind::OneBuffer}},
                    ShapeCase{"BytePieces", {BufferShape::Kind::Pieces, 1}},
                    ShapeCase{"FiveBytePieces", {BufferShape::Kind::Pieces, 5}},
                    ShapeCase{"LargePieces", {BufferShape::Kind::Pieces, 512}},
                    ShapeCase{"EmptyBetweenBytes", {BufferShape::Kind::WithEmptyOnes, 1}},
                    ShapeCase{"EmptyBetweenSevens", {BufferShape::Kind::WithEmptyOnes, 7}},
                    ShapeCase{"HeaderThenData", {BufferShape::Kind::HeaderThenData}}),
    CaseName<ShapeCase>);

// ---- Frames longer than their slot ------------------------------------------------------

struct LengthCase {
  std::string name;
  std::size_t length;
  bool tag_rule;  // a rule of priority 5 matches the frame
  bool accepted;
};

class SlotLimit : public Transmit, public testing::WithParamInterface<LengthCase> {};

TEST_P(SlotLimit, FrameThatWouldOverrunItsSlotIsRefusedAndTheRestGoOn) {
  const LengthCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, true));
  ASSERT_NO_FATAL_FAILURE(CreateRules());
  if (c.tag_rule) AddRule(AddressKey(kOtherPeer, kTypeIp, 5), false, TARVO_RULE_KIND_ADDRESS);
  const Bytes before = EthernetFrame(kPeer, kTypeIp, 60, 1);
  const Bytes probe = EthernetFrame(kOtherPeer, kTypeIp, c.length, 2);
  const Bytes after1 = EthernetFrame(kPeer, kTypeIp, 61, 3);
  const Bytes after2 = EthernetFrame(kPeer, kTypeIp, 62, 4);
  StartTrace();
  Send({before, probe, after1, after2});
  EXPECT_EQ(Csr0Writes(), std::vector<std::uint16_t>{0x0048});
  Drain();

  const NDIS_STATUS probe_status = c.accepted ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_LENGTH;
  EXPECT_EQ(Statuses(), (std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS, probe_status,
                                                  NDIS_STATUS_SUCCESS, NDIS_STATUS_SUCCESS}));
  EXPECT_EQ(Protocol().Queued(), 0u) << "a refused frame is not offered again";
  std::vector<Bytes> expected = {before};
  if (c.accepted) expected.push_back(c.tag_rule ? OnWire(probe, 0xA0) : probe);
  expected.push_back(after1);
  expected.push_back(after2);
  EXPECT_EQ(Wire(), expected);
  EXPECT_EQ(Record().TxNext, c.accepted ? 4 : 3);
  EXPECT_EQ(Record().TxErrorFrames, c.accepted ? 0u : 1u);
  if (!c.accepted) {
    // The slot the frame would have taken holds the next one, and the slot after it is
    // untouched by the refused one.
    EXPECT_EQ(Bytes(Slot(1), Slot(1) + 61), after1);
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, SlotLimit,
                         testing::Values(LengthCase{"FillsTheSlot", 1536, false, true},
                                         LengthCase{"OneByteOver", 1537, false, false},
                                         LengthCase{"Large", 4000, false, false},
                                         LengthCase{"TaggedFillsTheSlot", 1532, true, true},
                                         LengthCase{"TaggedOneByteOver", 1533, true, false},
                                         LengthCase{"UntaggedWithTaggingOn", 1533, false, true}),
                         CaseName<LengthCase>);

// ---- Statistics when a slot comes round again --------------------------------------------

TEST_F(Transmit, FrameIsCountedOnlyWhenItsSlotIsReused) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  Send({EthernetFrame(kPeer, kTypeIp, 100)});
  SendFillers(kRing - 1);
  Drain();
  ASSERT_EQ(Wire().size(), kRing);
  // All 128 frames left, none is counted yet; slots the ring reset left carry no frame and
  // count as nothing.
  EXPECT_EQ(Record().TxOkFrames, 0u);
  EXPECT_EQ(Record().TxOkBytes.Low, 0u);
  EXPECT_EQ(Record().TxErrorFrames, 0u);

  SendFillers(1);  // reuses slot 0
  EXPECT_EQ(Record().TxOkFrames, 1u);
  EXPECT_EQ(Record().TxOkBytes.Low, 100u);
  EXPECT_EQ(Record().TxOkBytes.High, 0u);
  EXPECT_EQ(Record().TxDirectedFrames, 1u);
  EXPECT_EQ(Record().TxDirectedBytes.Low, 100u);

  SendFillers(1);  // slot 1: a 60-byte filler
  EXPECT_EQ(Record().TxOkFrames, 2u);
  EXPECT_EQ(Record().TxOkBytes.Low, 160u);
}

struct CountedLengthCase {
  std::string name;
  std::size_t length;
  bool tagged;
  ULONG counted;
};

class CountedLength : public Transmit, public testing::WithParamInterface<CountedLengthCase> {};

TEST_P(CountedLength, BytesCountedWithTheTagAndWithoutThePadding) {
  const CountedLengthCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, true));
  ASSERT_NO_FATAL_FAILURE(CreateRules());
  if (c.tagged) AddRule(AddressKey(kOtherPeer, kTypeIp, 2), false, TARVO_RULE_KIND_ADDRESS);
  Send({EthernetFrame(kOtherPeer, kTypeIp, c.length)});
  SendFillers(kRing - 1);
  Drain();
  SendFillers(1);
  EXPECT_EQ(Record().TxOkFrames, 1u);
  EXPECT_EQ(Record().TxOkBytes.Low, c.counted);
  EXPECT_EQ(Record().TxDirectedBytes.Low, c.counted);
}

INSTANTIATE_TEST_SUITE_P(Lengths, CountedLength,
                         testing::Values(CountedLengthCase{"Plain", 100, false, 100},
                                         CountedLengthCase{"Tagged", 100, true, 104},
                                         CountedLengthCase{"ShortPlain", 42, false, 42},
                                         CountedLengthCase{"ShortTagged", 42, true, 46},
                                         CountedLengthCase{"Full", 1514, false, 1514}),
                         CaseName<CountedLengthCase>);

struct ClassCase {
  std::string name;
  Mac destination;
  UCHAR slot_class;
  ULONG TARVO_ADAPTER::*frames;
  TARVO_COUNTER64 TARVO_ADAPTER::*bytes;
};

class DestinationClass : public Transmit, public testing::WithParamInterface<ClassCase> {};

TEST_P(DestinationClass, FrameCountedInItsClass) {
  const ClassCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp());
  Send({EthernetFrame(c.destination, kTypeIp, 100)});
  EXPECT_EQ(Record().TxSlotClass[0], c.slot_class);
  SendFillers(kRing - 1);
  Drain();
  SendFillers(1);
  EXPECT_EQ(Record().*c.frames, 1u);
  EXPECT_EQ((Record().*c.bytes).Low, 100u);
  const ULONG in_classes =
      Record().TxDirectedFrames + Record().TxMulticastFrames + Record().TxBroadcastFrames;
  EXPECT_EQ(in_classes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Classes, DestinationClass,
                         testing::Values(ClassCase{"Directed", kPeer, 1,
                                                   &TARVO_ADAPTER::TxDirectedFrames,
                                                   &TARVO_ADAPTER::TxDirectedBytes},
                                         ClassCase{"Multicast",
                                                   {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01},
                                                   2,
                                                   &TARVO_ADAPTER::TxMulticastFrames,
                                                   &TARVO_ADAPTER::TxMulticastBytes},
                                         ClassCase{"Broadcast",
                                                   {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                                   4,
                                                   &TARVO_ADAPTER::TxBroadcastFrames,
                                                   &TARVO_ADAPTER::TxBroadcastBytes},
                                         // Only the first two bytes are looked at.
                                         ClassCase{"BroadcastByItsFirstTwoBytes",
                                                   {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01},
                                                   4,
                                                   &TARVO_ADAPTER::TxBroadcastFrames,
                                                   &TARVO_ADAPTER::TxBroadcastBytes},
                                         ClassCase{"GroupNotBroadcast",
                                                   {0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF},
                                                   2,
                                                   &TARVO_ADAPTER::TxMulticastFrames,
                                                   &TARVO_ADAPTER::TxMulticastBytes},
                                         ClassCase{"LocalDirected",
                                                   {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                                   1,
                                                   &TARVO_ADAPTER::TxDirectedFrames,
                                                   &TARVO_ADAPTER::TxDirectedBytes}),
                         CaseName<ClassCase>);

TEST_F(Transmit, ByteCountersCarryIntoTheirHighHalf) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  Record().TxOkBytes = {0xFFFFFFC0, 7};
  Record().TxBroadcastBytes = {0xFFFFFFFF, 0};
  Send({EthernetFrame({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, kTypeIp, 100)});
  SendFillers(kRing - 1);
  Drain();
  SendFillers(1);
  EXPECT_EQ(Record().TxOkBytes.Low, 0x24u);
  EXPECT_EQ(Record().TxOkBytes.High, 8u);
  EXPECT_EQ(Record().TxBroadcastBytes.Low, 99u);
  EXPECT_EQ(Record().TxBroadcastBytes.High, 1u);
}

// How the controller reported the frame of slot 0, and what that adds up to when the slot
// is reused. Revision 0x16 (variant 5) keeps its transmitter on after an underflow or
// buffer error and is not restarted for them.
struct OutcomeCase {
  std::string name;
  TransmitOutcome outcome;
  ULONG ok;
  ULONG errors;
  ULONG one_retry;
  ULONG more_retries;
  ULONG deferred;
  ULONG late_collisions;
  ULONG lost_carrier;
  ULONG retry_errors;
  ULONG underflows;
  ULONG buffer_errors;  // TxStatusBit15Frames
};

class Outcomes : public Transmit, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcomes, StatusLeftInTheDescriptorIsCountedAtReuse) {
  const OutcomeCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(0x16));
  Core().QueueTransmitOutcome(c.outcome);
  Send({EthernetFrame(kPeer, kTypeIp, 100)});
  SendFillers(kRing - 1);
  Drain();
  const std::uint64_t starts = Core().InitCount();
  SendFillers(1);

  const TARVO_ADAPTER& r = Record();
  EXPECT_EQ(r.TxOkFrames, c.ok);
  EXPECT_EQ(r.TxErrorFrames, c.errors);
  EXPECT_EQ(r.TxOneRetryFrames, c.one_retry);
  EXPECT_EQ(r.TxMoreRetryFrames, c.more_retries);
  EXPECT_EQ(r.TxDeferredFrames, c.deferred);
  EXPECT_EQ(r.TxLateCollisions, c.late_collisions);
  EXPECT_EQ(r.TxLostCarrier, c.lost_carrier);
  EXPECT_EQ(r.TxRetryErrors, c.retry_errors);
  EXPECT_EQ(r.TxUnderflows, c.underflows);
  EXPECT_EQ(r.TxStatusBit15Frames.Low, c.buffer_errors);
  EXPECT_EQ(r.TxOkBytes.Low, c.ok * 100);
  EXPECT_EQ(r.TxDirectedFrames, c.ok);
  EXPECT_EQ(Core().InitCount(), starts) << "no restart on this variant";
}

INSTANTIATE_TEST_SUITE_P(
    Reported, Outcomes,
    testing::Values(
        //           name            outcome                         ok err one more def lcol lcar
        //           rtry uflo buff
        OutcomeCase{"Clean", TransmitOutcome::kOk, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        OutcomeCase{"OneRetry", TransmitOutcome::kOneRetry, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0},
        OutcomeCase{"MoreRetries", TransmitOutcome::kMoreRetries, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        // A deferred frame counts with the errors, not as sent.
        OutcomeCase{"Deferred", TransmitOutcome::kDeferred, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0},
        OutcomeCase{"LateCollision", TransmitOutcome::kLateCollision, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0},
        OutcomeCase{"LostCarrier", TransmitOutcome::kLostCarrier, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0},
        OutcomeCase{"RetryError", TransmitOutcome::kRetryError, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0},
        OutcomeCase{"Underflow", TransmitOutcome::kUnderflow, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0},
        OutcomeCase{"BufferError", TransmitOutcome::kBufferError, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}),
    CaseName<OutcomeCase>);

// ---- Restarts ------------------------------------------------------------------------------

struct HealthCase {
  std::string name;
  std::uint8_t revision;
  bool restarted;
};

class HealthCheck : public Transmit, public testing::WithParamInterface<HealthCase> {};

TEST_P(HealthCheck, StoppedControllerIsRestartedBeforeFramesAreQueued) {
  const HealthCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(c.revision));
  Send({EthernetFrame(kPeer, kTypeIp, 60, 1), EthernetFrame(kPeer, kTypeIp, 60, 2)});
  Drain();
  ASSERT_EQ(Record().TxNext, 2);
  // The controller stops by itself (written as the hardware would see a STOP).
  DRIVER_ROUTINE(Host(), TarvoWriteCsr)(&Record(), 0, 0x0004);  // CSR0: STOP
  const std::uint64_t starts = Core().InitCount();

  const Bytes frame = EthernetFrame(kPeer, kTypeIp, 80, 3);
  Send({frame});
  Drain();
  if (c.restarted) {
    EXPECT_GT(Core().InitCount(), starts);
    EXPECT_EQ(Record().TxNext, 1) << "the rings were reset, the frame went into slot 0";
    ASSERT_EQ(Wire().size(), 3u);
    EXPECT_EQ(Wire()[2], frame);
  } else {
    EXPECT_EQ(Core().InitCount(), starts);
    EXPECT_EQ(Record().TxNext, 3);
    EXPECT_EQ(Wire().size(), 2u) << "a stopped controller sends nothing";
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, HealthCheck,
                         testing::Values(HealthCase{"Variant7", 0x10, true},
                                         HealthCase{"Variant4", 0x12, true},
                                         HealthCase{"Variant5", 0x16, false},
                                         HealthCase{"Variant6", 0x20, false}),
                         CaseName<HealthCase>);

TEST_F(Transmit, NoRestartWhileAnInterruptIsClaimedAndNotHandled) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  DRIVER_ROUTINE(Host(), TarvoWriteCsr)(&Record(), 0, 0x0004);  // CSR0: STOP
  Record().AdapterFlags |= TARVO_FLAG_INTERRUPT_CLAIMED;
  const std::uint64_t starts = Core().InitCount();
  Send({EthernetFrame(kPeer, kTypeIp, 60)});
  EXPECT_EQ(Core().InitCount(), starts);
  EXPECT_EQ(Record().TxNext, 1);
  Record().AdapterFlags &= static_cast<USHORT>(~TARVO_FLAG_INTERRUPT_CLAIMED);
}

struct UnderflowCase {
  std::string name;
  std::uint8_t revision;
  TransmitOutcome outcome;
  bool interrupt_claimed;  // TarvoIsr claimed an interrupt whose handler has not run yet
  bool restarted;
};

class UnderflowRestart : public Transmit, public testing::WithParamInterface<UnderflowCase> {};

TEST_P(UnderflowRestart, ReuseOfTheFailedSlotRestartsTheVariantsThatNeedIt) {
  const UnderflowCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(c.revision));
  // The transmitter is kept running after the error (DXSUFLO), so that the health check
  // finds nothing and the slot's status alone decides.
  USHORT csr3 = DRIVER_ROUTINE(Host(), TarvoReadCsr)(&Record(), 3);
  DRIVER_ROUTINE(Host(), TarvoWriteCsr)(&Record(), 3, static_cast<USHORT>(csr3 | 0x0040));
  // The frame of slot 5 fails; the ring goes round once.
  for (int i = 0; i < 5; ++i) Core().QueueTransmitOutcome(TransmitOutcome::kOk);
  Core().QueueTransmitOutcome(c.outcome);
  SendFillers(5);
  Send({EthernetFrame(kPeer, kTypeIp, 100)});
  SendFillers(kRing - 6);
  Drain();
  SendFillers(5);
  Drain();
  ASSERT_EQ(Record().TxOkFrames, 5u);
  ASSERT_EQ(Record().TxNext, 5);
  const std::uint64_t starts = Core().InitCount();

  if (c.interrupt_claimed) Record().AdapterFlags |= TARVO_FLAG_INTERRUPT_CLAIMED;
  const Bytes first = EthernetFrame(kPeer, kTypeIp, 90, 5);
  const Bytes second = EthernetFrame(kPeer, kTypeIp, 91, 6);
  Send({first, second});
  Drain();
  Record().AdapterFlags &= static_cast<USHORT>(~TARVO_FLAG_INTERRUPT_CLAIMED);

  EXPECT_EQ(Record().TxErrorFrames, 1u);
  std::vector<Bytes> wire = Wire();
  ASSERT_EQ(wire.size(), kRing - 1 + 5 + 2) << "every frame but the failed one left";
  EXPECT_EQ(wire[wire.size() - 2], first);
  EXPECT_EQ(wire[wire.size() - 1], second);
  if (c.restarted) {
    EXPECT_GT(Core().InitCount(), starts);
    // The rings were reset under the first frame: it went into slot 0, and the second
    // found a slot that carried nothing since the reset.
    EXPECT_EQ(Record().TxNext, 2);
    EXPECT_EQ(Record().TxOkFrames, 5u);
  } else {
    EXPECT_EQ(Core().InitCount(), starts);
    EXPECT_EQ(Record().TxNext, 7);
    EXPECT_EQ(Record().TxOkFrames, 6u) << "slot 6 counted for the second frame";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, UnderflowRestart,
    testing::Values(
        UnderflowCase{"Variant7Underflow", 0x10, TransmitOutcome::kUnderflow, false, true},
        UnderflowCase{"Variant7BufferError", 0x10, TransmitOutcome::kBufferError, false, true},
        UnderflowCase{"Variant4Underflow", 0x12, TransmitOutcome::kUnderflow, false, true},
        UnderflowCase{"Variant7LateCollision", 0x10, TransmitOutcome::kLateCollision, false, false},
        UnderflowCase{"Variant7WhileInterruptClaimed", 0x10, TransmitOutcome::kUnderflow, true,
                      false},
        UnderflowCase{"Variant5Underflow", 0x16, TransmitOutcome::kUnderflow, false, false},
        UnderflowCase{"Variant6BufferError", 0x20, TransmitOutcome::kBufferError, false, false}),
    CaseName<UnderflowCase>);

// A send call takes the rule table's lock for the frames it classifies and gives it back
// before it returns, and before the reuse of a failed slot restarts the controller: no
// register access, no stall is made with the lock held.
TEST_F(Transmit, RuleLockIsGivenBackBeforeARestartAndAtTheEndOfTheCall) {
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, true));
  ASSERT_NO_FATAL_FAILURE(CreateRules());
  AddRule(AddressKey(kPeer, kTypeIp, 5), false, TARVO_RULE_KIND_ADDRESS);
  USHORT csr3 = DRIVER_ROUTINE(Host(), TarvoReadCsr)(&Record(), 3);
  DRIVER_ROUTINE(Host(), TarvoWriteCsr)(&Record(), 3, static_cast<USHORT>(csr3 | 0x0040));
  // Slot 5's frame underflows; the ring goes round once, so that slot 5 comes next.
  for (int i = 0; i < 5; ++i) Core().QueueTransmitOutcome(TransmitOutcome::kOk);
  Core().QueueTransmitOutcome(TransmitOutcome::kUnderflow);
  SendFillers(kRing);
  Drain();
  SendFillers(5);
  Drain();
  ASSERT_EQ(Record().TxNext, 5);
  const std::uint64_t starts = Core().InitCount();

  const NDIS_SPIN_LOCK& lock = Host().Driver().Data<NDIS_SPIN_LOCK>("PriorityRuleLock");
  std::vector<std::string> calls_while_held;
  std::size_t calls = 0;
  Host().OnHostCall([&](const char* service) {
    ++calls;
    if (Host().Kernel().SpinLockHeld(&lock)) calls_while_held.emplace_back(service);
  });
  const Bytes first = EthernetFrame(kPeer, kTypeIp, 90, 5);
  const Bytes second = EthernetFrame(kPeer, kTypeIp, 91, 6);
  const Bytes third = EthernetFrame(kPeer, kTypeIp, 92, 7);
  Send({first, second, third});
  Host().OnHostCall(nullptr);

  EXPECT_GT(Core().InitCount(), starts) << "the failed slot restarted the controller";
  EXPECT_FALSE(Host().Kernel().SpinLockHeld(&lock));
  EXPECT_GT(calls, 20u) << "the restart's register accesses were seen";
  EXPECT_EQ(calls_while_held,
            (std::vector<std::string>{"NdisDprReleaseSpinLock", "NdisDprReleaseSpinLock"}))
      << "the only calls made with the rule lock held give it back: before the restart, and "
         "at the end of the call";
  Drain();
  std::vector<Bytes> wire = Wire();
  ASSERT_GE(wire.size(), 3u);
  EXPECT_EQ(wire[wire.size() - 3], OnWire(first, 0xA0));
  EXPECT_EQ(wire[wire.size() - 2], OnWire(second, 0xA0));
  EXPECT_EQ(wire[wire.size() - 1], OnWire(third, 0xA0));
}

// ---- The packet copy, both directions ---------------------------------------------------

class PacketCopy : public testing::Test {
 protected:
  void SetUp() override {
    machine_ = BootMachine(MachineSpec{});
    packets_ = Host().Ndis().Pools().CreatePacketPool(4, 16, "test");
    buffers_ = Host().Ndis().Pools().CreateBufferPool(64, "test");
  }
  void TearDown() override {
    for (PNDIS_PACKET packet : made_) {
      PNDIS_BUFFER buffer = nullptr;
      for (NdisUnchainBufferAtFront(packet, &buffer); buffer != nullptr;
           NdisUnchainBufferAtFront(packet, &buffer)) {
        Host().Ndis().Pools().FreeBuffer(buffer, "test");
      }
      Host().Ndis().Pools().FreePacket(packet, "test");
    }
    Host().Ndis().Pools().DestroyBufferPool(buffers_, "test");
    Host().Ndis().Pools().DestroyPacketPool(packets_, "test");
    ExpectCleanRun(*machine_);
  }
  Machine& Host() { return *machine_; }

  // A packet whose chain describes `pieces` (each a buffer, empty ones included).
  PNDIS_PACKET Packet(std::vector<Bytes>& pieces) {
    PNDIS_PACKET packet = Host().Ndis().Pools().AllocatePacket(packets_, "test");
    for (Bytes& piece : pieces) {
      NdisChainBufferAtBack(
          packet, Host().Ndis().Pools().AllocateBuffer(buffers_, piece.data(),
                                                       static_cast<UINT>(piece.size()), "test"));
    }
    made_.push_back(packet);
    return packet;
  }

  UINT CopyOut(PNDIS_PACKET packet, UINT count, Bytes& flat) {
    UINT copied = 0xDEAD;
    DRIVER_ROUTINE(Host(), TarvoCopyPacketData)(nullptr, packet, count, flat.data(), &copied, 1);
    return copied;
  }
  UINT CopyIn(PNDIS_PACKET packet, UINT count, Bytes& flat) {
    UINT copied = 0xDEAD;
    DRIVER_ROUTINE(Host(), TarvoCopyPacketData)(nullptr, packet, count, flat.data(), &copied, 0);
    return copied;
  }

 private:
  std::unique_ptr<Machine> machine_;
  NDIS_HANDLE packets_ = nullptr;
  NDIS_HANDLE buffers_ = nullptr;
  std::vector<PNDIS_PACKET> made_;
};

TEST_F(PacketCopy, ChainOfAnyShapeCopiesBothWays) {
  std::vector<Bytes> pieces = {{}, {1, 2, 3}, {}, {}, {4}, {5, 6, 7, 8, 9}, {}, {10}};
  PNDIS_PACKET packet = Packet(pieces);

  Bytes out(16, 0xEE);
  EXPECT_EQ(CopyOut(packet, 16, out), 10u) << "the chain ends first";
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  // The counts are brought up to date on the way, as NdisQueryPacket would.
  EXPECT_EQ(packet->Private.TotalLength, 10u);
  EXPECT_EQ(packet->Private.Count, 8u);

  Bytes part(16, 0xEE);
  EXPECT_EQ(CopyOut(packet, 5, part), 5u);
  EXPECT_EQ(Bytes(part.begin(), part.begin() + 6), (Bytes{1, 2, 3, 4, 5, 0xEE}));

  Bytes in = {21, 22, 23, 24, 25, 26, 27};
  EXPECT_EQ(CopyIn(packet, 7, in), 7u);
  EXPECT_EQ(pieces[1], (Bytes{21, 22, 23}));
  EXPECT_EQ(pieces[4], (Bytes{24}));
  EXPECT_EQ(pieces[5], (Bytes{25, 26, 27, 8, 9})) << "only seven bytes go in";
  EXPECT_EQ(pieces[7], (Bytes{10}));
}

TEST_F(PacketCopy, NothingToCopy) {
  std::vector<Bytes> pieces = {{1, 2, 3}};
  PNDIS_PACKET packet = Packet(pieces);
  Bytes flat(4, 0xEE);
  EXPECT_EQ(CopyOut(packet, 0, flat), 0u);
  EXPECT_EQ(flat, Bytes(4, 0xEE));

  std::vector<Bytes> none;
  PNDIS_PACKET empty = Packet(none);
  EXPECT_EQ(CopyOut(empty, 4, flat), 0u);
  EXPECT_EQ(CopyIn(empty, 4, flat), 0u);
  EXPECT_EQ(flat, Bytes(4, 0xEE));
}

TEST_F(PacketCopy, TaggedCopyPutsTheTagAfterTwelveBytes) {
  std::vector<Bytes> pieces;
  for (std::uint8_t i = 0; i < 20; i += 3) {
    pieces.push_back({});
    pieces.push_back(Bytes{i, static_cast<std::uint8_t>(i + 1), static_cast<std::uint8_t>(i + 2)});
  }
  PNDIS_PACKET packet = Packet(pieces);
  const UCHAR tag[4] = {0x81, 0x00, 0xA0, 0x00};
  Bytes flat(30, 0xEE);
  UINT copied = 0;
  DRIVER_ROUTINE(Host(), TarvoCopyPacketDataTagged)(nullptr, packet, 16, flat.data(), &copied, tag);
  EXPECT_EQ(copied, 20u);
  EXPECT_EQ(flat, (Bytes{0,    1,    2,    3,    4,    5,    6,    7,    8,    9,
                         10,   11,   0x81, 0x00, 0xA0, 0x00, 12,   13,   14,   15,
                         0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

  // A chain shorter than the two addresses: the tag follows what there is.
  std::vector<Bytes> short_pieces = {{1, 2}, {}, {3, 4, 5}};
  PNDIS_PACKET short_packet = Packet(short_pieces);
  Bytes short_flat(12, 0xEE);
  DRIVER_ROUTINE(Host(), TarvoCopyPacketDataTagged)
  (nullptr, short_packet, 16, short_flat.data(), &copied, tag);
  EXPECT_EQ(copied, 9u);
  EXPECT_EQ(short_flat, (Bytes{1, 2, 3, 4, 5, 0x81, 0x00, 0xA0, 0x00, 0xEE, 0xEE, 0xEE}));
}

}  // namespace
}  // namespace vr::test
