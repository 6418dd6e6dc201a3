// The 802.1p rule texts of the configuration: each input is a list of texts, one per line,
// given to the adapter as the values "PriorityKey01", "PriorityKey02", ... with
// "Priority8021p" on, and read by the driver when NDIS initializes the adapter. Besides the
// sanitizers and the verifier, the rule table the driver built is compared with the rules
// the texts stand for, read here by the rule syntax the administrator writes to: each
// rule's kind, fields, priority and list (exact or wildcard) must agree.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/fuzz_host.h"

namespace vr::fuzz {
namespace {

constexpr std::size_t kValuesRead = 50;     // "PriorityKey01" to "PriorityKey50"
constexpr std::size_t kLongestText = 49;    // a longer text ends the reading
constexpr std::size_t kValuesOffered = 52;  // a few beyond the last one read
constexpr std::uint16_t kAddressRule = 2;
constexpr std::uint16_t kIpRule = 3;

// One rule as the table holds it; `wildcard` tells which list kind it sits in.
struct ExpectedRule {
  std::uint16_t kind = 0;
  bool wildcard = false;
  std::array<std::uint8_t, 6> address{};
  std::uint16_t ether_type = 0;
  std::uint16_t protocol = 0;
  std::uint16_t destination_port = 0;
  std::uint16_t source_port = 0;
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t priority = 0;
  auto operator<=>(const ExpectedRule&) const = default;
};

// The rule syntax: fields of decimal numbers of at most four digits, a station address of
// twelve hexadecimal digits (0-9, A-F), separators being every other character; past the
// end of the text everything reads as a blank.
class RuleText {
 public:
  explicit RuleText(const std::string& text) : text_(text) {}

  char Peek() const { return at_ < text_.size() ? text_[at_] : ' '; }
  void Consume() {
    if (at_ < text_.size()) ++at_;
  }
  static bool Decimal(char c) { return c >= '0' && c <= '9'; }
  static bool Hex(char c) { return Decimal(c) || (c >= 'A' && c <= 'F'); }
  void SkipSeparators() {
    while (at_ < text_.size() && !Hex(text_[at_])) ++at_;
  }
  std::uint16_t Number() {
    unsigned value = 0;
    for (int digits = 0; digits < 4 && Decimal(Peek()); ++digits) {
      value = value * 10 + static_cast<unsigned>(Peek() - '0');
      Consume();
    }
    return static_cast<std::uint16_t>(value);
  }
  std::uint8_t HexByte() {
    unsigned value = 0;
    for (int digits = 0; digits < 2; ++digits) {
      char c = Peek();
      Consume();
      if (!Hex(c)) break;
      value = value * 16 + static_cast<unsigned>(Decimal(c) ? c - '0' : c - 'A' + 10);
    }
    return static_cast<std::uint8_t>(value);
  }

 private:
  const std::string& text_;
  std::size_t at_ = 0;
};

// The rules `texts` stand for, in the order they are read; reading ends at the first text
// that is empty, too long, or not of kind 2 or 3.
std::vector<ExpectedRule> RulesOf(const std::vector<std::string>& texts) {
  std::vector<ExpectedRule> rules;
  for (std::size_t n = 0; n < texts.size() && n < kValuesRead; ++n) {
    const std::string& text = texts[n];
    if (text.empty() || text.size() > kLongestText) break;
    RuleText parse(text);
    auto number = [&parse](bool& zero) {
      std::uint16_t value = parse.Number();
      zero = zero || value == 0;
      parse.SkipSeparators();
      return value;
    };
    bool ignored = false;
    ExpectedRule rule;
    rule.kind = number(ignored);
    if (rule.kind != kAddressRule && rule.kind != kIpRule) break;
    bool zero = false;
    if (rule.kind == kAddressRule) {
      rule.ether_type = number(zero);
      for (auto& byte : rule.address) byte = parse.HexByte();
      parse.SkipSeparators();
      zero = zero || std::all_of(rule.address.begin(), rule.address.end(),
                                 [](std::uint8_t byte) { return byte == 0; });
    } else {
      rule.protocol = number(zero);
      rule.destination_port = number(zero);
      rule.source_port = number(zero);
      for (std::size_t j = 0; j < rule.ip.size(); ++j) {
        std::uint16_t value = parse.Number();
        rule.ip[j] = static_cast<std::uint8_t>(value);
        if (j == 3) zero = zero || value == 0;  // the whole number, not its low byte
        parse.SkipSeparators();
      }
    }
    rule.priority = number(zero);
    rule.wildcard = zero;
    rules.push_back(rule);
  }
  return rules;
}

// What the driver's table holds, list by list; an exact rule in a list of the other kind,
// or in none of the documented lists, is a finding.
std::vector<ExpectedRule> TableRules(FuzzHost& host) {
  std::vector<ExpectedRule> rules;
  PPRIORITY_RULE* table = host.Host().Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable");
  if (table == nullptr) host.Finding("Priority8021p is on, yet no rule table exists");
  for (std::size_t list = 0; list < TARVO_PRIORITY_LIST_COUNT; ++list) {
    std::size_t length = 0;
    for (PPRIORITY_RULE rule = table[list]; rule != nullptr; rule = rule->Next) {
      if (++length > kValuesRead) host.Finding("a rule list longer than the rules read");
      ExpectedRule seen;
      const bool address_list =
          list < TARVO_PRIORITY_FIRST_IP_LIST || list == TARVO_PRIORITY_WILDCARD_ADDRESS_LIST;
      seen.kind = address_list ? kAddressRule : kIpRule;
      seen.wildcard = list >= PriorityBucketCount;
      std::copy(std::begin(rule->DestinationAddress), std::end(rule->DestinationAddress),
                seen.address.begin());
      seen.ether_type = rule->EtherType;
      seen.protocol = rule->Protocol;
      seen.destination_port = rule->DestinationPort;
      seen.source_port = rule->SourcePort;
      std::copy(std::begin(rule->IpAddress), std::end(rule->IpAddress), seen.ip.begin());
      seen.priority = rule->Priority;
      rules.push_back(seen);
    }
  }
  return rules;
}

std::string Describe(const std::vector<ExpectedRule>& rules) {
  std::string text;
  for (const auto& rule : rules) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "  kind %u %s: address %02X%02X%02X%02X%02X%02X type %u, protocol %u ports "
                  "%u/%u ip %u.%u.%u.%u, priority %u\n",
                  rule.kind, rule.wildcard ? "wildcard" : "exact", rule.address[0], rule.address[1],
                  rule.address[2], rule.address[3], rule.address[4], rule.address[5],
                  rule.ether_type, rule.protocol, rule.destination_port, rule.source_port,
                  rule.ip[0], rule.ip[1], rule.ip[2], rule.ip[3], rule.priority);
    text += line;
  }
  return text;
}

FuzzHost& Host() {
  static FuzzHost* host = new FuzzHost();
  return *host;
}

}  // namespace
}  // namespace vr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vr::fuzz;
  FuzzHost& host = Host();
  InputReader input({data, size});
  std::vector<std::string> texts;
  vr::ndis::ParameterSet parameters;
  parameters.Set("Priority8021p", vr::ndis::RegistryValue::Dword(1));
  while (!input.Empty() && texts.size() < kValuesOffered) {
    std::vector<std::uint8_t> line = input.Until('\n');
    // Each byte is one character of the registry text; those above 0x7F reach the driver
    // as whatever the ANSI conversion makes of them, a separator either way.
    std::u16string wide(line.begin(), line.end());
    std::string ansi;
    for (char16_t c : wide) ansi.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    char name[16];
    std::snprintf(name, sizeof name, "PriorityKey%02zu", texts.size() + 1);
    parameters.Set(name, vr::ndis::RegistryValue::String16(wide));
    texts.push_back(ansi);
  }
  host.Configure(parameters);
  host.BringUp();
  std::vector<ExpectedRule> expected = RulesOf(texts);
  std::vector<ExpectedRule> built = TableRules(host);
  std::sort(expected.begin(), expected.end());
  std::sort(built.begin(), built.end());
  if (built != expected) {
    std::fprintf(stderr, "rules the texts stand for:\n%sthe driver's table:\n%s",
                 Describe(expected).c_str(), Describe(built).c_str());
    host.Finding("the rule table differs from the rules of the texts");
  }
  host.TakeDown("rule texts");
  return 0;
}
