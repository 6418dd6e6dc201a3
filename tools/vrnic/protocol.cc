/*
 * Turns JSON requests and typed command words into calls on a simulated machine's session, and the
 * results into JSON answers. Words or a line first become a request; Handle then finds the command
 * in one table, refuses arguments the table does not list, and runs the handler with a Context of
 * references to the session, the arguments, the progress sink and the quit flag. Handlers read
 * arguments through Args, which throws ProtocolError on bad input, and Handle turns that into an
 * answer with ok set to false. Handlers keep no state of their own between calls; what lasts is in
 * the session and the quit flag.
 */
#include "vrnic/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include "ndis/registry_value.h"
#include "vrnic/names.h"
#include "wire/crossing.h"

namespace vr::tool {

// ---- text helpers ------------------------------------------------------------------

std::vector<std::uint8_t> ParseHex(std::string_view text) {
  // Digits are paired from the left, and separators are skipped only between whole bytes:
  // "00:1a-2B" gives 00 1a 2b, while "0:1a" is refused at offset 1. Empty text gives no bytes and
  // is not an error, so callers that need a certain length check it themselves.
  std::vector<std::uint8_t> bytes;
  // The first digit of a byte that still waits for its second, or -1 between bytes.
  int high = -1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':' || c == '-' || c == '.' || c == '_' || c == ' ') {
      if (high >= 0) {
        throw ProtocolError(fmt::format(
            "malformed hex \"{}\": a lone digit before the separator at offset {}", text, i));
      }
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) {
      throw ProtocolError(
          fmt::format("malformed hex \"{}\": '{}' at offset {} is not a hex digit", text, c, i));
    }
    if (high < 0) {
      high = digit;
    } else {
      // The earlier digit is the high half: '2' and then 'B' give 2 << 4 | 11 = 0x2b.
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  // A digit left over here has no partner, so "123" fails instead of being read as 12 with the 3
  // dropped.
  if (high >= 0) {
    throw ProtocolError(fmt::format("malformed hex \"{}\": an odd number of digits", text));
  }
  return bytes;
}

// Lower case, two characters for each byte and no separators. ParseHex reads the result back to
// the same bytes, so hex from an answer can go into a later request as it is.
std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  text.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

// Reads six bytes from the pointer and cannot check that they exist, so the caller must know it:
// DecodeAnswer tests for exactly six bytes first, and DecodeRecord tests the length of the whole
// record. ParseHex accepts the dashes, so the text can be sent back as an address.
std::string AddressText(const std::uint8_t* a) {
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", a[0], a[1], a[2], a[3], a[4],
                     a[5]);
}

namespace {

// ---- arguments -----------------------------------------------------------------------

std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  // Takes decimal or 0x hex and needs the whole text to be a number: "12" is 12 and "0x1F" is 31,
  // while "12k", "-1" and "0x" give no value. Neither does a number that needs more than 64 bits,
  // which from_chars reports as out of range.
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars is content with a valid start and stops at the first character it cannot use, so
  // without the test of end "12k" would pass as 12.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// A request's arguments, read with the command's name in every error.
class Args {
 public:
  // Keeps a reference to the request and the pointer to the name, so both must outlive the object.
  // Handle creates one for each command it runs and passes a name from the static command table.
  Args(const Json& request, const char* command) : request_(request), command_(command) {}

  const char* Command() const { return command_; }
  // An argument given as null counts as absent, so its fallback applies. Indexing a const Json
  // with a key it lacks is undefined, which is why the readers below ask Has before they use
  // request_[key].
  bool Has(const char* key) const { return request_.contains(key) && !request_[key].is_null(); }
  // Checks nothing itself: the caller must have asked Has(key) first.
  const Json& Raw(const char* key) const { return request_[key]; }

  // Marked noreturn so that functions with a result can end in a call to it and need no return
  // statement after it.
  [[noreturn]] void Fail(const std::string& what) const {
    throw ProtocolError(fmt::format("{}: {}", command_, what));
  }

  // A number is accepted and turned back into its digits, because a typed word of digits arrives
  // as a JSON number: adapter 0 becomes "0", and a frame typed as 112233445566 is still read as
  // six hex bytes.
  std::string Text(const char* key) const {
    if (!Has(key)) Fail(fmt::format("\"{}\" is missing", key));
    const Json& v = request_[key];
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number_unsigned() || v.is_number_integer()) return v.dump();
    Fail(fmt::format("\"{}\" must be text, not {}", key, v.dump()));
  }
  // The fallback stands in for an absent or null argument only; a value of the wrong type still
  // fails.
  std::string Text(const char* key, std::string fallback) const {
    return Has(key) ? Text(key) : fallback;
  }

  // With two arguments the second is the maximum; with three, the second is the fallback and the
  // third the maximum. The compiler cannot tell a fallback from a maximum, so count the arguments
  // when adding a call.
  std::uint64_t Unsigned(const char* key,
                         std::uint64_t maximum = std::numeric_limits<std::uint32_t>::max()) const {
    if (!Has(key)) Fail(fmt::format("\"{}\" is missing", key));
    const Json& v = request_[key];
    std::optional<std::uint64_t> value;
    if (v.is_number_unsigned()) value = v.get<std::uint64_t>();
    // is_number_integer is true for unsigned numbers as well. From 2^63 on the signed reading
    // turns negative and this line does nothing, but the line above has then already taken the
    // value. A negative number passes neither line and ends in the error below.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) value = v.get<std::uint64_t>();
    // JSON has no hex notation, so hex has to come as text: "0x40" gives 64.
    if (v.is_string()) value = ParseUnsigned(v.get<std::string>());
    if (!value) {
      Fail(fmt::format("\"{}\" must be a number (decimal or 0x hex), not {}", key, v.dump()));
    }
    if (*value > maximum) Fail(fmt::format("\"{}\" is {}, more than {}", key, *value, maximum));
    return *value;
  }
  // The fallback is returned as it is, without a test against the maximum.
  std::uint64_t Unsigned(const char* key, std::uint64_t fallback, std::uint64_t maximum) const {
    return Has(key) ? Unsigned(key, maximum) : fallback;
  }
  template <typename T>
  T Number(const char* key) const {
    // The largest value of T is the maximum, so the cast cannot cut bits off: 65536 for a 16-bit
    // field is refused instead of becoming 0.
    return static_cast<T>(Unsigned(key, std::numeric_limits<T>::max()));
  }
  template <typename T>
  T Number(const char* key, T fallback) const {
    return Has(key) ? Number<T>(key) : fallback;
  }

  // Text is accepted because a typed fraction arrives that way: WordValue converts only whole
  // numbers, so chance=0.25 reaches this point as "0.25". The text must be a number to its end; no
  // range is checked.
  double Real(const char* key, double fallback) const {
    if (!Has(key)) return fallback;
    const Json& v = request_[key];
    if (v.is_number()) return v.get<double>();
    if (v.is_string()) {
      const std::string text = v.get<std::string>();
      double value = 0;
      auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error == std::errc{} && end == text.data() + text.size() && !text.empty()) return value;
    }
    Fail(fmt::format("\"{}\" must be a number, not {}", key, v.dump()));
  }

  // Takes JSON true or false and nothing else, so 1 and the text "true" fail. The typed word true
  // passes, since WordValue has made a boolean of it by then.
  bool Flag(const char* key, bool fallback) const {
    if (!Has(key)) return fallback;
    const Json& v = request_[key];
    if (!v.is_boolean()) Fail(fmt::format("\"{}\" must be true or false, not {}", key, v.dump()));
    return v.get<bool>();
  }

  // ParseHex does not know which argument it reads, so its error is caught and thrown again with
  // the key in front.
  std::vector<std::uint8_t> Bytes(const char* key) const {
    try {
      return ParseHex(Text(key));
    } catch (const ProtocolError& error) {
      Fail(fmt::format("\"{}\": {}", key, error.what()));
    }
  }
  // A list of hex frames from `key` (a list) or one frame from `single`.
  std::vector<std::vector<std::uint8_t>> Frames(const char* key, const char* single) const {
    // The single frame comes first and the list follows, so a request may give both. Empty hex
    // text still counts as a frame, one of zero bytes; what is refused at the end is having no
    // frame at all.
    std::vector<std::vector<std::uint8_t>> frames;
    if (Has(single)) frames.push_back(Bytes(single));
    if (Has(key)) {
      const Json& list = request_[key];
      if (!list.is_array()) Fail(fmt::format("\"{}\" must be a list of hex frames", key));
      for (std::size_t i = 0; i < list.size(); ++i) {
        // Unlike Text, this does not turn a bare number back into digits, so frames in a list have
        // to be JSON strings.
        if (!list[i].is_string()) Fail(fmt::format("\"{}\"[{}] must be hex text", key, i));
        try {
          frames.push_back(ParseHex(list[i].get<std::string>()));
        } catch (const ProtocolError& error) {
          Fail(fmt::format("\"{}\"[{}]: {}", key, i, error.what()));
        }
      }
    }
    if (frames.empty())
      Fail(fmt::format("give a frame in \"{}\" or frames in \"{}\"", single, key));
    return frames;
  }

 private:
  const Json& request_;
  const char* command_;
};

// What a handler gets to work with. The members are references to objects that Handle or the
// dispatcher owns, so a handler must not keep a Context, or a lambda that captured one, beyond its
// own return.
struct Context {
  Session& session;
  const Args& args;
  const ProgressSink& progress;
  bool& quit;
};

// Gives the index that the session's other calls take. The argument is read with Text, so it may
// be JSON text or a plain number.
std::size_t AdapterArg(const Context& c) {
  return c.session.FindAdapter(c.args.Text("adapter"));
}

// Writes the form that ControllerArg reads, so the "controller" of an answer can be sent back as
// an argument.
std::string ControllerText(ControllerRef ref) {
  return fmt::format("{}:{}", ref.kind == ControllerRef::Kind::Pci ? "pci" : "legacy", ref.index);
}

// "controller": "pci:N" or "legacy:N"; else the controller of "adapter".
ControllerRef ControllerArg(const Context& c) {
  // "controller" wins when both are given, and "adapter" is then not read. For "legacy:1" the kind
  // is legacy and the index 1.
  if (c.args.Has("controller")) {
    const std::string text = c.args.Text("controller");
    const auto colon = text.find(':');
    // Without a colon find gives npos, so kind becomes the whole text and index stays empty, which
    // the test below refuses even for a bare "pci".
    const std::string kind = text.substr(0, colon);
    std::optional<std::uint64_t> index;
    if (colon != std::string::npos) index = ParseUnsigned(std::string_view(text).substr(colon + 1));
    if ((kind != "pci" && kind != "legacy") || !index) {
      c.args.Fail(fmt::format("controller \"{}\" is not pci:N or legacy:N", text));
    }
    return c.session.CheckController(
        ControllerRef{kind == "pci" ? ControllerRef::Kind::Pci : ControllerRef::Kind::Legacy,
                      static_cast<std::size_t>(*index)});
  }
  // Tested here so that the error names both choices; AdapterArg alone would ask only for
  // "adapter".
  if (!c.args.Has("adapter")) c.args.Fail("name an \"adapter\" or a \"controller\"");
  return c.session.ControllerOfAdapter(AdapterArg(c));
}

NDIS_OID OidArg(const Context& c) {
  // Names are tried first and numbers after them. The 32-bit limit is tested before the cast, so
  // 0x100000000 is refused instead of wrapping round to 0.
  const std::string text = c.args.Text("oid");
  if (auto oid = OidByName(text)) return *oid;
  if (auto value = ParseUnsigned(text); value && *value <= 0xFFFFFFFF) {
    return static_cast<NDIS_OID>(*value);
  }
  c.args.Fail(
      fmt::format("unknown OID \"{}\" (give an NDIS name such as OID_GEN_LINK_SPEED, or a "
                  "number)",
                  text));
}

// The cast makes a status with its top bit set print as eight plain hex digits and not as a
// negative number.
Json StatusJson(NDIS_STATUS status) {
  return {{"code", fmt::format("0x{:08X}", static_cast<std::uint32_t>(status))},
          {"name", StatusName(status)}};
}

// null means that no count was reported, which is kept apart from a reported 0.
Json Count(const std::optional<ULONG>& count) {
  return count ? Json(*count) : Json(nullptr);
}

std::uint64_t LittleEndian(std::span<const std::uint8_t> bytes) {
  // Begins with the last byte so that the first one ends up lowest: 34 12 gives 0x12 << 8 | 0x34 =
  // 0x1234. The result has room for eight bytes, and a longer span would push its highest ones
  // out. An empty span gives 0.
  std::uint64_t value = 0;
  for (std::size_t i = bytes.size(); i-- > 0;) value = value << 8 | bytes[i];
  return value;
}

// ---- machine and adapters ----------------------------------------------------------

Json Help(const Context&) {
  // Built from the table that Handle dispatches on, so the help cannot drift away from what is
  // accepted.
  Json commands = Json::array();
  for (const CommandInfo& info : Commands()) {
    commands.push_back({{"name", info.name},
                        {"arguments", info.arguments},
                        {"positional", info.positional},
                        {"summary", info.summary}});
  }
  return {{"commands", commands}};
}

Json MachineInfo(const Context& c) {
  const MachineDescription& d = c.session.Description();
  Machine& m = c.session.Host();
  Json pci = Json::array();
  // One index serves the description, the assigned resources and the controller reference, so the
  // three must keep the boards in the same order.
  for (std::size_t i = 0; i < d.spec.pci.size(); ++i) {
    // What was assigned at boot (slot, bases, interrupt line) is read from the machine; what
    // belongs to the board (revision, station address, PHYs) comes from the description.
    const PciAssignment& r = m.PciResources(i);
    Json phys = Json::array();
    for (const auto& phy : d.spec.pci[i].board.phys) phys.push_back(phy.address);
    pci.push_back({{"controller", ControllerText({ControllerRef::Kind::Pci, i})},
                   {"slot", r.device},
                   {"revision", d.spec.pci[i].board.revision},
                   {"io_base", r.io_base},
                   {"memory_base", r.memory_base},
                   {"interrupt_line", r.interrupt_line},
                   {"station_address", AddressText(d.spec.pci[i].board.station_address.data())},
                   {"phys", phys},
                   {"wire", d.spec.pci[i].wire},
                   {"cable", c.session.CableOf({ControllerRef::Kind::Pci, i}).Plugged()}});
  }
  Json legacy = Json::array();
  for (std::size_t i = 0; i < d.spec.legacy.size(); ++i) {
    const hw::LegacyBoard& b = d.spec.legacy[i];
    // Whatever is neither ISA nor VESA is shown as PnP, so a further board kind would need its own
    // case here.
    const char* kind = b.kind == hw::LegacyBoardKind::Isa    ? "ISA"
                       : b.kind == hw::LegacyBoardKind::Vesa ? "VESA"
                                                             : "PnP";
    // legacy_wires may be shorter than the list of boards; a board without an entry in it is shown
    // on wire 0.
    legacy.push_back({{"controller", ControllerText({ControllerRef::Kind::Legacy, i})},
                      {"kind", kind},
                      {"io_base", b.io_base},
                      {"interrupt_line", b.interrupt_line},
                      {"station_address", AddressText(b.station_address.data())},
                      {"wire", i < d.spec.legacy_wires.size() ? d.spec.legacy_wires[i] : 0},
                      {"cable", c.session.CableOf({ControllerRef::Kind::Legacy, i}).Plugged()}});
  }
  // The lambda for "wires" is called on the spot, which lets a loop build that list in the middle
  // of the initializer.
  return {{"title", d.title},
          {"host", d.spec.windows9x ? "Windows 9x" : "Windows NT 4.0"},
          {"time_us", c.session.Now()},
          {"wires",
           [&] {
             Json wires = Json::array();
             for (std::size_t i = 0; i < m.WireCount(); ++i) {
               wires.push_back({{"wire", i}, {"mbps", m.Wire(i).SpeedMbps()}});
             }
             return wires;
           }()},
          {"pci", pci},
          {"legacy", legacy},
          {"chipset", m.HasChipset()}};
}

Json Adapters(const Context& c) {
  Json list = Json::array();
  for (std::size_t i = 0; i < c.session.AdapterCount(); ++i) {
    const AdapterState& a = c.session.Adapter(i);
    Json entry = {{"index", i}, {"name", a.name}, {"up", a.up}};
    // null says that no initialization has been recorded, which differs from one that was tried
    // and failed.
    entry["initialize"] = a.last_initialize ? StatusJson(*a.last_initialize) : Json(nullptr);
    entry["controller"] = a.controller ? Json(ControllerText(*a.controller)) : Json(nullptr);
    // The driver's record is read only while the adapter is up. For one that is down these fields
    // are missing from the entry, so a reader of the answer must not count on them.
    if (a.up) {
      const TARVO_ADAPTER& r = c.session.Record(i);
      entry["bus"] = BusName(r.BusFound);
      entry["slot"] = r.SlotNumber;
      entry["variant"] = r.ChipVariant;
      entry["io_base"] = r.IoBaseAddress;
      entry["interrupt_level"] = r.InterruptLevel;
      entry["current_address"] = AddressText(r.CurrentAddress);
      entry["permanent_address"] = AddressText(r.PermanentAddress);
    }
    list.push_back(entry);
  }
  return {{"adapters", list}};
}

// ---- lifecycle ----------------------------------------------------------------------

Json Initialize(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  // Pairs of a name and its new value, with nullopt for a parameter to be removed. The loop checks
  // them all before the session's Initialize is called, so one bad value means that none is
  // applied.
  std::vector<std::pair<std::string, std::optional<ndis::RegistryValue>>> changes;
  if (c.args.Has("parameters")) {
    const Json& parameters = c.args.Raw("parameters");
    if (!parameters.is_object()) c.args.Fail("\"parameters\" must be an object of name: value");
    for (const auto& [name, value] : parameters.items()) {
      // Inside "parameters" null has a meaning of its own, unlike at the top level, where Has
      // treats it as absent.
      if (value.is_null()) {
        changes.emplace_back(name, std::nullopt);
      } else if (value.is_number_unsigned() ||
                 (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
        // A REG_DWORD has 32 bits, so 4294967296 is refused instead of being stored as 0.
        if (value.get<std::uint64_t>() > 0xFFFFFFFF) {
          c.args.Fail(
              fmt::format("parameter {} = {} does not fit a REG_DWORD", name, value.dump()));
        }
        changes.emplace_back(name, ndis::RegistryValue::Dword(
                                       static_cast<std::uint32_t>(value.get<std::uint64_t>())));
      } else if (value.is_string()) {
        // The JSON type picks the registry type: 5 becomes a REG_DWORD and "5" a REG_SZ. Negative
        // numbers, fractions, booleans and lists match none of the cases and end in the error
        // below.
        changes.emplace_back(name, ndis::RegistryValue::String(value.get<std::string>()));
      } else {
        c.args.Fail(
            fmt::format("parameter {} must be a number (REG_DWORD), text (REG_SZ) or null "
                        "(removed), not {}",
                        name, value.dump()));
      }
    }
  }
  // The event log also holds entries from earlier on. Its size before the call marks where those
  // of this initialization begin, and only they go into the answer.
  const std::size_t log_before = c.session.Host().Ndis().EventLog().size();
  NDIS_STATUS status = c.session.Initialize(adapter, changes);
  Json logged = Json::array();
  const auto& log = c.session.Host().Ndis().EventLog();
  for (std::size_t i = log_before; i < log.size(); ++i) {
    logged.push_back({{"code", ErrorCodeName(log[i].code)}, {"values", log[i].values}});
  }
  return {{"adapter", c.session.Adapter(adapter).name},
          {"status", StatusJson(status)},
          {"up", c.session.Adapter(adapter).up},
          {"event_log", logged}};
}

Json Halt(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  c.session.Halt(adapter);
  return {{"adapter", c.session.Adapter(adapter).name}, {"up", false}};
}

Json Reset(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  // Reset returns a status and the answer shows it whether it is a success or not: "ok" says that
  // the command ran, "status" what the driver made of it.
  return {{"adapter", c.session.Adapter(adapter).name},
          {"status", StatusJson(c.session.Reset(adapter))}};
}

Json Shutdown(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  c.session.Shutdown(adapter);
  return {{"adapter", c.session.Adapter(adapter).name}};
}

Json SystemShutdown(const Context& c) {
  c.session.ShutDownSystem();
  // An empty object is a complete result for a command with nothing to report, as Handle adds "ok"
  // and "cmd" to it.
  return Json::object();
}

// ---- requests -----------------------------------------------------------------------

Json DecodeAnswer(NDIS_OID oid, std::span<const std::uint8_t> data) {
  // The first views are chosen by size and not by OID: 2, 4 or 8 bytes are shown as a number and 6
  // as an address, whatever the OID means by them. Views can overlap, so a supported list with one
  // entry has both "value" and "oids".
  Json decoded = Json::object();
  if (data.size() == 2 || data.size() == 4 || data.size() == 8) {
    decoded["value"] = LittleEndian(data);
  }
  if (data.size() == 6) decoded["address"] = AddressText(data.data());
  if (oid == OID_GEN_VENDOR_DESCRIPTION) {
    std::string text(data.begin(), data.end());
    // The text ends at the first zero byte; if there is none, find gives npos and substr keeps all
    // of it.
    decoded["text"] = text.substr(0, text.find('\0'));
  }
  if (oid == OID_GEN_SUPPORTED_LIST) {
    Json names = Json::array();
    // Reads whole 4-byte entries: 10 bytes give two OIDs, and the two bytes left over are ignored.
    for (std::size_t i = 0; i + 4 <= data.size(); i += 4) {
      names.push_back(OidName(static_cast<NDIS_OID>(LittleEndian(data.subspan(i, 4)))));
    }
    decoded["oids"] = names;
  }
  return decoded;
}

// The information buffer: `data` as its contents, `length` as its size (the data padded
// with zeros or the length taken from the data).
std::vector<std::uint8_t> RequestBuffer(const Context& c, std::size_t default_length) {
  // value=1 gives 01 00 00 00, and with length=8 four zero bytes follow. When neither contents nor
  // "length" are given, the buffer is default_length zero bytes.
  std::vector<std::uint8_t> buffer;
  if (c.args.Has("data")) buffer = c.args.Bytes("data");
  if (c.args.Has("value")) {
    if (c.args.Has("data")) c.args.Fail("give \"data\" or \"value\", not both");
    const auto value = c.args.Number<std::uint32_t>("value");
    for (int i = 0; i < 4; ++i) buffer.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  }
  // Asks the arguments and not buffer.empty(), so that empty "data" gives a buffer of length 0 and
  // not one of default_length.
  const bool given = c.args.Has("data") || c.args.Has("value");
  const std::size_t length =
      c.args.Unsigned("length", given ? buffer.size() : default_length, 1u << 16);
  // Contents are not cut to fit. "value" is always four bytes, so together with length=2 it is an
  // error; dropping bytes would send something other than what was asked for.
  if (buffer.size() > length) {
    c.args.Fail(
        fmt::format("{} bytes of data do not fit a buffer of length {}", buffer.size(), length));
  }
  buffer.resize(length, 0);
  return buffer;
}

Json RequestJson(const ndis::InformationRequest& r) {
  // The kind decides the name of the count as well: the same bytes_done is "bytes_written" for a
  // query and "bytes_read" for a set.
  const bool query = r.kind == ndis::InformationRequest::Kind::Query;
  Json j = {{"adapter", r.adapter},
            {"kind", query ? "query" : "set"},
            {"oid", OidName(r.oid)},
            {"length", r.length},
            {"status", StatusJson(r.status)},
            {query ? "bytes_written" : "bytes_read", Count(r.bytes_done)},
            {"bytes_needed", Count(r.bytes_needed)},
            {"time_us", r.time}};
  // The buffer is shown and decoded only for a query that succeeded and reported how much it
  // wrote; in other cases its contents need not be an answer.
  if (query && r.status == NDIS_STATUS_SUCCESS && r.bytes_done) {
    // The reported count may be larger than the buffer, so it is limited to the real size before
    // the span is made; the span itself would not notice and would reach beyond the end.
    const std::size_t n = std::min<std::size_t>(*r.bytes_done, r.buffer.size());
    const std::span<const std::uint8_t> data(r.buffer.data(), n);
    j["data"] = Hex(data);
    j["answer"] = DecodeAnswer(r.oid, data);
  }
  return j;
}

Json Query(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  const NDIS_OID oid = OidArg(c);
  // A query that gives no "data", "value" or "length" gets a buffer of 256 zero bytes.
  return RequestJson(c.session.Query(adapter, oid, RequestBuffer(c, 256)));
}

Json SetRequest(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  const NDIS_OID oid = OidArg(c);
  std::vector<std::uint8_t> buffer;
  // "addresses" comes first: "data", "value" and "length" are not read when it is present. Two
  // addresses give a 12-byte buffer in the order listed, and an empty list gives a buffer of no
  // bytes.
  if (c.args.Has("addresses")) {
    const Json& list = c.args.Raw("addresses");
    if (!list.is_array()) c.args.Fail("\"addresses\" must be a list of station addresses");
    for (const Json& a : list) {
      if (!a.is_string()) c.args.Fail("\"addresses\" must be a list of station addresses");
      std::vector<std::uint8_t> bytes;
      try {
        bytes = ParseHex(a.get<std::string>());
      } catch (const ProtocolError& error) {
        // Thrown again through Fail so that the message names the command.
        c.args.Fail(error.what());
      }
      // The addresses are packed without separators, so one of the wrong length would shift all
      // those after it.
      if (bytes.size() != 6) {
        c.args.Fail(fmt::format("address \"{}\" is not 6 bytes", a.get<std::string>()));
      }
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
    }
  } else {
    // "length" alone is not enough for a set, since it says nothing about the contents. An empty
    // buffer has to be asked for with empty "data".
    if (!c.args.Has("data") && !c.args.Has("value")) {
      c.args.Fail("give the buffer in \"data\" (hex), \"value\" (32 bits) or \"addresses\"");
    }
    buffer = RequestBuffer(c, 0);
  }
  return RequestJson(c.session.Set(adapter, oid, buffer));
}

Json Requests(const Context& c) {
  const std::string by = c.args.Text("by", "all");
  if (by != "all" && by != "host" && by != "caller") {
    c.args.Fail(fmt::format("\"by\" is \"{}\"; it is all, host or caller", by));
  }
  std::optional<std::string> adapter;
  // Recorded requests carry the adapter's name and not its index, so the argument is resolved to
  // the name before the comparison.
  if (c.args.Has("adapter")) adapter = c.session.Adapter(AdapterArg(c)).name;
  const auto since = c.args.Unsigned("since", 0, std::numeric_limits<std::uint32_t>::max());
  Json list = Json::array();
  const auto& requests = c.session.Requests();
  // "since" and "index" are positions in the full list, before any filter. To see only what is
  // new, a caller passes the last "next" as "since"; a value past the end gives an empty list.
  for (std::size_t i = since; i < requests.size(); ++i) {
    const bool host = c.session.MadeByHost(i);
    if ((by == "host" && !host) || (by == "caller" && host)) continue;
    if (adapter && requests[i].adapter != *adapter) continue;
    Json j = RequestJson(requests[i]);
    j["index"] = i;
    j["by"] = host ? "host" : "caller";
    list.push_back(j);
  }
  return {{"requests", list}, {"next", requests.size()}};
}

// ---- the private request ------------------------------------------------------------

void PutText(std::vector<std::uint8_t>& record, std::size_t offset, const std::string& text,
             const Args& args, const char* key) {
  // One byte of the field is kept for the zero that ends the text. That zero is not written here:
  // it is there already because BuildRecord starts from a zeroed record. The copy has no other
  // bound, so the field must lie within the record.
  if (text.size() >= TARVO_PRIVATE_TEXT_LENGTH) {
    args.Fail(fmt::format("\"{}\" holds {} characters; the record has room for {}", key,
                          text.size(), TARVO_PRIVATE_TEXT_LENGTH - 1));
  }
  std::copy(text.begin(), text.end(), record.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Low byte first. Writes two bytes without a bounds check, so it has to run while the record still
// has its full size.
void Put16(std::vector<std::uint8_t>& record, std::size_t offset, std::uint16_t value) {
  record[offset] = static_cast<std::uint8_t>(value);
  record[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Low byte first, so 0x12345678 is stored as 78 56 34 12. As with Put16, the caller guarantees the
// room.
void Put32(std::vector<std::uint8_t>& record, std::size_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) record[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A number need not be a known code: whatever fits 16 bits is passed on, so that the driver's
// reply to an undefined code can be seen.
std::uint16_t CodeArg(const Context& c) {
  const std::string text = c.args.Text("code");
  if (const PrivateCode* code = PrivateCodeByName(text)) return code->code;
  if (auto value = ParseUnsigned(text); value && *value <= 0xFFFF) {
    return static_cast<std::uint16_t>(*value);
  }
  c.args.Fail(fmt::format("unknown private request code \"{}\" (see `private-codes`)", text));
}

// Fills in the layout that the code calls for, the longer rule layout for 62 and 63 and the common
// one otherwise, and applies "length" at the end. Arguments of the other layout are not read, so
// "ether_type" has no effect on code 5. Fields that are not given stay zero, and so does the
// status at offset 2, which no argument sets.
std::vector<std::uint8_t> BuildRecord(const Context& c, std::uint16_t code) {
  const bool rule = code == 62 || code == 63;
  std::vector<std::uint8_t> record(rule ? TARVO_PRIVATE_RULE_REQUEST_LENGTH
                                        : TARVO_PRIVATE_REQUEST_LENGTH);
  Put16(record, 0, code);
  if (rule) {
    if (c.args.Has("kind")) {
      // Two kinds have words. Another kind can be sent as a number, as long as it fits the 16-bit
      // field.
      const std::string kind = c.args.Text("kind");
      std::uint16_t number = 0;
      if (kind == "address") {
        number = TARVO_RULE_KIND_ADDRESS;
      } else if (kind == "ip") {
        number = TARVO_RULE_KIND_IP;
      } else if (auto value = ParseUnsigned(kind); value && *value <= 0xFFFF) {
        number = static_cast<std::uint16_t>(*value);
      } else {
        c.args.Fail(fmt::format("rule kind \"{}\" is not address, ip or a number", kind));
      }
      Put16(record, 6, number);
    }
    // Text fields are written only when given. The numeric ones are written in any case, with a
    // default of 0 that equals what the fresh record already holds.
    if (c.args.Has("address")) PutText(record, 8, c.args.Text("address"), c.args, "address");
    Put16(record, 24, c.args.Number<std::uint16_t>("ether_type", 0));
    Put16(record, 26, c.args.Number<std::uint16_t>("protocol", 0));
    Put16(record, 28, c.args.Number<std::uint16_t>("destination_port", 0));
    Put16(record, 30, c.args.Number<std::uint16_t>("source_port", 0));
    if (c.args.Has("ip")) PutText(record, 32, c.args.Text("ip"), c.args, "ip");
    Put16(record, 48, c.args.Number<std::uint16_t>("priority", 0));
    Put16(record, 50, c.args.Flag("clear", false) ? 1 : 0);
  } else {
    if (c.args.Has("data")) {
      const auto data = c.args.Bytes("data");
      // std::copy would run on into whatever follows Data, so the size is tested before it, and
      // too many bytes are refused, not cut.
      if (data.size() > TARVO_PRIVATE_DATA_LENGTH) {
        c.args.Fail(fmt::format("\"data\" holds {} bytes; the record's Data has {}", data.size(),
                                TARVO_PRIVATE_DATA_LENGTH));
      }
      std::copy(data.begin(), data.end(), record.begin() + 4);
    }
    // The low and the high half of the record's value. DecodeRecord reads the same two offsets and
    // joins them for a 64-bit counter.
    Put32(record, 16, c.args.Number<std::uint32_t>("value", 0));
    Put32(record, 20, c.args.Number<std::uint32_t>("value_high", 0));
  }
  // Comes last because the writes above rely on the full size. The length may be anything from 0
  // to 65536, so the record that is sent can lack fields or have zeros behind them.
  if (c.args.Has("length")) record.resize(c.args.Unsigned("length", 1u << 16), 0);
  return record;
}

Json DecodeRecord(std::uint16_t code, std::span<const std::uint8_t> record) {
  Json answer = Json::object();
  const PrivateCode* info = PrivateCodeByNumber(code);
  // Besides turning away unknown codes, this makes the fixed offsets below valid, as the common
  // layout reaches past offset 23. The caller gets an empty object and no error.
  if (info == nullptr || record.size() < TARVO_PRIVATE_REQUEST_LENGTH) return answer;
  const std::uint64_t low = LittleEndian(record.subspan(16, 4));
  const std::uint64_t high = LittleEndian(record.subspan(20, 4));
  switch (info->answer) {
    case PrivateAnswer::kAddress:
      answer["address"] = AddressText(record.data() + 4);
      break;
    case PrivateAnswer::kCounter32:
    case PrivateAnswer::kValue:
      answer["value"] = low;
      break;
    case PrivateAnswer::kCounter64:
      // With high 1 and low 5 this is 1 << 32 | 5 = 4294967301. high is already 64 bits wide; a
      // 32-bit value could not be shifted this far.
      answer["value"] = high << 32 | low;
      break;
    case PrivateAnswer::kMulticast:
      // 0x55 in byte 11 marks a place without an address. The address takes bytes 4 to 9, so the
      // mark cannot be confused with a part of it.
      answer["present"] = record[11] != 0x55;
      if (record[11] != 0x55) answer["address"] = AddressText(record.data() + 4);
      break;
    case PrivateAnswer::kVersionBytes:
      // The three bytes are shown raw, and the version is made of the last two in reverse order
      // and in hex: 00 12 04 gives "4.12". The first byte appears in "bytes" only.
      answer["bytes"] = Hex(record.subspan(4, 3));
      answer["version"] = fmt::format("{:X}.{:02X}", record[6], record[5]);
      break;
    case PrivateAnswer::kText: {
      // The text has at most eight bytes, and one that fills them all has no zero byte and is
      // taken whole.
      std::string text(record.begin() + 4, record.begin() + 12);
      answer["text"] = text.substr(0, text.find('\0'));
      break;
    }
    case PrivateAnswer::kRegister:
      // The field has 32 bits but the register value is its low 16, so the upper half is masked
      // away.
      answer["value"] = low & 0xFFFF;
      break;
    case PrivateAnswer::kMediaState:
      answer["disconnected"] = record[5];
      break;
    case PrivateAnswer::kRule:
      // The test at the top covers the common layout only, and the priority at offset 48 belongs
      // to the longer rule layout, so the size has to be tested again.
      if (record.size() >= TARVO_PRIVATE_RULE_REQUEST_LENGTH) {
        answer["found"] = LittleEndian(record.subspan(4, 2)) != 0;
        answer["priority"] = LittleEndian(record.subspan(48, 2));
      }
      break;
    case PrivateAnswer::kNone:
      break;
  }
  return answer;
}

Json Private(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  const std::uint16_t code = CodeArg(c);
  const auto result = c.session.PrivateRequest(adapter, BuildRecord(c, code));
  const PrivateCode* info = PrivateCodeByNumber(code);
  // The answer shows the record in full even when it cannot be decoded, so the reply to an
  // undefined code or a cut record can still be read by hand.
  Json j = {{"adapter", result.adapter},
            {"code", code},
            {"name", info != nullptr ? info->name : "undefined"},
            {"status", StatusJson(result.status)},
            {"bytes_written", Count(result.bytes_done)},
            {"record", Hex(result.buffer)}};
  // "length" can make the record shorter than its own header; the status takes bytes 2 and 3, so
  // four bytes are needed to read it.
  if (result.buffer.size() >= 4) {
    const auto record_status =
        static_cast<std::uint16_t>(LittleEndian({result.buffer.data() + 2, 2}));
    j["record_status"] = record_status;
    j["refused"] = record_status == TARVO_PRIVATE_STATUS_REFUSED;
    // The request's status and the one inside the record are separate results, and both are shown.
    // Only a record that says it is done is decoded, since otherwise its data may still be what
    // the caller put in.
    if (record_status == TARVO_PRIVATE_STATUS_DONE) j["answer"] = DecodeRecord(code, result.buffer);
  }
  return j;
}

Json PrivateCodesList(const Context&) {
  Json list = Json::array();
  for (const PrivateCode& code : PrivateCodes()) {
    list.push_back({{"code", code.code}, {"name", code.name}, {"meaning", code.meaning}});
  }
  return {{"codes", list}};
}

// ---- traffic ------------------------------------------------------------------------

ndis::BufferShape ShapeArg(const Context& c) {
  ndis::BufferShape shape;
  const std::string text = c.args.Text("shape", "one");
  shape.piece = c.args.Unsigned("piece", 64, 1u << 16);
  // Tested for every shape, so piece=0 fails even with "one", the default.
  if (shape.piece == 0) c.args.Fail("\"piece\" must be at least 1");
  if (text == "one") {
    shape.kind = ndis::BufferShape::Kind::OneBuffer;
  } else if (text == "pieces") {
    shape.kind = ndis::BufferShape::Kind::Pieces;
  } else if (text == "with-empty") {
    shape.kind = ndis::BufferShape::Kind::WithEmptyOnes;
  } else if (text == "header") {
    shape.kind = ndis::BufferShape::Kind::HeaderThenData;
  } else {
    c.args.Fail(fmt::format("shape \"{}\" is not one, pieces, with-empty or header", text));
  }
  return shape;
}

// Frames are handed to the protocol in batches, with virtual time to send each.
constexpr std::size_t kSendBatch = 64;
// The most virtual time that one drain may take: ten seconds, in microseconds. It keeps frames
// that never complete from holding the command up forever.
constexpr hw::Microseconds kSendDrainBudget = 10'000'000;

// Sends the list of frames "count" times over, in order: A and B with count 2 go out as A B A B.
// Batches are handed to the session, and virtual time runs between them so that the queue can
// empty. The outcomes are taken from what was added to the adapter's results meanwhile, which can
// include frames that an earlier command left queued.
Json Send(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  const auto frames = c.args.Frames("frames", "frame");
  const std::uint64_t count = c.args.Unsigned("count", 1, 1'000'000);
  const ndis::BufferShape shape = ShapeArg(c);
  // count is at most a million, so the product stays far below the 64-bit limit before it is
  // compared.
  const std::uint64_t total = count * frames.size();
  // About a minute of real time; more is a mistake rather than a run anyone waits for.
  constexpr std::uint64_t kMostFrames = 1'000'000;
  if (total > kMostFrames) {
    c.args.Fail(fmt::format("{} frames in one send; at most {}", total, kMostFrames));
  }
  ndis::ProtocolBinding& protocol = c.session.Block(adapter).Protocol();
  const std::size_t results_before = c.session.SendResults(adapter).size();
  std::vector<std::uint64_t> ids;
  std::uint64_t handed = 0;
  std::vector<std::vector<std::uint8_t>> batch;
  auto drain = [&] {
    // Ends when nothing is queued any more or when the budget is used up, so "queued" in the
    // answer can still be above 0.
    c.session.Host().Clock().RunUntil([&] { return protocol.Queued() == 0; }, kSendDrainBudget);
  };
  for (std::uint64_t round = 0; round < count; ++round) {
    for (const auto& frame : frames) {
      batch.push_back(frame);
      // 100 frames go out as a batch of 64 here and one of 36 after the loop. Progress is reported
      // for full batches only, so fewer than 64 frames give no report.
      if (batch.size() == kSendBatch) {
        auto sent = c.session.Send(adapter, batch, shape);
        ids.insert(ids.end(), sent.begin(), sent.end());
        handed += batch.size();
        batch.clear();
        drain();
        if (c.progress) c.progress({{"done", handed}, {"total", total}, {"unit", "frames"}});
      }
    }
  }
  if (!batch.empty()) {
    auto sent = c.session.Send(adapter, batch, shape);
    ids.insert(ids.end(), sent.begin(), sent.end());
  }
  // A single frame is not followed by a drain, so its result may not be in "completed" yet;
  // `advance` moves the clock and `sends` then shows how it ended.
  if (total > 1) drain();
  std::map<std::string, std::uint64_t> outcomes;
  const auto& results = c.session.SendResults(adapter);
  for (std::size_t i = results_before; i < results.size(); ++i) {
    // A status name not seen before starts at 0, so the answer lists only outcomes that occurred,
    // each with its count.
    ++outcomes[StatusName(results[i].status)];
  }
  // With count 0 nothing is sent: there are no ids, and first_id is null.
  return {{"adapter", c.session.Adapter(adapter).name},
          {"frames", total},
          {"first_id", ids.empty() ? Json(nullptr) : Json(ids.front())},
          {"completed", outcomes},
          {"queued", protocol.Queued()},
          {"time_us", c.session.Now()}};
}

Json Sends(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  const auto since = c.args.Unsigned("since", 0, std::numeric_limits<std::uint32_t>::max());
  const auto& results = c.session.SendResults(adapter);
  Json list = Json::array();
  // "since" and "next" page through the results as they do for `requests`. "id" is what ties a
  // result to a frame, starting from the first_id that `send` gave.
  for (std::size_t i = since; i < results.size(); ++i) {
    list.push_back({{"index", i},
                    {"id", results[i].id},
                    {"status", StatusJson(results[i].status)},
                    {"refusals", results[i].refusals}});
  }
  return {{"adapter", c.session.Adapter(adapter).name},
          {"results", list},
          {"next", results.size()},
          {"queued", c.session.Block(adapter).Protocol().Queued()}};
}

Json Inject(const Context& c) {
  const auto frame = c.args.Bytes("frame");
  // With "append" the check sequence is added to the frame. With "as-given" the bytes go out
  // unchanged, so the caller has to supply one and may supply a wrong one.
  const std::string fcs = c.args.Text("fcs", "append");
  if (fcs != "append" && fcs != "as-given") {
    c.args.Fail(fmt::format("fcs \"{}\" is not append or as-given", fcs));
  }
  const auto wire = c.args.Unsigned("wire", 0, std::numeric_limits<std::uint32_t>::max());
  const auto arrival = c.session.Inject(frame, fcs == "append", wire);
  // No arrival time means that the frame was not sent, so "sent" and "arrives_us" always agree.
  return {{"from", kHostStationName},
          {"wire", wire},
          {"arrives_us", arrival ? Json(*arrival) : Json(nullptr)},
          {"sent", arrival.has_value()}};
}

Json Land(const Context& c) {
  const std::size_t adapter = AdapterArg(c);
  const auto frames = c.args.Frames("frames", "frame");
  // Both counters are running totals, so they are read before and after and the difference is
  // reported. Receives() belongs to the whole session, so a frame indicated to another adapter in
  // that time would be counted too.
  const std::size_t before = c.session.Receives().size();
  const std::uint64_t interrupts = c.session.Host().Ndis().InterruptsDelivered();
  c.session.LandFrames(adapter, frames);
  return {{"adapter", c.session.Adapter(adapter).name},
          {"landed", frames.size()},
          {"indicated", c.session.Receives().size() - before},
          {"interrupts", c.session.Host().Ndis().InterruptsDelivered() - interrupts}};
}

Json Receives(const Context& c) {
  std::optional<std::string> adapter;
  if (c.args.Has("adapter")) adapter = c.session.Adapter(AdapterArg(c)).name;
  const auto since = c.args.Unsigned("since", 0, std::numeric_limits<std::uint32_t>::max());
  // data=false leaves out the frame bytes, which keeps the answer short when lengths and times are
  // enough.
  const bool data = c.args.Flag("data", true);
  const auto& receives = c.session.Receives();
  Json list = Json::array();
  for (std::size_t i = since; i < receives.size(); ++i) {
    const auto& r = receives[i];
    // A frame that the filter skips still uses up its index, so "index" and "next" mean the same
    // with and without "adapter".
    if (adapter && r.adapter != *adapter) continue;
    Json j = {{"index", i},
              {"time_us", r.time},
              {"adapter", r.adapter},
              {"length", r.data.size()},
              {"status", StatusJson(r.status)},
              {"header_size", r.header_size},
              {"indication", r.call}};
    if (data) j["data"] = Hex(r.data);
    list.push_back(j);
  }
  return {{"receives", list}, {"next", receives.size()}};
}

Json Wire(const Context& c) {
  const auto since = c.args.Unsigned("since", 0, std::numeric_limits<std::uint32_t>::max());
  const bool data = c.args.Flag("data", true);
  const auto wire = c.args.Unsigned("wire", 0, std::numeric_limits<std::uint32_t>::max());
  const auto& crossings = c.session.Crossings(wire);
  Json list = Json::array();
  // Paging goes by position on this one wire; a "next" from one wire means nothing for another.
  for (std::size_t i = since; i < crossings.size(); ++i) {
    Json j = {{"index", i},
              {"time_us", crossings[i].time},
              {"source", crossings[i].source},
              {"length", crossings[i].bytes.size()},
              {"text", hw::FormatCrossing(crossings[i])}};
    if (data) j["data"] = Hex(crossings[i].bytes);
    list.push_back(j);
  }
  return {{"wire", wire}, {"crossings", list}, {"next", crossings.size()}};
}

Json Capture(const Context& c) {
  const auto number = c.args.Unsigned("wire", 0, std::numeric_limits<std::uint32_t>::max());
  c.session.Crossings(number);  // checks that the wire exists
  hw::Segment& wire = c.session.Host().Wire(number);
  // Looked at before "path", so that stopping a capture needs no path.
  if (c.args.Flag("stop", false)) {
    wire.StopCapture();
    return {{"capturing", false}};
  }
  const std::string path = c.args.Text("path");
  // Whatever StartCapture throws is given the command's name and reported as a failed argument.
  try {
    wire.StartCapture(path);
  } catch (const std::exception& error) {
    c.args.Fail(error.what());
  }
  return {{"capturing", true}, {"path", path}};
}

// ---- time, cable, events ----------------------------------------------------------

Json Advance(const Context& c) {
  // Each Has adds 0 or 1, so the sum is the number of units given. None and more than one are both
  // refused, so the three lines below never overwrite each other.
  const int given = c.args.Has("us") + c.args.Has("ms") + c.args.Has("s");
  if (given != 1) c.args.Fail("give the time in exactly one of \"us\", \"ms\" or \"s\"");
  constexpr std::uint64_t kMost = std::uint64_t{1} << 40;  // about twelve days
  std::uint64_t span = 0;
  if (c.args.Has("us")) span = c.args.Unsigned("us", kMost);
  // The limit is divided before the argument is multiplied, so the product cannot pass kMost: ms
  // may be 1099511627 at most, which stays just below 2^40 microseconds.
  if (c.args.Has("ms")) span = c.args.Unsigned("ms", kMost / 1000) * 1000;
  if (c.args.Has("s")) span = c.args.Unsigned("s", kMost / 1'000'000) * 1'000'000;
  std::function<void(hw::Microseconds)> report;
  if (c.progress) {
    // Aims at about fifty reports: a span of 1000 us gives one every 20. The lower bound of 1 is
    // for spans under 50, where the division gives 0.
    const hw::Microseconds every = std::max<hw::Microseconds>(span / 50, 1);
    hw::Microseconds next = every;
    // next is the lambda's own copy and moves on with each report, hence mutable. c is captured by
    // reference, so the function must not be called after this handler has returned.
    report = [&c, span, every, next](hw::Microseconds done) mutable {
      // The final step is reported even if it comes before the next mark, so that the progress
      // ends at the full span.
      if (done < next && done != span) return;
      next = done + every;
      c.progress({{"done", done}, {"total", span}, {"unit", "us"}});
    };
  }
  // When no progress is wanted, report is still an empty function here.
  c.session.Advance(span, report);
  return {{"advanced_us", span}, {"time_us", c.session.Now()}};
}

Json Time(const Context& c) {
  return {{"time_us", c.session.Now()}};
}

Json CableCommand(const Context& c) {
  const ControllerRef ref = ControllerArg(c);
  hw::Cable& cable = c.session.CableOf(ref);
  // The default only shows the cable, so a request that leaves out "action" changes nothing.
  const std::string action = c.args.Text("action", "status");
  if (action == "pull") {
    cable.Pull();
  } else if (action == "plug") {
    cable.Plug();
  } else if (action != "status") {
    c.args.Fail(fmt::format("action \"{}\" is not pull, plug or status", action));
  }
  // The state is read after the action, so the answer shows the result and not what was there
  // before.
  return {{"controller", ControllerText(ref)},
          {"name", c.session.ControllerName(ref)},
          {"plugged", cable.Plugged()}};
}

Json Events(const Context& c) {
  Machine& m = c.session.Host();
  // The three lists are given whole, with no "since"; the time in each entry tells old ones from
  // new.
  Json status = Json::array();
  for (const auto& s : m.Ndis().StatusIndications()) {
    status.push_back(
        {{"time_us", s.time}, {"adapter", s.adapter}, {"status", StatusJson(s.status)}});
  }
  Json log = Json::array();
  for (const auto& e : m.Ndis().EventLog()) {
    log.push_back({{"time_us", e.time},
                   {"adapter", e.adapter},
                   {"code", fmt::format("0x{:08X}", static_cast<std::uint32_t>(e.code))},
                   {"name", ErrorCodeName(e.code)},
                   {"values", e.values}});
  }
  Json wakes = Json::array();
  for (const WakeEvent& w : m.WakeEvents()) {
    // The wake's adapter number is used as the index of a PCI controller and not of an adapter
    // instance, so it must not be looked up in `adapters`.
    wakes.push_back({{"time_us", w.time},
                     {"controller", ControllerText({ControllerRef::Kind::Pci, w.adapter})},
                     {"slot", w.device}});
  }
  return {{"status_indications", status}, {"event_log", log}, {"wakes", wakes}};
}

// ---- hardware -----------------------------------------------------------------------

std::vector<unsigned> RegisterNumbers(const Context& c, unsigned count,
                                      std::vector<unsigned> fallback) {
  // Handed back as it is: the default lists of the caller are not tested against count and have to
  // fit the bank by themselves.
  if (!c.args.Has("numbers")) return fallback;
  const Json& v = c.args.Raw("numbers");
  std::vector<unsigned> numbers;
  // Each number from the request passes through this test. It also ends a range such as
  // 0-4000000000 at the first number beyond the bank, before the list can grow.
  auto add = [&](std::uint64_t n) {
    if (n >= count) c.args.Fail(fmt::format("register {} is beyond the bank's {}", n, count));
    numbers.push_back(static_cast<unsigned>(n));
  };
  if (v.is_number_unsigned()) {
    add(v.get<std::uint64_t>());
  } else if (v.is_array()) {
    for (const Json& n : v) {
      if (!n.is_number_unsigned()) c.args.Fail("\"numbers\" must list register numbers");
      add(n.get<std::uint64_t>());
    }
  } else if (v.is_string()) {
    // "0-5,15,58": numbers and ranges.
    std::string text = v.get<std::string>();
    std::size_t start = 0;
    // The comparison is <= because after a trailing comma start equals the size, and one more pass
    // then finds the empty item and refuses it. Without such a comma start ends at size + 1 and
    // the loop stops.
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      std::string item = text.substr(start, comma - start);
      const auto dash = item.find('-');
      auto first = ParseUnsigned(item.substr(0, dash));
      // An item without a dash is a range of one: substr keeps the whole item, and last is the
      // same as first. "3-5" adds 3, 4 and 5, while "5-3" is refused by the test below.
      auto last = dash == std::string::npos ? first : ParseUnsigned(item.substr(dash + 1));
      if (!first || !last || *last < *first) {
        c.args.Fail(fmt::format("\"{}\" in \"numbers\" is not a register number or range", item));
      }
      for (std::uint64_t n = *first; n <= *last; ++n) add(n);
      start = comma + 1;
    }
  } else {
    c.args.Fail("\"numbers\" must be a number, a list or text like \"0-5,15\"");
  }
  return numbers;
}

Json Registers(const Context& c) {
  const ControllerRef ref = ControllerArg(c);
  hw::TarvoCore& core = c.session.Core(ref);
  const std::string bank = c.args.Text("bank", "csr");
  if (bank != "csr" && bank != "bcr")
    c.args.Fail(fmt::format("bank \"{}\" is not csr or bcr", bank));
  const bool csr = bank == "csr";
  // Without "numbers" a fixed selection for the chosen bank is shown. With it, the order and any
  // repeats of the request are kept.
  const auto numbers =
      csr ? RegisterNumbers(c, hw::TarvoCore::kCsrCount,
                            {0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, 14, 15, 58, 76, 78, 112, 114})
          : RegisterNumbers(c, hw::TarvoCore::kBcrCount,
                            {2, 4, 5, 6, 7, 9, 18, 19, 20, 24, 25, 32, 33, 34});
  Json list = Json::array();
  for (unsigned n : numbers) {
    list.push_back({{"number", n}, {"value", csr ? core.Csr(n) : core.Bcr(n)}});
  }
  return {{"controller", ControllerText(ref)},
          {"name", c.session.ControllerName(ref)},
          {"bank", bank},
          {"rap", core.Rap()},
          {"registers", list},
          {"initialized", core.Initialized()},
          {"wake_packet_mode", core.WakePacketMode()},
          {"interrupt_request", core.InterruptRequest()}};
}

Json PciConfig(const Context& c) {
  const ControllerRef ref = ControllerArg(c);
  hw::TarvoPciController& f = c.session.PciFunctionOf(ref);
  // The dump is read byte by byte; the named fields below are read again, each at its own width.
  std::vector<std::uint8_t> bytes(256);
  for (std::uint16_t i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(f.ConfigRead(i, 1));
  // The dword at 0x08 has the revision in its low byte and the class code in the three above it,
  // hence the shift: 0x02000010 gives class 0x020000 and revision 0x10.
  return {{"controller", ControllerText(ref)},
          {"name", c.session.ControllerName(ref)},
          {"vendor_id", f.ConfigRead(0x00, 2)},
          {"device_id", f.ConfigRead(0x02, 2)},
          {"command", f.Command()},
          {"status", f.Status()},
          {"revision", f.ConfigRead(0x08, 1)},
          {"class_code", f.ConfigRead(0x08, 4) >> 8},
          {"bar0", f.ConfigRead(0x10, 4)},
          {"bar1", f.ConfigRead(0x14, 4)},
          {"interrupt_line", f.ConfigRead(0x3C, 1)},
          {"pm_control_status", f.ConfigRead(hw::TarvoPciController::kPmControlStatus, 2)},
          {"power_state", f.PowerState()},
          {"pme_enabled", f.PmeEnabled()},
          {"pme_status", f.PmeStatus()},
          {"bytes", Hex(bytes)}};
}

Json ChipsetCommand(const Context& c) {
  hw::PmFunction& f = c.session.Chipset();
  // This dereference checks nothing itself, so on a machine without a chipset the call above has
  // to end the command first.
  const auto& slot = *c.session.Description().spec.chipset;
  return {{"device", slot.device},
          {"function", slot.function},
          {"vendor_id", f.ConfigRead(0x00, 2)},
          {"device_id", f.ConfigRead(0x02, 2)},
          {"pm_base_register", f.ConfigRead(hw::PmFunction::kPmBase, 4)},
          {"pm_base", f.PmBaseAddress()},
          {"control", f.Block().Control()},
          {"status", f.Block().Status()},
          {"enable", f.Block().Enable()},
          {"complaints", f.Block().Complaints()}};
}

// ---- faults and interrupts ----------------------------------------------------------

std::uint16_t FlagsArg(const Context& c) {
  if (!c.args.Has("flags")) c.args.Fail("\"flags\" is missing (names such as babl, or a number)");
  const Json& v = c.args.Raw("flags");
  // Turns one name into its bits. Names are tried first, then numbers that fit 16 bits; a word
  // that is neither ends the command.
  auto named = [&](const std::string& name) -> std::uint16_t {
    if (auto flag = Csr0FlagByName(name)) return *flag;
    if (auto value = ParseUnsigned(name); value && *value <= 0xFFFF) {
      return static_cast<std::uint16_t>(*value);
    }
    c.args.Fail(
        fmt::format("CSR0 flag \"{}\" is not idon, tint, rint, merr, miss, cerr, babl or a "
                    "number",
                    name));
  };
  std::uint16_t flags = 0;
  // Takes a list of names, one text with commas between the names, or a plain number. The bits are
  // ORed together, so a repeat changes nothing and "0x1000,0x4000" gives 0x5000.
  if (v.is_array()) {
    for (const Json& f : v) {
      if (!f.is_string()) c.args.Fail("\"flags\" must list flag names");
      flags |= named(f.get<std::string>());
    }
  } else if (v.is_string()) {
    std::string text = v.get<std::string>();
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      flags |= named(text.substr(start, comma - start));
      start = comma + 1;
    }
  } else {
    // Meant for a JSON number; Number refuses other types and values above 65535.
    flags = c.args.Number<std::uint16_t>("flags");
  }
  return flags;
}

Json Fault(const Context& c) {
  const ControllerRef ref = ControllerArg(c);
  const std::string kind = c.args.Text("kind");
  // Only the fields of the chosen kind are set, and the others keep the defaults of HardwareFault.
  // The arguments are all read before InjectFault, so a bad request leaves the controller as it
  // was.
  HardwareFault fault;
  if (kind == "transmit" || kind == "receive") {
    const std::string outcome = c.args.Text("outcome");
    if (kind == "transmit") {
      auto o = TransmitOutcomeByName(outcome);
      if (!o) {
        // The valid names are listed from the same source that names are looked up with, so a
        // caller can correct the request from the error alone.
        c.args.Fail(fmt::format("transmit outcome \"{}\" is not one of {}", outcome,
                                fmt::join(TransmitOutcomeNames(), ", ")));
      }
      fault.kind = HardwareFault::Kind::kTransmitOutcome;
      fault.transmit = *o;
    } else {
      auto o = ReceiveOutcomeByName(outcome);
      if (!o) {
        c.args.Fail(fmt::format("receive outcome \"{}\" is not one of {}", outcome,
                                fmt::join(ReceiveOutcomeNames(), ", ")));
      }
      fault.kind = HardwareFault::Kind::kReceiveOutcome;
      fault.receive = *o;
    }
  } else if (kind == "csr0") {
    fault.kind = HardwareFault::Kind::kCsr0Flags;
    fault.flags = FlagsArg(c);
  } else if (kind == "stop") {
    fault.kind = HardwareFault::Kind::kStop;
    // A stop may come without flags. The test is needed because FlagsArg fails when they are
    // absent, which is right for csr0 but not here.
    fault.flags = c.args.Has("flags") ? FlagsArg(c) : 0;
  } else if (kind == "init-hangs") {
    fault.kind = HardwareFault::Kind::kInitHangs;
  } else if (kind == "no-partner") {
    fault.kind = HardwareFault::Kind::kPhyNoPartner;
  } else if (kind == "partner") {
    fault.kind = HardwareFault::Kind::kPhyPartner;
    fault.abilities = c.args.Number<std::uint16_t>("abilities", hw::mii::k10And100Tx);
  } else {
    c.args.Fail(
        fmt::format("fault kind \"{}\" is not transmit, receive, csr0, stop, init-hangs, "
                    "no-partner or partner",
                    kind));
  }
  c.session.InjectFault(ref, fault);
  return {
      {"controller", ControllerText(ref)}, {"name", c.session.ControllerName(ref)}, {"kind", kind}};
}

// The platform services that can be made to fail.
constexpr const char* kFailingServices[] = {
    "NdisAllocateBuffer",          "NdisAllocateBufferPool", "NdisAllocateMemory",
    "NdisAllocatePacket",          "NdisAllocatePacketPool", "NdisMAllocateMapRegisters",
    "NdisMAllocateSharedMemory",   "NdisMMapIoSpace",        "NdisMPciAssignResources",
    "NdisMRegisterInterrupt",      "NdisOpenConfiguration",  "NdisReadPciSlotInformation",
    "NdisWritePciSlotInformation",
};

Json FailCall(const Context& c) {
  const std::string service = c.args.Text("service");
  // Compares text, not pointers, since service is a std::string. A name outside the list is
  // refused, because a misspelled service would otherwise be accepted and never fail.
  if (std::find_if(std::begin(kFailingServices), std::end(kFailingServices),
                   [&](const char* s) { return service == s; }) == std::end(kFailingServices)) {
    c.args.Fail(fmt::format("\"{}\" is not a service that can fail; those are {}", service,
                            fmt::join(kFailingServices, ", ")));
  }
  const auto nth = c.args.Number<unsigned>("nth", 1);
  c.session.FailCall(service, nth);
  return {{"service", service},
          {"nth", nth},
          {"calls_so_far", c.session.Host().Faults().Calls(service)}};
}

Json Interrupts(const Context& c) {
  // Starts from the settings in force, so an argument that is left out keeps its present value.
  // With no arguments the command sets the same values again and so just shows them.
  ndis::InterruptDelivery delivery = c.session.InterruptDeliveryInForce();
  if (c.args.Has("mode")) {
    const std::string mode = c.args.Text("mode");
    if (mode == "every-access") {
      delivery.at_every_access = true;
    } else if (mode == "random") {
      delivery.at_every_access = false;
    } else {
      c.args.Fail(fmt::format("mode \"{}\" is not every-access or random", mode));
    }
  }
  delivery.seed = c.args.Number<std::uint32_t>("seed", delivery.seed);
  delivery.chance = c.args.Real("chance", delivery.chance);
  c.session.SetInterruptDelivery(delivery);
  return {{"mode", delivery.at_every_access ? "every-access" : "random"},
          {"seed", delivery.seed},
          {"chance", delivery.chance},
          {"delivered", c.session.Host().Ndis().InterruptsDelivered()}};
}

// ---- Windows 9x -----------------------------------------------------------------------

Json RegistersJson(const VXD_REGISTERS& r) {
  // Of the flags only carry is shown, the bit by which virtual device services commonly report
  // failure.
  return {
      {"eax", r.Eax}, {"ebx", r.Ebx}, {"ecx", r.Ecx}, {"edx", r.Edx},
      {"esi", r.Esi}, {"edi", r.Edi}, {"ebp", r.Ebp}, {"carry", (r.Flags & VXD_FLAG_CARRY) != 0}};
}

Json VxdCall(const Context& c) {
  const auto device = c.args.Number<std::uint16_t>("device", 0x9624);
  const auto service = c.args.Number<std::uint16_t>("service");
  // Value-initialized so that what no argument sets, Flags among it, is zero.
  VXD_REGISTERS in{};
  in.Eax = c.args.Number<std::uint32_t>("eax", 0);
  in.Ebx = c.args.Number<std::uint32_t>("ebx", 0);
  in.Ecx = c.args.Number<std::uint32_t>("ecx", 0);
  in.Edx = c.args.Number<std::uint32_t>("edx", 0);
  in.Esi = c.args.Number<std::uint32_t>("esi", 0);
  in.Edi = c.args.Number<std::uint32_t>("edi", 0);
  in.Ebp = c.args.Number<std::uint32_t>("ebp", 0);
  // The list of violations grows over the whole run. Its size before the call marks where those of
  // this call begin, and the answer copies from there to the end.
  const std::size_t violations = c.session.Host().Checks().Violations().size();
  const VxdCallResult result = c.session.CallVxd(device, service, in);
  const auto& all = c.session.Host().Checks().Violations();
  return {{"device", device},
          {"service", service},
          {"entry", RegistersJson(in)},
          {"exit", RegistersJson(result.registers)},
          {"violations", std::vector<std::string>(
                             all.begin() + static_cast<std::ptrdiff_t>(violations), all.end())}};
}

// Service 1 of the driver's device block with a request block: the OID (the private
// request's by default), the record built as `private` builds it, and the length the block
// gives for the buffer.
Json VxdRequest(const Context& c) {
  win9x::PrivateServiceCall call;
  call.oid = c.args.Has("oid") ? OidArg(c) : OID_TARVO_PRIVATE_REQUEST;
  // Without a code the record is built for code 0, so a call with another OID need not name one.
  const std::uint16_t code = c.args.Has("code") ? CodeArg(c) : 0;
  call.buffer = BuildRecord(c, code);
  // "length" changes the buffer itself, while "buffer_length" changes only what the block says
  // about it, so the two can be made to differ.
  if (c.args.Has("buffer_length"))
    call.buffer_length = c.args.Number<std::uint32_t>("buffer_length");
  call.eax = c.args.Number<std::uint32_t>("eax", 0);
  // Marks the end of the earlier violations, as in VxdCall.
  const std::size_t violations = c.session.Host().Checks().Violations().size();
  const win9x::PrivateServiceAnswer a = c.session.CallPrivateService(call);
  const auto& all = c.session.Host().Checks().Violations();
  const PrivateCode* info = PrivateCodeByNumber(code);
  Json j = {{"device", win9x::kDriverDeviceId},
            {"service", win9x::kPrivateService},
            {"oid", OidName(call.oid)},
            {"code", code},
            {"name", info != nullptr ? info->name : "undefined"},
            {"status", StatusJson(static_cast<NDIS_STATUS>(a.eax))},
            {"carry", a.carry},
            {"count", a.count},
            {"record", Hex(a.buffer)},
            {"entry", RegistersJson(a.entry)},
            {"exit", RegistersJson(a.exit)},
            {"violations", std::vector<std::string>(
                               all.begin() + static_cast<std::ptrdiff_t>(violations), all.end())}};
  if (a.buffer.size() >= 4) {
    const auto record_status = static_cast<std::uint16_t>(LittleEndian({a.buffer.data() + 2, 2}));
    j["record_status"] = record_status;
    const bool success = static_cast<NDIS_STATUS>(a.eax) == NDIS_STATUS_SUCCESS;
    // Three things must hold before the record is read as an answer: the service succeeded, the
    // OID was that of the private request, and the record's own status says done.
    if (success && call.oid == OID_TARVO_PRIVATE_REQUEST &&
        record_status == TARVO_PRIVATE_STATUS_DONE) {
      j["answer"] = DecodeRecord(code, a.buffer);
    }
    // The signature is the four bytes from offset 4 on, so at least eight bytes must have come
    // back.
    if (success && call.oid == OID_TARVO_SIGNATURE && a.buffer.size() >= 8) {
      j["answer"] = {{"signature", Hex(std::span<const std::uint8_t>(a.buffer).subspan(4, 4))}};
    }
  }
  return j;
}

Json VxdBlocks(const Context& c) {
  // Tested before anything else, because the parts of the host used below belong to a Windows 9x
  // machine.
  if (!c.session.Windows9x()) c.args.Fail("a Windows NT host has no virtual machine manager");
  Json list = Json::array();
  const VxD_Desc_Block* first = c.session.Host().Vmm().FirstDdb();
  // Tells whether the walk is still inside the VMM's chain. With no first block nothing is
  // registered. Otherwise the block whose DDB_Next is null is the last registered one, and those
  // listed after it are not linked in. This relies on DeviceBlocks giving the chain first and in
  // its own order.
  bool registered = first != nullptr;
  for (const VxD_Desc_Block* b : c.session.DeviceBlocks()) {
    // DDB_Name is a fixed field that need not end in a zero byte, so the length comes from sizeof,
    // and any padding stays in the name.
    std::string name(reinterpret_cast<const char*>(b->DDB_Name), sizeof b->DDB_Name);
    list.push_back(
        {{"device", b->DDB_Req_Device_Number},
         {"name", name},
         {"version", fmt::format("{}.{}", b->DDB_Dev_Major_Version, b->DDB_Dev_Minor_Version)},
         {"sdk_version", b->DDB_SDK_Version},
         {"services", b->DDB_Service_Table_Size},
         {"init_order", b->DDB_Init_Order},
         {"size", b->DDB_Size},
         {"registered", registered}});
    if (b->DDB_Next == nullptr) registered = false;
  }
  return {{"blocks", list}};
}

Json VxdCalls(const Context& c) {
  if (!c.session.Windows9x()) c.args.Fail("a Windows NT host has no virtual machine manager");
  Json companion = Json::array();
  // A null pointer means that the device is not loaded. "companion_loaded" tells this apart from a
  // loaded device that received no calls, as the list is empty in both cases.
  if (auto* device = c.session.Host().Companion()) {
    for (const auto& call : device->Calls()) {
      companion.push_back({{"device", win9x::Win9xCompanionDevice::kDeviceId},
                           {"service", call.service},
                           {"entry", RegistersJson(call.entry)}});
    }
  }
  Json hooks = Json::array();
  for (const auto& hook : c.session.Host().Shell().Hooks()) {
    hooks.push_back({{"handle", hook.handle}, {"call_order", hook.call_order}});
  }
  return {{"companion_calls", companion},
          {"companion_loaded", c.session.Host().Companion() != nullptr},
          {"shell_hooks", hooks}};
}

// ---- the verdict and the end ------------------------------------------------------

Json Verifier(const Context& c) {
  const auto complaints = c.session.Complaints();
  return {{"clean", complaints.empty()}, {"complaints", complaints}};
}

Json Quit(const Context& c) {
  // Only raises the dispatcher's flag. Handle still returns the answer to this request, so the
  // server can send it before it stops.
  c.quit = true;
  return Json::object();
}

using Handler = Json (*)(const Context&);

// A plain function pointer is enough for the handler, since everything it works on comes through
// its Context.
struct Command {
  CommandInfo info;
  Handler handler;
};

// The one place where commands are declared. The first list of an entry gives the order of words
// that need no name, the second the argument names that Handle accepts. A name in the first must
// also be in the second, or a request made from words is refused, and an argument that a handler
// starts to read has to be added there. The table is built on first use and not changed
// afterwards, so pointers from FindCommand stay valid.
const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {{"help", {}, {}, "list the commands and their arguments"}, Help},
      {{"machine", {}, {}, "the machine: host, controllers, wire, chipset"}, MachineInfo},
      {{"adapters", {}, {}, "the adapter instances: up or not, bus, slot, variant, addresses"},
       Adapters},
      {{"initialize",
        {"adapter"},
        {"adapter", "parameters"},
        "initialize an adapter that is not up, with changed parameters if given"},
       Initialize},
      {{"halt", {"adapter"}, {"adapter"}, "halt an adapter"}, Halt},
      {{"reset", {"adapter"}, {"adapter"}, "reset an adapter"}, Reset},
      {{"shutdown", {"adapter"}, {"adapter"}, "run an adapter's shutdown handler"}, Shutdown},
      {{"system-shutdown", {}, {}, "the system shuts down: every shutdown handler runs"},
       SystemShutdown},
      {{"query",
        {"adapter", "oid"},
        {"adapter", "oid", "length", "data", "value"},
        "query an OID with a buffer of any length"},
       Query},
      {{"set",
        {"adapter", "oid"},
        {"adapter", "oid", "data", "value", "addresses", "length"},
        "set an OID with a buffer of any length"},
       SetRequest},
      {{"requests",
        {},
        {"adapter", "by", "since"},
        "the information requests made, by the host itself (at bind time) and by callers"},
       Requests},
      {{"private",
        {"adapter", "code"},
        {"adapter", "code", "value", "value_high", "data", "length", "kind", "address",
         "ether_type", "protocol", "destination_port", "source_port", "ip", "priority", "clear"},
        "run a private request by code name or number"},
       Private},
      {{"private-codes", {}, {}, "the private request's codes and their names"}, PrivateCodesList},
      {{"send",
        {"adapter", "frame"},
        {"adapter", "frame", "frames", "count", "shape", "piece"},
        "send frames (hex, without FCS) through an adapter's bound protocol"},
       Send},
      {{"sends", {"adapter"}, {"adapter", "since"}, "how each send through an adapter ended"},
       Sends},
      {{"inject",
        {"frame"},
        {"frame", "fcs", "wire"},
        "put a frame onto the wire from the host station"},
       Inject},
      {{"land",
        {"adapter", "frame"},
        {"adapter", "frame", "frames"},
        "land frames in an adapter's controller before its interrupt handler runs"},
       Land},
      {{"receives", {"adapter"}, {"adapter", "since", "data"}, "what the protocols received"},
       Receives},
      {{"wire", {"wire"}, {"wire", "since", "data"}, "what crossed the wire"}, Wire},
      {{"capture",
        {"path"},
        {"path", "stop", "wire"},
        "write what crosses the wire to a pcap file"},
       Capture},
      {{"advance", {}, {"us", "ms", "s"}, "move virtual time on"}, Advance},
      {{"time", {}, {}, "the virtual time"}, Time},
      {{"cable",
        {"adapter", "action"},
        {"adapter", "controller", "action"},
        "pull or plug a controller's cable, or show it"},
       CableCommand},
      {{"events", {}, {}, "status indications, the event log and wakes"}, Events},
      {{"registers",
        {"adapter", "bank", "numbers"},
        {"adapter", "controller", "bank", "numbers"},
        "a controller's CSRs or BCRs as the hardware holds them"},
       Registers},
      {{"pci-config",
        {"adapter"},
        {"adapter", "controller"},
        "a controller's PCI configuration space"},
       PciConfig},
      {{"chipset", {}, {}, "the chipset's power-management function and registers"},
       ChipsetCommand},
      {{"fault",
        {"adapter", "kind"},
        {"adapter", "controller", "kind", "outcome", "flags", "abilities"},
        "inject a hardware fault into a controller"},
       Fault},
      {{"fail-call",
        {"service", "nth"},
        {"service", "nth"},
        "make the Nth call of a platform service from now on fail"},
       FailCall},
      {{"interrupts",
        {"mode"},
        {"mode", "seed", "chance"},
        "deliver interrupts at every register access, or at random ones"},
       Interrupts},
      {{"vxd-call",
        {"service"},
        {"device", "service", "eax", "ebx", "ecx", "edx", "esi", "edi", "ebp"},
        "call a virtual device's service as another virtual device (Windows 9x)"},
       VxdCall},
      {{"vxd-request",
        {"code"},
        {"oid", "code", "value", "value_high", "data", "length", "buffer_length", "eax", "kind",
         "address", "ether_type", "protocol", "destination_port", "source_port", "ip", "priority",
         "clear"},
        "call the driver's service 1 with a request block, as another virtual device (Windows 9x)"},
       VxdRequest},
      {{"vxd-blocks", {}, {}, "the device blocks the VMM knows (Windows 9x)"}, VxdBlocks},
      {{"vxd-calls", {}, {}, "calls made to other virtual devices (Windows 9x)"}, VxdCalls},
      {{"verifier", {}, {}, "what the verifier and the models reported"}, Verifier},
      {{"quit", {}, {}, "stop the server"}, Quit},
  };
  return table;
}

// The match is exact, including case. nullptr means there is no such command, and both callers
// test for it.
const Command* FindCommand(std::string_view name) {
  for (const Command& command : CommandTable()) {
    if (name == command.info.name) return &command;
  }
  return nullptr;
}

std::string CommandNames() {
  std::vector<std::string> names;
  for (const Command& command : CommandTable()) names.emplace_back(command.info.name);
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

const std::vector<CommandInfo>& Commands() {
  // A copy of the table without the handlers, whose types are local to this source. It is made
  // once, so the returned reference stays valid.
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> list;
    for (const Command& command : CommandTable()) list.push_back(command.info);
    return list;
  }();
  return infos;
}

// ---- dispatch -----------------------------------------------------------------------

Json Dispatcher::Handle(const Json& request, const ProgressSink& progress) {
  Json answer;
  // Copied before anything can fail, so that error answers carry the id too. A request that is not
  // an object has none.
  Json id = request.is_object() && request.contains("id") ? request["id"] : Json(nullptr);
  try {
    if (!request.is_object()) throw ProtocolError("a request must be a JSON object");
    if (!request.contains("cmd") || !request["cmd"].is_string()) {
      throw ProtocolError("a request names its command in \"cmd\"");
    }
    const std::string name = request["cmd"].get<std::string>();
    const Command* command = FindCommand(name);
    if (command == nullptr) {
      throw ProtocolError(
          fmt::format("unknown command \"{}\" (the commands are {})", name, CommandNames()));
    }
    for (const auto& [key, value] : request.items()) {
      // These three belong to the protocol itself, so no command lists them among its arguments.
      if (key == "cmd" || key == "id" || key == "progress") continue;
      const auto& allowed = command->info.arguments;
      // A name the command does not list is refused, so that a misspelled argument is not silently
      // ignored. key is a structured binding, which C++17 does not let a lambda capture directly,
      // so it is captured under another name.
      if (std::find_if(allowed.begin(), allowed.end(), [&argument = key](const char* a) {
            return argument == a;
          }) == allowed.end()) {
        throw ProtocolError(
            fmt::format("{}: unknown argument \"{}\" ({})", name, key,
                        allowed.empty() ? std::string("it takes none")
                                        : fmt::format("it takes {}", fmt::join(allowed, ", "))));
      }
    }
    // Whatever is not the JSON value true counts as no; a wrong type is not an error here.
    const bool wants_progress = request.contains("progress") && request["progress"].is_boolean() &&
                                request["progress"].get<bool>();
    // An empty function, which handlers recognize with if (c.progress). It needs a name because
    // Context keeps a reference to whichever of the two is chosen.
    const ProgressSink none;
    Args args(request, command->info.name);
    Context context{session_, args, wants_progress ? progress : none, quit_};
    answer = command->handler(context);
    // Added after the handler has returned, so a handler supplies only its own fields and cannot
    // leave "ok" out.
    answer["ok"] = true;
    answer["cmd"] = name;
  } catch (const std::exception& error) {
    // Replaces the answer as a whole. A caller sees either a full result or ok false with the
    // reason; effects that the handler had on the session before it failed are not undone.
    answer = {{"ok", false}, {"error", error.what()}};
  }
  // An id of null is treated like none and is not sent back.
  if (!id.is_null()) answer["id"] = id;
  return answer;
}

Json Dispatcher::HandleLine(std::string_view line, const ProgressSink& progress) {
  Json request;
  try {
    // Only the parsing is guarded here, as Handle turns failures into answers itself. A line that
    // does not parse has no id that could be sent back.
    request = Json::parse(line);
  } catch (const Json::parse_error& error) {
    return {{"ok", false}, {"error", fmt::format("not a JSON request: {}", error.what())}};
  }
  return Handle(request, progress);
}

// ---- requests from words ----------------------------------------------------------

namespace {

Json WordValue(const std::string& text) {
  // Returned early because front() of an empty string is undefined.
  if (text.empty()) return text;
  const char first = text.front();
  // Only words that look like JSON are parsed. Up to 18 digits always fit 64 bits, since 10^18 is
  // below 2^63; a longer run, such as a frame typed in digits, stays text and keeps every digit.
  // "0x40", "-5" and "0.25" stay text too and are left to the readers in Args.
  if (first == '[' || first == '{' || first == '"' || text == "true" || text == "false" ||
      text == "null" ||
      (text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos)) {
    try {
      return Json::parse(text);
    } catch (const Json::parse_error&) {
      // Only a broken list or object is an error. "0080" is not valid JSON because of its leading
      // zeros and falls through as text, which keeps those zeros for hex arguments.
      if (first == '[' || first == '{') {
        throw ProtocolError(fmt::format("\"{}\" looks like JSON but does not parse", text));
      }
    }
  }
  return text;
}

}  // namespace

Json RequestFromWords(const std::vector<std::string>& words) {
  if (words.empty()) throw ProtocolError("no command given");
  const Command* command = FindCommand(words[0]);
  if (command == nullptr) {
    throw ProtocolError(
        fmt::format("unknown command \"{}\" (the commands are {})", words[0], CommandNames()));
  }
  // "query 0 OID_GEN_LINK_SPEED length=8" becomes cmd query, adapter 0, oid OID_GEN_LINK_SPEED and
  // length 8. Names written with = are not checked here, as Handle does that for every request.
  Json request = {{"cmd", words[0]}};
  std::size_t positional = 0;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    const auto equals = word.find('=');
    // The first = ends the name, so the value may contain more of them. A word that begins with =,
    // { or [ is taken as a value without a name, since JSON text can have an = inside it.
    if (equals != std::string::npos && equals > 0 && word[0] != '{' && word[0] != '[') {
      const std::string name = word.substr(0, equals);
      const Json value = WordValue(word.substr(equals + 1));
      const auto dot = name.find('.');
      if (dot == std::string::npos) {
        request[name] = value;
      } else {
        // One level of nesting: parameters.Speed=5 sets "Speed" inside "parameters" and creates
        // that object at its first use. Only the first dot splits, so later ones belong to the
        // inner name.
        request[name.substr(0, dot)][name.substr(dot + 1)] = value;
      }
      continue;
    }
    if (positional >= command->info.positional.size()) {
      throw ProtocolError(
          fmt::format("{}: too many words at \"{}\" (it takes {} without a name)", words[0], word,
                      command->info.positional.empty()
                          ? std::string("none")
                          : fmt::format("{}", fmt::join(command->info.positional, ", "))));
    }
    // Places are filled by counting the unnamed words, and a named argument does not use one up:
    // in "query oid=1 0" the 0 is still the adapter.
    request[command->info.positional[positional++]] = WordValue(word);
  }
  return request;
}

std::optional<Json> RequestFromLine(std::string_view line) {
  const auto start = line.find_first_not_of(" \t\r");
  // A blank line or one that begins with # is no request but no error either, so the caller can
  // skip it and read on.
  if (start == std::string_view::npos || line[start] == '#') return std::nullopt;
  line.remove_prefix(start);
  // Takes off the carriage return of a CRLF line too, which would otherwise become part of the
  // last word.
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.remove_suffix(1);
  }
  // The character found at start is not a blank, so the trimming has left at least that one and
  // front() is valid.
  if (line.front() == '{') {
    try {
      return Json::parse(line);
    } catch (const Json::parse_error& error) {
      throw ProtocolError(fmt::format("not a JSON request: {}", error.what()));
    }
  }
  std::vector<std::string> words;
  std::string word;
  // Quotes outside JSON group a word and are dropped: path="my file" gives the word path=my file.
  // Inside a list or object they are kept, because the JSON parser needs them.
  bool quoted = false;
  // Set by a quote as well as by an ordinary character, so that "" makes an empty word and not
  // none.
  bool in_word = false;
  int depth = 0;  // inside a JSON list or object, whose quotes are its own
  for (char ch : line) {
    // Brackets inside quotes are plain text and leave the depth alone. A closing one too many does
    // not take it below 0.
    if (!quoted && (ch == '[' || ch == '{')) ++depth;
    if (!quoted && (ch == ']' || ch == '}') && depth > 0) --depth;
    if (ch == '"') {
      quoted = !quoted;
      in_word = true;
      if (depth == 0) continue;
    }
    // A blank outside quotes ends the word at any depth, so JSON typed as a word must have no
    // blanks outside its strings: [1,2] and not [1, 2].
    if (!quoted && (ch == ' ' || ch == '\t')) {
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    word += ch;
    in_word = true;
  }
  // An open quote would have drawn the rest of the line, blanks included, into one word, so the
  // line is refused instead.
  if (quoted) throw ProtocolError("a double quote is not closed");
  // The trimmed line has no blank after its last word, so that word is added here and not in the
  // loop.
  if (in_word) words.push_back(word);
  return RequestFromWords(words);
}

}  // namespace vr::tool
