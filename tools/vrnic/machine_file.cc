/*
 * Turns the TOML text of a machine file into a MachineDescription, or into an InputFileError that
 * points at the offending place. ParseMachineFile parses the text and ReadDescription walks the
 * tables from the root down, with a TableReader per section that records the keys asked for so
 * that Finish can refuse the rest. Order counts in that walk: host, wires and chipset are read
 * before the sections checked against them, and port clashes are looked for once all the boards
 * are known. A trial machine is then built and dropped, so that what its constructor refuses also
 * surfaces as an input error.
 */
#include "vrnic/machine_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include "machine/machine.h"
#include "phy/mii_registers.h"
#include "vrnic/input_file.h"

namespace vr::tool {

namespace {

// 1 MiB; a file of exactly this size is still read, one byte more is refused.
constexpr std::size_t kMachineFileLimit = std::size_t{1} << 20;
constexpr std::int64_t kRamMibMax = 1024;
constexpr std::int64_t kDelayMaxUs = 60'000'000;  // a minute of virtual time
// The range a legacy board's register window may lie in; the end is exclusive, so the last base
// for a 32-byte window is 0xFFFE0.
constexpr std::uint32_t kLegacyMemoryFirst = 0xA0000;
constexpr std::uint32_t kLegacyMemoryEnd = 0x100000;

struct AbilityName {
  std::string_view name;
  std::uint16_t bit;
};
// The technologies a PHY may have are the first five; a link partner may also offer pause.
constexpr AbilityName kAbilities[] = {
    {"10half", hw::mii::k10Half},
    {"10full", hw::mii::k10Full},
    {"100half", hw::mii::k100TxHalf},
    {"100full", hw::mii::k100TxFull},
    {"100t4", hw::mii::k100T4},
    {"pause", hw::mii::kPause},
    {"asym-pause", hw::mii::kAsymmetricPause},
};
// A prefix length into kAbilities: a new technology has to go in before "pause" and raise this
// count, or a PHY would not accept its name.
constexpr std::size_t kTechnologyNames = 5;

// Negative values print as their 64-bit two's complement: -1 gives 0x and sixteen F digits, 18
// characters, which still fits the buffer.
std::string Hex(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

const char* TypeName(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    default:
      return "a date or time";
  }
}

// The reading of one TOML table: each key the reader asks for is marked, and the keys nobody
// asked for are the unknown ones, reported by Finish.
class TableReader {
 public:
  // The table and the source name are held by reference and must outlive the reader; only the
  // context is copied.
  TableReader(const toml::table& table, std::string context, const std::string& source)
      : table_(table), context_(std::move(context)), source_(source) {}

  // Reports at the position of the offending value. Being noreturn, it lets callers go on to use a
  // pointer or optional that they have just tested.
  [[noreturn]] void Fail(const toml::node& node, std::string_view key,
                         const std::string& what) const {
    const auto& where = node.source().begin;
    throw InputFileError(Located(source_, where.line, where.column, Path(key) + ": " + what));
  }
  // For a missing key there is no node to point at, so the position is where the table itself
  // begins. The root table has an empty context and is called "machine".
  [[noreturn]] void FailHere(const std::string& what) const {
    const auto& where = table_.source().begin;
    throw InputFileError(
        Located(source_, where.line, where.column,
                (context_.empty() ? std::string("machine") : context_) + ": " + what));
  }

  // Every lookup goes through here, because a key read from the table directly would be reported
  // as unknown by Finish. Asking again for the same key is harmless, and callers do so to get a
  // node for Fail.
  const toml::node* Get(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node != nullptr) used_.insert(std::string(key));
    return node;
  }

  // Both bounds are inclusive. An absent key gives nullopt, so the caller's default stands, while
  // a wrong type or range throws. The hex flag changes only how the message prints the numbers.
  std::optional<std::int64_t> Integer(std::string_view key, std::int64_t min, std::int64_t max,
                                      bool hex = false) {
    const toml::node* node = Get(key);
    if (node == nullptr) return std::nullopt;
    const auto* value = node->as_integer();
    if (value == nullptr)
      Fail(*node, key, std::string("expected an integer, not ") + TypeName(*node));
    std::int64_t v = value->get();
    if (v < min || v > max) {
      Fail(*node, key,
           (hex ? Hex(v) : std::to_string(v)) + " is out of range (" +
               (hex ? Hex(min) + " to " + Hex(max)
                    : std::to_string(min) + " to " + std::to_string(max)) +
               ")");
    }
    return v;
  }

  std::optional<std::string> String(std::string_view key) {
    const toml::node* node = Get(key);
    if (node == nullptr) return std::nullopt;
    const auto* value = node->as_string();
    if (value == nullptr)
      Fail(*node, key, std::string("expected a string, not ") + TypeName(*node));
    return value->get();
  }

  std::optional<bool> Boolean(std::string_view key) {
    const toml::node* node = Get(key);
    if (node == nullptr) return std::nullopt;
    const auto* value = node->as_boolean();
    if (value == nullptr)
      Fail(*node, key, std::string("expected true or false, not ") + TypeName(*node));
    return value->get();
  }

  const toml::table* Table(std::string_view key) {
    const toml::node* node = Get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table())
      Fail(*node, key, std::string("expected a table, not ") + TypeName(*node));
    return node->as_table();
  }

  // An array of tables, as [[key]] sections write it.
  std::vector<const toml::table*> Tables(std::string_view key) {
    std::vector<const toml::table*> tables;
    const toml::node* node = Get(key);
    if (node == nullptr) return tables;
    const toml::array* array = node->as_array();
    if (array == nullptr) {
      Fail(*node, key,
           std::string("expected [[") + std::string(key) + "]] sections, not " + TypeName(*node));
    }
    // The position reported is that of the bad element rather than of the whole array. An absent
    // key and an empty array both end as an empty list.
    for (const toml::node& element : *array) {
      if (!element.is_table()) {
        Fail(element, key, std::string("expected a table, not ") + TypeName(element));
      }
      tables.push_back(element.as_table());
    }
    return tables;
  }

  // Must come after the last lookup, since a key not yet asked for counts as unknown. It stops at
  // the first such key and points at the key, not at its value.
  void Finish() const {
    for (auto&& [key, node] : table_) {
      if (used_.count(std::string(key.str())) == 0) {
        const auto& where = key.source().begin;
        throw InputFileError(
            Located(source_, where.line, where.column, "unknown key " + Path(key.str())));
      }
    }
  }

  // With context "pci.phy" and key "address" this gives "pci.phy.address"; at the root the key
  // stands alone.
  std::string Path(std::string_view key) const {
    return context_.empty() ? std::string(key) : context_ + "." + std::string(key);
  }
  const std::string& Source() const { return source_; }

 private:
  const toml::table& table_;
  std::string context_;
  const std::string& source_;
  std::set<std::string> used_;
};

// Accepts exactly six two-digit bytes with five separators, hence the 17 characters. Byte i starts
// at offset 3 * i: in "00-00-E8-01-02-03" byte 2 is read from offsets 6 and 7 as 14 * 16 + 8 =
// 0xE8.
std::optional<hw::MacAddress> ParseStationAddress(std::string_view text) {
  hw::MacAddress address{};
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() != 17) return std::nullopt;
  // The first separator sets the one required throughout, so "00-00:E8-01-02-03" is refused. The
  // length test above makes this index valid.
  const char separator = text[2];
  if (separator != '-' && separator != ':') return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i) {
    int high = digit(text[3 * i]);
    int low = digit(text[3 * i + 1]);
    if (high < 0 || low < 0 || (i < 5 && text[3 * i + 2] != separator)) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return address;
}

// Absent gives nullopt and keeps the address the caller has already filled in; text that is
// present but malformed throws instead of falling back to that default.
std::optional<hw::MacAddress> StationAddress(TableReader& table) {
  std::optional<std::string> text = table.String("station_address");
  if (!text) return std::nullopt;
  auto address = ParseStationAddress(*text);
  if (!address) {
    table.Fail(*table.Get("station_address"), "station_address",
               "\"" + *text + "\" is not six hexadecimal bytes such as \"00-00-E8-01-02-03\"");
  }
  return address;
}

// A list of ability names; `names` of the table are allowed.
std::uint16_t Abilities(TableReader& table, std::string_view key, const toml::node& node,
                        std::size_t names) {
  const toml::array* array = node.as_array();
  if (array == nullptr) {
    table.Fail(node, key, std::string("expected a list of abilities, not ") + TypeName(node));
  }
  // Lists only the names permitted here, so the message for a PHY's technologies does not offer
  // "pause".
  std::string allowed;
  for (std::size_t i = 0; i < names; ++i)
    allowed += (i ? ", " : "") + std::string(kAbilities[i].name);
  std::uint16_t bits = 0;
  for (const toml::node& element : *array) {
    const auto* name = element.as_string();
    const AbilityName* found = nullptr;
    // An element that is not a string leaves name null, which skips the search and ends in the
    // error below with the element's type in place of its text.
    for (std::size_t i = 0; name != nullptr && i < names; ++i) {
      if (kAbilities[i].name == name->get()) found = &kAbilities[i];
    }
    if (found == nullptr) {
      table.Fail(element, key,
                 (name ? "\"" + name->get() + "\"" : std::string(TypeName(element))) +
                     " is not one of " + allowed);
    }
    // Names are combined by OR, so a repeated one changes nothing, and an empty list gives 0.
    bits |= found->bit;
  }
  return bits;
}

// Starts from the PHY passed in and overrides only the keys present, which is how a file can
// change one property of a board's existing PHY. Finish is called here, so the caller must have
// asked for "address" on the same reader beforehand.
hw::PhySpec ReadPhy(TableReader& table, hw::PhySpec phy) {
  if (auto v = table.Integer("identifier1", 0, 0xFFFF, true))
    phy.identifier1 = static_cast<std::uint16_t>(*v);
  if (auto v = table.Integer("identifier2", 0, 0xFFFF, true))
    phy.identifier2 = static_cast<std::uint16_t>(*v);
  if (auto v = table.Integer("vendor_reset", 0, 0xFFFF, true))
    phy.vendor_reset = static_cast<std::uint16_t>(*v);
  if (auto v = table.Integer("autonegotiation_delay_us", 0, kDelayMaxUs))
    phy.autonegotiation_delay = static_cast<hw::Microseconds>(*v);
  if (auto v = table.Integer("forced_link_delay_us", 0, kDelayMaxUs))
    phy.forced_link_delay = static_cast<hw::Microseconds>(*v);
  if (const toml::node* node = table.Get("technologies")) {
    phy.technologies = Abilities(table, "technologies", *node, kTechnologyNames);
  }
  // There are three outcomes: no key keeps the partner of the base PHY, "none" removes it, and a
  // list replaces it. An empty list is not "none": it makes a partner that has no abilities.
  if (const toml::node* node = table.Get("partner")) {
    const auto* text = node->as_string();
    if (text != nullptr && text->get() == "none") {
      phy.partner.reset();
    } else if (text != nullptr) {
      table.Fail(*node, "partner",
                 "\"" + text->get() + "\": expected \"none\" or a list of abilities");
    } else {
      phy.partner = hw::LinkPartner{Abilities(table, "partner", *node, std::size(kAbilities))};
    }
  }
  table.Finish();
  return phy;
}

// The wire a board's cable goes to: one of the machine's `wires`, 0 when not given.
std::size_t ReadWire(TableReader& table, std::size_t wires) {
  // Needs wires to be at least 1, which ReadDescription ensures; with two wires the accepted range
  // is 0 to 1.
  return static_cast<std::size_t>(
      table.Integer("wire", 0, static_cast<std::int64_t>(wires) - 1).value_or(0));
}

// Builds one slot by layers: the board model first, then the keys that override it, then the PHY
// entries merged into the model's own list. A clash with other slots is left to ReadDescription,
// which knows them.
PciSlot ReadPciSlot(const toml::table& entry, const std::string& source, std::size_t wires) {
  TableReader table(entry, "pci", source);
  PciSlot slot;
  auto device = table.Integer("device", 0, 31);
  if (!device) table.FailHere("a [[pci]] entry needs its device number (0 to 31)");
  slot.device = static_cast<std::uint8_t>(*device);
  if (auto model = table.String("model")) {
    if (*model != "5302") {
      table.Fail(*table.Get("model"), "model",
                 "\"" + *model + "\" is not a known board; known: \"5302\"");
    }
    slot.board = hw::Board5302();
  }
  // Set after the model, because choosing a model replaces the whole board. The device number as
  // last byte keeps the defaults of different slots apart: device 11 gets 00-00-E8-00-00-0B.
  slot.board.station_address = {0x00, 0x00, 0xE8, 0x00, 0x00, slot.device};
  if (auto v = table.Integer("revision", 0, 0xFF, true))
    slot.board.revision = static_cast<std::uint8_t>(*v);
  if (auto v = table.Integer("board_id", 0, 0xFFFF, true))
    slot.board.board_id = static_cast<std::uint16_t>(*v);
  if (auto address = StationAddress(table)) slot.board.station_address = *address;
  slot.wire = ReadWire(table, wires);
  // Holds the addresses seen in this file's entries only. A match with a PHY of the model is an
  // override, whereas a second entry for the same address is an error.
  std::set<std::uint8_t> given;
  for (const toml::table* phy_entry : table.Tables("phy")) {
    TableReader phy_table(*phy_entry, "pci.phy", source);
    auto address = phy_table.Integer("address", 0, 31);
    if (!address) phy_table.FailHere("a [[pci.phy]] entry needs its address (0 to 31)");
    auto number = static_cast<std::uint8_t>(*address);
    if (!given.insert(number).second) {
      phy_table.Fail(*phy_table.Get("address"), "address",
                     "a second PHY at address " + std::to_string(number));
    }
    // An entry at the address of a PHY the board model has already changes that PHY.
    auto same = std::find_if(slot.board.phys.begin(), slot.board.phys.end(),
                             [number](const hw::PhySpec& p) { return p.address == number; });
    // A new address starts from a PhySpec with its default values, a known one from the model's
    // PHY.
    hw::PhySpec base = same != slot.board.phys.end() ? *same : hw::PhySpec{.address = number};
    hw::PhySpec phy = ReadPhy(phy_table, base);
    if (same != slot.board.phys.end()) {
      *same = phy;
    } else {
      slot.board.phys.push_back(phy);
    }
  }
  table.Finish();
  return slot;
}

// The wire number is returned through a pointer, as it is kept outside the board, in the spec's
// parallel legacy_wires list.
hw::LegacyBoard ReadLegacyBoard(const toml::table& entry, const std::string& source,
                                std::size_t wires, std::size_t* wire) {
  TableReader table(entry, "legacy", source);
  hw::LegacyBoard board;
  auto kind = table.String("kind");
  if (!kind) table.FailHere("a [[legacy]] entry needs its kind: \"pnp\", \"vesa\" or \"isa\"");
  if (*kind == "pnp") {
    board.kind = hw::LegacyBoardKind::Pnp;
  } else if (*kind == "vesa") {
    board.kind = hw::LegacyBoardKind::Vesa;
  } else if (*kind == "isa") {
    board.kind = hw::LegacyBoardKind::Isa;
  } else {
    table.Fail(*table.Get("kind"), "kind", "\"" + *kind + "\" is not \"pnp\", \"vesa\" or \"isa\"");
  }
  // The upper bound keeps the whole port range inside the 64 KiB I/O space: with 32 ports the last
  // base is 0xFFE0. A base of 0 is refused.
  auto io_base = table.Integer("io_base", 1, 0x10000 - hw::TarvoLegacyController::kPortCount, true);
  if (!io_base) table.FailHere("a [[legacy]] entry needs its io_base");
  board.io_base = static_cast<std::uint16_t>(*io_base);
  // Derived from the port base, which differs between boards that do not overlap: io_base 0x300
  // gives 00-00-E8-40-03-00.
  board.station_address = {0x00,
                           0x00,
                           0xE8,
                           0x40,
                           static_cast<std::uint8_t>(board.io_base >> 8),
                           static_cast<std::uint8_t>(board.io_base)};
  if (auto address = StationAddress(table)) board.station_address = *address;
  if (auto v = table.Integer("interrupt", 0, 15))
    board.interrupt_line = static_cast<std::uint8_t>(*v);
  if (auto v = table.Integer("board_type", 0, 0xFF, true))
    board.board_type = static_cast<std::uint8_t>(*v);
  if (auto v = table.Integer("checksum_error", 0, 0xFFFF, true))
    board.checksum_error = static_cast<std::uint16_t>(*v);
  if (const toml::node* node = table.Get("signature")) {
    const toml::array* array = node->as_array();
    // The size is tested before the elements, so the indexing is reached only with two present.
    if (array == nullptr || array->size() != 2 || !(*array)[0].is_integer() ||
        !(*array)[1].is_integer()) {
      table.Fail(*node, "signature", "expected the two signature bytes, such as [0x57, 0x57]");
    }
    // Each byte has its own range check so that the error points at the bad one.
    for (std::size_t i = 0; i < 2; ++i) {
      std::int64_t byte = (*array)[i].as_integer()->get();
      if (byte < 0 || byte > 0xFF)
        table.Fail((*array)[i], "signature", Hex(byte) + " is not a byte");
      (i == 0 ? board.signature0 : board.signature1) = static_cast<std::uint8_t>(byte);
    }
  }
  // Integer can express only one range, and the valid values are 0 or 0xA0000 to 0xFFFE0. It
  // checks the outer limits, and the test inside refuses the gap, for example 0x90000.
  if (auto v = table.Integer("memory_base", 0,
                             kLegacyMemoryEnd - hw::TarvoLegacyController::kPortCount, true)) {
    if (*v != 0 && *v < kLegacyMemoryFirst) {
      table.Fail(*table.Get("memory_base"), "memory_base",
                 Hex(*v) + " is below the adapter memory hole (0 for none, or 0xA0000 to 0xFFFE0)");
    }
    board.memory_base = static_cast<std::uint32_t>(*v);
  }
  *wire = ReadWire(table, wires);
  table.Finish();
  return board;
}

// Maps the TOML type of each value to a registry type: integer to REG_DWORD, string to REG_SZ,
// list of bytes to REG_BINARY. The names are free, so there is no set of known keys to hold them
// against and no call to Finish.
ndis::ParameterSet ReadParameters(const toml::table& entry, const std::string& source) {
  TableReader table(entry, "adapter.parameters", source);
  ndis::ParameterSet parameters;
  for (auto&& [key, node] : entry) {
    const std::string name(key.str());
    table.Get(name);
    // TOML tells "Speed" from "speed" and delivers both, but as parameter names they are one;
    // without this test the two entries would compete for the same value.
    if (parameters.Find(name) != nullptr) {
      table.Fail(node, name, "given twice (value names ignore case)");
    }
    if (const auto* integer = node.as_integer()) {
      std::int64_t v = integer->get();
      // TOML integers are signed 64-bit, so the range is checked before the narrowing cast could
      // drop the high bits.
      if (v < 0 || v > 0xFFFFFFFF) {
        table.Fail(node, name, std::to_string(v) + " does not fit a REG_DWORD (0 to 0xFFFFFFFF)");
      }
      parameters.Set(name, ndis::RegistryValue::Dword(static_cast<std::uint32_t>(v)));
    } else if (const auto* text = node.as_string()) {
      parameters.Set(name, ndis::RegistryValue::String(text->get()));
    } else if (const auto* array = node.as_array()) {
      std::vector<std::uint8_t> bytes;
      // An empty list is accepted and becomes a binary value of no bytes.
      for (const toml::node& element : *array) {
        const auto* byte = element.as_integer();
        if (byte == nullptr || byte->get() < 0 || byte->get() > 0xFF) {
          table.Fail(element, name, "a REG_BINARY value is a list of bytes (0 to 0xFF)");
        }
        bytes.push_back(static_cast<std::uint8_t>(byte->get()));
      }
      parameters.Set(name, ndis::RegistryValue::Binary(std::move(bytes)));
    } else {
      table.Fail(node, name,
                 std::string("expected an integer (REG_DWORD), a string (REG_SZ) or a list of "
                             "bytes (REG_BINARY), not ") +
                     TypeName(node));
    }
  }
  return parameters;
}

AdapterInstance ReadAdapter(const toml::table& entry, const std::string& source) {
  TableReader table(entry, "adapter", source);
  AdapterInstance instance;
  auto name = table.String("name");
  // A missing and an empty name are treated alike, so later code can rely on a name being there.
  if (!name || name->empty())
    table.FailHere("an [[adapter]] entry needs its name, such as \"VRNICm41\"");
  instance.name = *name;
  if (const toml::table* parameters = table.Table("parameters")) {
    instance.parameters = ReadParameters(*parameters, source);
  }
  table.Finish();
  return instance;
}

// Overlaps of the legacy boards' port ranges and register windows with each other; the
// machine refuses the rest of what cannot be built when the trial machine is made.
void CheckLegacyBoards(const std::vector<hw::LegacyBoard>& boards,
                       const std::vector<const toml::table*>& entries, const std::string& source) {
  constexpr unsigned length = hw::TarvoLegacyController::kPortCount;
  // Compares half-open ranges: bases 0x300 and 0x320 only touch and pass, while 0x300 and 0x31F
  // share a port and fail.
  auto overlap = [](std::uint32_t a, std::uint32_t b) { return a < b + length && b < a + length; };
  for (std::size_t i = 0; i < boards.size(); ++i) {
    // Each pair is compared once, and the error points at the later entry in the file. That relies
    // on entries having the same order as boards.
    for (std::size_t j = 0; j < i; ++j) {
      TableReader table(*entries[i], "legacy", source);
      if (overlap(boards[i].io_base, boards[j].io_base)) {
        table.Fail(*table.Get("io_base"), "io_base",
                   Hex(boards[i].io_base) + " overlaps the board at " + Hex(boards[j].io_base) +
                       " (each board answers 32 ports)");
      }
      // A base of 0 means no window, so two boards without one do not clash.
      if (boards[i].memory_base != 0 && boards[j].memory_base != 0 &&
          overlap(boards[i].memory_base, boards[j].memory_base)) {
        table.Fail(*table.Get("memory_base"), "memory_base",
                   Hex(boards[i].memory_base) + " overlaps the window of the board at " +
                       Hex(boards[j].io_base) + " (each window is 32 bytes)");
      }
    }
  }
}

// A legacy board may not answer ports that are taken already: the configuration ports, the
// I/O windows the firmware gives the PCI controllers, the chipset's block. (The bus would
// refuse some of these overlaps and quietly let the PCI function win the others.)
void CheckLegacyPorts(const MachineSpec& spec, const std::vector<const toml::table*>& entries,
                      const std::string& source) {
  struct Taken {
    std::uint32_t base;
    std::uint32_t length;
    std::string what;
  };
  std::vector<Taken> taken = {{hw::SimBus::kConfigAddressPort, 8, "the PCI configuration ports"}};
  // The I/O windows are known only once a machine has been built, so a trial is made without the
  // legacy boards, whose clashes are what is being looked for. The boards and their wire list are
  // cleared together because they run in parallel.
  MachineSpec firmware = spec;
  firmware.legacy.clear();
  firmware.legacy_wires.clear();
  try {
    Machine trial(firmware);
    for (std::size_t i = 0; i < spec.pci.size(); ++i) {
      taken.push_back({trial.PciResources(i).io_base, hw::TarvoPciController::kWindowBarSize,
                       "the I/O window of PCI slot " + std::to_string(spec.pci[i].device)});
    }
  } catch (const std::exception&) {
    return;  // the machine cannot be built at all: the trial of the whole machine says why
  }
  // Added only when a chipset is present; otherwise its ports are free for a legacy board.
  if (spec.chipset)
    taken.push_back({Machine::kChipsetPmBase, hw::PmBlock::kLength, "the chipset's block"});
  const std::uint32_t length = hw::TarvoLegacyController::kPortCount;
  for (std::size_t i = 0; i < spec.legacy.size(); ++i) {
    // Widened to 32 bits so that the end of the highest range, 0xFFE0 + 32 = 0x10000, does not
    // wrap to 0.
    const std::uint32_t base = spec.legacy[i].io_base;
    for (const Taken& t : taken) {
      if (base < t.base + t.length && t.base < base + length) {
        TableReader table(*entries[i], "legacy", source);
        table.Fail(*table.Get("io_base"), "io_base",
                   Hex(base) + " overlaps " + t.what + " at " + Hex(t.base));
      }
    }
  }
}

// Fills the description in dependency order; a section must not be moved above one it is checked
// against. The pointers gathered for pci and legacy entries refer into root, and what goes into
// the description is copied out of it.
MachineDescription ReadDescription(const toml::table& root, const std::string& source,
                                   bool default_windows9x) {
  TableReader table(root, "", source);
  MachineDescription description;
  description.title = table.String("title").value_or("machine of " + source);
  // The caller's choice goes in first and is replaced only when the file names a host.
  description.spec.windows9x = default_windows9x;
  if (auto host = table.String("host")) {
    if (*host != "nt4" && *host != "win9x") {
      table.Fail(*table.Get("host"), "host", "\"" + *host + "\" is not \"nt4\" or \"win9x\"");
    }
    description.spec.windows9x = *host == "win9x";
  }
  // The shift turns MiB into bytes: 16 becomes 16,777,216, and the limit of 1024 becomes 2 to the
  // power 30.
  if (auto v = table.Integer("ram_mib", 1, kRamMibMax))
    description.spec.ram_bytes = static_cast<std::size_t>(*v) << 20;
  // The range check alone would let values between the two speeds through, such as 50, hence the
  // second test.
  if (auto v = table.Integer("wire_mbps", 10, 100)) {
    if (*v != 10 && *v != 100)
      table.Fail(*table.Get("wire_mbps"), "wire_mbps", std::to_string(*v) + " is not 10 or 100");
    description.spec.wire_mbps = static_cast<unsigned>(*v);
  }
  for (const toml::table* entry : table.Tables("wire")) {
    TableReader wire(*entry, "wire", source);
    // Tested inside the loop, so wire_mbps is refused only together with at least one [[wire]]
    // entry; on its own it remains valid.
    if (table.Get("wire_mbps") != nullptr) {
      wire.FailHere("give the speed of every wire in its [[wire]] entry, not in wire_mbps");
    }
    WireSpec spec;
    if (auto v = wire.Integer("mbps", 10, 100)) {
      if (*v != 10 && *v != 100)
        wire.Fail(*wire.Get("mbps"), "mbps", std::to_string(*v) + " is not 10 or 100");
      spec.mbps = static_cast<unsigned>(*v);
    }
    wire.Finish();
    description.spec.wires.push_back(spec);
  }
  // Without [[wire]] entries there is still one wire, so wire = 0 stays a valid choice for a
  // board.
  const std::size_t wires = std::max<std::size_t>(1, description.spec.wires.size());
  // Depends on the host settled above. A value of false is accepted on either host.
  if (auto companion = table.Boolean("companion_9625")) {
    if (*companion && !description.spec.windows9x) {
      table.Fail(*table.Get("companion_9625"), "companion_9625",
                 "the companion virtual device 0x9625 needs host = \"win9x\"");
    }
    description.spec.companion_9625 = *companion;
  }
  if (const toml::table* chipset = table.Table("chipset")) {
    TableReader chipset_table(*chipset, "chipset", source);
    ChipsetSlot slot;
    if (auto v = chipset_table.Integer("device", 0, 31))
      slot.device = static_cast<std::uint8_t>(*v);
    if (auto v = chipset_table.Integer("function", 0, 7))
      slot.function = static_cast<std::uint8_t>(*v);
    // With present = false the chipset stays unset, though its device and function numbers have
    // still been checked.
    if (chipset_table.Boolean("present").value_or(true)) description.spec.chipset = slot;
    chipset_table.Finish();
  }
  std::vector<const toml::table*> pci = table.Tables("pci");
  for (const toml::table* entry : pci) {
    PciSlot slot = ReadPciSlot(*entry, source, wires);
    // Slots are compared with those already accepted, so the error falls on the second entry. A
    // fresh reader is made because the one inside ReadPciSlot is gone by now.
    for (const PciSlot& other : description.spec.pci) {
      if (other.device == slot.device) {
        TableReader again(*entry, "pci", source);
        again.Fail(*again.Get("device"), "device",
                   "a second controller in PCI slot " + std::to_string(slot.device));
      }
    }
    // Only a chipset at function 0 conflicts here; at another function number it may share the
    // device number with a controller.
    if (description.spec.chipset && description.spec.chipset->device == slot.device &&
        description.spec.chipset->function == 0) {
      TableReader again(*entry, "pci", source);
      again.Fail(
          *again.Get("device"), "device",
          "PCI slot " + std::to_string(slot.device) + " function 0 holds the chipset function");
    }
    description.spec.pci.push_back(std::move(slot));
  }
  std::vector<const toml::table*> legacy = table.Tables("legacy");
  for (const toml::table* entry : legacy) {
    std::size_t wire = 0;
    // Both lists grow in the same step, so legacy_wires[i] belongs to legacy[i].
    description.spec.legacy.push_back(ReadLegacyBoard(*entry, source, wires, &wire));
    description.spec.legacy_wires.push_back(wire);
  }
  // Runs after the loop because overlaps need every board, and the port check also needs the PCI
  // slots and the chipset filled in.
  CheckLegacyBoards(description.spec.legacy, legacy, source);
  CheckLegacyPorts(description.spec, legacy, source);
  for (const toml::table* entry : table.Tables("adapter")) {
    AdapterInstance instance = ReadAdapter(*entry, source);
    for (const AdapterInstance& other : description.adapters) {
      // Names that differ only in case count as the same instance, so "VRNICm41" and "vrnicM41"
      // cannot both be listed.
      if (ndis::EqualsIgnoringCase(other.name, instance.name)) {
        TableReader again(*entry, "adapter", source);
        again.Fail(*again.Get("name"), "name", "a second adapter instance named " + instance.name);
      }
    }
    description.adapters.push_back(std::move(instance));
  }
  // Last, when every root key the reader knows has been asked for.
  table.Finish();
  return description;
}

}  // namespace

MachineDescription ParseMachineFile(std::string_view text, const std::string& source,
                                    bool default_windows9x) {
  // Must live until ReadDescription returns, since the readers and entry pointers refer into it.
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& error) {
    const auto& where = error.source().begin;
    throw InputFileError(
        Located(source, where.line, where.column, std::string(error.description())));
  }
  // Kept outside the try blocks, so its errors reach the caller with their line and column intact.
  MachineDescription description = ReadDescription(root, source, default_windows9x);
  // Whatever else the machine itself refuses is found by building it once.
  try {
    // The trial is destroyed at once; only its constructor matters. Its errors have no place in
    // the file, so they are located with line and column 0 and name just the source.
    Machine trial(description.spec);
  } catch (const std::exception& error) {
    throw InputFileError(
        Located(source, 0, 0, std::string("the machine cannot be built: ") + error.what()));
  }
  return description;
}

// The path serves twice, to read the bytes and as the source name in messages.
MachineDescription ReadMachineFile(const std::filesystem::path& file, bool default_windows9x) {
  return ParseMachineFile(ReadInputFile(file, kMachineFileLimit), file.string(), default_windows9x);
}

}  // namespace vr::tool
