// Query information as a bound protocol sees it: every object's answer and its length, the
// supported list in its order, buffers one byte too short (nothing copied, the length
// needed told), the link speed at both speeds, the version objects, the vendor identifier,
// the statistics counters each object reports, and the objects that are not answered.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "driver/request_adapter.h"
#include "phy/mii_phy.h"

namespace vr::test {
namespace {

using QueryInformation = RequestAdapter;

// An object whose answer is a constant, with that answer as it appears in memory.
struct ConstantAnswer {
  // Shown through SCOPED_TRACE, so a failure inside the loop tells which row it belongs to.
  const char* name;
  NDIS_OID oid;
  // Its size serves as the expected length too, so a row needs no separate count.
  Bytes answer;
};

// Two tests share this table. It is built on the first call and handed out by const reference, so
// a test that wants further rows has to copy it first.
const std::vector<ConstantAnswer>& ConstantAnswers() {
  // The values are those of a freshly brought up adapter. Two lengths occur: DriverVersion and
  // VendorDriverVersion take two bytes, the other rows four. ReceiveBufferSpace is 0xC000 = 49152
  // bytes, which is 32 times the receive block size of 1536, and MaximumTotalSize is the frame
  // size of 1500 plus a 14-byte header.
  static const std::vector<ConstantAnswer> answers = {
      {"HardwareStatus", 0x00010102, Le32Bytes(0)},
      {"MediaSupported", 0x00010103, Le32Bytes(0)},
      {"MediaInUse", 0x00010104, Le32Bytes(0)},
      {"MaximumLookahead", 0x00010105, Le32Bytes(1500)},
      {"MaximumFrameSize", 0x00010106, Le32Bytes(1500)},
      {"TransmitBufferSpace", 0x00010108, Le32Bytes(0x30000)},
      {"ReceiveBufferSpace", 0x00010109, Le32Bytes(0xC000)},
      {"TransmitBlockSize", 0x0001010A, Le32Bytes(1536)},
      {"ReceiveBlockSize", 0x0001010B, Le32Bytes(1536)},
      {"CurrentPacketFilter", 0x0001010E, Le32Bytes(0)},
      {"CurrentLookahead", 0x0001010F, Le32Bytes(1500)},
      {"DriverVersion", 0x00010110, {0x00, 0x04}},
      {"MaximumTotalSize", 0x00010111, Le32Bytes(1514)},
      {"MacOptions", 0x00010113, Le32Bytes(0x0F)},
      {"MaximumSendPackets", 0x00010115, Le32Bytes(4)},
      {"VendorDriverVersion", 0x00010116, {0x11, 0x04}},
      {"MaximumListSize", 0x01010104, Le32Bytes(32)},
      {"Signature", 0xFF0102FF, {0x44, 0x4D, 0x49, 0x10}},
  };
  return answers;
}

// Offers three bytes more than each answer needs, so a handler that reports the buffer's size
// instead of the answer's, or that writes past the answer, is caught.
TEST_F(QueryInformation, EveryConstantObjectAnswersItsValueAndLength) {
  BringUp();
  for (const ConstantAnswer& c : ConstantAnswers()) {
    SCOPED_TRACE(c.name);
    // Room to spare: only the answer's bytes are written, and the count says how many.
    ndis::InformationRequest r = Query(c.oid, c.answer.size() + 3);
    // An ASSERT here ends the whole test at the first object that fails, since the checks after it
    // mean nothing without an answer.
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_done, c.answer.size());
    // The needed length is reported for a short buffer and stays unset on success.
    EXPECT_EQ(r.bytes_needed, std::nullopt);
    Bytes expected = c.answer;
    // For DriverVersion this gives five bytes: 00 04, then three of the fill value.
    expected.resize(c.answer.size() + 3, RequestAdapter::kUntouched);
    EXPECT_EQ(r.buffer, expected);
  }
}

// Checks both sides of the boundary for each object: one byte less than the answer must fail
// without a partial copy, and the exact length must succeed.
TEST_F(QueryInformation, OneByteTooFewWritesNothingAndTellsTheLength) {
  BringUp();
  // The rows added to this copy are for objects whose answer depends on the adapter's state or is
  // tested on its own. Only the size of their Bytes(n) is used; the zeros in them are never
  // compared.
  std::vector<ConstantAnswer> all = ConstantAnswers();
  // 172 bytes are 43 object identifiers of four bytes each.
  all.push_back({"SupportedList", 0x00010101, Bytes(172)});
  all.push_back({"LinkSpeed", 0x00010107, Bytes(4)});
  all.push_back({"VendorId", 0x0001010C, Bytes(4)});
  // 50 characters of text and the terminating NUL.
  all.push_back({"VendorDescription", 0x0001010D, Bytes(51)});
  all.push_back({"MediaConnectStatus", 0x00010114, Bytes(4)});
  all.push_back({"PermanentAddress", 0x01010101, Bytes(6)});
  all.push_back({"CurrentAddress", 0x01010102, Bytes(6)});
  all.push_back({"XmitOk", 0x00020101, Bytes(4)});
  all.push_back({"XmitLateCollisions", 0x01020207, Bytes(4)});
  for (const ConstantAnswer& c : all) {
    SCOPED_TRACE(c.name);
    // The shortest answer has two bytes, so the subtraction leaves at least one byte and cannot
    // wrap around.
    ndis::InformationRequest r = Query(c.oid, c.answer.size() - 1);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.bytes_needed, c.answer.size());
    // A failed query reports the needed length and leaves the written count unset, the reverse of
    // a successful one.
    EXPECT_EQ(r.bytes_done, std::nullopt);
    EXPECT_EQ(r.buffer, Bytes(c.answer.size() - 1, RequestAdapter::kUntouched));
    // Exactly the answer's length is enough.
    EXPECT_EQ(Query(c.oid, c.answer.size()).status, NDIS_STATUS_SUCCESS);
  }
}

// A zero-length buffer is an ordinary short buffer: the query still fails with the needed length,
// which lets a caller ask for the size first.
TEST_F(QueryInformation, MaximumSendPacketsWithNoRoomNeedsFourBytes) {
  BringUp();
  ndis::InformationRequest r = Query(OID_GEN_MAXIMUM_SEND_PACKETS, 0);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytes_needed, 4u);
  EXPECT_EQ(r.bytes_done, std::nullopt);
}

// The order matters as well as the contents, because the list is compared element by element.
TEST_F(QueryInformation, SupportedListNeeds172BytesAndListsTheObjectsInOrder) {
  BringUp();
  // 171 bytes would hold 42 whole identifiers, yet none may be copied: the list is answered whole
  // or not at all.
  ndis::InformationRequest short_one = Query(OID_GEN_SUPPORTED_LIST, 171);
  EXPECT_EQ(short_one.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(short_one.bytes_needed, 172u);
  EXPECT_EQ(short_one.buffer, Bytes(171, RequestAdapter::kUntouched));

  ndis::InformationRequest r = Query(OID_GEN_SUPPORTED_LIST, 172);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 172u);
  // The order is not numeric: 0x00010114 to 0x00010116 come before 0x00010105. Being listed does
  // not mean that a query is answered, as 0x00010112 and 0x01010103 are listed but refused in
  // ObjectsNotAnsweredAreNotSupportedAndWriteNothing.
  const std::vector<std::uint32_t> expected = {
      0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010114, 0x00010115, 0x00010116,
      0x00010105, 0x00010106, 0x00010113, 0x00010112, 0x00010107, 0x00010108, 0x00010109,
      0x0001010A, 0x0001010B, 0x0001010C, 0x0001010D, 0x0001010E, 0x0001010F, 0x00010110,
      0x00010111, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105, 0x0002020D,
      0x01010101, 0x01010102, 0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103,
      0x01020201, 0x01020202, 0x01020203, 0x01020204, 0x01020206, 0x01020207, 0xFF0102FF,
      0xFF010200};
  // Guards the table itself: 43 entries of four bytes match the 172 bytes the loop below decodes.
  ASSERT_EQ(expected.size(), 43u);
  std::vector<std::uint32_t> listed;
  for (std::size_t at = 0; at < 172; at += 4) listed.push_back(Le32At(r.buffer, at));
  EXPECT_EQ(listed, expected);
}

// The record holds Mbit/s and the answer counts units of 100 bit/s, so the factor is 10000: 100
// Mbit/s becomes 1000000.
TEST_F(QueryInformation, LinkSpeedCountsHundredsOfBitsPerSecond) {
  BringUp();
  // The variants without a PHY answer the speed the record holds.
  Record().LinkSpeed = 100;
  EXPECT_EQ(Query(OID_GEN_LINK_SPEED, 4).buffer, Le32Bytes(1000000));
  // Changing the record between two queries shows that the answer is worked out anew and not kept
  // from the first one.
  Record().LinkSpeed = 10;
  EXPECT_EQ(Query(OID_GEN_LINK_SPEED, 4).buffer, Le32Bytes(100000));
}

// The variant with an MII PHY asks it at every query: the speed auto-negotiated with a
// partner of `abilities`, or 10 Mbit/s while there is no link.
struct PhyLinkCase {
  const char* name;
  std::optional<std::uint16_t> abilities;  // none: nothing at the far end
  // In units of 100 bit/s, as the protocol sees it.
  std::uint32_t answer;
  // In Mbit/s, as the adapter record must hold it after the query.
  USHORT link_speed;
};

class MiiLinkSpeed : public QueryInformation, public testing::WithParamInterface<PhyLinkCase> {};

// GoogleTest finds this overload by argument-dependent lookup. Without it a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const PhyLinkCase& c, std::ostream* os) {
  *os << c.name;
}

// The PHY negotiates with the simulated partner, then the record is given a wrong speed on
// purpose. The query must answer the negotiated speed and also correct the record.
TEST_P(MiiLinkSpeed, AnswersTheSpeedThePhyFinds) {
  const PhyLinkCase& c = GetParam();
  hw::TarvoPciBoard board;
  board.revision = 0x20;
  hw::PhySpec phy;
  phy.address = 1;
  // A case without abilities keeps the far end empty, so no link comes up.
  phy.partner = std::nullopt;
  if (c.abilities) phy.partner = hw::LinkPartner{.abilities = *c.abilities};
  board.phys = {phy};
  BringUpBoard(board);
  // The variants without a PHY answer straight from the record, so on any of them the rest of this
  // test would check the wrong path.
  ASSERT_EQ(Record().ChipVariant, 6);
  // Past the auto-negotiation; the record holds the other speed, so only asking the PHY
  // gives the right answer.
  Host().Clock().AdvanceBy(2'000'000);
  // In the Partner100 case the record now says 10, which would give 100000 instead of the expected
  // 1000000.
  Record().LinkSpeed = c.link_speed == 100 ? 10 : 100;
  ndis::InformationRequest r = Query(OID_GEN_LINK_SPEED, 4);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.buffer, Le32Bytes(c.answer));
  // The query has a side effect: the speed it found replaces the one in the record.
  EXPECT_EQ(Record().LinkSpeed, c.link_speed);
}

// Partner10 and NoPartner expect the same answer for different reasons: the first negotiates 10
// Mbit/s, the second falls back to it without a link.
INSTANTIATE_TEST_SUITE_P(
    Partners, MiiLinkSpeed,
    testing::Values(PhyLinkCase{"Partner100", hw::mii::k10And100Tx, 1000000, 100},
                    PhyLinkCase{"Partner10", hw::mii::k10Half | hw::mii::k10Full, 100000, 10},
                    PhyLinkCase{"NoPartner", std::nullopt, 100000, 10}),
    CaseName<PhyLinkCase>);

// The answer is four bytes long but takes just the first three of the station address. The last
// byte must be zero and not the address's fourth byte, here 0x33.
TEST_F(QueryInformation, VendorIdIsTheAddressPrefixThenZero) {
  BringUp(0x10, {}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  ndis::InformationRequest r = Query(OID_GEN_VENDOR_ID, 4);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.buffer, (Bytes{0x00, 0x11, 0x22, 0x00}));
}

// A configured NetworkAddress replaces the current address and leaves the permanent one alone. The
// two addresses differ in each byte, so a mix-up of the two objects cannot pass.
TEST_F(QueryInformation, AddressesAreThePermanentAndTheConfiguredOne) {
  BringUp(0x10, {{"NetworkAddress", Sz("02AABBCCDDEE")}}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  ndis::InformationRequest permanent = Query(OID_802_3_PERMANENT_ADDRESS, 6);
  ASSERT_EQ(permanent.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(permanent.bytes_done, 6u);
  EXPECT_EQ(permanent.buffer, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  ndis::InformationRequest current = Query(OID_802_3_CURRENT_ADDRESS, 6);
  ASSERT_EQ(current.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(current.buffer, (Bytes{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
}

TEST_F(QueryInformation, VendorDescriptionComesWithItsNul) {
  BringUp();
  const std::string text = "Corvantel VR-5180/5300 Series PCI Ethernet Adapter";
  // 64 bytes leave room behind the 51-byte answer, so 13 bytes must keep the fill value.
  ndis::InformationRequest r = Query(OID_GEN_VENDOR_DESCRIPTION, 64);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  // The terminating NUL counts towards the length.
  EXPECT_EQ(r.bytes_done, text.size() + 1);
  Bytes expected(text.begin(), text.end());
  expected.push_back(0);
  expected.resize(64, RequestAdapter::kUntouched);
  EXPECT_EQ(r.buffer, expected);
}

// The flag is set in the record by hand, which gives the state of a restart without running one.
// Clearing it must bring back the ready answer, 0, at the next query.
TEST_F(QueryInformation, HardwareStatusIsResetWhileTheControllerRestarts) {
  BringUp();
  Record().AdapterFlags |= TARVO_FLAG_STOPPED;
  EXPECT_EQ(Query(OID_GEN_HARDWARE_STATUS, 4).buffer, Le32Bytes(2));
  Record().AdapterFlags &= ~TARVO_FLAG_STOPPED;
  EXPECT_EQ(Query(OID_GEN_HARDWARE_STATUS, 4).buffer, Le32Bytes(0));
}

// Here 0 means connected and 1 disconnected. The cable is still out when the stopped flag is set,
// so the 0 that follows can come only from the flag.
TEST_F(QueryInformation, MediaConnectStatusFollowsTheLink) {
  BringUp();
  ndis::InformationRequest r = Query(OID_GEN_MEDIA_CONNECT_STATUS, 4);
  ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.bytes_done, 4u);
  EXPECT_EQ(r.buffer, Le32Bytes(0));
  Host().PciCable(0).Pull();
  EXPECT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).buffer, Le32Bytes(1));
  // While the controller restarts, the link counts as up.
  Record().AdapterFlags |= TARVO_FLAG_STOPPED;
  EXPECT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).buffer, Le32Bytes(0));
  Record().AdapterFlags &= ~TARVO_FLAG_STOPPED;
  // Plugged in after the flag is cleared, so the last answer reflects the link again.
  Host().PciCable(0).Plug();
  EXPECT_EQ(Query(OID_GEN_MEDIA_CONNECT_STATUS, 4).buffer, Le32Bytes(0));
}

// Each statistics object and the counter it reports; every counter gets its own value.
struct CounterObject {
  const char* name;
  NDIS_OID oid;
  // A pointer to member: Record().*counter reaches the chosen field, so one loop can fill and
  // check different counters.
  ULONG TARVO_ADAPTER::*counter;
};

// The counters are filled before the first query, so an object wired to the wrong counter answers
// a value that belongs to another row.
TEST_F(QueryInformation, StatisticsObjectsReportTheirCounters) {
  BringUp();
  const std::vector<CounterObject> objects = {
      {"XmitOk", 0x00020101, &TARVO_ADAPTER::TxOkFrames},
      {"RcvOk", 0x00020102, &TARVO_ADAPTER::RxOkFrames},
      {"XmitError", 0x00020103, &TARVO_ADAPTER::TxErrorFrames},
      {"RcvError", 0x00020104, &TARVO_ADAPTER::RxErrorFrames},
      {"RcvNoBuffer", 0x00020105, &TARVO_ADAPTER::RxBufferErrors},
      {"RcvCrcError", 0x0002020D, &TARVO_ADAPTER::RxCrcErrors},
      {"RcvErrorAlignment", 0x01020101, &TARVO_ADAPTER::RxFramingErrors},
      {"XmitOneCollision", 0x01020102, &TARVO_ADAPTER::TxOneRetryFrames},
      {"XmitMoreCollisions", 0x01020103, &TARVO_ADAPTER::TxMoreRetryFrames},
      {"XmitDeferred", 0x01020201, &TARVO_ADAPTER::TxDeferredFrames},
      {"XmitMaxCollisions", 0x01020202, &TARVO_ADAPTER::TxRetryErrors},
      {"RcvOverrun", 0x01020203, &TARVO_ADAPTER::RxBufferErrors},
      {"XmitUnderrun", 0x01020204, &TARVO_ADAPTER::TxUnderflows},
      {"XmitTimesCrsLost", 0x01020206, &TARVO_ADAPTER::TxLostCarrier},
      {"XmitLateCollisions", 0x01020207, &TARVO_ADAPTER::TxLateCollisions},
  };
  // The fifteen rows take 0x5A000001 to 0x5A00000F. The nonzero top byte shows that the full 32
  // bits are reported.
  ULONG value = 0x5A000001;
  // RxBufferErrors is in two rows: the fifth stores 0x5A000005, and the twelfth overwrites it with
  // 0x5A00000C.
  for (const CounterObject& o : objects) Record().*o.counter = value++;
  for (const CounterObject& o : objects) {
    SCOPED_TRACE(o.name);
    ndis::InformationRequest r = Query(o.oid, 4);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_done, 4u);
    // Compared with the record and not with the row's own value, because the fifth row's value has
    // been overwritten by now.
    EXPECT_EQ(Le32At(r.buffer, 0), Record().*o.counter);
  }
  // Both the no-buffer and the overrun object report the buffer errors: the value the
  // overrun row (the twelfth) gave the counter last.
  EXPECT_EQ(Le32At(Query(0x00020105, 4).buffer, 0), 0x5A00000Cu);
  EXPECT_EQ(Le32At(Query(0x01020203, 4).buffer, 0), 0x5A00000Cu);
}

TEST_F(QueryInformation, ObjectsNotAnsweredAreNotSupportedAndWriteNothing) {
  BringUp();
  // Some of these sit right beside listed objects, such as 0x00010117 after 0x00010116 and
  // 0xFF0102FE before 0xFF0102FF, so a check by range instead of by exact identifier would show.
  const std::vector<NDIS_OID> unanswered = {
      0x01010103,  // the multicast list: listed, but only set
      0x00010112,  // the protocol options: listed, but never answered
      0x00010117, 0x00020106, 0x00020201, 0x01010105, 0x01020205, 0x02010101,
      0x00030101, 0xFF0102FE, 0xFF010201, 0x00000000, 0xFFFFFFFF};
  for (NDIS_OID oid : unanswered) {
    SCOPED_TRACE(testing::Message() << "OID 0x" << std::hex << oid);
    // 256 bytes exceed even the 172 of the supported list, so the refusal cannot be due to a lack
    // of room.
    ndis::InformationRequest r = Query(oid, 256);
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.bytes_done, std::nullopt);
    // No length is suggested either, since a larger buffer would not help.
    EXPECT_EQ(r.bytes_needed, std::nullopt);
    EXPECT_EQ(r.buffer, Bytes(256, RequestAdapter::kUntouched));
  }
}

// Covers the recording the other tests lean on: a failed and a successful query must both be kept,
// in the order they were made.
TEST_F(QueryInformation, TheHostRecordsEveryRequest) {
  BringUp();
  Query(OID_GEN_MAXIMUM_SEND_PACKETS, 0);
  Query(OID_GEN_MAXIMUM_SEND_PACKETS, 4);
  const auto& requests = Host().Ndis().Requests();
  // Exactly two, so bringing the adapter up must leave no request of its own in the record.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, ndis::InformationRequest::Kind::Query);
  EXPECT_EQ(requests[0].oid, 0x00010115u);
  EXPECT_EQ(requests[0].length, 0u);
  EXPECT_EQ(requests[0].status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(requests[1].status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(requests[1].buffer, Le32Bytes(4));
}

}  // namespace
}  // namespace vr::test
