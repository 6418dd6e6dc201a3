// Set information as a bound protocol and the controller see it: every refusal with its
// counts and nothing changed, the multicast hash bit of each address, lists of 32 and 33
// addresses, the list set while every multicast frame passes, the packet filters and the
// MODE and LADRF they leave in the initialization block and in force in the controller,
// and frames on the wire that the filter lets in or keeps out.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "driver/request_adapter.h"
#include "wire/endpoint.h"

namespace vr::test {
namespace {

using SetInformation = RequestAdapter;
using Ladrf = std::array<std::uint8_t, 8>;

// What LADRF holds while the all-multicast filter, 0x04, is in effect: all 64 hash bits set, so no
// multicast address is filtered out.
constexpr Ladrf kAllOnes = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Ladrf kClear = {};
// Here and below, k is the address's bit number in the 64-bit LADRF, from 0 to 63.
constexpr Mac kIpv4AllHosts = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};    // k = 54
constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};       // k = 47
constexpr Mac kIpv6AllNodes = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};    // k = 23
constexpr Mac kBridgeGroup = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00};     // k = 58
constexpr Mac kIpv4AllRouters = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};  // k = 16
constexpr Mac kIpv4Group3 = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x03};      // k = 13

// Builds the expected LADRF from bit numbers: k = 54 goes to byte 6 as 1 << 6 = 0x40, k = 58 to
// byte 7 as 1 << 2 = 0x04. Order and repeats make no difference because the bits are ORed in. Each
// k must be below 64, or the index runs past the array.
Ladrf WithBits(std::initializer_list<unsigned> bits) {
  Ladrf ladrf{};
  for (unsigned k : bits) ladrf[k / 8] = static_cast<std::uint8_t>(ladrf[k / 8] | 1u << (k % 8));
  return ladrf;
}

// ---- The hash ----------------------------------------------------------------------------

struct HashCase {
  const char* name;
  Mac address;
  std::uint32_t crc;  // the register after the six bytes
  unsigned byte;      // LADRF byte and the one bit set in it
  // With byte = k / 8, this is 1 << (k % 8): k = 47 gives byte 5 and 0x80.
  std::uint8_t value;
};

// gtest finds this overload through the namespace of HashCase, so it has to stay beside the type.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const HashCase& c, std::ostream* os) {
  *os << c.name;
}

class MulticastHash : public SetInformation, public testing::WithParamInterface<HashCase> {};

// Checks each stage from the CRC to the controller in turn, so a failure shows whether the CRC,
// the choice of bit, the write to the initialization block or the restart went wrong.
TEST_P(MulticastHash, OneAddressSetsItsOneBit) {
  const HashCase& c = GetParam();
  BringUp();
  EXPECT_EQ(DRIVER_ROUTINE(Host(), TarvoMulticastCrc)(6, c.address.data()), c.crc);

  // Bringing the adapter up has already initialized the controller, so the count is taken here and
  // only its growth is checked.
  const std::uint64_t inits = Core().InitCount();
  ndis::InformationRequest r = SetList({c.address});
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 6u);
  // Every other byte stays zero and the whole array is compared, so a stray second bit fails the
  // test too.
  Ladrf expected{};
  expected[c.byte] = c.value;
  EXPECT_EQ(BlockLadrf(), expected);
  // The filter reaches the controller through a restart, with no multicast bit set yet.
  EXPECT_GT(Core().InitCount(), inits) << "the controller was not restarted";
  // BlockLadrf reads RAM, which the driver can change without the controller noticing. Loaded
  // shows what the controller took over at its last initialization, so both are needed.
  EXPECT_EQ(Loaded().ladrf, expected);
}

// In each of these cases k is the low six bits of the CRC register read in reverse order. For
// 0x7FA32D9B they are 011011, reversed 110110 = 54; for 0xFF48647D they are 111101, reversed
// 101111 = 47.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MulticastHash,
    testing::Values(HashCase{"Ipv4AllHosts_k54", kIpv4AllHosts, 0x7FA32D9B, 6, 0x40},
                    HashCase{"Broadcast_k47", kBroadcast, 0xFF48647D, 5, 0x80},
                    HashCase{"Ipv6AllNodes_k23", kIpv6AllNodes, 0xF99BAABA, 2, 0x80},
                    HashCase{"BridgeGroup_k58", kBridgeGroup, 0x67D8C317, 7, 0x04}),
    CaseName<HashCase>);

// The offset is written out here instead of going through BlockLadrf, which picks 8 or 12 from the
// bus found. This pins the 16-bit layout independently of that helper.
TEST_F(SetInformation, SixteenBitLayoutKeepsTheFilterAtOffsetEight) {
  BringUpIsa();
  ASSERT_EQ(Record().BusFound, TARVO_BUS_ISA);
  ASSERT_EQ(SetList({kIpv4AllHosts, kBridgeGroup}).status, NDIS_STATUS_SUCCESS);
  Bytes at8 = RamBytes(Host(), Record().InitBlockPhysical.QuadPart + 8, 8);
  // Bit 54 is 0x40 in byte 6 and bit 58 is 0x04 in byte 7.
  EXPECT_EQ(at8, (Bytes{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x04}));
  EXPECT_EQ(Loaded().ladrf, WithBits({54, 58}));
}

// ---- Refusals ----------------------------------------------------------------------------

struct Refusal {
  const char* name;
  NDIS_OID oid;
  Bytes value;
  NDIS_STATUS status;
  // Compared with the request's bytes_done: how much of the value the driver reports as read, even
  // though it refused it.
  ULONG bytes_read;
  ULONG bytes_needed;
};

// The addresses differ only in their last byte, which is the index, so they are distinct for
// counts up to 256; beyond that the byte wraps and addresses repeat.
Bytes Addresses(std::size_t count) {
  Bytes value;
  for (std::size_t i = 0; i < count; ++i) {
    const Mac address = {0x01, 0x00, 0x5E, 0x10, 0x00, static_cast<std::uint8_t>(i)};
    value.insert(value.end(), address.begin(), address.end());
  }
  return value;
}

std::vector<Refusal> Refusals() {
  // The counts follow the reason for the refusal. A filter of the wrong length reports 0 read and
  // 4 needed; a filter of the right length with an unsupported bit reports 4 read and 0 needed.
  // Refused lists and refused OIDs report 0 for both. One unsupported bit is enough to refuse the
  // whole filter, as 0x002F | 0x0040 shows.
  return {
      {"FilterOfNoBytes", OID_GEN_CURRENT_PACKET_FILTER, {}, NDIS_STATUS_INVALID_LENGTH, 0, 4},
      {"FilterOfThreeBytes",
       OID_GEN_CURRENT_PACKET_FILTER,
       {0x0B, 0, 0},
       NDIS_STATUS_INVALID_LENGTH,
       0,
       4},
      {"FilterOfEightBytes",
       OID_GEN_CURRENT_PACKET_FILTER,
       {0x0B, 0, 0, 0, 0, 0, 0, 0},
       NDIS_STATUS_INVALID_LENGTH,
       0,
       4},
      {"SourceRouting", OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(0x0010), NDIS_STATUS_NOT_SUPPORTED,
       4, 0},
      {"Smt", OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(0x0040), NDIS_STATUS_NOT_SUPPORTED, 4, 0},
      {"Group", OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(0x1000), NDIS_STATUS_NOT_SUPPORTED, 4, 0},
      {"AllFunctional", OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(0x2000), NDIS_STATUS_NOT_SUPPORTED,
       4, 0},
      {"Functional", OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(0x4000), NDIS_STATUS_NOT_SUPPORTED, 4,
       0},
      {"MacFrame", OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(0x8000), NDIS_STATUS_NOT_SUPPORTED, 4,
       0},
      {"GoodBitsWithSmt", OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(0x002F | 0x0040),
       NDIS_STATUS_NOT_SUPPORTED, 4, 0},
      {"ListOfSevenBytes", OID_802_3_MULTICAST_LIST, Bytes(7, 0x01), NDIS_STATUS_INVALID_LENGTH, 0,
       0},
      {"ListOfOneByte", OID_802_3_MULTICAST_LIST, Bytes(1, 0x01), NDIS_STATUS_INVALID_LENGTH, 0, 0},
      {"ListOf33", OID_802_3_MULTICAST_LIST, Addresses(33), NDIS_STATUS_MULTICAST_FULL, 0, 0},
      {"ListOf200", OID_802_3_MULTICAST_LIST, Addresses(200), NDIS_STATUS_MULTICAST_FULL, 0, 0},
      {"SupportedList", OID_GEN_SUPPORTED_LIST, Bytes(172), NDIS_STATUS_INVALID_OID, 0, 0},
      {"MaximumLookahead", OID_GEN_MAXIMUM_LOOKAHEAD, Le32Bytes(100), NDIS_STATUS_INVALID_OID, 0,
       0},
      {"CurrentAddress", OID_802_3_CURRENT_ADDRESS, Bytes(6, 0x02), NDIS_STATUS_INVALID_OID, 0, 0},
      {"ProtocolOptions", OID_GEN_PROTOCOL_OPTIONS, Le32Bytes(0), NDIS_STATUS_INVALID_OID, 0, 0},
      {"Signature", 0xFF0102FF, Bytes(4), NDIS_STATUS_INVALID_OID, 0, 0},
      {"PrivateRequest", 0xFF010200, Bytes(24), NDIS_STATUS_INVALID_OID, 0, 0},
      {"Unknown", 0x12345678, Bytes(4), NDIS_STATUS_INVALID_OID, 0, 0},
  };
}

// All refusals run against one adapter, and its state is compared after each of them, so the row
// that changed something is the one named in the failure.
TEST_F(SetInformation, EveryRefusalHasItsCountsAndChangesNothing) {
  BringUp();
  // A state to keep: a list of two and a filter with multicast.
  ASSERT_EQ(SetList({kIpv4AllHosts, kBridgeGroup}).status, NDIS_STATUS_SUCCESS);
  // 0x0B is directed (0x01), multicast (0x02) and broadcast (0x08).
  ASSERT_EQ(SetFilter(0x0B).status, NDIS_STATUS_SUCCESS);
  const Ladrf ladrf = WithBits({54, 58});
  ASSERT_EQ(BlockLadrf(), ladrf);
  // Taken after the two sets above, since each of them restarts the controller.
  const std::uint64_t inits = Core().InitCount();

  for (const Refusal& c : Refusals()) {
    SCOPED_TRACE(c.name);
    ndis::InformationRequest r = Set(c.oid, c.value);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.bytes_done, c.bytes_read);
    EXPECT_EQ(r.bytes_needed, c.bytes_needed);
    EXPECT_EQ(Record().PacketFilter, 0x0Bu);
    EXPECT_EQ(Record().MulticastCount, 2);
    EXPECT_EQ(BlockMode(), 0x0000);
    EXPECT_EQ(BlockLadrf(), ladrf);
    EXPECT_EQ(Core().InitCount(), inits) << "the controller was restarted";
  }
  // The stored filter is also asked for the way a protocol would, not just read from the adapter
  // record.
  EXPECT_EQ(Query(OID_GEN_CURRENT_PACKET_FILTER, 4).buffer, Le32Bytes(0x0B));
}

// ---- The multicast list ------------------------------------------------------------------

TEST_F(SetInformation, ThirtyTwoAddressesAreTakenThirtyThreeAreNot) {
  BringUp();
  // 32 addresses of 6 bytes make the 192 bytes that the checks below count.
  const Bytes list = Addresses(32);
  ASSERT_EQ(list.size(), 192u);
  ndis::InformationRequest r = Set(OID_802_3_MULTICAST_LIST, list);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 192u);
  EXPECT_EQ(Record().MulticastCount, 32);
  // The rows of MulticastList are 6 bytes each and lie back to back, so the stored list can be
  // compared with the request's bytes in one piece.
  EXPECT_EQ(Bytes(&Record().MulticastList[0][0], &Record().MulticastList[0][0] + 192), list);
  // The exact bits are not spelled out here; the value serves as the baseline that the refused
  // list must leave unchanged.
  const Ladrf ladrf = BlockLadrf();
  EXPECT_NE(ladrf, kClear);

  // One address too many refuses the whole list: it is not cut to 32, and the list stored before
  // stays in place with its filter.
  ndis::InformationRequest full = Set(OID_802_3_MULTICAST_LIST, Addresses(33));
  EXPECT_EQ(full.status, NDIS_STATUS_MULTICAST_FULL);
  EXPECT_EQ(full.bytes_done, 0u);
  EXPECT_EQ(full.bytes_needed, 0u);
  EXPECT_EQ(Record().MulticastCount, 32);
  EXPECT_EQ(Bytes(&Record().MulticastList[0][0], &Record().MulticastList[0][0] + 192), list);
  EXPECT_EQ(BlockLadrf(), ladrf);
}

// The order shows in the stored list alone. LADRF is the same for any order of the same addresses,
// which is why the bits are given to WithBits in list order merely for reading.
TEST_F(SetInformation, ListIsKeptInTheOrderGiven) {
  BringUp();
  ASSERT_EQ(SetList({kBridgeGroup, kIpv6AllNodes, kIpv4AllHosts}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Record().MulticastCount, 3);
  EXPECT_EQ(Bytes(Record().MulticastList[0], Record().MulticastList[0] + 6),
            Bytes(kBridgeGroup.begin(), kBridgeGroup.end()));
  EXPECT_EQ(Bytes(Record().MulticastList[2], Record().MulticastList[2] + 6),
            Bytes(kIpv4AllHosts.begin(), kIpv4AllHosts.end()));
  EXPECT_EQ(BlockLadrf(), WithBits({58, 23, 54}));
}

TEST_F(SetInformation, EmptyListClearsTheFilterAndRestarts) {
  BringUp();
  // Sets a bit first, so that the clear filter further down is the work of the empty list and not
  // left over from bring-up.
  ASSERT_EQ(SetList({kIpv4AllHosts}).status, NDIS_STATUS_SUCCESS);
  const std::uint64_t inits = Core().InitCount();
  // A list of no bytes is a valid list of no addresses, unlike a filter of no bytes, which is
  // refused. It still needs the restart, because the controller would otherwise keep the old bit
  // in force.
  ndis::InformationRequest r = SetList({});
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 0u);
  EXPECT_EQ(Record().MulticastCount, 0);
  EXPECT_EQ(BlockLadrf(), kClear);
  EXPECT_GT(Core().InitCount(), inits) << "the controller was not restarted";
  EXPECT_EQ(Loaded().ladrf, kClear);
}

// Building the filter from the list at this point would replace the all-ones LADRF and shut out
// multicast frames that the current filter asks for. The driver therefore keeps the addresses,
// reports their 12 bytes as read, and neither touches LADRF nor restarts.
TEST_F(SetInformation, ListSetUnderAllMulticastIsOnlyStored) {
  BringUp();
  ASSERT_EQ(SetFilter(0x04).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(BlockLadrf(), kAllOnes);
  const std::uint64_t inits = Core().InitCount();

  ndis::InformationRequest r = SetList({kIpv4AllHosts, kIpv6AllNodes});
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 12u);
  EXPECT_EQ(Record().MulticastCount, 2);
  EXPECT_EQ(BlockLadrf(), kAllOnes);
  EXPECT_EQ(Core().InitCount(), inits) << "the controller was restarted";

  // The next filter with multicast builds the stored list.
  ASSERT_EQ(SetFilter(0x0B).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockLadrf(), WithBits({54, 23}));
}

// Under promiscuous the list is stored in the same way. LADRF is still clear here because no list
// was set before and the promiscuous filter does not write it.
TEST_F(SetInformation, ListSetUnderPromiscuousIsOnlyStored) {
  BringUp();
  ASSERT_EQ(SetFilter(0x20).status, NDIS_STATUS_SUCCESS);
  const std::uint64_t inits = Core().InitCount();
  ASSERT_EQ(SetList({kIpv4AllHosts}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockLadrf(), kClear);
  EXPECT_EQ(Core().InitCount(), inits) << "the controller was restarted";
}

// 0x09 is directed and broadcast, without the multicast bit 0x02. The list is built into LADRF at
// once all the same; what holds it back in the two tests above is all-multicast or promiscuous.
TEST_F(SetInformation, ListGoesInEvenWithoutTheMulticastBit) {
  BringUp();
  ASSERT_EQ(SetFilter(0x09).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetList({kBroadcast}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockLadrf(), WithBits({47}));
  EXPECT_EQ(Loaded().ladrf, WithBits({47}));
}

// ---- The packet filter -------------------------------------------------------------------

TEST_F(SetInformation, DirectedMulticastBroadcastWritesModeZeroAndBuildsTheList) {
  BringUp();
  // Starting from all-multicast leaves LADRF all ones and the list merely stored, so bit 58 alone
  // can appear below only if setting 0x0B rebuilds the filter from the stored list.
  ASSERT_EQ(SetFilter(0x04).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetList({kBridgeGroup}).status, NDIS_STATUS_SUCCESS);  // stored only
  const std::uint64_t inits = Core().InitCount();
  ndis::InformationRequest r = SetFilter(0x0B);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 4u);
  EXPECT_EQ(BlockMode(), 0x0000);
  EXPECT_EQ(BlockLadrf(), WithBits({58}));
  EXPECT_GT(Core().InitCount(), inits) << "the controller was not restarted";
  EXPECT_EQ(Loaded().mode, 0x0000);
  EXPECT_EQ(Loaded().ladrf, WithBits({58}));
}

// MODE is worked out anew for each filter, with the twisted-pair bits 0x1080 added every time.
// Promiscuous gives 0x8000 | 0x1080 = 0x9080, and the next filter without it returns to 0x1080, so
// bit 15 does not linger.
TEST_F(SetInformation, TwistedPairForcedAddsItsModeBits) {
  BringUp(0x10, {{"TP", Dword(1)}});
  // Makes sure the TP parameter took effect, so that a wrong MODE below points at the filter code
  // and not at the configuration.
  ASSERT_NE(Record().TpMode, 0u);
  ASSERT_EQ(SetFilter(0x0B).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockMode(), 0x1080);
  EXPECT_EQ(Loaded().mode, 0x1080);
  ASSERT_EQ(SetFilter(0x20).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockMode(), 0x9080);
  EXPECT_EQ(Loaded().mode, 0x9080);
  ASSERT_EQ(SetFilter(0x80).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockMode(), 0x1080);
}

TEST_F(SetInformation, PromiscuousSetsModeBit15AndLeavesTheFilter) {
  BringUp();
  // Sets bit 23 beforehand, so that leaving LADRF alone can be told apart from clearing it or
  // filling it with ones.
  ASSERT_EQ(SetList({kIpv6AllNodes}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetFilter(0x20).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockMode(), 0x8000);
  EXPECT_EQ(BlockLadrf(), WithBits({23}));
  EXPECT_EQ(Loaded().mode, 0x8000);
  // Promiscuous with all-multicast still leaves LADRF alone.
  ASSERT_EQ(SetFilter(0x24).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockLadrf(), WithBits({23}));
}

// 0x01 has neither the multicast nor the all-multicast bit, and such a filter does not write
// LADRF: the ones from 0x04 stay in the block and are loaded again at the restart. The stored
// list's bit 54 does not come back by itself.
TEST_F(SetInformation, DirectedAfterAllMulticastKeepsTheFilterAllOnes) {
  BringUp();
  ASSERT_EQ(SetList({kIpv4AllHosts}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetFilter(0x04).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockLadrf(), kAllOnes);
  ASSERT_EQ(SetFilter(0x01).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(BlockMode(), 0x0000);
  EXPECT_EQ(BlockLadrf(), kAllOnes);
  EXPECT_EQ(Loaded().ladrf, kAllOnes);
}

// The driver reads the four bytes before it judges them, so they count as read although the filter
// is refused. PacketFilter keeps the 0 it had after bring-up, and the controller is not restarted.
TEST_F(SetInformation, SmtIsRefusedWithFourBytesRead) {
  BringUp();
  const std::uint64_t inits = Core().InitCount();
  ndis::InformationRequest r = SetFilter(0x40);
  EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(r.bytes_done, 4u);
  EXPECT_EQ(r.bytes_needed, 0u);
  EXPECT_EQ(Record().PacketFilter, 0u);
  EXPECT_EQ(Core().InitCount(), inits) << "the controller was restarted";
}

// All-local adds nothing to MODE; it shows only in the stored filter and in the answer to the
// query.
TEST_F(SetInformation, AllLocalIsStoredAndAnsweredBack) {
  BringUp();
  ASSERT_EQ(SetFilter(0x80).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Record().PacketFilter, 0x80u);
  EXPECT_EQ(BlockMode(), 0x0000);
  ndis::InformationRequest r = Query(OID_GEN_CURRENT_PACKET_FILTER, 4);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.buffer, Le32Bytes(0x80));
}

TEST_F(SetInformation, UndefinedBitsAreStoredAsGiven) {
  BringUp();
  // The value contains none of the bits refused above (0x0010, 0x0040, 0x1000, 0x2000, 0x4000 and
  // 0x8000), so the remaining unknown bits come back unmasked.
  ASSERT_EQ(SetFilter(0x00FF0F0B).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Query(OID_GEN_CURRENT_PACKET_FILTER, 4).buffer, Le32Bytes(0x00FF0F0B));
}

// The driver does not compare the new filter with the current one, so callers pay for a restart on
// every accepted filter set, even one that changes nothing.
TEST_F(SetInformation, SameFilterAgainRestartsAgain) {
  BringUp();
  ASSERT_EQ(SetFilter(0x0B).status, NDIS_STATUS_SUCCESS);
  const std::uint64_t inits = Core().InitCount();
  ASSERT_EQ(SetFilter(0x0B).status, NDIS_STATUS_SUCCESS);
  EXPECT_GT(Core().InitCount(), inits) << "the controller was not restarted";
}

// The request succeeds and reports 4 bytes read whatever the length, even for an empty value. A
// stored value would show in the query: four bytes of 0x40 would read back as 0x40404040 instead
// of 1500.
TEST_F(SetInformation, LookaheadOfAnyLengthIsAcceptedAndNotStored) {
  BringUp();
  for (std::size_t length : {0u, 2u, 4u, 8u}) {
    SCOPED_TRACE(length);
    ndis::InformationRequest r = Set(OID_GEN_CURRENT_LOOKAHEAD, Bytes(length, 0x40));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_done, 4u);
    EXPECT_EQ(Query(OID_GEN_CURRENT_LOOKAHEAD, 4).buffer, Le32Bytes(1500));
  }
}

// ---- On the wire -------------------------------------------------------------------------

class SetOnTheWire : public SetInformation {
 protected:
  // Puts a 60-byte frame to `destination` on the wire from a peer, lets it arrive, and
  // returns how many frames the protocol has received since bring-up.
  std::size_t Deliver(const Mac& destination) {
    // 60 bytes is the shortest Ethernet frame without its FCS; kAppend below adds the four FCS
    // bytes to make 64.
    Bytes frame(60, 0x5A);
    std::copy(destination.begin(), destination.end(), frame.begin());
    const Mac peer_address = {0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66};
    std::copy(peer_address.begin(), peer_address.end(), frame.begin() + 6);
    // Bytes 12 and 13 are the EtherType, high byte first: 0x0800.
    frame[12] = 0x08;
    frame[13] = 0x00;
    hw::Endpoint peer(Host().Wire(), "peer");
    EXPECT_TRUE(peer.Inject(frame, hw::Endpoint::Fcs::kAppend).has_value());
    // Simulated time has to move before the frame can get through the wire, the controller and the
    // driver; the count is read only after that.
    Host().Clock().AdvanceBy(10'000);
    // The total is never reset between calls, so a frame that was kept out shows as the same
    // number as before, not as 0.
    return Host().Ndis().Receives().size();
  }
};

// The total stays at 1 for the two groups outside the list, then reaches 2 once k = 16 is added to
// it.
TEST_F(SetOnTheWire, OnlyListedMulticastAddressesArrive) {
  BringUp();
  ASSERT_EQ(SetList({kIpv4AllHosts}).status, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(SetFilter(0x0B).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Deliver(kIpv4AllHosts), 1u);
  EXPECT_EQ(Deliver(kIpv4AllRouters), 1u) << "k = 16 is not in the filter";
  EXPECT_EQ(Deliver(kIpv4Group3), 1u) << "k = 13 is not in the filter";
  ASSERT_EQ(SetList({kIpv4AllHosts, kIpv4AllRouters}).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Deliver(kIpv4AllRouters), 2u);
  ASSERT_FALSE(Host().Ndis().Receives().empty());
  // Byte 5 is the last byte of the destination: 0x02 is the all-routers group, while the first
  // frame received ended in 0x01.
  EXPECT_EQ(Host().Ndis().Receives().back().data.at(5), 0x02);
}

TEST_F(SetOnTheWire, PromiscuousReceivesEverything) {
  BringUp();
  // No list is set, so LADRF is clear: with 0x0B neither the frame to another station nor the one
  // to a multicast group gets in. The same two destinations arrive after the switch to 0x20, which
  // shows that the filter made the difference.
  ASSERT_EQ(SetFilter(0x0B).status, NDIS_STATUS_SUCCESS);
  const Mac other_station = {0x00, 0xA0, 0xC9, 0x77, 0x88, 0x99};
  EXPECT_EQ(Deliver(other_station), 0u);
  EXPECT_EQ(Deliver(kIpv4Group3), 0u);
  ASSERT_EQ(SetFilter(0x20).status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Deliver(other_station), 1u);
  EXPECT_EQ(Deliver(kIpv4Group3), 2u);
  EXPECT_EQ(Deliver(kBroadcast), 3u);
}

}  // namespace
}  // namespace vr::test
