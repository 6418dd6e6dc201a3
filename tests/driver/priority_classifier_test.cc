// The 802.1p rule table and its classifier: the list hashes, where each rule is linked, the
// precedence of exact and wildcard rules of both kinds, the wildcard comparisons, clearing
// and replacing the table, a rule that cannot be allocated, and a table that is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "support/driver_harness.h"

namespace vr::test {
namespace {

// The layout the transmit path fills from a frame's first bytes.
static_assert(sizeof(PRIORITY_KEY) == 20);
// The fields follow one another without padding: 6 + 2 + 2 + 2 + 2 + 4 + 2 = 20 bytes. A reordered
// or widened field breaks the build here before it can shift what the transmit path fills in.
static_assert(offsetof(PRIORITY_KEY, DestinationAddress) == 0);
static_assert(offsetof(PRIORITY_KEY, EtherType) == 6);
static_assert(offsetof(PRIORITY_KEY, Protocol) == 8);
static_assert(offsetof(PRIORITY_KEY, DestinationPort) == 10);
static_assert(offsetof(PRIORITY_KEY, SourcePort) == 12);
static_assert(offsetof(PRIORITY_KEY, IpAddress) == 14);
static_assert(offsetof(PRIORITY_KEY, Priority) == 18);
static_assert(offsetof(PRIORITY_RULE, Next) == 0);
// The 24 hashed lists hold the exact rules: 0 to 6 for address rules, 7 to 23 for IP rules. Two
// more make 26: list 24 for wildcard address rules and list 25 for wildcard IP rules.
static_assert(PriorityBucketCount == 24);
static_assert(TARVO_PRIORITY_LIST_COUNT == 26);

using Mac = std::array<UCHAR, 6>;
using Ip4 = std::array<UCHAR, 4>;

// With EtherType 0x0800 this address hashes to list 5: the bytes add up to 463, plus 2048 is 2511,
// and 2511 mod 7 is 5. Tests that look into list 5 directly depend on it.
constexpr Mac kStation = {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33};
constexpr Mac kZeroMac = {0, 0, 0, 0, 0, 0};
// Priorities are unsigned 16-bit values, so -1 cannot be mistaken for one. Priority 0 is a real
// answer and must stay distinct from finding nothing.
constexpr int kNoRule = -1;

// The IP fields stay zero through the value initialization. That matters for lookups, where a
// key's IP fields are compared too: zero fields can still meet a wildcard IP rule that leaves them
// open.
PRIORITY_KEY AddressKey(const Mac& address, USHORT ether_type, USHORT priority = 0) {
  PRIORITY_KEY key{};
  std::copy(address.begin(), address.end(), key.DestinationAddress);
  key.EtherType = ether_type;
  key.Priority = priority;
  return key;
}

// The address and EtherType stay zero, so for the address kind this key hashes to list 0 and
// equals a rule for the zero address with EtherType 0. One of the precedence cases relies on that.
PRIORITY_KEY IpKey(USHORT protocol, USHORT destination_port, USHORT source_port, const Ip4& address,
                   USHORT priority = 0) {
  PRIORITY_KEY key{};
  key.Protocol = protocol;
  key.DestinationPort = destination_port;
  key.SourcePort = source_port;
  std::copy(address.begin(), address.end(), key.IpAddress);
  key.Priority = priority;
  return key;
}

// The key of an IPv4 frame: both the address and the IP fields filled.
PRIORITY_KEY FrameKey(const Mac& address, USHORT protocol, USHORT destination_port,
                      USHORT source_port, const Ip4& ip) {
  // Starting from IpKey leaves Priority at 0. A lookup key needs none; the priority that counts is
  // the one in the rule found.
  PRIORITY_KEY key = IpKey(protocol, destination_port, source_port, ip);
  std::copy(address.begin(), address.end(), key.DestinationAddress);
  key.EtherType = 0x0800;
  return key;
}

// A rule as the configuration or the private request hands it to the table.
struct NewRule {
  PRIORITY_KEY key;
  // Zero makes an exact rule. Other values make a wildcard rule: the tests add one with mark 6 and
  // find it in the same list as one with mark 1.
  ULONG wildcard;
  // 2 selects the address fields. Another value, 3 in the helpers below, selects the IP fields.
  USHORT kind;
};
NewRule ExactAddress(const Mac& address, USHORT ether_type, USHORT priority) {
  return {AddressKey(address, ether_type, priority), 0, 2};
}
// The rule compares the first four address bytes and leaves the last two open. An EtherType of 0
// is open as well; a non-zero one must match.
NewRule WildAddress(const Mac& address, USHORT ether_type, USHORT priority) {
  return {AddressKey(address, ether_type, priority), 1, 2};
}
NewRule ExactIp(USHORT protocol, USHORT dport, USHORT sport, const Ip4& ip, USHORT priority) {
  return {IpKey(protocol, dport, sport, ip, priority), 0, 3};
}
NewRule WildIp(USHORT protocol, USHORT dport, USHORT sport, const Ip4& ip, USHORT priority) {
  return {IpKey(protocol, dport, sport, ip, priority), 1, 3};
}

// A machine with the driver loaded, and the table routines run as their callers run them:
// the table is created at initialization (PASSIVE_LEVEL); rules are added, cleared and
// looked up by the private request and the transmit path (DISPATCH_LEVEL).
class Classifier {
 public:
  // Loads the driver but creates no table, so a test can also start from the state without one.
  // Nothing here frees a table either: a test that calls Create() has to call Free() before
  // ExpectCleanRun.
  Classifier() : machine_(BootMachine({})) {}

  Machine& Host() { return *machine_; }
  // A reference to the driver's own variable, looked up by name at each call, so it follows the
  // variable when Create() or Free() changes it. A pointer copied from it goes stale once the
  // table is replaced.
  PPRIORITY_RULE*& Table() { return machine_->Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable"); }
  // Counts the driver's other blocks too, so the tests compare it with an earlier reading and not
  // with a fixed number.
  std::size_t BlocksHeld() { return machine_->Ndis().Memory().Outstanding(); }

  NDIS_STATUS Create() { return DRIVER_ROUTINE(*machine_, TarvoCreatePriorityRuleTable)(); }
  void Free() { DRIVER_ROUTINE(*machine_, TarvoFreePriorityRuleTable)(); }
  // Needs no table: the list number comes from the key and the kind alone.
  ULONG Hash(const PRIORITY_KEY& key, USHORT kind) {
    return DRIVER_ROUTINE(*machine_, TarvoHashPriorityKey)(&key, kind);
  }
  PPRIORITY_RULE Add(const PRIORITY_KEY& key, ULONG wildcard, USHORT kind) {
    // `call` is not used again but has to stay in scope while the routine runs, since it is what
    // puts the call at DISPATCH_LEVEL. Clear() and Find() do the same.
    ndis::NdisLibrary::DriverCall call(machine_->Ndis(), kernel::Irql::Dispatch);
    return DRIVER_ROUTINE(*machine_, TarvoAddPriorityRule)(&key, wildcard, kind);
  }
  PPRIORITY_RULE Add(const NewRule& rule) { return Add(rule.key, rule.wildcard, rule.kind); }
  NDIS_STATUS Clear() {
    ndis::NdisLibrary::DriverCall call(machine_->Ndis(), kernel::Irql::Dispatch);
    return DRIVER_ROUTINE(*machine_, TarvoClearPriorityRules)();
  }
  PPRIORITY_RULE Find(const PRIORITY_KEY& key) {
    ndis::NdisLibrary::DriverCall call(machine_->Ndis(), kernel::Irql::Dispatch);
    return DRIVER_ROUTINE(*machine_, TarvoFindPriorityRule)(&key);
  }
  // The priority of the rule found for `key`, or kNoRule.
  int Lookup(const PRIORITY_KEY& key) {
    // Null means no rule matched. The priority widens to int without loss, so a rule's own value
    // never turns into kNoRule.
    PPRIORITY_RULE rule = Find(key);
    return rule == nullptr ? kNoRule : rule->Priority;
  }
  // The priorities of the rules of one list, in list order.
  std::vector<int> List(ULONG index) {
    std::vector<int> priorities;
    // Follows Next from the head, so the rule added last comes first in the result. There must be
    // a table, since the array is indexed without a check.
    for (PPRIORITY_RULE rule = Table()[index]; rule != nullptr; rule = rule->Next) {
      priorities.push_back(rule->Priority);
    }
    return priorities;
  }
  std::size_t RulesInTable() {
    std::size_t rules = 0;
    // Covers the 24 hashed lists and both wildcard lists, so a rule linked into the wrong list is
    // still counted.
    for (ULONG i = 0; i < 26; ++i) rules += List(i).size();
    return rules;
  }

 private:
  std::unique_ptr<Machine> machine_;
};

// ---- Hash ----------------------------------------------------------------------------------

TEST(PriorityHash, NamesTheDocumentedLists) {
  struct Case {
    const char* name;
    PRIORITY_KEY key;
    USHORT kind;
    ULONG list;
  };
  // For kind 2 the list is the sum of the six address bytes and the EtherType, mod 7: 21 + 2048 =
  // 2069 gives 4. For other kinds it is 7 plus the sum of protocol, ports and the four address
  // bytes, mod 17: 6 + 80 + 1024 + 16 = 1126 leaves 4, hence list 11. The offset of 7 keeps the
  // two kinds in separate lists.
  const Case cases[] = {
      {"01-02-03-04-05-06 0x0800", AddressKey({1, 2, 3, 4, 5, 6}, 0x0800), 2, 4},
      {"00-A0-C9-11-22-33 0x0800", AddressKey(kStation, 0x0800), 2, 5},
      {"zero address key", AddressKey(kZeroMac, 0), 2, 0},
      // 6 x 0xFF + 0xFFFF = 67065: the sum is not cut to 16 bits (that would give list 3).
      {"all ones address key", AddressKey({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFF), 2, 5},
      {"TCP 80 1024 10.1.2.3", IpKey(6, 80, 1024, {10, 1, 2, 3}), 3, 11},
      {"UDP 53 0 192.168.1.7", IpKey(17, 53, 0, {192, 168, 1, 7}), 3, 20},
      {"zero IP key", IpKey(0, 0, 0, {0, 0, 0, 0}), 3, 7},
      // 4 x 0xFF + 3 x 0xFFFF = 197625 = 17 x 11625 (cut to 16 bits it would give list 21).
      {"all ones IP key", IpKey(0xFFFF, 0xFFFF, 0xFFFF, {0xFF, 0xFF, 0xFF, 0xFF}), 3, 7},
      {"a frame key, address kind, ignores the IP fields",
       FrameKey({1, 2, 3, 4, 5, 6}, 6, 80, 1024, {10, 1, 2, 3}), 2, 4},
      {"a frame key, IP kind, ignores the address fields",
       FrameKey({1, 2, 3, 4, 5, 6}, 6, 80, 1024, {10, 1, 2, 3}), 3, 11},
      {"any kind but 2 hashes the IP fields (kind 7)", IpKey(6, 80, 1024, {10, 1, 2, 3}), 7, 11},
      {"any kind but 2 hashes the IP fields (kind 0)", IpKey(17, 53, 0, {192, 168, 1, 7}), 0, 20},
  };
  Classifier c;
  for (const Case& k : cases) {
    EXPECT_EQ(c.Hash(k.key, k.kind), k.list) << k.name;
  }
}

// ---- Adding rules --------------------------------------------------------------------------

TEST(PriorityRules, EachRuleGoesInFrontOfTheListItsKindAndHashNameWithOnlyItsKindsFields) {
  // Every key carries both kinds of fields; a rule keeps only those of its kind.
  const PRIORITY_KEY to_station = FrameKey({1, 2, 3, 4, 5, 6}, 6, 80, 1024, {10, 1, 2, 3});
  struct Case {
    const char* name;
    ULONG wildcard;
    USHORT kind;
    ULONG list;
  };
  // The order counts, because several cases share a list and the later one must land in front.
  // Kind 7 and mark 6 show that the driver tests for kind 2 and for a non-zero mark, not for
  // particular other values.
  const Case cases[] = {
      {"exact address rule", 0, 2, 4},     {"exact IP rule", 0, 3, 11},
      {"wildcard address rule", 1, 2, 24}, {"wildcard IP rule", 1, 3, 25},
      {"wildcard mark 6", 6, 2, 24},       {"exact rule of kind 7 is an IP rule", 0, 7, 11},
      {"wildcard kind 7", 1, 7, 25},
  };
  Classifier c;
  ASSERT_EQ(c.Create(), NDIS_STATUS_SUCCESS);
  // Numbers the cases from 1, so that the list contents checked at the end tell which case put a
  // rule where.
  USHORT priority = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PRIORITY_KEY key = to_station;
    key.Priority = priority;
    // The old head of the list, null if the list is empty. The new rule must point to it, or the
    // rules added earlier would be cut off.
    PPRIORITY_RULE before = c.Table()[k.list];
    PPRIORITY_RULE rule = c.Add(key, k.wildcard, k.kind);
    ASSERT_NE(rule, nullptr);
    EXPECT_EQ(c.Table()[k.list], rule);
    EXPECT_EQ(rule->Next, before);
    EXPECT_EQ(rule->Priority, priority);
    if (k.kind == 2) {
      // std::to_array turns the C array into one that compares by value. The expected value stands
      // in parentheses because the commas inside its braces would otherwise split the macro's
      // arguments.
      EXPECT_EQ(Mac(std::to_array(rule->DestinationAddress)), (Mac{1, 2, 3, 4, 5, 6}));
      EXPECT_EQ(rule->EtherType, 0x0800);
      EXPECT_EQ(rule->Protocol, 0);
      EXPECT_EQ(rule->DestinationPort, 0);
      EXPECT_EQ(rule->SourcePort, 0);
      EXPECT_EQ(Ip4(std::to_array(rule->IpAddress)), (Ip4{0, 0, 0, 0}));
    } else {
      // For an IP rule the address fields must be zero although the key had them filled, just as
      // the IP fields are for an address rule.
      EXPECT_EQ(Mac(std::to_array(rule->DestinationAddress)), kZeroMac);
      EXPECT_EQ(rule->EtherType, 0);
      EXPECT_EQ(rule->Protocol, 6);
      EXPECT_EQ(rule->DestinationPort, 80);
      EXPECT_EQ(rule->SourcePort, 1024);
      EXPECT_EQ(Ip4(std::to_array(rule->IpAddress)), (Ip4{10, 1, 2, 3}));
    }
    ++priority;
  }
  // Two rules in each of lists 11 and 25, one in each other list used; none elsewhere.
  EXPECT_EQ(c.List(4), (std::vector<int>{1}));
  // The newest comes first: case 6, the exact rule of kind 7, stands in front of case 2.
  EXPECT_EQ(c.List(11), (std::vector<int>{6, 2}));
  // Marks 1 and 6 both lead to list 24, so the third and fifth cases sit there together.
  EXPECT_EQ(c.List(24), (std::vector<int>{5, 3}));
  EXPECT_EQ(c.List(25), (std::vector<int>{7, 4}));
  EXPECT_EQ(c.RulesInTable(), 7u);
  c.Free();
  ExpectCleanRun(c.Host());
}

TEST(PriorityRules, AnEqualRuleIsAddedBesideTheFirstNotMergedWithIt) {
  Classifier c;
  ASSERT_EQ(c.Create(), NDIS_STATUS_SUCCESS);
  c.Add(ExactAddress(kStation, 0x0800, 3));
  c.Add(ExactAddress(kStation, 0x0800, 5));
  // Both rules are kept. The later one stands in front and hides the first, so the lookup gives 5
  // until the rules are cleared.
  EXPECT_EQ(c.List(5), (std::vector<int>{5, 3}));
  EXPECT_EQ(c.Lookup(AddressKey(kStation, 0x0800)), 5);
  c.Free();
  ExpectCleanRun(c.Host());
}

// ---- Precedence ----------------------------------------------------------------------------

struct Probe {
  const char* what;
  PRIORITY_KEY key;
  int priority;  // of the rule found, or kNoRule
};

struct PrecedenceCase {
  std::string name;
  std::vector<NewRule> rules;  // added in this order
  std::vector<Probe> probes;
};

// gtest finds this overload by argument type when it prints a parameter. Without it a failure
// would show the bytes of the structure instead of the case name.
void PrintTo(const PrecedenceCase& c, std::ostream* os) {
  *os << c.name;
}

class Precedence : public testing::TestWithParam<PrecedenceCase> {};

// The order the cases establish is: exact address list, exact IP list, wildcard address list 24,
// wildcard IP list 25. The first match ends the search whatever its priority, and inside a list
// the rule added last is met first.
TEST_P(Precedence, TheFirstRuleOfTheFixedSearchOrderDecides) {
  const PrecedenceCase& p = GetParam();
  Classifier c;
  ASSERT_EQ(c.Create(), NDIS_STATUS_SUCCESS);
  // A rule that was not added would make later probes fail for a misleading reason, so the test
  // stops here.
  for (const NewRule& rule : p.rules) ASSERT_NE(c.Add(rule), nullptr);
  for (const Probe& probe : p.probes) {
    EXPECT_EQ(c.Lookup(probe.key), probe.priority) << probe.what;
  }
  EXPECT_EQ(c.RulesInTable(), p.rules.size()) << "a lookup changes nothing";
  c.Free();
  ExpectCleanRun(c.Host());
}

const Ip4 kWebServer = {10, 1, 2, 3};
const Ip4 kDnsServer = {192, 168, 1, 7};
// Hashes to list 5 by address and to list 11 by IP fields, so an exact rule of either kind can
// meet it.
const PRIORITY_KEY kTcpWeb = FrameKey(kStation, 6, 80, 1024, kWebServer);
// Has the same address as kTcpWeb and so the same address list 5. Its IP sum is 17 + 53 + 1024 +
// 368 = 1462 = 17 x 86, which puts it in list 7, away from the exact rules made for kTcpWeb.
const PRIORITY_KEY kUdpDns = FrameKey(kStation, 17, 53, 1024, kDnsServer);

// Probes that should miss are often chosen to hash to the rule's own list, so that the field
// comparison has to reject them and not the hash. With 8 for 1 in the first address byte the sum
// grows by 7 and stays in list 4; with last byte 7 and EtherType 0x07FF one goes up and the other
// down by 1, and the sum is the same. A changed hash would weaken these probes without making them
// fail.
INSTANTIATE_TEST_SUITE_P(
    Table, Precedence,
    testing::Values(
        PrecedenceCase{"NoRules", {}, {{"TCP frame", kTcpWeb, kNoRule}}},
        PrecedenceCase{"EqualExactRulesTheLastAddedWins",
                       {ExactAddress(kStation, 0x0800, 3), ExactAddress(kStation, 0x0800, 5)},
                       {{"TCP frame", kTcpWeb, 5}}},
        PrecedenceCase{"ExactIpBeforeWildcardAddress",
                       {ExactIp(6, 80, 1024, kWebServer, 6),
                        WildAddress({0x00, 0xA0, 0xC9, 0x11, 0, 0}, 0, 2)},
                       {{"matches both", kTcpWeb, 6}, {"matches the wildcard only", kUdpDns, 2}}},
        PrecedenceCase{
            "WildcardAddressBeforeWildcardIp",
            {WildAddress({0x00, 0xA0, 0xC9, 0x11, 0, 0}, 0x0800, 2),
             WildIp(17, 0, 0, kDnsServer, 4)},
            {{"matches both", kUdpDns, 2},
             {"to another station",
              FrameKey({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 17, 53, 1024, kDnsServer), 4}}},
        PrecedenceCase{
            "ExactAddressBeforeExactIp",
            {ExactIp(6, 80, 1024, kWebServer, 6), ExactAddress(kStation, 0x0800, 1)},
            {{"matches both", kTcpWeb, 1},
             {"to another station",
              FrameKey({0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66}, 6, 80, 1024, kWebServer), 6}}},
        PrecedenceCase{"ExactBeforeWildcardOfTheSameKindWhateverTheOrderAdded",
                       {ExactAddress(kStation, 0x0800, 4), WildAddress(kStation, 0x0800, 7),
                        ExactIp(6, 80, 1024, kWebServer, 6), WildIp(6, 0, 0, kWebServer, 3)},
                       {{"address rules", kTcpWeb, 4},
                        {"IP rules", IpKey(6, 80, 1024, kWebServer), 6},
                        {"wildcard address rule alone",
                         AddressKey({0x00, 0xA0, 0xC9, 0x11, 0x99, 0x99}, 0x0800), 7},
                        {"wildcard IP rule alone", IpKey(6, 81, 1024, kWebServer), 3}}},
        PrecedenceCase{"WithinAListTheLastAddedFirst",
                       {WildIp(0, 0, 0, {10, 1, 2, 0}, 1), WildIp(6, 0, 0, {10, 1, 2, 0}, 2)},
                       {{"TCP matches both", kTcpWeb, 2}, {"UDP matches the first", kUdpDns, 1}}},
        PrecedenceCase{
            "APriorityZeroRuleEndsTheLookup",
            {ExactAddress(kStation, 0x0800, 0), WildIp(0, 0, 0, {10, 1, 2, 0}, 5)},
            {{"matches both", kTcpWeb, 0},
             {"to another station",
              FrameKey({0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66}, 6, 80, 1024, kWebServer), 5}}},
        PrecedenceCase{"APriorityEightRuleIsFoundWithItsPriority",
                       {ExactIp(6, 80, 1024, kWebServer, 8), WildIp(0, 0, 0, {10, 1, 2, 0}, 5)},
                       {{"TCP frame", kTcpWeb, 8}}},
        PrecedenceCase{
            "ExactAddressComparesAllSixBytesAndTheEtherType",
            {ExactAddress({1, 2, 3, 4, 5, 6}, 0x0800, 3)},
            {{"the same", AddressKey({1, 2, 3, 4, 5, 6}, 0x0800), 3},
             {"with IP fields too", FrameKey({1, 2, 3, 4, 5, 6}, 17, 53, 1024, kDnsServer), 3},
             // Each of these stays in list 4: one field differs by 7, or the sum is kept.
             {"first byte 0x08", AddressKey({8, 2, 3, 4, 5, 6}, 0x0800), kNoRule},
             {"third byte 0x0A", AddressKey({1, 2, 10, 4, 5, 6}, 0x0800), kNoRule},
             {"last byte 0x0D", AddressKey({1, 2, 3, 4, 5, 13}, 0x0800), kNoRule},
             {"EtherType 0x0807", AddressKey({1, 2, 3, 4, 5, 6}, 0x0807), kNoRule},
             {"last byte and EtherType differ", AddressKey({1, 2, 3, 4, 5, 7}, 0x07FF), kNoRule},
             {"EtherType 0x0806", AddressKey({1, 2, 3, 4, 5, 6}, 0x0806), kNoRule}}},
        PrecedenceCase{"ARuleBehindAnotherOfItsListIsFound",
                       // Both hash to list 4.
                       {ExactAddress({1, 2, 3, 4, 5, 6}, 0x0800, 3),
                        ExactAddress({6, 5, 4, 3, 2, 1}, 0x0800, 5)},
                       {{"the first added", AddressKey({1, 2, 3, 4, 5, 6}, 0x0800), 3},
                        {"the last added", AddressKey({6, 5, 4, 3, 2, 1}, 0x0800), 5}}},
        PrecedenceCase{
            "ExactIpComparesEveryField",
            {ExactIp(6, 80, 1024, kWebServer, 6)},
            {{"the same", IpKey(6, 80, 1024, kWebServer), 6},
             {"in a frame key", kTcpWeb, 6},
             // Each of these stays in list 11: one field differs by 17, or the sum is kept.
             {"protocol 23", IpKey(23, 80, 1024, kWebServer), kNoRule},
             {"destination port 97", IpKey(6, 97, 1024, kWebServer), kNoRule},
             {"source port 1041", IpKey(6, 80, 1041, kWebServer), kNoRule},
             {"10.1.2.20", IpKey(6, 80, 1024, {10, 1, 2, 20}), kNoRule},
             {"10.1.3.2", IpKey(6, 80, 1024, {10, 1, 3, 2}), kNoRule},
             {"ports swapped", IpKey(6, 1024, 80, kWebServer), kNoRule},
             {"UDP", IpKey(17, 80, 1024, kWebServer), kNoRule},
             {"TCP key without ports", FrameKey(kStation, 6, 0, 0, kWebServer), kNoRule}}},
        PrecedenceCase{"AnIpOnlyKeyMeetsTheExactAddressRuleOfTheZeroAddress",
                       {ExactIp(6, 80, 1024, kWebServer, 6), ExactAddress(kZeroMac, 0, 1)},
                       {{"key with only IP fields", IpKey(6, 80, 1024, kWebServer), 1},
                        {"frame key with its address", kTcpWeb, 6}}},
        PrecedenceCase{"TheTcpKeyWithoutPortsMeetsOnlyPortlessRules",
                       {ExactIp(6, 80, 1024, kWebServer, 6), WildIp(6, 0, 0, kWebServer, 3)},
                       {{"36-byte TCP frame", FrameKey(kStation, 6, 0, 0, kWebServer), 3},
                        {"full TCP frame", kTcpWeb, 6}}},
        PrecedenceCase{
            "WildcardAddressLeavesTheLastTwoBytesAndAZeroEtherTypeOpen",
            {WildAddress({0x00, 0xA0, 0xC9, 0x00, 0x00, 0x00}, 0, 2)},
            {{"00-A0-C9-00-12-34 ARP", AddressKey({0x00, 0xA0, 0xC9, 0x00, 0x12, 0x34}, 0x0806), 2},
             {"00-A0-C9-00-FF-FF RARP", AddressKey({0x00, 0xA0, 0xC9, 0x00, 0xFF, 0xFF}, 0x8035),
              2},
             {"00-A0-C9-00-00-00 IP", AddressKey({0x00, 0xA0, 0xC9, 0x00, 0x00, 0x00}, 0x0800), 2},
             {"fourth byte differs", AddressKey({0x00, 0xA0, 0xC9, 0x01, 0x00, 0x00}, 0x0800),
              kNoRule},
             {"first byte differs", AddressKey({0x01, 0xA0, 0xC9, 0x00, 0x00, 0x00}, 0x0800),
              kNoRule},
             {"key without address", IpKey(6, 80, 1024, kWebServer), kNoRule}}},
        PrecedenceCase{"WildcardAddressWithAnEtherTypeComparesIt",
                       {WildAddress({0x00, 0xA0, 0xC9, 0x00, 0x00, 0x00}, 0x0806, 3)},
                       {{"ARP", AddressKey({0x00, 0xA0, 0xC9, 0x00, 0x12, 0x34}, 0x0806), 3},
                        {"IP", AddressKey({0x00, 0xA0, 0xC9, 0x00, 0x12, 0x34}, 0x0800), kNoRule}}},
        PrecedenceCase{"AnAllZeroWildcardAddressMatchesKeysThatBeginWithFourZeroBytes",
                       {WildAddress(kZeroMac, 0, 4)},
                       {{"key with only IP fields", IpKey(6, 80, 1024, kWebServer), 4},
                        {"00-00-00-00-12-34", AddressKey({0, 0, 0, 0, 0x12, 0x34}, 0x0800), 4},
                        {"00-A0-C9-11-22-33", kTcpWeb, kNoRule}}},
        PrecedenceCase{"WildcardIpWithAZeroLastAddressByteMatchesEveryKey",
                       {WildIp(0, 0, 0, {10, 1, 2, 0}, 3)},
                       {{"TCP to 10.1.2.3", kTcpWeb, 3},
                        {"UDP to 192.168.1.7", kUdpDns, 3},
                        {"ARP key without IP fields",
                         AddressKey({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0x0806), 3},
                        {"empty key", PRIORITY_KEY{}, 3}}},
        PrecedenceCase{"WildcardIpOfOneUdpHostOnAnyPorts",
                       {WildIp(17, 0, 0, kDnsServer, 4)},
                       {{"UDP 53 1024", kUdpDns, 4},
                        {"UDP 9999 7", IpKey(17, 9999, 7, kDnsServer), 4},
                        {"UDP to 192.168.1.8", IpKey(17, 53, 1024, {192, 168, 1, 8}), kNoRule},
                        {"TCP to 192.168.1.7", IpKey(6, 53, 1024, kDnsServer), kNoRule}}},
        PrecedenceCase{"WildcardIpPortsThatAreSetAreCompared",
                       {WildIp(6, 80, 0, {10, 1, 2, 0}, 5), WildIp(17, 0, 53, {0, 0, 0, 0}, 2)},
                       {{"TCP to port 80", kTcpWeb, 5},
                        {"TCP to port 80 from 7", IpKey(6, 80, 7, {172, 16, 0, 1}), 5},
                        {"TCP to port 81", IpKey(6, 81, 1024, kWebServer), kNoRule},
                        {"TCP key without ports", FrameKey(kStation, 6, 0, 0, kWebServer), kNoRule},
                        {"UDP from port 53", IpKey(17, 1024, 53, kDnsServer), 2},
                        {"UDP from port 54", IpKey(17, 1024, 54, kDnsServer), kNoRule}}}),
    CaseName<PrecedenceCase>);

// ---- The wildcard comparison itself -----------------------------------------------------------

TEST(WildcardMatch, TheKindChoosesWhichFieldsAreCompared) {
  // A rule that carries both kinds of fields shows that each kind reads only its own.
  PRIORITY_RULE rule{};
  // The comparison takes the first four bytes, 00-A0-C9-00. kStation has 0x11 in the fourth byte,
  // which is why kUdpDns falls outside the block.
  const Mac block = {0x00, 0xA0, 0xC9, 0x00, 0x00, 0x00};
  std::copy(block.begin(), block.end(), rule.DestinationAddress);
  // EtherType and both ports stay zero and so are left open. The address kind is then decided by
  // the block alone, the IP kind by protocol 17 and the host address.
  rule.Protocol = 17;
  std::copy(kDnsServer.begin(), kDnsServer.end(), rule.IpAddress);

  struct Case {
    const char* name;
    PRIORITY_KEY key;
    USHORT kind;
    bool match;
  };
  const Case cases[] = {
      {"address kind, address in the block",
       FrameKey({0x00, 0xA0, 0xC9, 0x00, 0x12, 0x34}, 6, 80, 1024, kWebServer), 2, true},
      {"address kind, address outside the block", kUdpDns, 2, false},
      {"IP kind, UDP to the host", kUdpDns, 3, true},
      {"IP kind, TCP to the host", IpKey(6, 53, 1024, kDnsServer), 3, false},
      {"IP kind, UDP to another host", IpKey(17, 53, 1024, kWebServer), 3, false},
      {"kind 7 compares as IP", kUdpDns, 7, true},
      {"kind 7, the address block alone does not do",
       FrameKey({0x00, 0xA0, 0xC9, 0x00, 0x12, 0x34}, 6, 80, 1024, kWebServer), 7, false},
  };
  Classifier c;
  // The routine is called directly with a rule that was never linked into a list, so the test
  // needs no table and no search order stands between the rule and the answer.
  auto match = DRIVER_ROUTINE(c.Host(), TarvoMatchWildcardRule);
  for (const Case& k : cases) {
    // Comparing with FALSE accepts any non-zero answer as a match.
    EXPECT_EQ(match(&rule, &k.key, k.kind) != FALSE, k.match) << k.name;
  }
}

// ---- Clearing, replacing and freeing the table ----------------------------------------------

TEST(PriorityRules, ClearFreesEveryRuleAndKeepsTheArrayForNewRules) {
  Classifier c;
  ASSERT_EQ(c.Create(), NDIS_STATUS_SUCCESS);
  PPRIORITY_RULE* table = c.Table();
  ASSERT_NE(table, nullptr);
  // Taken after Create(), so it already includes the array. Each rule is then one block more, and
  // clearing must bring the count back to this value, not below it.
  const std::size_t with_empty_table = c.BlocksHeld();
  // The six rules use lists 5, 4, 11 and 24 once each and list 25 twice, so clearing has to walk a
  // chain as well as visit hashed and wildcard lists.
  const NewRule rules[] = {
      ExactAddress(kStation, 0x0800, 1),   ExactAddress({1, 2, 3, 4, 5, 6}, 0x0800, 2),
      ExactIp(6, 80, 1024, kWebServer, 3), WildAddress(kStation, 0, 4),
      WildIp(0, 0, 0, {10, 1, 2, 0}, 5),   WildIp(17, 0, 0, kDnsServer, 6),
  };
  for (const NewRule& rule : rules) ASSERT_NE(c.Add(rule), nullptr);
  EXPECT_EQ(c.BlocksHeld(), with_empty_table + 6);

  EXPECT_EQ(c.Clear(), 0u);
  EXPECT_EQ(c.Table(), table) << "the array stays";
  for (ULONG i = 0; i < 26; ++i) EXPECT_EQ(table[i], nullptr) << "list " << i;
  EXPECT_EQ(c.BlocksHeld(), with_empty_table);
  // These keys matched before the clearing; even the empty key met the wildcard IP rule with the
  // open address. Finding nothing now shows that no list still leads to a freed rule.
  EXPECT_EQ(c.Lookup(kTcpWeb), kNoRule);
  EXPECT_EQ(c.Lookup(kUdpDns), kNoRule);
  EXPECT_EQ(c.Lookup(PRIORITY_KEY{}), kNoRule);

  PPRIORITY_RULE again = c.Add(ExactIp(17, 53, 0, kDnsServer, 2));
  ASSERT_NE(again, nullptr);
  // Looked up through the pointer saved before the clearing: the rule hashes to list 20 (438 mod
  // 17 is 13, plus 7), and finding it there shows the driver still uses the same array.
  EXPECT_EQ(table[20], again);
  EXPECT_EQ(c.Lookup(IpKey(17, 53, 0, kDnsServer)), 2);
  EXPECT_EQ(c.Clear(), 0u) << "clearing twice is harmless";
  EXPECT_EQ(c.Clear(), 0u);

  c.Free();
  // Free() also resets the driver's pointer, which is what lets a later Free() or lookup see that
  // there is no table.
  EXPECT_EQ(c.Table(), nullptr);
  ExpectCleanRun(c.Host());
}

TEST(PriorityRules, ANewTableReplacesTheOldOneWithItsRules) {
  Classifier c;
  EXPECT_EQ(c.Table(), nullptr) << "no table at load";
  // Taken before any table exists, so it holds just what the driver allocated at load. The count
  // must return to it after Free().
  const std::size_t before = c.BlocksHeld();
  ASSERT_EQ(c.Create(), NDIS_STATUS_SUCCESS);
  PPRIORITY_RULE* first = c.Table();
  c.Add(ExactAddress(kStation, 0x0800, 5));
  c.Add(WildIp(0, 0, 0, {10, 1, 2, 0}, 3));

  ASSERT_EQ(c.Create(), NDIS_STATUS_SUCCESS);
  // The addresses must differ because the old array is still held while the new one is allocated.
  // That order is also what keeps the old table usable when the allocation fails.
  EXPECT_NE(c.Table(), first);
  EXPECT_EQ(c.RulesInTable(), 0u);
  EXPECT_EQ(c.Lookup(kTcpWeb), kNoRule);
  // Both old rules and the old array are gone, so one block remains above the starting count. A
  // rule left behind by the replacement would show here.
  EXPECT_EQ(c.BlocksHeld(), before + 1) << "only the new, empty array";

  // kTcpWeb now meets the exact IP rule and gives 6. The old address rule would have been found
  // first and given 5, so this also shows that it is gone.
  c.Add(ExactIp(6, 80, 1024, kWebServer, 6));
  EXPECT_EQ(c.Lookup(kTcpWeb), 6);
  c.Free();
  EXPECT_EQ(c.BlocksHeld(), before);
  c.Free();  // no table: nothing to do
  ExpectCleanRun(c.Host());
}

TEST(PriorityRules, WithoutATableNothingIsFoundAddedOrAllocated) {
  Classifier c;
  ASSERT_EQ(c.Table(), nullptr);
  // Counts calls and not blocks held, so that an add which allocated a rule and freed it again for
  // want of a table would be caught as well.
  const unsigned allocations = c.Host().Faults().Calls("NdisAllocateMemory");
  EXPECT_EQ(c.Find(kTcpWeb), nullptr);
  EXPECT_EQ(c.Add(ExactAddress(kStation, 0x0800, 5)), nullptr);
  EXPECT_EQ(c.Add(WildIp(0, 0, 0, {10, 1, 2, 0}, 3)), nullptr);
  // Clearing without a table returns 0, the same answer as a clearing that had rules to free.
  EXPECT_EQ(c.Clear(), 0u);
  EXPECT_EQ(c.Host().Faults().Calls("NdisAllocateMemory"), allocations);
  EXPECT_EQ(c.Table(), nullptr);
  ExpectCleanRun(c.Host());
}

TEST(PriorityRules, ARuleThatCannotBeAllocatedIsDroppedAndTheTableStaysAsItWas) {
  Classifier c;
  ASSERT_EQ(c.Create(), NDIS_STATUS_SUCCESS);
  PPRIORITY_RULE kept = c.Add(ExactAddress(kStation, 0x0800, 5));
  ASSERT_NE(kept, nullptr);

  // Fails the next allocation only; later ones succeed again.
  c.Host().Faults().FailCall("NdisAllocateMemory");
  // The refused rule has the same key as the kept one but priority 7. Had it been linked, it would
  // stand in front and the lookup below would give 7 instead of 5.
  EXPECT_EQ(c.Add(ExactAddress(kStation, 0x0800, 7)), nullptr);
  EXPECT_EQ(c.Table()[5], kept);
  EXPECT_EQ(kept->Next, nullptr);
  EXPECT_EQ(c.RulesInTable(), 1u);
  EXPECT_EQ(c.Lookup(kTcpWeb), 5);

  // Memory runs out for good: every further rule is refused, none is half-linked.
  c.Host().Faults().FailAlways("NdisAllocateMemory");
  // Repeated so that a failed add which left something behind would be met by the next one. Each
  // must return null, and list 25 must still be empty afterwards.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.Add(WildIp(0, 0, 0, {10, 1, 2, 0}, 3)), nullptr);
  EXPECT_EQ(c.Table()[25], nullptr);
  c.Host().Faults().Clear("NdisAllocateMemory");

  EXPECT_NE(c.Add(WildIp(0, 0, 0, {10, 1, 2, 0}, 3)), nullptr) << "memory is back";
  // This key has no address, so the exact address rule for kStation does not match it and the
  // search goes on to the wildcard IP rule in list 25.
  EXPECT_EQ(c.Lookup(IpKey(17, 53, 1024, kDnsServer)), 3);
  EXPECT_EQ(c.Lookup(kUdpDns), 5) << "the exact address rule still comes first";
  c.Free();
  ExpectCleanRun(c.Host());
}

TEST(PriorityRules, ATableThatCannotBeAllocatedLeavesTheOneInForce) {
  Classifier c;
  // First the failure without an earlier table: Create() reports it and the driver's pointer stays
  // null. The next Create() succeeds, as the fault applies to one call.
  c.Host().Faults().FailCall("NdisAllocateMemory");
  EXPECT_EQ(c.Create(), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(c.Table(), nullptr);

  ASSERT_EQ(c.Create(), NDIS_STATUS_SUCCESS);
  PPRIORITY_RULE* table = c.Table();
  c.Add(ExactAddress(kStation, 0x0800, 5));
  // Now the failure with a table in force. Its pointer and its rule must both survive, so the new
  // array has to be obtained before anything of the old one is given up.
  c.Host().Faults().FailCall("NdisAllocateMemory");
  EXPECT_EQ(c.Create(), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(c.Table(), table);
  EXPECT_EQ(c.Lookup(kTcpWeb), 5);
  c.Free();
  ExpectCleanRun(c.Host());
}

}  // namespace
}  // namespace vr::test
