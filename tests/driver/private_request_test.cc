// The private request as the diagnostic tool sees it through the private object: every
// code's answer in the record, the register codes against the controller's registers, the
// 802.1p rule codes and the tagging switch (with the frames they tag on the wire), records
// in buffers too short for them, rule texts outside their format, and the address parsers.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "driver/request_adapter.h"
#include "wire/crossing.h"

namespace vr::test {
namespace {

// The one object code that reaches the private request. Its neighbours, such as 0xFF010201, answer
// NDIS_STATUS_NOT_SUPPORTED, as a test below checks.
constexpr NDIS_OID kPrivateOid = 0xFF010200;
// The refusal travels inside the record, in the word at offset 2. The NDIS request itself still
// succeeds, so a caller has to read both results.
constexpr std::uint16_t kRefused = 0xFFFF;
constexpr std::uint32_t kCallerHigh = 0xA5A5A5A5;  // ValueHigh as the caller wrote it
constexpr Mac kPeer = {0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66};
constexpr std::size_t kFcs = 4;
// Simulated time, far more than one frame needs on the wire. Nothing waits in real time.
constexpr hw::Microseconds kDrain = 1'000'000;

// The records are little-endian whatever the host is, so values are stored byte by byte. For
// example, 0x1234 becomes 34 12. The at() calls throw on an offset outside the record.
void PutLe16(Bytes& record, std::size_t at, std::uint16_t value) {
  record.at(at) = static_cast<std::uint8_t>(value);
  record.at(at + 1) = static_cast<std::uint8_t>(value >> 8);
}
void PutLe32(Bytes& record, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    record.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint16_t Le16At(const Bytes& record, std::size_t at) {
  return static_cast<std::uint16_t>(record.at(at) | record.at(at + 1) << 8);
}
// A text of 16 or more characters fills the whole field and leaves no NUL. Shorter texts rely on
// the record having been zeroed first. Unlike the number helpers, the copy does not check the
// record's length.
void PutText(Bytes& record, std::size_t at, const std::string& text) {
  std::memcpy(record.data() + at, text.data(), std::min<std::size_t>(text.size(), 16));
}

// A rule-layout record; texts are NUL-padded to their 16 bytes.
struct Rule {
  // Tests fill this with designated initializers, which C++20 accepts only in declaration order. A
  // field left out keeps its default, so a rule without a kind is an address rule.
  std::uint16_t kind = TARVO_RULE_KIND_ADDRESS;
  std::string address = "";
  std::uint16_t ether_type = 0;
  std::uint16_t protocol = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t source_port = 0;
  std::string ip = "";
  std::uint16_t priority = 0;
  // 1 asks code 63 to empty the table instead of adding a rule. The other fields can then stay at
  // their defaults, even the empty address text that an add would refuse.
  std::uint16_t clear = 0;
};

Bytes RuleRecord(std::uint16_t code, const Rule& rule) {
  // The 52 bytes run from the code at 0 to the clear word at 50. The word at 4 stays zero here,
  // because the driver answers there whether a rule matched.
  Bytes record(52, 0);
  PutLe16(record, 0, code);
  // A result that is neither 0 nor 0xFFFF, so a driver that forgets to write its answer fails the
  // checks for both acceptance and refusal.
  PutLe16(record, 2, 0x1234);
  PutLe16(record, 6, rule.kind);
  PutText(record, 8, rule.address);
  PutLe16(record, 24, rule.ether_type);
  PutLe16(record, 26, rule.protocol);
  PutLe16(record, 28, rule.destination_port);
  PutLe16(record, 30, rule.source_port);
  PutText(record, 32, rule.ip);
  PutLe16(record, 48, rule.priority);
  PutLe16(record, 50, rule.clear);
  return record;
}

// An Ethernet frame to `to` of `type`, `length` bytes, filled with `fill`.
Bytes Frame(const Mac& to, std::uint16_t type, std::size_t length, std::uint8_t fill = 0x5A) {
  // The lengths used here, 80 and 100 bytes, exceed Ethernet's 60-byte minimum without FCS, so no
  // padding gets between the frame sent and the frame compared.
  Bytes frame(length, fill);
  std::copy(to.begin(), to.end(), frame.begin());
  const Mac from = {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};
  std::copy(from.begin(), from.end(), frame.begin() + 6);
  frame[12] = static_cast<std::uint8_t>(type >> 8);
  frame[13] = static_cast<std::uint8_t>(type);
  return frame;
}
Bytes TcpFrame(const std::array<std::uint8_t, 4>& ip, std::uint16_t source_port,
               std::uint16_t destination_port) {
  // Offsets count from the frame's start: the IPv4 header begins at 14, so its protocol is at 23
  // (14 + 9) and its destination address at 30 (14 + 16).
  Bytes frame = Frame({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x0800, 100);
  // Version 4 and a header of five 32-bit words, 20 bytes. That puts the ports at 14 + 20 = 34; a
  // different header length would move them.
  frame[14] = 0x45;
  frame[23] = 6;
  std::copy(ip.begin(), ip.end(), frame.begin() + 30);
  // Ports are big-endian on the wire, source before destination. The rule record has the opposite
  // order, destination port at 28 and source port at 30.
  frame[34] = static_cast<std::uint8_t>(source_port >> 8);
  frame[35] = static_cast<std::uint8_t>(source_port);
  frame[36] = static_cast<std::uint8_t>(destination_port >> 8);
  frame[37] = static_cast<std::uint8_t>(destination_port);
  return frame;
}
// Takes the finished high byte of the tag, not the priority. The priority fills its top three
// bits, so priority 5 is passed as 5 << 5 = 0xA0.
Bytes Tagged(const Bytes& frame, std::uint8_t tci_high) {
  Bytes wire = frame;
  const std::uint8_t tag[] = {0x81, 0x00, tci_high, 0x00};
  // The four tag bytes go in after the two addresses (6 + 6 = 12) and push the original type field
  // to offset 16. A 100-byte frame becomes 104 bytes.
  wire.insert(wire.begin() + 12, std::begin(tag), std::end(tag));
  return wire;
}

class PrivateRequest : public RequestAdapter {
 protected:
  // The record through the private object, in a buffer of exactly its bytes.
  ndis::InformationRequest Run(const Bytes& record) {
    // Codes that change something, such as register writes and rule additions, also go through a
    // query, since the answer comes back in the same buffer.
    return machine_->Ndis().QueryInformation(*block_, kPrivateOid, record);
  }
  // A query-layout record of `code`: Data bytes 0xCC, ValueLow `low`, ValueHigh kCallerHigh.
  Bytes RunCode(std::uint16_t code, std::uint32_t low = 0) {
    // The fill makes stray writes visible: a test can tell which of the 12 data bytes at offsets 4
    // to 15 the driver touched.
    Bytes record(24, kUntouched);
    PutLe16(record, 0, code);
    PutLe16(record, 2, 0x1234);
    PutLe32(record, 16, low);
    PutLe32(record, 20, kCallerHigh);
    ndis::InformationRequest r = Run(record);
    // Success is expected even for codes the driver refuses, because the refusal is in the record.
    // These checks do not stop the test, and the buffer is returned either way.
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_done, 24u);
    EXPECT_EQ(r.bytes_needed, std::nullopt);
    return r.buffer;
  }
  Bytes RunRule(std::uint16_t code, const Rule& rule) {
    ndis::InformationRequest r = Run(RuleRecord(code, rule));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.bytes_done, 52u);
    return r.buffer;
  }
  void CreateRules() {
    // A fatal assertion in a helper returns from the helper alone. If creation fails, the calling
    // test is marked failed but carries on.
    ASSERT_EQ(DRIVER_ROUTINE(*machine_, TarvoCreatePriorityRuleTable)(), NDIS_STATUS_SUCCESS);
  }
  void Send(const Bytes& frame) {
    block_->Protocol().Send({frame});
    // The frame reaches the wire only as the simulated clock moves, so time must pass before
    // Wire() is read. Draining after each call also keeps consecutive frames in order.
    machine_->Clock().AdvanceBy(kDrain);
  }
  // The frames the adapter put on the wire, without their FCS.
  std::vector<Bytes> Wire() {
    // The list is rebuilt from every crossing since the machine started, so it grows over a test:
    // after a second Send the new frame is at index 1, not 0.
    std::vector<Bytes> frames;
    for (const hw::Crossing& crossing : machine_->Wire().Crossings()) {
      // Only frames that came from the adapter under test count.
      if (crossing.source != "slot 1") continue;
      frames.emplace_back(crossing.bytes.begin(), crossing.bytes.end() - kFcs);
    }
    return frames;
  }
};

// ---- Counters, sums and values -----------------------------------------------------------

struct NumberCase {
  std::uint16_t code;
  std::uint32_t low;
  std::uint32_t high;
};

// The counters get distinct values, apart from a few chosen to force carries, so an answer taken
// from the wrong counter does not match. The two-part values are written low half first.
void FillCounters(TARVO_ADAPTER& a) {
  a.TxOkFrames = 101;
  a.TxOkBytes = {0x80000001, 2};
  a.RxOkFrames = 103;
  a.RxOkBytes = {0x104, 3};
  a.CollisionErrors = 5;
  a.TxErrorFrames = 6;
  // As a 64-bit number this is 0x1FFFFFFFE, two short of a carry into the high half. Adding 5 + 6
  // for code 7 gives 0x200000009, which a sum that loses the carry would miss.
  a.BabbleErrors = {0xFFFFFFFE, 1};
  a.MissedFrames = 8;
  // The largest 32-bit value, so that the sum for code 8 wraps: 8 + 0xFFFFFFFF leaves 7, and the
  // high half is answered as 0 rather than 1.
  a.RxErrorFrames = 0xFFFFFFFF;
  a.RxBufferErrors = 10;
  a.TxUnderflows = 11;
  a.TxDeferredFrames = 12;
  a.TxStatusBit15Frames = {13, 0};
  a.RxBuffStatusFrames = {14, 0};
  a.MemoryErrors = {15, 0};
  a.TxLateCollisions = 16;
  a.TxLostCarrier = 17;
  a.TxRetryErrors = 18;
  a.TxMoreRetryFrames = 19;
  a.RxFramingErrors = 20;
  a.RxCrcErrors = 21;
  a.ResetCount = {22, 9};
  a.ErrorInterrupts = {23, 1};
  a.TxOneRetryFrames = 24;
  a.TxStatusBit13Frames = {25, 2};
}

TEST_F(PrivateRequest, EveryCounterCodeAnswersItsCounterOrSum) {
  BringUp();
  FillCounters(Record());
  const std::vector<NumberCase> cases = {
      {3, 101, 0},         {4, 0x80000001, 2}, {5, 103, 0},         {6, 0x104, 3},
      {7, 0x00000009, 2},  // 5 + 6 + 0x1FFFFFFFE
      {8, 7, 0},           // 8 + 0xFFFFFFFF, modulo 2^32
      {9, 0x00000051, 2},  // 10 + 11 + 12 + 8 + 13 + 14 + 15 + 0x1FFFFFFFE
      {10, 116, 0},        // 16 + 17 + 5 + 18 + 19 + 20 + 21
      {21, 22, 9},         {34, 23, 1},        {35, 0xFFFFFFFE, 1}, {36, 5, 0},
      {37, 8, 0},          {38, 15, 0},        {39, 6, 0},          {40, 19, 0},
      {41, 24, 0},         {42, 12, 0},        {43, 13, 0},         {44, 11, 0},
      {45, 25, 2},         {46, 16, 0},        {47, 17, 0},         {48, 18, 0},
      {49, 0xFFFFFFFF, 0}, {50, 20, 0},        {51, 10, 0},         {52, 21, 0},
      {53, 14, 0}};
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    // ValueLow starts as 0x77777777 and ValueHigh as kCallerHigh, so an expected high half of 0
    // proves that the driver wrote it. Counter codes answer both halves, unlike the value codes in
    // the next test.
    Bytes record = RunCode(c.code, 0x77777777);
    EXPECT_EQ(Le16At(record, 2), 0);
    EXPECT_EQ(Le32At(record, 16), c.low);
    EXPECT_EQ(Le32At(record, 20), c.high);
    EXPECT_EQ(Bytes(record.begin() + 4, record.begin() + 16), Bytes(12, kUntouched));
  }
}

TEST_F(PrivateRequest, ValueCodesAnswerValueLowAndKeepValueHigh) {
  BringUp();
  const std::vector<NumberCase> cases = {{15, 0x5555, kCallerHigh}, {16, 0x5555, kCallerHigh},
                                         {17, 0x5555, kCallerHigh}, {18, 0x5555, kCallerHigh},
                                         {19, 0, kCallerHigh},      {20, 0, kCallerHigh},
                                         {22, 1, kCallerHigh},  // found on PCI
                                         {54, 1, kCallerHigh}};
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << c.code);
    Bytes record = RunCode(c.code, 0x77777777);
    EXPECT_EQ(Le16At(record, 2), 0);
    EXPECT_EQ(Le32At(record, 16), c.low);
    EXPECT_EQ(Le32At(record, 20), c.high);
  }
  // The record has 32 bits for the register base, so on a 64-bit host only the low half of the
  // pointer is answered. The cast makes the same cut.
  EXPECT_EQ(Le32At(RunCode(23), 16),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(Record().RegisterBase)));
  EXPECT_EQ(Le32At(RunCode(24), 16), Record().InterruptLevel);
  EXPECT_EQ(Le32At(RunCode(25), 16), Record().DmaChannel);
  // The adapter record is changed in place to reach a branch that a real start does not. The true
  // bus is put back below, because the driver goes on using this record.
  Record().BusFound = 9;
  EXPECT_EQ(Le32At(RunCode(22, 0x77), 16), 0u) << "an unknown bus answers 0";
  Record().BusFound = TARVO_BUS_PCI;
}

TEST_F(PrivateRequest, DuplexAndLinkSpeedCodes) {
  BringUp();  // revision 0x10: no PHY is asked
  // Pairs of DuplexMode and answer: modes 0 and 4 give 1, modes 1 and 3 give 2. The answer is a
  // mapping, not the stored mode.
  const std::vector<std::pair<USHORT, std::uint32_t>> duplex = {{0, 1}, {1, 2}, {3, 2}, {4, 1}};
  for (const auto& [mode, answer] : duplex) {
    Record().DuplexMode = mode;
    EXPECT_EQ(Le32At(RunCode(14), 16), answer) << "DuplexMode " << mode;
  }
  Record().LinkSpeed = 10;
  EXPECT_EQ(Le32At(RunCode(57), 16), 2u);
  Record().LinkSpeed = 100;
  EXPECT_EQ(Le32At(RunCode(57), 16), 3u);
}

TEST_F(PrivateRequest, UndefinedCodesAreRefusedAndChangeNothing) {
  BringUp();
  for (std::uint16_t code : std::vector<std::uint16_t>{0, 26, 28, 55, 59, 60, 61, 65, 0xFFFF}) {
    SCOPED_TRACE(testing::Message() << "code " << code);
    // A refusal changes the result word alone. The code, the data bytes and both values come back
    // as the caller sent them, so old contents must not be taken for an answer.
    Bytes record = RunCode(code, 0x77777777);
    EXPECT_EQ(Le16At(record, 0), code);
    EXPECT_EQ(Le16At(record, 2), kRefused);
    EXPECT_EQ(Bytes(record.begin() + 4, record.begin() + 16), Bytes(12, kUntouched));
    EXPECT_EQ(Le32At(record, 16), 0x77777777u);
    EXPECT_EQ(Le32At(record, 20), kCallerHigh);
  }
}

// ---- Byte answers --------------------------------------------------------------------------

TEST_F(PrivateRequest, AddressVersionNameAndMediaBytes) {
  BringUp(0x10, {}, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55});
  Bytes permanent = RunCode(1);
  EXPECT_EQ(Bytes(permanent.begin() + 4, permanent.begin() + 10),
            (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  // The byte after the six address bytes still holds the fill, so the driver copies exactly six.
  // The checks on version, name and media below mark the end of their answers in the same way.
  EXPECT_EQ(permanent[10], kUntouched);
  Bytes current = RunCode(2);
  EXPECT_EQ(Bytes(current.begin() + 4, current.begin() + 10),
            (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  Bytes version = RunCode(12);
  EXPECT_EQ(Bytes(version.begin() + 4, version.begin() + 8), (Bytes{0x00, 0x11, 0x04, kUntouched}));
  Bytes name = RunCode(13);
  // Seven letters and a NUL are written. The ninth byte compared is the fill.
  EXPECT_EQ(Bytes(name.begin() + 4, name.begin() + 13),
            (Bytes{'K', 'V', 'R', 'A', 'N', '4', 'M', 0x00, kUntouched}));
  Record().MediaDisconnected = 1;
  Bytes media = RunCode(56);
  EXPECT_EQ(Bytes(media.begin() + 4, media.begin() + 7), (Bytes{0x00, 0x01, kUntouched}));
}

TEST_F(PrivateRequest, MulticastEntryAndTheAbsentEntryMarker) {
  BringUp();
  ASSERT_EQ(
      SetList({{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x02}}).status,
      NDIS_STATUS_SUCCESS);
  // 0x101 & 0xFF is 1, the second entry. The address fills offsets 4 to 9, offset 10 is left
  // alone, and offset 11 says whether the entry exists: 0x00 here.
  Bytes second = RunCode(11, 0x00000101);  // only the low byte is the index
  EXPECT_EQ(Bytes(second.begin() + 4, second.begin() + 12),
            (Bytes{0x01, 0x00, 0x5E, 0x7F, 0x00, 0x02, kUntouched, 0x00}));
  // Indexes start at 0, so with two entries 2 is the first one absent. The marker becomes 0x55 and
  // no address is written, yet the result word is still 0: callers must look at the marker.
  Bytes past = RunCode(11, 2);  // index equal to MulticastCount
  EXPECT_EQ(Bytes(past.begin() + 4, past.begin() + 12),
            (Bytes{kUntouched, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched,
                   kUntouched, 0x55}));
  EXPECT_EQ(Le16At(past, 2), 0);
}

// ---- Registers -----------------------------------------------------------------------------

TEST_F(PrivateRequest, SelectedCsrIsReadIntoTheLowHalfOfValueLow) {
  BringUp();
  // Register access takes two requests. Code 30 stores the CSR number in the adapter record, and
  // later reads (27) and writes (31) use it until another is selected. Codes 32, 29 and 33 do the
  // same for BCRs.
  RunCode(30, 15);
  EXPECT_EQ(Record().SelectedCsr, 15u);
  // Only 16 bits are read from the register. With 0xBEEF0000 passed in, offset 16 receives the
  // register and offset 18 keeps 0xBEEF, so a caller wanting a clean 32-bit value has to clear the
  // upper half first.
  Bytes record = RunCode(27, 0xBEEF0000);
  EXPECT_EQ(Le16At(record, 2), 0);
  EXPECT_EQ(Le16At(record, 16), Core().Csr(15));
  EXPECT_EQ(Le16At(record, 18), 0xBEEF) << "the upper half keeps what the caller wrote";
  RunCode(30, 0);
  // The mask leaves the other bits of the register out of the comparison.
  EXPECT_EQ(Le16At(RunCode(27), 16) & 0x0033, 0x0033) << "CSR0 of a running controller";
}

TEST_F(PrivateRequest, WritesReachTheSelectedCsrAndBcr) {
  BringUp();
  RunCode(30, 0x00010052);  // CSR82; the upper half of the selection is not used
  // The write also uses the low half alone: 0x99990042 stores 0x0042 in the register.
  EXPECT_EQ(Le16At(RunCode(31, 0x99990042), 2), 0);
  EXPECT_EQ(Core().Csr(82), 0x0042);
  RunCode(32, 7);
  EXPECT_EQ(Record().SelectedBcr, 7u);
  EXPECT_EQ(Le16At(RunCode(33, 0x0088), 2), 0);
  EXPECT_EQ(Core().Bcr(7), 0x0088);
  Bytes read = RunCode(29, 0x12340000);
  EXPECT_EQ(Le32At(read, 16), 0x12340088u);
}

TEST_F(PrivateRequest, Bcr25LowByteTimes256) {
  BringUp();
  // The direct read that follows needs this selection. It supplies the value from which the answer
  // to code 58 is worked out.
  RunCode(32, 25);
  const std::uint16_t bcr25 = Le16At(RunCode(29), 16);
  EXPECT_EQ(bcr25, Core().Bcr(25));
  // The low byte moves up by eight bits and the register's upper byte is dropped: a register
  // holding 0x0410 would give 0x1000.
  EXPECT_EQ(Le32At(RunCode(58), 16), static_cast<std::uint32_t>(bcr25 & 0xFF) << 8);
}

TEST_F(PrivateRequest, AccessRegisterRefusesOtherOperations) {
  BringUp();
  USHORT word = 0x1234;
  // The routine reports an unknown operation by returning 0xFFFF and leaves the caller's word
  // alone. A register can hold 0xFFFF too, so the return value by itself does not tell the two
  // apart.
  for (UCHAR operation : std::vector<UCHAR>{0x00, 0x10, 0x13, 0x31, 0x01, 0x23, 0xFF}) {
    EXPECT_EQ(DRIVER_ROUTINE(Host(), TarvoAccessRegister)(&Record(), &word, operation), 0xFFFF)
        << "operation " << int(operation);
  }
  EXPECT_EQ(word, 0x1234);
}

// ---- Short buffers and other private objects -------------------------------------------------

TEST_F(PrivateRequest, ShortBuffersAreRefusedWithTheRecordLength) {
  BringUp(0x10, {{"Priority8021p", Dword(1)}});
  struct ShortCase {
    std::uint16_t code;
    std::size_t length;
    ULONG needed;
  };
  // The length needed depends on the code, which takes two bytes to read. With 0 or 1 bytes the
  // driver asks for 24; with two bytes holding code 62 it already asks for 52. Code 63 in 24 bytes
  // is still too short, although that would hold a query record.
  for (const ShortCase& c : std::vector<ShortCase>{{3, 23, 24},
                                                   {3, 0, 24},
                                                   {3, 1, 24},
                                                   {63, 51, 52},
                                                   {62, 51, 52},
                                                   {63, 24, 52},
                                                   {62, 2, 52}}) {
    SCOPED_TRACE(testing::Message() << "code " << c.code << ", " << c.length << " bytes");
    Bytes record(c.length, kUntouched);
    // Below two bytes there is no room for the code, and writing it would throw.
    if (c.length >= 2) PutLe16(record, 0, c.code);
    ndis::InformationRequest r = Run(record);
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.bytes_needed, c.needed);
    EXPECT_EQ(r.bytes_done, std::nullopt);
    EXPECT_EQ(r.buffer, record) << "nothing written";
  }
  EXPECT_EQ(Record().Priority8021pEnabled, 1);
}

TEST_F(PrivateRequest, OtherPrivateGroupObjectsAreNotSupported) {
  BringUp();
  for (NDIS_OID oid : {0xFF010000u, 0xFF010201u, 0xFF0101FFu, 0xFF01FFFFu}) {
    // An unknown object fails the NDIS request itself, whereas an unknown code inside the known
    // object succeeds and is refused in the record.
    ndis::InformationRequest r = Query(oid, 24);
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED) << std::hex << oid;
    EXPECT_EQ(r.bytes_done, std::nullopt);
    EXPECT_EQ(r.buffer, Bytes(24, kUntouched));
  }
}

// ---- 802.1p rules and the tagging switch -----------------------------------------------------

TEST_F(PrivateRequest, AnAddedAddressRuleTagsFramesAndIsFoundUntilCleared) {
  BringUp(0x10, {{"Priority8021p", Dword(1)}});
  CreateRules();
  const Rule rule{.kind = TARVO_RULE_KIND_ADDRESS,
                  .address = "00A0C9445566",
                  .ether_type = 0x0800,
                  .priority = 5};
  EXPECT_EQ(Le16At(RunRule(63, rule), 2), 0);
  Bytes found = RunRule(62, rule);
  EXPECT_EQ(Le16At(found, 2), 0);
  EXPECT_EQ(Le16At(found, 4), 1) << "a rule matched";
  EXPECT_EQ(Le16At(found, 48), 5) << "its priority";

  const Bytes frame = Frame(kPeer, 0x0800, 100);
  Send(frame);
  ASSERT_EQ(Wire().size(), 1u);
  EXPECT_EQ(Wire()[0], Tagged(frame, 0xA0));

  // No address text is given, and an empty one would be refused for an add, so the driver must act
  // on the clear word before it parses any text.
  EXPECT_EQ(Le16At(RunRule(63, Rule{.clear = 1}), 2), 0);
  Bytes gone = RunRule(62, rule);
  EXPECT_EQ(Le16At(gone, 2), 0);
  EXPECT_EQ(Le16At(gone, 4), 0);
  // The lookup record was sent with priority 5, so the 0 shows that a lookup without a match
  // overwrites the caller's priority.
  EXPECT_EQ(Le16At(gone, 48), 0);
  // Tagging is still switched on here. The frame goes out unchanged only because no rule matches
  // it.
  Send(frame);
  ASSERT_EQ(Wire().size(), 2u);
  EXPECT_EQ(Wire()[1], frame);
}

TEST_F(PrivateRequest, AnAddedIpRuleTagsMatchingFramesOnly) {
  BringUp(0x10, {{"Priority8021p", Dword(1)}});
  CreateRules();
  EXPECT_EQ(Le16At(RunRule(63, Rule{.kind = TARVO_RULE_KIND_IP,
                                    .protocol = 6,
                                    .destination_port = 80,
                                    .source_port = 1024,
                                    .ip = "10.1.2.3",
                                    .priority = 6}),
                   2),
            0);
  const Bytes match = TcpFrame({10, 1, 2, 3}, 1024, 80);
  const Bytes other = TcpFrame({10, 1, 2, 4}, 1024, 80);
  Send(match);
  Send(other);
  ASSERT_EQ(Wire().size(), 2u);
  EXPECT_EQ(Wire()[0], Tagged(match, 0xC0));
  EXPECT_EQ(Wire()[1], other);
}

TEST_F(PrivateRequest, AWildcardAddressRuleFromTheRequestMatchesTheFirstFourBytes) {
  BringUp(0x10, {{"Priority8021p", Dword(1)}});
  CreateRules();
  // EtherType 0: a wildcard rule, which ignores the last two address bytes.
  RunRule(63, Rule{.address = "00A0C9440000", .ether_type = 0, .priority = 3});
  // The first four bytes, 00 A0 C9 44, agree and the last two do not. The type 0x0806 does not
  // count against the match either, because the rule was stored with type 0.
  Bytes found = RunRule(62, Rule{.address = "00A0C94477AA", .ether_type = 0x0806});
  EXPECT_EQ(Le16At(found, 4), 1);
  EXPECT_EQ(Le16At(found, 48), 3);
}

TEST_F(PrivateRequest, RuleChangesAreRefusedWhileTaggingIsOff) {
  BringUp(0x10, {{"Priority8021p", Dword(0)}});
  // The table is created by hand so that the refusals below come from the switch being off, not
  // from a table that is not there.
  CreateRules();
  const Rule rule{.address = "00A0C9445566", .ether_type = 0x0800, .priority = 5};
  EXPECT_EQ(Le16At(RunRule(63, rule), 2), kRefused);
  EXPECT_EQ(Le16At(RunRule(63, Rule{.clear = 1}), 2), kRefused);
  // Lookups are answered while tagging is off; only adding and clearing depend on the switch.
  Bytes found = RunRule(62, rule);
  EXPECT_EQ(Le16At(found, 2), 0);
  EXPECT_EQ(Le16At(found, 4), 0) << "no rule was added";
}

TEST_F(PrivateRequest, RuleTextsOutsideTheirFormatAreRefusedAndAddNothing) {
  BringUp(0x10, {{"Priority8021p", Dword(1)}});
  CreateRules();
  std::vector<Rule> bad;
  // One fault per text: lower case, 11 digits, 13 digits, a letter beyond F, no text, and
  // separators. The 16-character text fills its field, so no NUL ends it.
  for (const char* text : {"00a0c9445566", "00A0C944556", "00A0C94455667", "00A0C94455G6", "",
                           "00A0C9445566ABCD", "00:A0:C9:44:55"}) {
    bad.push_back(Rule{.address = text, .ether_type = 0x0800, .priority = 5});
  }
  // Among these are too few or too many numbers, empty numbers, a number above 255, four digits,
  // and a trailing letter. The request is stricter than the parser tested below, which turns 300
  // into 44, so the format has to be checked apart from the conversion.
  for (const char* text : {"10.1.2", "10.1.2.3.4", "10..2.3", "256.1.2.3", "0010.1.2.3",
                           "10.1.2.3x", ".1.2.3", "10.1.2.", "", "10.100.200.25555"}) {
    bad.push_back(Rule{.kind = TARVO_RULE_KIND_IP, .protocol = 6, .ip = text, .priority = 5});
  }
  for (const Rule& rule : bad) {
    // One of the two texts is always empty, so joining them shows the one being tried.
    SCOPED_TRACE("text \"" + rule.address + rule.ip + "\"");
    EXPECT_EQ(Le16At(RunRule(63, rule), 2), kRefused);
    // A lookup checks its text as an add does. A malformed text is therefore refused, not reported
    // as "no rule matched", which would give result 0.
    EXPECT_EQ(Le16At(RunRule(62, rule), 2), kRefused);
  }
  // Nothing was added: every list of the table is still empty.
  PPRIORITY_RULE* table = Host().Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable");
  ASSERT_NE(table, nullptr);
  for (std::size_t i = 0; i < TARVO_PRIORITY_LIST_COUNT; ++i) {
    EXPECT_EQ(table[i], nullptr) << "list " << i;
  }
}

TEST_F(PrivateRequest, TheTaggingSwitch) {
  BringUp(0x10, {{"Priority8021p", Dword(1)}});
  CreateRules();
  // ValueLow carries the sub-command in and, for sub-command 0, the state of the switch out: 1 for
  // on, 0 for off. 1 switches tagging off and 2 switches it on.
  EXPECT_EQ(Le32At(RunCode(64, 0), 16), 1u);
  // The rule has to be added before the switch goes off, since adds are refused after that. It
  // outlives the switching: the second frame is tagged by it without being added again.
  RunRule(63, Rule{.address = "00A0C9445566", .ether_type = 0x0800, .priority = 2});
  const Bytes frame = Frame(kPeer, 0x0800, 80);

  EXPECT_EQ(Le16At(RunCode(64, 1), 2), 0);
  EXPECT_EQ(Record().Priority8021pEnabled, 0);
  EXPECT_EQ(Le32At(RunCode(64, 0), 16), 0u);
  Send(frame);

  EXPECT_EQ(Le16At(RunCode(64, 2), 2), 0);
  EXPECT_EQ(Record().Priority8021pEnabled, 1);
  Send(frame);

  Bytes other = RunCode(64, 3);  // no such sub-command
  EXPECT_EQ(Le16At(other, 2), 0);
  // An unknown sub-command is not refused. The result is 0 and ValueLow comes back as sent, so a
  // caller cannot tell from the result word that nothing happened.
  EXPECT_EQ(Le32At(other, 16), 3u);
  EXPECT_EQ(Record().Priority8021pEnabled, 1);

  // Both frames are checked at the end because the wire keeps its history: index 0 was sent with
  // tagging off, index 1 with it on again.
  ASSERT_EQ(Wire().size(), 2u);
  EXPECT_EQ(Wire()[0], frame);
  EXPECT_EQ(Wire()[1], Tagged(frame, 0x40));
}

TEST_F(PrivateRequest, TaggingCannotBeSwitchedOnWithoutARuleTable) {
  BringUp(0x10, {{"Priority8021p", Dword(0)}});
  // Makes sure there is no table when the switch is tried. The refusal must also leave the enabled
  // flag at 0, or frames would be classified without a table.
  DRIVER_ROUTINE(Host(), TarvoFreePriorityRuleTable)();
  EXPECT_EQ(Le16At(RunCode(64, 2), 2), kRefused);
  EXPECT_EQ(Record().Priority8021pEnabled, 0);
}

// ---- The address parsers ----------------------------------------------------------------------

struct ParseCase {
  std::string text;
  std::vector<std::uint8_t> bytes;
};

TEST(PrivateRequestParsers, HexAddressDigitPairs) {
  // The parsers need the driver loaded but no adapter, so the machine is booted and nothing is
  // initialized.
  std::unique_ptr<Machine> machine = BootMachine(PciMachine({0x10}));
  const std::vector<ParseCase> cases = {
      {"00A0C9445566", {0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66}},
      {"FFFFFFFFFFFF", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"0102", {0x01, 0x02}},  // stops at the NUL
      {"123", {0x12}},         // a lone last digit is not converted
      {"0a", {0x2A}},          // 'a' - 0x30 - 7 = 42: only upper case is a digit
      {"00112233445566778899", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},  // destination full
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::array<UCHAR, 6> out{};
    const ULONG n = DRIVER_ROUTINE(*machine, TarvoParseHexAddress)(
        out.data(), 6, reinterpret_cast<const UCHAR*>(c.text.c_str()),
        static_cast<ULONG>(c.text.size() + 1));
    // The return value is the number of bytes converted. Comparing only that many checks the count
    // and the contents together.
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.bytes);
  }
  std::array<UCHAR, 6> out{};
  const UCHAR unterminated[] = {'1', '2', '3', '4', '5'};
  // Five digits make two pairs. The fifth would need a partner beyond the length given, so it is
  // dropped.
  EXPECT_EQ(DRIVER_ROUTINE(*machine, TarvoParseHexAddress)(out.data(), 6, unterminated, 5), 2u)
      << "nothing read past the text's bytes";
}

TEST(PrivateRequestParsers, DottedAddressNumbers) {
  std::unique_ptr<Machine> machine = BootMachine(PciMachine({0x10}));
  const std::vector<ParseCase> cases = {
      {"10.1.2.3", {10, 1, 2, 3}},
      {"192.168.1.7", {192, 168, 1, 7}},
      {"300.1.2.3", {44, 1, 2, 3}},  // modulo 256
      {"10.1", {10, 1}},
      {"10.1.2.3x9", {10, 1, 2, 3}},
      {"10.1.2.3.4", {10, 1, 2, 3}},  // a fifth number has no byte
      {"", {0}},
      {"..", {0, 0, 0}},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // Filled with 0xEE rather than zero, so that a 0 in the result must have been written by the
    // parser.
    std::array<UCHAR, 4> out{0xEE, 0xEE, 0xEE, 0xEE};
    const ULONG n = DRIVER_ROUTINE(*machine, TarvoParseDottedAddress)(
        out.data(), 4, reinterpret_cast<const UCHAR*>(c.text.c_str()),
        static_cast<ULONG>(c.text.size() + 1));
    EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.bytes);
  }
}

}  // namespace
}  // namespace vr::test
