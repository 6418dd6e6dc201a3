/*
 * Turns a subcommand given as words into private requests to the driver of a served machine.
 * RunDiag connects and hands the words to Run, which checks them, sends the requests through Diag
 * and collects the answers twice, as a JSON result and as text. Nothing is printed until Run has
 * returned, so a run that fails halfway leaves no partial table. Refusals and mistakes in the
 * words travel as DiagError, connection trouble as ClientError, and the kind of exception decides
 * the exit status.
 */
#include "vrnic/diag.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include "vrnic/client.h"
#include "vrnic/names.h"
#include "vrnic/protocol.h"

namespace vr::tool {

namespace {

// A mistake in the words, or a request the driver refused: exit status 1.
class DiagError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const char* const kUsage =
    "counters | address | version | link | multicast | csr N [VALUE] | bcr N [VALUE] | "
    "rule add|find|clear ... | tagging [status|on|off] | code NAME|NUMBER [VALUE]";

// Ties an adapter and a connection together for one run. Both are held by reference, so the
// options and the client must outlive this object, as they do in RunDiag.
class Diag {
 public:
  Diag(const DiagOptions& options, ProtocolClient& client) : options_(options), client_(client) {}

  // Runs one private request; `extra` holds its arguments besides the adapter and code.
  Json Private(const std::string& code, Json extra = Json::object()) {
    // `extra` is a copy, so the common fields are written straight into it; they replace fields of
    // the same name from the caller.
    extra["cmd"] = "private";
    extra["adapter"] = options_.adapter;
    extra["code"] = code;
    Json answer = client_.Request(extra);
    // Failures are told apart from the outside in: first the server's `ok`, then the NDIS status,
    // then a refusal inside the record, which can come with a successful status.
    if (!answer.value("ok", false)) throw DiagError(answer.value("error", "the request failed"));
    if (answer["status"]["name"] != "NDIS_STATUS_SUCCESS") {
      throw DiagError(fmt::format("{}: the driver answered {}", code,
                                  answer["status"]["name"].get<std::string>()));
    }
    if (answer.value("refused", false)) {
      throw DiagError(
          fmt::format("{}: the driver refused the request (record status 0xFFFF)", code));
    }
    return answer;
  }
  static std::uint64_t Value(const Json& answer) {
    // A missing value reads as 0. The type of the default is also the type returned: a plain 0
    // would make it an int and cut a 64-bit counter.
    return answer["answer"].value("value", std::uint64_t{0});
  }

 private:
  const DiagOptions& options_;
  ProtocolClient& client_;
};

// Takes the whole word or nothing. 0x1F is read as 1F in base 16, while 010 has no x and stays
// decimal 10. A bare 0x is too short for the prefix test, stops at the x and is refused.
std::uint64_t NumberWord(const std::string& word, const char* what) {
  int base = 10;
  std::string digits = word;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits = digits.substr(2);
  }
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(digits, &used, base);
  } catch (const std::exception&) {
    // stoull throws both for a word without digits and for a number beyond 64 bits; a zero here
    // leads both to the message below.
    used = 0;
  }
  // stoull stops quietly at the first character it can't use: 12ab gives 12 with two characters
  // used out of four, so the lengths are compared.
  if (used == 0 || used != digits.size()) {
    throw DiagError(fmt::format("{} \"{}\" is not a number (decimal or 0x hex)", what, word));
  }
  return value;
}

// The count includes the subcommand itself: `counters` alone is 1, `rule clear` is 2.
void Expect(const std::vector<std::string>& words, std::size_t count, const char* usage) {
  if (words.size() != count) throw DiagError(fmt::format("usage: vrnic diag {}", usage));
}

// The rule fields of `rule add|find address|ip ...` from words[3] on.
Json RuleFields(const std::vector<std::string>& w, bool with_priority) {
  // The words are `rule`, then add or find, then the kind, so three must be there before w[2] is
  // read.
  if (w.size() < 3) throw DiagError("usage: vrnic diag rule add|find address|ip ...");
  Json fields = Json::object();
  if (w[2] == "address") {
    // The count is checked before the fields are read. An add has six words with the priority
    // last; a find leaves that one out and has five.
    Expect(w, with_priority ? 6 : 5,
           with_priority ? "rule add address HEX12 ETHERTYPE PRIORITY"
                         : "rule find address HEX12 ETHERTYPE");
    // The address goes on as the text given, but the EtherType becomes a number, so 0x0806 and
    // 2054 send the same request.
    fields = {
        {"kind", "address"}, {"address", w[3]}, {"ether_type", NumberWord(w[4], "EtherType")}};
    if (with_priority) fields["priority"] = NumberWord(w[5], "priority");
  } else if (w[2] == "ip") {
    Expect(w, with_priority ? 8 : 7,
           with_priority ? "rule add ip PROTOCOL DPORT SPORT IPV4 PRIORITY"
                         : "rule find ip PROTOCOL DPORT SPORT IPV4");
    fields = {{"kind", "ip"},
              {"protocol", NumberWord(w[3], "protocol")},
              {"destination_port", NumberWord(w[4], "destination port")},
              {"source_port", NumberWord(w[5], "source port")},
              {"ip", w[6]}};
    if (with_priority) fields["priority"] = NumberWord(w[7], "priority");
  } else {
    throw DiagError(fmt::format("rule kind \"{}\" is not address or ip", w[2]));
  }
  return fields;
}

// Runs the subcommand; returns the JSON result and writes the text when not --json.
Json Run(Diag& diag, const std::vector<std::string>& w, std::string& text) {
  const std::string& sub = w[0];
  Json result = {{"ok", true}, {"diag", sub}};
  if (sub == "counters") {
    Expect(w, 1, "counters");
    Json counters = Json::object();
    // The table of codes drives this output: a counter added there appears here without a change.
    // The counters are fetched by separate requests, so on a busy machine they don't form one
    // snapshot.
    for (const PrivateCode& code : PrivateCodes()) {
      if (code.answer != PrivateAnswer::kCounter32 && code.answer != PrivateAnswer::kCounter64)
        continue;
      const std::uint64_t value = Diag::Value(diag.Private(code.name));
      counters[code.name] = value;
      text += fmt::format("  {:<24} {:>12}   {}\n", code.name, value, code.meaning);
    }
    result["counters"] = counters;
  } else if (sub == "csr" || sub == "bcr") {
    if (w.size() != 2 && w.size() != 3)
      throw DiagError(fmt::format("usage: vrnic diag {} N [VALUE]", sub));
    const std::uint64_t number = NumberWord(w[1], "register number");
    if (number > 0xFFFF)
      throw DiagError(fmt::format("register number {} is beyond 16 bits", number));
    // The select request carries the register number; the write and read after it carry none and
    // rely on it. Keep the order select, write, read.
    diag.Private("select-" + sub, {{"value", number}});
    if (w.size() == 3) {
      const std::uint64_t value = NumberWord(w[2], "value");
      if (value > 0xFFFF) throw DiagError(fmt::format("value {} does not fit 16 bits", w[2]));
      diag.Private("write-" + sub, {{"value", value}});
      result["written"] = value;
    }
    // The read follows a write too, so `value` is what the register gives back and may differ from
    // `written`.
    const std::uint64_t value = Diag::Value(diag.Private("read-" + sub));
    result["register"] = fmt::format("{}{}", sub == "csr" ? "CSR" : "BCR", number);
    result["value"] = value;
    text += fmt::format("{}{} = 0x{:04X}{}\n", sub == "csr" ? "CSR" : "BCR", number, value,
                        w.size() == 3 ? " (after the write)" : "");
  } else if (sub == "address") {
    Expect(w, 1, "address");
    result["permanent"] = diag.Private("permanent-address")["answer"]["address"];
    result["current"] = diag.Private("current-address")["answer"]["address"];
    text +=
        fmt::format("permanent address {}\ncurrent address   {}\n",
                    result["permanent"].get<std::string>(), result["current"].get<std::string>());
  } else if (sub == "version") {
    Expect(w, 1, "version");
    result["version"] = diag.Private("driver-version")["answer"]["version"];
    result["name"] = diag.Private("driver-name")["answer"]["text"];
    text += fmt::format("driver {} version {}\n", result["name"].get<std::string>(),
                        result["version"].get<std::string>());
  } else if (sub == "link") {
    Expect(w, 1, "link");
    // A duplex of 2 is shown as full and a speed of 2 as 10 Mbit/s; other numbers, including the 0
    // of a missing value, show as half duplex and 100 Mbit/s.
    const auto duplex = Diag::Value(diag.Private("duplex"));
    const auto speed = Diag::Value(diag.Private("link-speed"));
    const bool disconnected = diag.Private("media-state")["answer"].value("disconnected", 0) != 0;
    result["full_duplex"] = duplex == 2;
    result["mbps"] = speed == 2 ? 10 : 100;
    result["connected"] = !disconnected;
    text += fmt::format("link {} Mbit/s, {} duplex, medium {}\n", speed == 2 ? 10 : 100,
                        duplex == 2 ? "full" : "half", disconnected ? "disconnected" : "connected");
  } else if (sub == "multicast") {
    Expect(w, 1, "multicast");
    Json list = Json::array();
    // Entries are asked for by index until one is absent, so a list of three takes four requests.
    // The bound ends the loop after 32.
    for (unsigned i = 0; i < 32; ++i) {
      const Json answer = diag.Private("multicast-entry", {{"value", i}})["answer"];
      if (!answer.value("present", false)) break;
      list.push_back(answer["address"]);
      text += fmt::format("  {:>2} {}\n", i, answer["address"].get<std::string>());
    }
    if (list.empty()) text += "the multicast list is empty\n";
    result["addresses"] = list;
  } else if (sub == "rule") {
    if (w.size() < 2) throw DiagError("usage: vrnic diag rule add|find|clear ...");
    if (w[1] == "clear") {
      Expect(w, 2, "rule clear");
      // Clearing uses the same code as adding; the `clear` field takes the place of the rule
      // fields.
      diag.Private("add-rule", {{"clear", true}});
      text += "every 802.1p rule removed\n";
    } else if (w[1] == "add") {
      diag.Private("add-rule", RuleFields(w, true));
      text += "rule added\n";
    } else if (w[1] == "find") {
      // An answer without a match is a result and not an error, so the exit status stays 0. The
      // priority then falls back to 0 if none is given; look at `found` first.
      const Json answer = diag.Private("find-rule", RuleFields(w, false))["answer"];
      result["found"] = answer.value("found", false);
      result["priority"] = answer.value("priority", 0);
      text += answer.value("found", false)
                  ? fmt::format("a rule matches: priority {}\n", answer.value("priority", 0))
                  : std::string("no rule matches\n");
    } else {
      throw DiagError(fmt::format("rule \"{}\": give add, find or clear", w[1]));
    }
  } else if (sub == "tagging") {
    const std::string action = w.size() > 1 ? w[1] : "status";
    if (w.size() > 2) throw DiagError("usage: vrnic diag tagging [status|on|off]");
    const int subcommand = action == "status" ? 0 : action == "off" ? 1 : action == "on" ? 2 : -1;
    if (subcommand < 0)
      throw DiagError(fmt::format("tagging \"{}\": give status, on or off", action));
    // For on and off this request makes the change, and the next one, with 0, asks for the state
    // that now holds. For status both are the same query.
    diag.Private("tagging", {{"value", subcommand}});
    const auto state = Diag::Value(diag.Private("tagging", {{"value", 0}}));
    result["tagging"] = state;
    text += fmt::format("802.1p tagging {}\n", state != 0 ? "on" : "off");
  } else if (sub == "code") {
    if (w.size() != 2 && w.size() != 3)
      throw DiagError("usage: vrnic diag code NAME|NUMBER [VALUE]");
    Json extra = Json::object();
    if (w.size() == 3) extra["value"] = NumberWord(w[2], "value");
    // The code word is passed on unchanged, so telling a name from a number is left to the server.
    const Json answer = diag.Private(w[1], extra);
    result["answer"] = answer["answer"];
    result["record"] = answer["record"];
    text += fmt::format("{} ({}): {}\n", answer["name"].get<std::string>(),
                        answer["code"].get<int>(), answer["answer"].dump());
  } else {
    throw DiagError(fmt::format("unknown diag subcommand \"{}\" ({})", sub, kUsage));
  }
  return result;
}

}  // namespace

int RunDiag(const DiagOptions& options, const std::vector<std::string>& words, std::ostream& out,
            std::ostream& err) {
  // Run reads words[0] without a test, so an empty list must end here, before a connection is
  // made.
  if (words.empty()) {
    fmt::print(err, "vrnic diag: give a subcommand: {}\n", kUsage);
    return 1;
  }
  try {
    ProtocolClient client(options.socket, options.timeout);
    Diag diag(options, client);
    std::string text;
    const Json result = Run(diag, words, text);
    if (options.json) {
      fmt::print(out, "{}\n", result.dump());
    } else {
      fmt::print(out, "{}", text);
    }
    return 0;
  } catch (const ClientError& error) {
    // This handler must stay ahead of the one for std::exception, a base of ClientError; otherwise
    // a lost server would give status 1 instead of 2.
    fmt::print(err, "vrnic diag: {}\n", error.what());
    return 2;
  } catch (const std::exception& error) {
    // With --json a failed request still yields a JSON object on the output, besides the line on
    // `err`. The ClientError case above prints just the line on `err`.
    if (options.json) fmt::print(out, "{}\n", Json{{"ok", false}, {"error", error.what()}}.dump());
    fmt::print(err, "vrnic diag: {}\n", error.what());
    return 1;
  }
}

}  // namespace vr::tool
