/*
 * Turns the JSON answers of the tool's commands into text for a reader. AnswerText deals with
 * errors first, then picks a formatter by the command's name, and leaves commands without one to
 * Generic. The formatters keep no state and build their lines from a few small helpers that print
 * single values, with a dash for null. Fields read with [] must be present in the answer, since a
 * const Json cannot supply a missing key; optional ones are tested with contains or read with
 * value. ProgressText stands apart and formats the progress of a running command.
 */
#include "vrnic/answer_text.h"

#include <fmt/format.h>

#include <map>

namespace vr::tool {

namespace {

// Strings are unwrapped because dump would put them in quotes. Numbers, arrays and objects do go
// through dump, so 42 prints as 42 and a list as JSON.
std::string Str(const Json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "yes" : "no";
  return v.dump();
}

// Four digits is a minimum width, not a mask: 42 prints as 0x002A, and a value above 0xFFFF keeps
// its extra digits. Anything but a number goes through Str, so null becomes a dash and text that
// is already formatted passes unchanged.
std::string Hex16(const Json& v) {
  return v.is_number() ? fmt::format("0x{:04X}", v.get<std::uint64_t>()) : Str(v);
}

std::string Hex32(const Json& v) {
  return v.is_number() ? fmt::format("0x{:08X}", v.get<std::uint64_t>()) : Str(v);
}

// Right-aligned to twelve places so that times line up down a list.
std::string Time(const Json& v) {
  return fmt::format("{:>12} us", Str(v));
}

// A status object is shown by its name alone, without its code. A null or plain status is accepted
// too.
std::string Status(const Json& status) {
  if (!status.is_object()) return Str(status);
  return Str(status["name"]);
}

// Hex text in groups of two digits, at most `limit` bytes shown.
std::string Bytes(const Json& v, std::size_t limit = 32) {
  // A null arrives here as a single dash, which is too short for a pair of digits, so the result
  // is empty.
  const std::string text = Str(v);
  std::string out;
  // i counts digits and limit counts bytes, hence i / 2. With limit 2, "0a1b2c" gives "0a 1b ...
  // (3 bytes)". An odd digit at the end is dropped.
  for (std::size_t i = 0; i + 1 < text.size() && i / 2 < limit; i += 2) {
    if (!out.empty()) out += ' ';
    out += text.substr(i, 2);
  }
  if (text.size() / 2 > limit) out += fmt::format(" ... ({} bytes)", text.size() / 2);
  return out;
}

// Formats both a fresh query or set and an entry of the request log. The text ends with a line
// break on both return paths, which Requests relies on.
std::string Request(const Json& a) {
  const bool query = Str(a["kind"]) == "query";
  std::string text =
      fmt::format("{} {} {} (buffer {}): {}", a["adapter"].get<std::string>(), Str(a["kind"]),
                  Str(a["oid"]), Str(a["length"]), Status(a["status"]));
  // A query writes into the caller's buffer and a set reads from it, so the two kinds carry their
  // count under different keys.
  text += fmt::format(", {} {}, bytes needed {}", query ? "bytes written" : "bytes read",
                      Str(a[query ? "bytes_written" : "bytes_read"]), Str(a["bytes_needed"]));
  // The first decoded form that is present wins: a list of OIDs, text, an address, then a number,
  // shown as 1500 (0x5DC). If none fits, the raw data is printed, up to 64 bytes.
  if (a.contains("answer")) {
    const Json& answer = a["answer"];
    if (answer.contains("oids")) {
      text += "\n";
      for (const Json& oid : answer["oids"]) text += fmt::format("  {}\n", Str(oid));
      return text;
    }
    if (answer.contains("text")) {
      text += fmt::format("\n  \"{}\"", Str(answer["text"]));
    } else if (answer.contains("address")) {
      text += fmt::format("\n  {}", Str(answer["address"]));
    } else if (answer.contains("value")) {
      text += fmt::format("\n  {} (0x{:X})", Str(answer["value"]),
                          answer["value"].get<std::uint64_t>());
    } else {
      text += fmt::format("\n  {}", Bytes(a["data"], 64));
    }
  }
  return text + "\n";
}

// The header and the rows repeat the same column widths in two format strings, so a change to one
// must be made in the other.
std::string Adapters(const Json& a) {
  std::string text = fmt::format(
      "{:<3} {:<10} {:<4} {:<9} {:<4} {:>4} {:>7} {:>6} {:>3}  {:<17}  {}\n", "#", "adapter", "up",
      "controller", "bus", "slot", "variant", "I/O", "IRQ", "station address", "initialize");
  for (const Json& e : a["adapters"]) {
    const bool up = e["up"].get<bool>();
    // The columns that depend on a running adapter are looked up only if it is up. This matters
    // most for the I/O base, whose conversion to a number would throw on null. The initialize
    // status is printed either way, as it tells why an adapter is down.
    text += fmt::format("{:<3} {:<10} {:<4} {:<9} {:<4} {:>4} {:>7} {:>6} {:>3}  {:<17}  {}\n",
                        Str(e["index"]), Str(e["name"]), up ? "yes" : "no", Str(e["controller"]),
                        up ? Str(e["bus"]) : "-", up ? Str(e["slot"]) : "-",
                        up ? Str(e["variant"]) : "-",
                        up ? fmt::format("0x{:X}", e["io_base"].get<std::uint64_t>()) : "-",
                        up ? Str(e["interrupt_level"]) : "-", up ? Str(e["current_address"]) : "-",
                        e["initialize"].is_null() ? "-" : Status(e["initialize"]));
  }
  return text;
}

// Checks for failure in two layers: first the NDIS status of the request, then the refusal that
// the driver records inside a request that NDIS reports as successful. Only after both is the
// answer looked at.
std::string Private(const Json& a) {
  std::string text = fmt::format("{} private request {} ({}): ", Str(a["adapter"]), Str(a["name"]),
                                 Str(a["code"]));
  if (Str(a["status"]["name"]) != "NDIS_STATUS_SUCCESS") {
    return text + Status(a["status"]) + "\n";
  }
  // The field is optional, and its absence counts as not refused.
  if (a.value("refused", false)) return text + "refused (record status 0xFFFF)\n";
  if (!a.contains("answer") || a["answer"].empty()) return text + "done\n";
  std::vector<std::string> parts;
  for (const auto& [key, value] : a["answer"].items()) {
    // A plain number needs no label and is shown in both bases, 16 as 16 (0x10). Other entries
    // keep their key in front.
    if (key == "value" && value.is_number()) {
      parts.push_back(
          fmt::format("{} (0x{:X})", value.get<std::uint64_t>(), value.get<std::uint64_t>()));
    } else {
      parts.push_back(fmt::format("{} {}", key, Str(value)));
    }
  }
  return text + fmt::format("{}\n", fmt::join(parts, ", "));
}

std::string Registers(const Json& a) {
  std::string text =
      fmt::format("{} ({}), {} as the controller holds them; RAP {}\n", Str(a["name"]),
                  Str(a["controller"]), Str(a["bank"]), Str(a["rap"]));
  // Any bank other than csr is labelled BCR.
  const std::string bank = Str(a["bank"]) == "csr" ? "CSR" : "BCR";
  for (const Json& r : a["registers"]) {
    text += fmt::format("  {}{:<3} {}\n", bank, Str(r["number"]), Hex16(r["value"]));
  }
  text +=
      fmt::format("  initialized {}, wake-up packet mode {}, interrupt request {}\n",
                  Str(a["initialized"]), Str(a["wake_packet_mode"]), Str(a["interrupt_request"]));
  return text;
}

// The frame bytes are optional in an entry, and at most 16 of them are shown to keep it on one
// line. An empty list gives a sentence instead of blank output.
std::string Receives(const Json& a) {
  std::string text;
  for (const Json& r : a["receives"]) {
    text += fmt::format("{:>4} {} {:<10} {:>5} bytes  indication {:<4} {}\n", Str(r["index"]),
                        Time(r["time_us"]), Str(r["adapter"]), Str(r["length"]),
                        Str(r["indication"]), r.contains("data") ? Bytes(r["data"], 16) : "");
  }
  return text.empty() ? "nothing received\n" : text;
}

std::string WireText(const Json& a) {
  std::string text;
  for (const Json& c : a["crossings"])
    text += fmt::format("{:>4} {}\n", Str(c["index"]), Str(c["text"]));
  return text.empty() ? "nothing crossed the wire\n" : text;
}

// Prints three lists, each under its own heading. The headings appear even when a list is empty,
// so that a reader can see that nothing was recorded.
std::string Events(const Json& a) {
  std::string text = "status indications:\n";
  for (const Json& s : a["status_indications"]) {
    text +=
        fmt::format("  {} {:<10} {}\n", Time(s["time_us"]), Str(s["adapter"]), Status(s["status"]));
  }
  text += "event log:\n";
  for (const Json& e : a["event_log"]) {
    // fmt::join only refers to the vector, so it has to live until format has returned.
    std::vector<std::string> values;
    for (const Json& v : e["values"]) values.push_back(Str(v));
    text += fmt::format("  {} {:<10} {} {} {}\n", Time(e["time_us"]), Str(e["adapter"]),
                        Str(e["code"]), Str(e["name"]), fmt::join(values, " "));
  }
  text += "wakes:\n";
  for (const Json& w : a["wakes"]) {
    text += fmt::format("  {} {} (slot {})\n", Time(w["time_us"]), Str(w["controller"]),
                        Str(w["slot"]));
  }
  return text;
}

std::string Requests(const Json& a) {
  std::string text;
  for (const Json& r : a["requests"]) {
    // No line break is added here because Request ends with one. Its further lines, such as a
    // decoded answer, follow below the entry.
    text += fmt::format("{:>4} {:<6} {}", Str(r["index"]), Str(r["by"]), Request(r));
  }
  return text.empty() ? "no requests\n" : text;
}

std::string Help(const Json& a) {
  std::string text;
  for (const Json& c : a["commands"]) {
    std::vector<std::string> arguments;
    for (const Json& arg : c["arguments"]) arguments.push_back(Str(arg));
    text += fmt::format("  {:<16} {}\n", Str(c["name"]), Str(c["summary"]));
    // Arguments go on a line of their own, indented by an empty field as wide as the name column.
    // Commands without arguments get no such line.
    if (!arguments.empty())
      text += fmt::format("  {:<16}   ({})\n", "", fmt::join(arguments, ", "));
  }
  return text;
}

// Prints the decoded header fields first and then a dump of the raw bytes. The class code gets six
// digits because it is three bytes wide in PCI configuration space, and the power state is put
// behind a D, so 3 reads as D3.
std::string PciConfig(const Json& a) {
  std::string text = fmt::format(
      "{} ({}): vendor {} device {} revision {} class {}\n"
      "  command {} status {} BAR0 {} BAR1 {} interrupt line {}\n"
      "  power management: control/status {} (D{}), PME enabled {}, PME status {}\n",
      Str(a["name"]), Str(a["controller"]), Hex16(a["vendor_id"]), Hex16(a["device_id"]),
      Str(a["revision"]), fmt::format("0x{:06X}", a["class_code"].get<std::uint64_t>()),
      Hex16(a["command"]), Hex16(a["status"]), Hex32(a["bar0"]), Hex32(a["bar1"]),
      Str(a["interrupt_line"]), Hex16(a["pm_control_status"]), Str(a["power_state"]),
      Str(a["pme_enabled"]), Str(a["pme_status"]));
  const std::string bytes = Str(a["bytes"]);
  // One row is 16 bytes, which is 32 hex digits. Row 2 starts at digit 64 and is labelled 20, its
  // byte offset in hex. The dump stops after 256 bytes, or sooner if the text is shorter, and
  // substr cuts a partial last row.
  for (std::size_t row = 0; row < 16 && row * 32 < bytes.size(); ++row) {
    text += fmt::format("  {:02X}: {}\n", row * 16, Bytes(Json(bytes.substr(row * 32, 32)), 16));
  }
  return text;
}

// Returns one line without a line break, as the callers place it inside lines of their own. The
// carry flag must be a boolean, since get would throw on anything else.
std::string VxdRegisters(const Json& r) {
  return fmt::format("EAX {} EBX {} ECX {} EDX {} ESI {} EDI {} EBP {} carry {}", Hex32(r["eax"]),
                     Hex32(r["ebx"]), Hex32(r["ecx"]), Hex32(r["edx"]), Hex32(r["esi"]),
                     Hex32(r["edi"]), Hex32(r["ebp"]), r["carry"].get<bool>() ? "set" : "clear");
}

// Serves two commands. The part from the OID on appears only if the answer has that key, while the
// violations list is read in either case and adds nothing when empty.
std::string VxdCall(const Json& a) {
  std::string text =
      fmt::format("device {} service {}\n  entry {}\n  exit  {}\n", Hex16(a["device"]),
                  Str(a["service"]), VxdRegisters(a["entry"]), VxdRegisters(a["exit"]));
  if (a.contains("oid")) {
    text += fmt::format("  {} {} ({}): {}, count {}, record status {}\n", Str(a["oid"]),
                        Str(a["name"]), Str(a["code"]), Status(a["status"]), Hex32(a["count"]),
                        Hex16(a["record_status"]));
    if (a.contains("answer")) text += fmt::format("  answer {}\n", a["answer"].dump());
  }
  for (const Json& v : a["violations"]) text += fmt::format("  violation: {}\n", Str(v));
  return text;
}

std::string VxdBlocks(const Json& a) {
  std::string text = fmt::format("{:<8} {:<10} {:>7} {:>8} {:>10}  {}\n", "device", "name",
                                 "version", "services", "init order", "registered");
  for (const Json& b : a["blocks"]) {
    // The quotes are joined to the name before it is padded, so they mark where the name ends, and
    // blanks that belong to it can be seen.
    text +=
        fmt::format("{:<8} {:<10} {:>7} {:>8} {:>10}  {}\n", Hex16(b["device"]),
                    "\"" + Str(b["name"]) + "\"", Str(b["version"]), Str(b["services"]),
                    Hex32(b["init_order"]), b["registered"].get<bool>() ? "by a driver" : "host");
  }
  return text;
}

std::string VxdCalls(const Json& a) {
  std::string text = fmt::format("companion 0x9625 {}:\n",
                                 a["companion_loaded"].get<bool>() ? "loaded" : "not loaded");
  for (const Json& c : a["companion_calls"]) {
    text += fmt::format("  service {} with {}\n", Str(c["service"]), VxdRegisters(c["entry"]));
  }
  text += "shell broadcast hooks:\n";
  for (const Json& h : a["shell_hooks"]) {
    text += fmt::format("  handle {} call order {}\n", Str(h["handle"]), Hex32(h["call_order"]));
  }
  return text;
}

// The fallback for commands without a layout of their own. It prints key and value pairs on one
// line and skips the keys that only frame the answer. With just an adapter entry besides those,
// the text is "adapter VRNICm41"; with nothing left it is "done".
std::string Generic(const Json& a) {
  std::vector<std::string> parts;
  for (const auto& [key, value] : a.items()) {
    if (key == "ok" || key == "cmd" || key == "id") continue;
    // Must come before the next test, which would also match a status object and print it as raw
    // JSON.
    if (value.is_object() && value.contains("name") && value.contains("code")) {
      parts.push_back(fmt::format("{} {}", key, Str(value["name"])));
    } else if (value.is_array() || value.is_object()) {
      parts.push_back(fmt::format("{} {}", key, value.dump()));
    } else {
      parts.push_back(fmt::format("{} {}", key, Str(value)));
    }
  }
  return parts.empty() ? "done\n" : fmt::format("{}\n", fmt::join(parts, ", "));
}

}  // namespace

std::string AnswerText(const Json& answer) {
  // Comes first because an error answer need not have the fields that the formatters read. An
  // answer without ok is treated as an error, and one without a message prints a question mark.
  if (!answer.value("ok", false)) return fmt::format("error: {}\n", answer.value("error", "?"));
  // An answer that names no command matches none of the cases below and ends in Generic.
  const std::string cmd = answer.value("cmd", "");
  if (cmd == "help") return Help(answer);
  if (cmd == "adapters") return Adapters(answer);
  if (cmd == "query" || cmd == "set") return Request(answer);
  if (cmd == "requests") return Requests(answer);
  if (cmd == "private") return Private(answer);
  if (cmd == "registers") return Registers(answer);
  if (cmd == "receives") return Receives(answer);
  if (cmd == "wire") return WireText(answer);
  if (cmd == "events") return Events(answer);
  if (cmd == "pci-config") return PciConfig(answer);
  if (cmd == "vxd-call" || cmd == "vxd-request") return VxdCall(answer);
  if (cmd == "vxd-blocks") return VxdBlocks(answer);
  if (cmd == "vxd-calls") return VxdCalls(answer);
  if (cmd == "private-codes") {
    std::string text;
    for (const Json& c : answer["codes"]) {
      text += fmt::format("  {:>2} {:<22} {}\n", Str(c["code"]), Str(c["name"]), Str(c["meaning"]));
    }
    return text;
  }
  if (cmd == "verifier") {
    // The complaints are read only when the answer is not clean.
    if (answer["clean"].get<bool>()) return "verifier: clean\n";
    std::string text = "verifier:\n";
    for (const Json& c : answer["complaints"]) text += fmt::format("  {}\n", Str(c));
    return text;
  }
  if (cmd == "quit") return "server stopping\n";
  return Generic(answer);
}

// Returns a line without a line break, so the caller decides how it is ended or overwritten.
// Missing counts are taken as zero.
std::string ProgressText(const std::string& command, const Json& progress) {
  const double done = progress.value("done", 0.0);
  const double total = progress.value("total", 0.0);
  const std::string unit = progress.value("unit", "");
  // A total of zero would mean dividing by zero and is shown as 100%. The cast cuts off the
  // fraction, so 2 of 3 gives 66%, and 100% is not shown before the work is done.
  const int percent = total > 0 ? static_cast<int>(100.0 * done / total) : 100;
  // Microseconds are turned into seconds: 2500000 of 10000000 reads as 2.5 s of 10.0 s (25%).
  if (unit == "us") {
    return fmt::format("{}: {:.1f} s of {:.1f} s ({}%)", command, done / 1e6, total / 1e6, percent);
  }
  return fmt::format("{}: {:.0f} of {:.0f} {} ({}%)", command, done, total, unit, percent);
}

}  // namespace vr::tool
