// The 802.1p rules read from the configuration: the rule texts of "PriorityKey01" onwards
// as the table holds them after the adapter initialized (which list, which fields), the
// numbering and the limits that end the reading, frames tagged on the wire with the
// configured priorities, a table that cannot be allocated, and nothing left after the halt.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"
#include "wire/crossing.h"

namespace vr::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;
using Ip4 = std::array<std::uint8_t, 4>;

constexpr std::size_t kLists = 26;
constexpr ULONG kWildAddressList = 24;
constexpr ULONG kWildIpList = 25;
constexpr std::size_t kFcs = 4;
constexpr Mac kStation = {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};

std::string ValueName(int n) {
  char name[16];
  std::snprintf(name, sizeof(name), "PriorityKey%02d", n);
  return name;
}

// One rule as the table holds it: its list and every field.
struct HeldRule {
  ULONG list;
  Mac address;
  USHORT ether_type;
  USHORT protocol;
  USHORT destination_port;
  USHORT source_port;
  Ip4 ip;
  USHORT priority;
  bool operator==(const HeldRule&) const = default;
};

std::ostream& operator<<(std::ostream& out, const HeldRule& rule) {
  out << "{list " << rule.list << ", address";
  for (auto byte : rule.address) out << ' ' << int(byte);
  out << ", type " << rule.ether_type << ", protocol " << rule.protocol << ", ports "
      << rule.destination_port << '/' << rule.source_port << ", ip";
  for (auto byte : rule.ip) out << ' ' << int(byte);
  return out << ", priority " << rule.priority << '}';
}

HeldRule AddressRule(ULONG list, const Mac& address, USHORT type, USHORT priority) {
  return {list, address, type, 0, 0, 0, {}, priority};
}
HeldRule IpRule(ULONG list, USHORT protocol, USHORT dport, USHORT sport, const Ip4& ip,
                USHORT priority) {
  return {list, {}, 0, protocol, dport, sport, ip, priority};
}

class ConfiguredRules : public testing::Test {
 protected:
  // Boots one PCI controller and initializes it with tagging on and `texts` as the rule
  // values 1, 2, ... (an empty text leaves that number out).
  NDIS_STATUS BringUp(const std::vector<std::string>& texts, int fail_allocation = 0) {
    machine_ = BootMachine(PciMachine({0x10}));
    ndis::ParameterSet parameters = PciAt(1, {{"Priority8021p", Dword(1)}});
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!texts[i].empty()) parameters.Set(ValueName(static_cast<int>(i + 1)), Sz(texts[i]));
    }
    block_ = &machine_->AddAdapterInstance("VRNICm41", std::move(parameters));
    if (fail_allocation != 0) {
      machine_->Faults().FailCall("NdisAllocateMemory", static_cast<unsigned>(fail_allocation));
    }
    NDIS_STATUS status = Initialize(*machine_, *block_);
    initialized_ = status == NDIS_STATUS_SUCCESS;
    return status;
  }

  void TearDown() override {
    if (machine_ == nullptr) return;
    if (initialized_) TakeDown(*machine_, *block_);
    // The last halt gave back the table, its rules and the parse key.
    EXPECT_EQ(Table(), nullptr);
    EXPECT_EQ(machine_->Ndis().Memory().Outstanding(), 0u);
    ExpectCleanRun(*machine_);
  }

  PPRIORITY_RULE*& Table() { return machine_->Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable"); }

  // Every rule of the table, list by list, each list in its order.
  std::vector<HeldRule> Rules() {
    std::vector<HeldRule> rules;
    if (Table() == nullptr) return rules;
    for (ULONG list = 0; list < kLists; ++list) {
      for (PPRIORITY_RULE rule = Table()[list]; rule != nullptr; rule = rule->Next) {
        HeldRule held{list,
                      {},
                      rule->EtherType,
                      rule->Protocol,
                      rule->DestinationPort,
                      rule->SourcePort,
                      {},
                      rule->Priority};
        std::copy(std::begin(rule->DestinationAddress), std::end(rule->DestinationAddress),
                  held.address.begin());
        std::copy(std::begin(rule->IpAddress), std::end(rule->IpAddress), held.ip.begin());
        rules.push_back(held);
      }
    }
    return rules;
  }

  // The priority the classifier finds for `key`, or -1 when no rule matches.
  int Lookup(const PRIORITY_KEY& key) {
    ndis::NdisLibrary::DriverCall call(machine_->Ndis(), kernel::Irql::Dispatch);
    PPRIORITY_RULE rule = DRIVER_ROUTINE(*machine_, TarvoFindPriorityRule)(&key);
    return rule == nullptr ? -1 : rule->Priority;
  }

  // Sends frames through the protocol and returns what went on the wire, FCS left out.
  std::vector<Bytes> SendAndRead(const std::vector<Bytes>& frames) {
    block_->Protocol().Send(frames, {});
    machine_->Clock().AdvanceBy(100'000);
    std::vector<Bytes> wire;
    for (const hw::Crossing& crossing : machine_->Wire().Crossings()) {
      if (crossing.source != "slot 1") continue;
      wire.emplace_back(crossing.bytes.begin(), crossing.bytes.end() - kFcs);
    }
    return wire;
  }

  std::unique_ptr<Machine> machine_;
  ndis::MiniportBlock* block_ = nullptr;
  bool initialized_ = false;
};

// ---- One rule text, as the table holds it ------------------------------------------------

struct TextCase {
  const char* name;
  std::string text;
  std::vector<HeldRule> rules;
};

class RuleText : public ConfiguredRules, public testing::WithParamInterface<TextCase> {};

TEST_P(RuleText, IsHeldInItsListWithTheseFields) {
  ASSERT_EQ(BringUp({GetParam().text}), NDIS_STATUS_SUCCESS);
  ASSERT_NE(Table(), nullptr);
  EXPECT_EQ(Rules(), GetParam().rules);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, RuleText,
    testing::Values(
        // 0x00+0xA0+0xC9+0x11+0x22+0x33 + 2048 = 2511, mod 7 = 5.
        TextCase{"ExactAddressRule",
                 "2 2048 00A0C9112233 5",
                 {AddressRule(5, {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33}, 0x0800, 5)}},
        // 463 + 2054 = 2517, mod 7 = 4.
        TextCase{"CommasAndBlanksSeparate",
                 "2, 2054, 00A0C9112233, 3",
                 {AddressRule(4, {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33}, 0x0806, 3)}},
        TextCase{"SourcePortZeroMarksWildcard",
                 "3 6 80 0 10.1.2.3 6",
                 {IpRule(kWildIpList, 6, 80, 0, {10, 1, 2, 3}, 6)}},
        TextCase{"FourthAddressNumberZeroMarksWildcard",
                 "3 17 53 1024 192.168.0.0 2",
                 {IpRule(kWildIpList, 17, 53, 1024, {192, 168, 0, 0}, 2)}},
        // 10+0+0+0+17+53+1024 = 1104, mod 17 = 16, list 23.
        TextCase{"FourthNumber256IsByteZeroButExact",
                 "3 17 53 1024 10.0.0.256 2",
                 {IpRule(23, 17, 53, 1024, {10, 0, 0, 0}, 2)}},
        // 0x91+0x12+0x23 + 2048 = 2246, mod 7 = 6.
        TextCase{"LowerCaseLettersEndTheirBytes",
                 "2 2048 00a0c9112233 5",
                 {AddressRule(6, {0x00, 0x00, 0x00, 0x91, 0x12, 0x23}, 0x0800, 3)}},
        // 0x01+0xA0+0xC9+0x11+0x22 + 3282 = 3695, mod 7 = 6.
        TextCase{"FifthDigitBeginsTheNextField",
                 "2 32821 00A0C9112233 5",
                 {AddressRule(6, {0x01, 0x00, 0xA0, 0xC9, 0x11, 0x22}, 3282, 33)}},
        TextCase{"EtherTypeZeroMarksWildcard",
                 "2 0 00A0C9000000 4",
                 {AddressRule(kWildAddressList, {0x00, 0xA0, 0xC9, 0x00, 0x00, 0x00}, 0, 4)}},
        TextCase{"AllZeroAddressMarksWildcard",
                 "2 2048 000000000000 1",
                 {AddressRule(kWildAddressList, {}, 0x0800, 1)}},
        TextCase{"MissingPriorityMarksWildcard",
                 "2 2048 00A0C9112233",
                 {AddressRule(kWildAddressList, {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33}, 0x0800, 0)}},
        // A short address: the end of the text reads as blanks, each ending a byte.
        TextCase{"AddressCutShortByTheEnd",
                 "2 2048 00A0C9",
                 {AddressRule(kWildAddressList, {0x00, 0xA0, 0xC9, 0x00, 0x00, 0x00}, 0x0800, 0)}},
        TextCase{"KindOneAddsNothing", "1 2048 00A0C9112233 5", {}},
        TextCase{"LeadingBlankAddsNothing", " 2 2048 00A0C9112233 5", {}},
        TextCase{"KindTwentyAddsNothing", "20 2048 00A0C9112233 5", {}}),
    [](const testing::TestParamInfo<TextCase>& param_info) {
      return std::string(param_info.param.name);
    });

// ---- The numbering and the limits -----------------------------------------------------

// A text of exactly `length` characters: an exact address rule of priority `priority`,
// blanks after it.
std::string Padded(USHORT priority, std::size_t length) {
  std::string text = "2 2048 00A0C9112233 " + std::to_string(priority);
  text.resize(length, ' ');
  return text;
}

TEST_F(ConfiguredRules, TextBeginningWithABlankEndsTheReading) {
  ASSERT_EQ(BringUp({"2 2048 00A0C9112233 1", "2 2048 00A0C9112233 2", " 2 2048 00A0C9112233 3",
                     "2 2048 00A0C9112233 4", "2 2048 00A0C9112233 5"}),
            NDIS_STATUS_SUCCESS);
  const Mac peer = {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33};
  EXPECT_EQ(Rules(), (std::vector<HeldRule>{AddressRule(5, peer, 0x0800, 2),
                                            AddressRule(5, peer, 0x0800, 1)}));
}

TEST_F(ConfiguredRules, GapInTheNumberingEndsTheReading) {
  ASSERT_EQ(
      BringUp({"2 2048 00A0C9112233 1", "2 2048 00A0C9112233 2", "", "2 2048 00A0C9112233 4"}),
      NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Rules().size(), 2u);
  EXPECT_EQ(Rules()[0].priority, 2);
}

TEST_F(ConfiguredRules, FiftyOneValuesGiveFiftyRulesTheLastOneWins) {
  std::vector<std::string> texts;
  for (int n = 1; n <= 51; ++n) texts.push_back("2 2048 00A0C9112233 " + std::to_string(n));
  ASSERT_EQ(BringUp(texts), NDIS_STATUS_SUCCESS);
  std::vector<HeldRule> rules = Rules();
  ASSERT_EQ(rules.size(), 50u);
  EXPECT_EQ(rules.front().priority, 50);
  EXPECT_EQ(rules.back().priority, 1);
  PRIORITY_KEY key{};
  const Mac peer = {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33};
  std::copy(peer.begin(), peer.end(), key.DestinationAddress);
  key.EtherType = 0x0800;
  EXPECT_EQ(Lookup(key), 50);
}

TEST_F(ConfiguredRules, FortyNineCharactersAreReadFiftyEndTheReading) {
  ASSERT_EQ(BringUp({Padded(1, 49), Padded(2, 49), Padded(3, 50), Padded(4, 49)}),
            NDIS_STATUS_SUCCESS);
  std::vector<HeldRule> rules = Rules();
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].priority, 2);
  EXPECT_EQ(rules[1].priority, 1);
}

TEST_F(ConfiguredRules, NoTableWithoutTheSwitch) {
  machine_ = BootMachine(PciMachine({0x10}));
  block_ = &machine_->AddAdapterInstance(
      "VRNICm41", PciAt(1, {{"PriorityKey01", Sz("2 2048 00A0C9112233 5")}}));
  ASSERT_EQ(Initialize(*machine_, *block_), NDIS_STATUS_SUCCESS);
  initialized_ = true;
  EXPECT_EQ(Table(), nullptr);
}

// ---- End to end: configured priorities on the wire ------------------------------------

Bytes Frame(const Mac& destination, std::uint16_t type, std::uint8_t protocol, const Ip4& ip,
            std::uint16_t source_port, std::uint16_t destination_port) {
  Bytes frame(64, 0x5A);
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(kStation.begin(), kStation.end(), frame.begin() + 6);
  frame[12] = static_cast<std::uint8_t>(type >> 8);
  frame[13] = static_cast<std::uint8_t>(type);
  frame[14] = 0x45;
  frame[23] = protocol;
  std::copy(ip.begin(), ip.end(), frame.begin() + 30);
  frame[34] = static_cast<std::uint8_t>(source_port >> 8);
  frame[35] = static_cast<std::uint8_t>(source_port);
  frame[36] = static_cast<std::uint8_t>(destination_port >> 8);
  frame[37] = static_cast<std::uint8_t>(destination_port);
  return frame;
}

Bytes Tagged(const Bytes& frame, std::uint8_t priority) {
  Bytes wire = frame;
  const std::uint8_t tag[] = {0x81, 0x00, static_cast<std::uint8_t>(priority << 5), 0x00};
  wire.insert(wire.begin() + 12, std::begin(tag), std::end(tag));
  return wire;
}

TEST_F(ConfiguredRules, ConfiguredPrioritiesTagFramesOnTheWire) {
  ASSERT_EQ(BringUp({"2 2048 00A0C9112233 5", "3 6 80 1024 10.1.2.3 6", "3 17 0 0 192.168.1.0 2"}),
            NDIS_STATUS_SUCCESS);
  const Mac peer = {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33};
  const Mac other = {0x00, 0xA0, 0xC9, 0x77, 0x88, 0x99};
  Bytes to_peer = Frame(peer, 0x0800, 6, {10, 9, 9, 9}, 1, 2);     // address rule: 5
  Bytes web = Frame(other, 0x0800, 6, {10, 1, 2, 3}, 1024, 80);    // exact IP rule: 6
  Bytes udp = Frame(other, 0x0800, 17, {192, 168, 1, 44}, 7, 9);   // wildcard IP rule: 2
  Bytes plain = Frame(other, 0x0800, 6, {10, 1, 2, 4}, 1024, 80);  // no rule
  EXPECT_EQ(SendAndRead({to_peer, web, udp, plain}),
            (std::vector<Bytes>{Tagged(to_peer, 5), Tagged(web, 6), Tagged(udp, 2), plain}));
}

TEST_F(ConfiguredRules, TableThatCannotBeAllocatedLeavesTaggingOff) {
  // Initialization takes the adapter record, then the parse key, then the table.
  ASSERT_EQ(BringUp({"2 2048 00A0C9112233 5"}, 3), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RecordOf(*block_).Priority8021pEnabled, 1);
  EXPECT_EQ(Table(), nullptr);
  const Mac peer = {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33};
  Bytes to_peer = Frame(peer, 0x0800, 6, {10, 9, 9, 9}, 1, 2);
  EXPECT_EQ(SendAndRead({to_peer}), (std::vector<Bytes>{to_peer}));
}

TEST_F(ConfiguredRules, RuleThatCannotBeAllocatedIsDropped) {
  // The fourth allocation is the first rule; the second rule is still added.
  ASSERT_EQ(BringUp({"2 2048 00A0C9112233 5", "2 2048 00A0C9112233 6"}, 4), NDIS_STATUS_SUCCESS);
  const Mac peer = {0x00, 0xA0, 0xC9, 0x11, 0x22, 0x33};
  EXPECT_EQ(Rules(), (std::vector<HeldRule>{AddressRule(5, peer, 0x0800, 6)}));
}

}  // namespace
}  // namespace vr::test
