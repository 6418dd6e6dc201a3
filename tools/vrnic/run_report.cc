/*
 * Builds the report on a session as titled tables, either printed as text or stored in a JSON
 * document. A table method first calls Title, which sets section_, then fills a Table from the
 * session's state, from requests the driver answers on the spot, or from records the caller hands
 * in, and ends in Emit or, with nothing to list, in a Note. Title, Emit and Note alone look at
 * document_, so the code that fills the tables is the same for both outputs. Driver figures come
 * by two routes, Query32 for standard OIDs and Private for numbered private codes, and both tell a
 * refusal apart from a zero.
 */
#include "vrnic/run_report.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <cstring>
#include <tuple>

#include "ndis/ndis_library.h"
#include "tarvo.h"
#include "vrnic/frames.h"
#include "vrnic/table.h"
#include "vrnic/names.h"

namespace vr::tool {

namespace {

using Align = Table::Align;

constexpr hw::Microseconds kMicrosecondsPerSecond = 1'000'000;

// Reads six bytes from the pointer, so the caller must pass a whole station address.
std::string Address(const UCHAR* a) {
  return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", a[0], a[1], a[2], a[3], a[4],
                     a[5]);
}

// The cast to ULONG in the default case matters because NDIS_STATUS is signed: 0xC0000001 would
// otherwise be formatted as a negative number, "-3FFFFFFF".
std::string StatusText(NDIS_STATUS status) {
  switch (status) {
    case NDIS_STATUS_MEDIA_CONNECT:
      return "media connect";
    case NDIS_STATUS_MEDIA_DISCONNECT:
      return "media disconnect";
    default:
      return fmt::format("status 0x{:08X}", static_cast<ULONG>(status));
  }
}

// A code not listed here gives an empty text, not an error; EventLog prints the number in hex
// beside it, so the entry can still be identified.
std::string ErrorCodeText(NDIS_ERROR_CODE code) {
  switch (code) {
    case NDIS_ERROR_CODE_RESOURCE_CONFLICT:
      return "resource conflict";
    case NDIS_ERROR_CODE_OUT_OF_RESOURCES:
      return "out of resources";
    case NDIS_ERROR_CODE_HARDWARE_FAILURE:
      return "hardware failure";
    case NDIS_ERROR_CODE_ADAPTER_NOT_FOUND:
      return "adapter not found";
    case NDIS_ERROR_CODE_INTERRUPT_CONNECT:
      return "interrupt connect";
    case NDIS_ERROR_CODE_DRIVER_FAILURE:
      return "driver failure";
    case NDIS_ERROR_CODE_TIMEOUT:
      return "time-out";
    case NDIS_ERROR_CODE_NETWORK_ADDRESS:
      return "network address";
    case NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION:
      return "unsupported configuration";
    case NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER:
      return "missing configuration parameter";
    case NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS:
      return "bad I/O base address";
    default:
      return "";
  }
}

// One private request of the 24-byte layout: the answer's two halves, or nothing when the
// driver refused the code.
struct PrivateAnswer {
  ULONG low = 0;
  ULONG high = 0;
  std::array<std::uint8_t, TARVO_PRIVATE_DATA_LENGTH> data{};
};
// Sends one private request and unpacks the reply. The input travels in ValueLow, the same field
// the low half of the answer comes back in, so the record is filled again from the reply before
// anything is read. The result is empty in three cases: the request failed, the reply is shorter
// than the record, or the record's own Status is not done.
std::optional<PrivateAnswer> Private(Session& session, std::size_t adapter, USHORT code,
                                     ULONG input = 0) {
  TARVO_PRIVATE_REQUEST record{};
  record.Code = code;
  record.u.Query.ValueLow = input;
  // The record goes out as plain bytes of the fixed request length. It was zeroed above, so fields
  // not set here are sent as 0 and not as leftover stack contents.
  std::vector<std::uint8_t> bytes(TARVO_PRIVATE_REQUEST_LENGTH);
  std::memcpy(bytes.data(), &record, bytes.size());
  ndis::InformationRequest r = session.PrivateRequest(adapter, bytes);
  if (r.status != NDIS_STATUS_SUCCESS || r.buffer.size() < TARVO_PRIVATE_REQUEST_LENGTH) {
    return std::nullopt;
  }
  std::memcpy(&record, r.buffer.data(), TARVO_PRIVATE_REQUEST_LENGTH);
  // NDIS success and the Status inside the record are separate verdicts; the values are used only
  // when both are good.
  if (record.Status != TARVO_PRIVATE_STATUS_DONE) return std::nullopt;
  PrivateAnswer answer{record.u.Query.ValueLow, record.u.Query.ValueHigh, {}};
  std::memcpy(answer.data.data(), record.u.Query.Data, answer.data.size());
  return answer;
}

// Shows the low half alone, so it suits codes whose count fits 32 bits. A refused code gives "-",
// which a reader can tell from a counter that stands at 0.
std::string Counter32(Session& session, std::size_t adapter, USHORT code) {
  auto answer = Private(session, adapter, code);
  return answer ? fmt::format("{}", answer->low) : "-";
}

// The high half is widened to 64 bits before the shift, because shifting a 32-bit value by 32 is
// undefined. With high 1 and low 5 the result is 4294967301.
std::string Counter64(Session& session, std::size_t adapter, USHORT code) {
  auto answer = Private(session, adapter, code);
  return answer ? fmt::format("{}", std::uint64_t{answer->high} << 32 | answer->low) : "-";
}

// Private request codes the counters table shows.
constexpr USHORT kTxOkFrames = 3;
constexpr USHORT kTxOkBytes = 4;
constexpr USHORT kRxOkFrames = 5;
constexpr USHORT kRxOkBytes = 6;
constexpr USHORT kTransmitErrorSum = 7;
constexpr USHORT kReceiveErrorSum = 8;
constexpr USHORT kDuplex = 14;
constexpr USHORT kResetCount = 21;
constexpr USHORT kMissedFrames = 37;
constexpr USHORT kRxCrcErrors = 52;
constexpr USHORT kLinkSpeed = 57;
constexpr USHORT kTaggingSwitch = 64;
// Sent as the input of code 64 when PrivateCounters reads the tagging state.
constexpr ULONG kTaggingQuery = 0;
// The answer to code 57 that Adapters shows as 10 Mbit/s; the next constant plays the same part
// for code 14 and full duplex.
constexpr ULONG kPrivateSpeed10 = 2;
constexpr ULONG kPrivateFullDuplex = 2;

}  // namespace

// The remainder is padded to six digits, without which the fraction would be wrong: 12000431 gives
// 12 and 431, printed as "12.000431 s" and not "12.431 s".
std::string Seconds(hw::Microseconds time) {
  return fmt::format("{}.{:06} s", time / kMicrosecondsPerSecond, time % kMicrosecondsPerSecond);
}

// The two kinds of controller treat a bad index differently: for PCI, at() throws when the index
// is out of range, while a legacy board past the end of legacy_wires counts as plugged into wire
// 0, so that list may be shorter than the list of boards.
std::size_t WireOf(const Session& session, std::size_t adapter) {
  const auto& controller = session.Adapter(adapter).controller;
  if (!controller) return 0;
  const MachineSpec& spec = session.Description().spec;
  if (controller->kind == ControllerRef::Kind::Pci) return spec.pci.at(controller->index).wire;
  return controller->index < spec.legacy_wires.size() ? spec.legacy_wires[controller->index] : 0;
}

// Must run before Emit, which files its table under the title kept in section_. The document gets
// an empty array at once, so a section that ends in a Note instead of a table still appears there,
// as []. Using a title twice in one document would wipe the earlier table.
void RunReport::Title(const std::string& title) {
  section_ = title;
  if (document_ != nullptr) {
    (*document_)["sections"][section_] = nlohmann::json::array();
    return;
  }
  fmt::print(out_, "\n{}\n", title);
}

// In a document the table replaces the empty array left by Title, so a second Emit under the same
// title overwrites the first; in the printed report both would appear.
void RunReport::Emit(const Table& table) {
  if (document_ != nullptr) {
    (*document_)["sections"][section_] = table.ToJson();
    return;
  }
  table.Print(out_);
}

// Text for a human reader is dropped when a document is being filled. Nothing a program needs
// should be given only in a note.
void RunReport::Note(const std::string& text) {
  if (document_ == nullptr) fmt::print(out_, "{}", text);
}

// Lets the caller add a table of its own through the same private steps. Unlike most tables here,
// an empty one is still emitted, with no replacement text.
void RunReport::Section(const std::string& title, const Table& table, const std::string& note) {
  Title(title);
  Emit(table);
  if (!note.empty()) Note(note);
}

// Rebuilds the port name of each adapter's controller and compares it as text, for example "slot
// 3" for PCI device 3 or "board 0x300" for a legacy board at I/O base 0x300. The format, with
// upper-case hex and no padding, must therefore match the names the crossings carry as their
// source; otherwise the port's own name is shown.
std::string RunReport::PortName(const std::string& port) const {
  const MachineSpec& spec = session_.Description().spec;
  for (std::size_t i = 0; i < session_.AdapterCount(); ++i) {
    const auto& controller = session_.Adapter(i).controller;
    if (!controller) continue;
    std::string name;
    if (controller->kind == ControllerRef::Kind::Pci) {
      name = fmt::format("slot {}", spec.pci.at(controller->index).device);
    } else {
      name = fmt::format("board 0x{:X}", spec.legacy.at(controller->index).io_base);
    }
    if (name == port) return session_.Adapter(i).name;
  }
  return port;
}

// Asks for a 32-bit value and returns it as decimal text, or "-" when the request fails or the
// reply holds fewer than four bytes. Callers compare this text directly, so its form matters to
// them.
std::string RunReport::Query32(std::size_t adapter, NDIS_OID oid) {
  const std::vector<std::uint8_t> room(sizeof(ULONG));
  ndis::InformationRequest r = session_.Query(adapter, oid, room);
  if (r.status != NDIS_STATUS_SUCCESS || r.buffer.size() < sizeof(ULONG)) return "-";
  ULONG value = 0;
  std::memcpy(&value, r.buffer.data(), sizeof value);
  return fmt::format("{}", value);
}

void RunReport::Adapters() {
  Title("adapters");
  Table table({{"#", Align::kRight},
               {"adapter"},
               {"bus"},
               {"slot", Align::kRight},
               {"variant", Align::kRight},
               {"PHY"},
               {"station address"},
               {"I/O"},
               {"IRQ", Align::kRight},
               {"wire", Align::kRight},
               {"link"},
               {"802.1p"},
               {"initialize"}});
  const MachineSpec& spec = session_.Description().spec;
  for (std::size_t i = 0; i < session_.AdapterCount(); ++i) {
    const AdapterState& state = session_.Adapter(i);
    // An adapter that is not up gets a row with its name and last initialization status, and the
    // blanks keep the row at the table's 13 columns. Skipping the rest means that neither its
    // driver record nor any request is touched.
    if (!state.up) {
      table.Add({fmt::format("{}", i), state.name, "", "", "", "", "", "", "", "", "", "",
                 state.last_initialize
                     ? fmt::format("failed 0x{:08X}", static_cast<ULONG>(*state.last_initialize))
                     : "not initialized"});
      continue;
    }
    const TARVO_ADAPTER& a = session_.Record(i);
    bool phy = false;
    // The PHY column comes from the machine description, and a legacy controller stays at "no".
    if (state.controller && state.controller->kind == ControllerRef::Kind::Pci) {
      phy = !spec.pci.at(state.controller->index).board.phys.empty();
    }
    std::string link = "down";
    // Query32 gives text, and "0" is the connected state. Any other answer, a refused request
    // ("-") included, leaves the link shown as down and saves the two private requests.
    if (Query32(i, OID_GEN_MEDIA_CONNECT_STATUS) == "0") {
      auto speed = Private(session_, i, kLinkSpeed);
      auto duplex = Private(session_, i, kDuplex);
      link = fmt::format("{} Mbit/s {}", speed && speed->low == kPrivateSpeed10 ? 10 : 100,
                         duplex && duplex->low == kPrivateFullDuplex ? "full" : "half");
    }
    // The bus is taken from what the driver recorded, not from the machine description. Slot and
    // variant are shown for PCI alone.
    const bool pci = a.BusFound == TARVO_BUS_PCI;
    table.Add({fmt::format("{}", i), state.name, BusName(a.BusFound),
               pci ? fmt::format("{}", a.SlotNumber) : "-",
               pci ? fmt::format("{}", a.ChipVariant) : "-", phy ? "yes" : "no",
               Address(a.CurrentAddress), fmt::format("0x{:04X}", a.IoBaseAddress),
               fmt::format("{}", a.InterruptLevel), fmt::format("{}", WireOf(session_, i)), link,
               a.Priority8021pEnabled != 0 ? "tagging" : "off", "success"});
  }
  Emit(table);
  Note(
      "  (link: as the driver finds it, by the PHY on variant 6; the other variants have "
      "no PHY to ask and report 10 Mbit/s)\n");
}

void RunReport::Rules() {
  // The rules as each adapter's configuration lists them; the driver reads them at its
  // initialization into one table for all its adapters.
  Title("802.1p rules (configuration values PriorityKeyNN)");
  Table table({{"value"}, {"text"}, {"adapters"}, {"meaning"}});
  // A list searched from the front, not a map, so that rows keep the order in which the rules are
  // first met across the adapters.
  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> rules;
  for (const AdapterInstance& instance : session_.Description().adapters) {
    for (int n = 1; n <= 50; ++n) {
      const std::string name = fmt::format("PriorityKey{:02}", n);
      const ndis::RegistryValue* value = instance.parameters.Find(name);
      // The values are read as an unbroken run from 01: with 01, 02 and 04 present, the listing
      // for this adapter ends after 02. A value of another type than string ends it too.
      if (value == nullptr || value->type != ndis::RegistryValue::Type::String) break;
      std::string text;
      // The registry text is UTF-16 and the table wants plain ASCII, so each code unit from 0x80
      // up becomes one '?'.
      for (char16_t c : value->text) text += c < 0x80 ? static_cast<char>(c) : '?';
      // Rows are merged on name and text together. Two adapters with the same PriorityKey01 share
      // one row, while a PriorityKey01 with a different text gets a row of its own.
      auto same = std::find_if(rules.begin(), rules.end(), [&](const auto& rule) {
        return std::get<0>(rule) == name && std::get<1>(rule) == text;
      });
      if (same == rules.end()) {
        rules.emplace_back(name, text, std::vector<std::string>{instance.name});
      } else {
        std::get<2>(*same).push_back(instance.name);
      }
    }
  }
  for (const auto& [name, text, adapters] : rules) {
    // Stays empty for a rule whose text equals none of the built-in ones.
    std::string meaning;
    for (const BuiltinRule& rule : BuiltinRules()) {
      if (text == rule.text) meaning = rule.meaning;
    }
    table.Add(
        {name, fmt::format("\"{}\"", text), fmt::format("{}", fmt::join(adapters, ", ")), meaning});
  }
  if (table.Empty()) {
    Note("  none configured\n");
    return;
  }
  Emit(table);
}

void RunReport::Events(const std::vector<RunAction>& actions) {
  Title("link and status events");
  // A common shape for events from three sources, so that they can be sorted on one time line.
  struct Event {
    hw::Microseconds time;
    std::string adapter;
    std::string what;
    std::string by;
  };
  std::vector<Event> events;
  for (const RunAction& action : actions) {
    events.push_back({action.time, action.adapter, action.what, "vrnic"});
  }
  for (const ndis::StatusIndication& s : session_.Host().Ndis().StatusIndications()) {
    events.push_back({s.time, s.adapter, StatusText(s.status), "driver: NdisMIndicateStatus"});
  }
  for (const WakeEvent& wake : session_.Host().WakeEvents()) {
    // A wake event carries a device number and no adapter name, so it is listed by slot.
    events.push_back({wake.time, fmt::format("slot {}", wake.device), "PME# (wake)", "controller"});
  }
  // The stable sort settles ties by the order of the loops above: at the same microsecond, an
  // action of the run comes before a driver status, and that before a wake. A pulled cable is thus
  // listed ahead of a disconnect reported at the same time.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.time < b.time; });
  Table table({{"time", Align::kRight}, {"adapter"}, {"event"}, {"by"}});
  for (const Event& e : events) table.Add({Seconds(e.time), e.adapter, e.what, e.by});
  if (table.Empty()) {
    Note("  none\n");
    return;
  }
  Emit(table);
}

void RunReport::EventLog() {
  Title("event log");
  const auto& log = session_.Host().Ndis().EventLog();
  if (log.empty()) {
    Note("  empty: no initialization failed\n");
    return;
  }
  Table table({{"time", Align::kRight}, {"adapter"}, {"code"}, {"meaning"}, {"values"}});
  for (const ndis::ErrorLogEntry& entry : log) {
    // The values of an entry share one cell, separated by spaces, so entries may carry any number
    // of them.
    table.Add({Seconds(entry.time), entry.adapter,
               fmt::format("0x{:08X}", static_cast<ULONG>(entry.code)), ErrorCodeText(entry.code),
               fmt::format("{}", fmt::join(entry.values, " "))});
  }
  Emit(table);
}

void RunReport::OidStatistics() {
  Title("statistics as NDIS reports them (information requests)");
  Table table({{"adapter"},
               {"XMIT_OK", Align::kRight},
               {"RCV_OK", Align::kRight},
               {"XMIT_ERROR", Align::kRight},
               {"RCV_ERROR", Align::kRight},
               {"RCV_NO_BUFFER", Align::kRight},
               {"RCV_CRC_ERROR", Align::kRight},
               {"LINK_SPEED", Align::kRight},
               {"MEDIA_CONNECT_STATUS"}});
  for (std::size_t i = 0; i < session_.AdapterCount(); ++i) {
    if (!session_.Adapter(i).up) continue;
    std::string speed = Query32(i, OID_GEN_LINK_SPEED);  // in units of 100 bit/s
    // The test for "-" must come first, since std::stoul throws on text without a number. An
    // answer of 1000000 is divided by 10000 and shown as 100 Mbit/s.
    if (speed != "-") speed = fmt::format("{} Mbit/s", std::stoul(speed) / 10000);
    // States 0 and 1 are put into words below; another number or the "-" of a refused request is
    // shown as it came.
    const std::string media = Query32(i, OID_GEN_MEDIA_CONNECT_STATUS);
    table.Add({session_.Adapter(i).name, Query32(i, OID_GEN_XMIT_OK), Query32(i, OID_GEN_RCV_OK),
               Query32(i, OID_GEN_XMIT_ERROR), Query32(i, OID_GEN_RCV_ERROR),
               Query32(i, OID_GEN_RCV_NO_BUFFER), Query32(i, OID_GEN_RCV_CRC_ERROR), speed,
               media == "0"   ? "connected"
               : media == "1" ? "disconnected"
                              : media});
  }
  Emit(table);
  Note(
      "  (the driver counts a frame sent when its transmit slot is used again, up to 128 "
      "frames later)\n");
}

void RunReport::PrivateCounters() {
  Title("statistics as the private request reports them (OID 0xFF010200)");
  Table table({{"adapter"},
               {"tx frames", Align::kRight},
               {"tx bytes", Align::kRight},
               {"rx frames", Align::kRight},
               {"rx bytes", Align::kRight},
               {"tx errors", Align::kRight},
               {"rx errors", Align::kRight},
               {"missed", Align::kRight},
               {"CRC", Align::kRight},
               {"resets", Align::kRight},
               {"tagging"}});
  for (std::size_t i = 0; i < session_.AdapterCount(); ++i) {
    if (!session_.Adapter(i).up) continue;
    // Kept as an optional so that the cell can tell three cases apart: "-" for a refused code,
    // "on" for a non-zero low half and "off" for zero.
    auto tagging = Private(session_, i, kTaggingSwitch, kTaggingQuery);
    // Each figure is a request of its own, so a row is not a snapshot taken at one instant. Codes
    // 4, 6, 7 and 21 are read with both halves, the others with the low half.
    table.Add({session_.Adapter(i).name, Counter32(session_, i, kTxOkFrames),
               Counter64(session_, i, kTxOkBytes), Counter32(session_, i, kRxOkFrames),
               Counter64(session_, i, kRxOkBytes), Counter64(session_, i, kTransmitErrorSum),
               Counter32(session_, i, kReceiveErrorSum), Counter32(session_, i, kMissedFrames),
               Counter32(session_, i, kRxCrcErrors), Counter64(session_, i, kResetCount),
               !tagging            ? "-"
               : tagging->low != 0 ? "on"
                                   : "off"});
  }
  Emit(table);
  Note(
      "  (codes 3 to 8, 37, 52, 21 and 64; tx and rx errors are the sums of codes 7 and "
      "8)\n");
}

void RunReport::Protocols() {
  Title("the bound protocols");
  Table table({{"adapter"},
               {"sent", Align::kRight},
               {"sent ok", Align::kRight},
               {"refused first", Align::kRight},
               {"still queued", Align::kRight},
               {"received", Align::kRight},
               {"bytes received", Align::kRight}});
  // Frames and bytes per adapter name, gathered in one pass over all receives instead of one pass
  // per adapter.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> received;
  for (const ndis::ReceiveIndication& r : session_.Receives()) {
    received[r.adapter].first += 1;
    received[r.adapter].second += r.data.size();
  }
  for (std::size_t i = 0; i < session_.AdapterCount(); ++i) {
    if (!session_.Adapter(i).up) continue;
    const auto& results = session_.SendResults(i);
    const auto ok = std::count_if(results.begin(), results.end(), [](const ndis::SendResult& r) {
      return r.status == NDIS_STATUS_SUCCESS;
    });
    // Counts sends that were refused at least once, whatever became of them later. A send refused
    // twice and then completed counts here and under "sent ok", so the columns do not add up to
    // "sent".
    const auto refused = std::count_if(results.begin(), results.end(),
                                       [](const ndis::SendResult& r) { return r.refusals > 0; });
    // Indexing the map creates a pair of zeros for an adapter that received nothing, so its row
    // shows 0 and no lookup can fail.
    const auto& [frames, bytes] = received[session_.Adapter(i).name];
    table.Add({session_.Adapter(i).name, fmt::format("{}", results.size()), fmt::format("{}", ok),
               fmt::format("{}", refused), fmt::format("{}", session_.Block(i).Protocol().Queued()),
               fmt::format("{}", frames), fmt::format("{}", bytes)});
  }
  Emit(table);
}

void RunReport::Crossings(const std::vector<std::pair<std::size_t, hw::Crossing>>& crossings) {
  Title("what crossed the wire");
  Table table({{"time", Align::kRight},
               {"wire", Align::kRight},
               {"from"},
               {"to"},
               {"802.1p", Align::kRight},
               {"bytes", Align::kRight},
               {"frame"}});
  // Rows follow the order of the list as given; nothing is sorted here, so the caller must pass
  // the crossings in time order.
  for (const auto& [wire, crossing] : crossings) {
    FrameReading reading = ReadFrame(crossing.bytes);
    // The comparison is on text and relies on ReadFrame writing addresses in lower case with
    // colons.
    std::string to = reading.destination == "ff:ff:ff:ff:ff:ff" ? "broadcast" : reading.destination;
    table.Add({Seconds(crossing.time), fmt::format("{}", wire), PortName(crossing.source), to,
               reading.priority ? fmt::format("{}", *reading.priority) : "-",
               fmt::format("{}", crossing.bytes.size()), reading.what});
  }
  if (table.Empty()) {
    Note("  nothing\n");
    return;
  }
  Emit(table);
  Note(
      "  (802.1p: the priority of the frame's 802.1Q tag, - when untagged; bytes as on the "
      "wire, FCS included)\n");
}

// Adds one frame to a tally the caller owns. It is static and needs no session, so a long run can
// count as it goes and drop the frames.
void RunReport::Count(Tally& tally, std::size_t wire, const hw::Crossing& crossing) {
  FrameReading reading = ReadFrame(crossing.bytes);
  // Indexing creates a zeroed count for a new key. Untagged frames get -1, which keeps them apart
  // from frames tagged with priority 0.
  TallyCount& count = tally[TallyKey{wire, crossing.source,
                                     reading.priority ? static_cast<int>(*reading.priority) : -1}];
  ++count.frames;
  count.bytes += crossing.bytes.size();
}

// The map's key order sorts the rows by wire, then by sender, then by priority, so a sender's
// untagged frames (-1, shown as "-") come before its tagged ones. The sort uses the raw port name,
// not the adapter name shown.
void RunReport::WireTally(const Tally& tally) {
  Title("what crossed the wires");
  Table table({{"wire", Align::kRight},
               {"from"},
               {"802.1p", Align::kRight},
               {"frames", Align::kRight},
               {"bytes", Align::kRight}});
  for (const auto& [key, count] : tally) {
    table.Add({fmt::format("{}", key.wire), PortName(key.source),
               key.priority < 0 ? "-" : fmt::format("{}", key.priority),
               fmt::format("{}", count.frames), fmt::format("{}", count.bytes)});
  }
  if (table.Empty()) {
    Note("  nothing\n");
    return;
  }
  Emit(table);
}

}  // namespace vr::tool
