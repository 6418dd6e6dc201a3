/*
 * Translates between numbers and their names by linear search over constant tables. The tables of
 * OIDs, statuses and event-log codes share NameOr, which turns a value into its identifier or into
 * hexadecimal digits; OIDs can be searched by name as well. Private-request codes are handed out
 * as pointers or a span into static storage, and the outcome and CSR0 tables are searched by name
 * through Lookup. Each search stops at its first match, and nothing here changes after
 * initialization.
 */
#include "vrnic/names.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "ndis/registry_value.h"
#include "tarvo.h"

namespace vr::tool {

// Returns string literals, so the pointer stays valid for the whole run and must not be freed. A
// value outside the four buses gives "-" rather than a null pointer, so the result can be
// formatted without a test.
const char* BusName(UCHAR bus_found) {
  switch (bus_found) {
    case TARVO_BUS_PCI:
      return "PCI";
    case TARVO_BUS_PNP:
      return "PnP";
    case TARVO_BUS_VESA:
      return "VESA";
    case TARVO_BUS_ISA:
      return "ISA";
    default:
      return "-";
  }
}

namespace {

// One row of a value-to-name table. It is a template so that OIDs, statuses and event-log codes,
// each with its own value type, can all go through NameOr.
template <typename Value>
struct Named {
  Value value;
  const char* name;
};

// The # operator takes the argument as spelled, before macro expansion, while the value beside it
// is expanded normally. VR_NAMED(OID_GEN_LINK_SPEED) therefore gives the constant's number and the
// text "OID_GEN_LINK_SPEED". Passing a constant through a further wrapper macro would expand it
// first and turn the text into its number.
#define VR_NAMED(x) \
  { x, #x }

// Searched in both directions, by OidName and by OidByName. An OID without a row here still
// prints, as hexadecimal, but cannot be found by name.
constexpr Named<NDIS_OID> kOids[] = {
    VR_NAMED(OID_GEN_SUPPORTED_LIST),
    VR_NAMED(OID_GEN_HARDWARE_STATUS),
    VR_NAMED(OID_GEN_MEDIA_SUPPORTED),
    VR_NAMED(OID_GEN_MEDIA_IN_USE),
    VR_NAMED(OID_GEN_MAXIMUM_LOOKAHEAD),
    VR_NAMED(OID_GEN_MAXIMUM_FRAME_SIZE),
    VR_NAMED(OID_GEN_LINK_SPEED),
    VR_NAMED(OID_GEN_TRANSMIT_BUFFER_SPACE),
    VR_NAMED(OID_GEN_RECEIVE_BUFFER_SPACE),
    VR_NAMED(OID_GEN_TRANSMIT_BLOCK_SIZE),
    VR_NAMED(OID_GEN_RECEIVE_BLOCK_SIZE),
    VR_NAMED(OID_GEN_VENDOR_ID),
    VR_NAMED(OID_GEN_VENDOR_DESCRIPTION),
    VR_NAMED(OID_GEN_CURRENT_PACKET_FILTER),
    VR_NAMED(OID_GEN_CURRENT_LOOKAHEAD),
    VR_NAMED(OID_GEN_DRIVER_VERSION),
    VR_NAMED(OID_GEN_MAXIMUM_TOTAL_SIZE),
    VR_NAMED(OID_GEN_PROTOCOL_OPTIONS),
    VR_NAMED(OID_GEN_MAC_OPTIONS),
    VR_NAMED(OID_GEN_MEDIA_CONNECT_STATUS),
    VR_NAMED(OID_GEN_MAXIMUM_SEND_PACKETS),
    VR_NAMED(OID_GEN_VENDOR_DRIVER_VERSION),
    VR_NAMED(OID_GEN_XMIT_OK),
    VR_NAMED(OID_GEN_RCV_OK),
    VR_NAMED(OID_GEN_XMIT_ERROR),
    VR_NAMED(OID_GEN_RCV_ERROR),
    VR_NAMED(OID_GEN_RCV_NO_BUFFER),
    VR_NAMED(OID_GEN_RCV_CRC_ERROR),
    VR_NAMED(OID_802_3_PERMANENT_ADDRESS),
    VR_NAMED(OID_802_3_CURRENT_ADDRESS),
    VR_NAMED(OID_802_3_MULTICAST_LIST),
    VR_NAMED(OID_802_3_MAXIMUM_LIST_SIZE),
    VR_NAMED(OID_802_3_RCV_ERROR_ALIGNMENT),
    VR_NAMED(OID_802_3_XMIT_ONE_COLLISION),
    VR_NAMED(OID_802_3_XMIT_MORE_COLLISIONS),
    VR_NAMED(OID_802_3_XMIT_DEFERRED),
    VR_NAMED(OID_802_3_XMIT_MAX_COLLISIONS),
    VR_NAMED(OID_802_3_RCV_OVERRUN),
    VR_NAMED(OID_802_3_XMIT_UNDERRUN),
    VR_NAMED(OID_802_3_XMIT_TIMES_CRS_LOST),
    VR_NAMED(OID_802_3_XMIT_LATE_COLLISIONS),
    VR_NAMED(OID_TARVO_SIGNATURE),
    VR_NAMED(OID_TARVO_PRIVATE_REQUEST),
};

// Searched only from value to name. If two rows had the same value, the earlier one would supply
// the name, so the order of rows matters for aliases.
constexpr Named<NDIS_STATUS> kStatuses[] = {
    VR_NAMED(NDIS_STATUS_SUCCESS),
    VR_NAMED(NDIS_STATUS_PENDING),
    VR_NAMED(NDIS_STATUS_NOT_RECOGNIZED),
    VR_NAMED(NDIS_STATUS_NOT_COPIED),
    VR_NAMED(NDIS_STATUS_NOT_ACCEPTED),
    VR_NAMED(NDIS_STATUS_MEDIA_CONNECT),
    VR_NAMED(NDIS_STATUS_MEDIA_DISCONNECT),
    VR_NAMED(NDIS_STATUS_FAILURE),
    VR_NAMED(NDIS_STATUS_RESOURCES),
    VR_NAMED(NDIS_STATUS_NOT_SUPPORTED),
    VR_NAMED(NDIS_STATUS_CLOSING),
    VR_NAMED(NDIS_STATUS_BAD_VERSION),
    VR_NAMED(NDIS_STATUS_BAD_CHARACTERISTICS),
    VR_NAMED(NDIS_STATUS_ADAPTER_NOT_FOUND),
    VR_NAMED(NDIS_STATUS_OPEN_FAILED),
    VR_NAMED(NDIS_STATUS_DEVICE_FAILED),
    VR_NAMED(NDIS_STATUS_MULTICAST_FULL),
    VR_NAMED(NDIS_STATUS_INVALID_LENGTH),
    VR_NAMED(NDIS_STATUS_INVALID_DATA),
    VR_NAMED(NDIS_STATUS_BUFFER_TOO_SHORT),
    VR_NAMED(NDIS_STATUS_INVALID_OID),
    VR_NAMED(NDIS_STATUS_RESET_IN_PROGRESS),
    VR_NAMED(NDIS_STATUS_UNSUPPORTED_MEDIA),
};

// A code needs a row here to be shown by name; without one, ErrorCodeName falls back to its eight
// hexadecimal digits.
constexpr Named<NDIS_ERROR_CODE> kErrorCodes[] = {
    VR_NAMED(NDIS_ERROR_CODE_RESOURCE_CONFLICT),
    VR_NAMED(NDIS_ERROR_CODE_OUT_OF_RESOURCES),
    VR_NAMED(NDIS_ERROR_CODE_HARDWARE_FAILURE),
    VR_NAMED(NDIS_ERROR_CODE_ADAPTER_NOT_FOUND),
    VR_NAMED(NDIS_ERROR_CODE_INTERRUPT_CONNECT),
    VR_NAMED(NDIS_ERROR_CODE_DRIVER_FAILURE),
    VR_NAMED(NDIS_ERROR_CODE_BAD_VERSION),
    VR_NAMED(NDIS_ERROR_CODE_TIMEOUT),
    VR_NAMED(NDIS_ERROR_CODE_NETWORK_ADDRESS),
    VR_NAMED(NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION),
    VR_NAMED(NDIS_ERROR_CODE_INVALID_VALUE_FROM_ADAPTER),
    VR_NAMED(NDIS_ERROR_CODE_MISSING_CONFIGURATION_PARAMETER),
    VR_NAMED(NDIS_ERROR_CODE_BAD_IO_BASE_ADDRESS),
    VR_NAMED(NDIS_ERROR_CODE_RECEIVE_SPACE_SMALL),
    VR_NAMED(NDIS_ERROR_CODE_ADAPTER_DISABLED),
};

#undef VR_NAMED

// The value type is deduced from both the table and the argument, so the two must agree exactly or
// the call does not compile. The array is taken by reference to keep its length N, which the range
// loop needs.
template <typename Value, std::size_t N>
std::string NameOr(const Named<Value> (&table)[N], Value value) {
  for (const auto& entry : table) {
    if (entry.value == value) return entry.name;
  }
  // The cast makes a signed value print as its 32-bit pattern instead of with a minus sign: -1
  // becomes 0xFFFFFFFF. Small values are padded with zeros, so 16 becomes 0x00000010.
  return fmt::format("0x{:08X}", static_cast<std::uint32_t>(value));
}

using A = PrivateAnswer;

// Rows are in ascending order of code, but the numbering has gaps: 26, 28, 55 and 59 to 61 have no
// row. A code is thus not an index (code 27 is at index 25), and lookups must compare the `code`
// field. The register codes work in pairs: select-csr (30) comes before read-csr (27) or write-csr
// (31), and select-bcr (32) before read-bcr (29) or write-bcr (33). The `answer` column must match
// the record layout of the code, since it tells a reader which bytes to take.
constexpr PrivateCode kPrivateCodes[] = {
    {1, "permanent-address", A::kAddress, "the station address in the address PROM"},
    {2, "current-address", A::kAddress, "the station address in use"},
    {3, "tx-ok-frames", A::kCounter32, "frames sent"},
    {4, "tx-ok-bytes", A::kCounter64, "bytes sent"},
    {5, "rx-ok-frames", A::kCounter32, "frames received"},
    {6, "rx-ok-bytes", A::kCounter64, "bytes received"},
    {7, "tx-error-sum", A::kCounter64, "collision errors + transmit errors + babble errors"},
    {8, "rx-error-sum", A::kCounter32, "missed frames + receive errors"},
    {9, "buffer-error-sum", A::kCounter64,
     "receive buffer errors, underflows, deferrals, missed frames, transmit status bit 15, "
     "receive BUFF, memory and babble errors"},
    {10, "line-error-sum", A::kCounter32,
     "late collisions, lost carrier, collision errors, retry errors, multiple retries, framing "
     "and CRC errors"},
    {11, "multicast-entry", A::kMulticast, "entry `value` of the multicast list"},
    {12, "driver-version", A::kVersionBytes, "the driver version bytes"},
    {13, "driver-name", A::kText, "the driver's name"},
    {14, "duplex", A::kValue, "2 full duplex, 1 half duplex"},
    {15, "constant-15", A::kValue, "always 0x5555"},
    {16, "constant-16", A::kValue, "always 0x5555"},
    {17, "constant-17", A::kValue, "always 0x5555"},
    {18, "constant-18", A::kValue, "always 0x5555"},
    {19, "constant-19", A::kValue, "always 0"},
    {20, "constant-20", A::kValue, "always 0"},
    {21, "reset-count", A::kCounter64, "resets of the adapter"},
    {22, "bus-type", A::kValue, "1 PCI, 2 PnP, 3 VESA, 4 ISA"},
    {23, "register-base", A::kValue, "the mapped register window"},
    {24, "interrupt-level", A::kValue, "the interrupt level"},
    {25, "dma-channel", A::kValue, "the DMA channel"},
    {27, "read-csr", A::kRegister, "the selected CSR"},
    {29, "read-bcr", A::kRegister, "the selected BCR"},
    {30, "select-csr", A::kNone, "select CSR `value`"},
    {31, "write-csr", A::kNone, "write `value` to the selected CSR"},
    {32, "select-bcr", A::kNone, "select BCR `value`"},
    {33, "write-bcr", A::kNone, "write `value` to the selected BCR"},
    {34, "error-interrupts", A::kCounter64, "error interrupts"},
    {35, "babble-errors", A::kCounter64, "babble errors"},
    {36, "collision-errors", A::kCounter32, "collision errors"},
    {37, "missed-frames", A::kCounter32, "frames missed for want of a descriptor"},
    {38, "memory-errors", A::kCounter64, "memory errors"},
    {39, "tx-error-frames", A::kCounter32, "frames not sent"},
    {40, "tx-more-retry-frames", A::kCounter32, "frames sent after more than one retry"},
    {41, "tx-one-retry-frames", A::kCounter32, "frames sent after one retry"},
    {42, "tx-deferred-frames", A::kCounter32, "frames sent after deferring"},
    {43, "tx-status-bit15-frames", A::kCounter64, "transmit statuses with bit 15"},
    {44, "tx-underflows", A::kCounter32, "transmit underflows"},
    {45, "tx-status-bit13-frames", A::kCounter64, "transmit statuses with bit 13"},
    {46, "tx-late-collisions", A::kCounter32, "late collisions"},
    {47, "tx-lost-carrier", A::kCounter32, "frames sent with the carrier lost"},
    {48, "tx-retry-errors", A::kCounter32, "frames given up after retries"},
    {49, "rx-error-frames", A::kCounter32, "frames received with errors"},
    {50, "rx-framing-errors", A::kCounter32, "framing errors"},
    {51, "rx-buffer-errors", A::kCounter32, "receive buffer errors"},
    {52, "rx-crc-errors", A::kCounter32, "CRC errors"},
    {53, "rx-buff-status-frames", A::kCounter64, "receive statuses with BUFF"},
    {54, "constant-54", A::kValue, "always 1"},
    {56, "media-state", A::kMediaState, "1 while the medium is disconnected"},
    {57, "link-speed", A::kValue, "2 at 10 Mbit/s, 3 at 100 Mbit/s"},
    {58, "sram-size", A::kValue, "the low byte of BCR25 times 256"},
    {62, "find-rule", A::kRule, "look up an 802.1p rule"},
    {63, "add-rule", A::kRule, "add an 802.1p rule, or clear them all"},
    {64, "tagging", A::kValue, "802.1p tagging: sub-command 0 status, 1 off, 2 on"},
};

}  // namespace

// Compares against the table's identifiers only. Text such as "0x00010107" is not parsed as a
// number and gives an empty result, so a caller that accepts numeric OIDs has to convert them
// itself.
std::optional<NDIS_OID> OidByName(std::string_view name) {
  for (const auto& entry : kOids) {
    if (ndis::EqualsIgnoringCase(entry.name, name)) return entry.value;
  }
  return std::nullopt;
}

// For a listed OID the result can be passed back to OidByName; the hexadecimal fallback cannot.
std::string OidName(NDIS_OID oid) {
  return NameOr(kOids, oid);
}
std::string StatusName(NDIS_STATUS status) {
  return NameOr(kStatuses, status);
}
std::string ErrorCodeName(NDIS_ERROR_CODE code) {
  return NameOr(kErrorCodes, code);
}

// The span refers to the static table, so it stays valid for the whole run and copies nothing.
std::span<const PrivateCode> PrivateCodes() {
  return kPrivateCodes;
}

// Gives a pointer into the static table, which the caller does not own, or null for a number in
// one of the gaps, such as 26. Test the result before using it.
const PrivateCode* PrivateCodeByNumber(std::uint16_t code) {
  for (const PrivateCode& c : kPrivateCodes) {
    if (c.code == code) return &c;
  }
  return nullptr;
}

// Case does not matter but the hyphens do: "TX-OK-FRAMES" finds code 3, while "tx_ok_frames" gives
// null.
const PrivateCode* PrivateCodeByName(std::string_view name) {
  for (const PrivateCode& c : kPrivateCodes) {
    if (ndis::EqualsIgnoringCase(c.name, name)) return &c;
  }
  return nullptr;
}

namespace {

// Lookup and Names rely on the pair layout, with the name first and the value second. The row
// order is also the order in which TransmitOutcomeNames lists the names.
const std::pair<const char*, hw::TransmitOutcome> kTransmitOutcomes[] = {
    {"ok", hw::TransmitOutcome::kOk},
    {"one-retry", hw::TransmitOutcome::kOneRetry},
    {"more-retries", hw::TransmitOutcome::kMoreRetries},
    {"deferred", hw::TransmitOutcome::kDeferred},
    {"underflow", hw::TransmitOutcome::kUnderflow},
    {"late-collision", hw::TransmitOutcome::kLateCollision},
    {"lost-carrier", hw::TransmitOutcome::kLostCarrier},
    {"retry-error", hw::TransmitOutcome::kRetryError},
    {"buffer-error", hw::TransmitOutcome::kBufferError},
};

// "ok" and "buffer-error" also occur in the transmit table but stand for values of a different
// enumeration, so the direction must be known before a name is looked up.
const std::pair<const char*, hw::ReceiveOutcome> kReceiveOutcomes[] = {
    {"ok", hw::ReceiveOutcome::kOk},
    {"crc", hw::ReceiveOutcome::kCrcError},
    {"framing", hw::ReceiveOutcome::kFramingError},
    {"overflow", hw::ReceiveOutcome::kOverflow},
    {"buffer-error", hw::ReceiveOutcome::kBufferError},
};

// Each name stands for one flag, so a caller that wants several looks them up one by one and
// combines the values. Unlike the outcome tables, this one has no function that lists its names.
const std::pair<const char*, std::uint16_t> kCsr0Flags[] = {
    {"idon", hw::TarvoCore::kCsr0Idon}, {"tint", hw::TarvoCore::kCsr0Tint},
    {"rint", hw::TarvoCore::kCsr0Rint}, {"merr", hw::TarvoCore::kCsr0Merr},
    {"miss", hw::TarvoCore::kCsr0Miss}, {"cerr", hw::TarvoCore::kCsr0Cerr},
    {"babl", hw::TarvoCore::kCsr0Babl},
};

// The result type follows the table's second column, so kCsr0Flags yields
// std::optional<std::uint16_t> and the outcome tables yield their enumerations. The table[0] in
// the return type is never evaluated; it only requires a table that can be indexed.
template <typename Table>
auto Lookup(const Table& table, std::string_view name)
    -> std::optional<std::decay_t<decltype(table[0].second)>> {
  for (const auto& [entry_name, value] : table) {
    if (ndis::EqualsIgnoringCase(entry_name, name)) return value;
  }
  return std::nullopt;
}

// Copies the names into strings owned by the caller and keeps the table's order. For the receive
// table that is ok, crc, framing, overflow, buffer-error.
template <typename Table>
std::vector<std::string> Names(const Table& table) {
  std::vector<std::string> names;
  for (const auto& entry : table) names.emplace_back(entry.first);
  return names;
}

}  // namespace

// An unknown name gives an empty optional instead of a default outcome, so a misspelling can be
// told apart from "ok".
std::optional<hw::TransmitOutcome> TransmitOutcomeByName(std::string_view name) {
  return Lookup(kTransmitOutcomes, name);
}
std::optional<hw::ReceiveOutcome> ReceiveOutcomeByName(std::string_view name) {
  return Lookup(kReceiveOutcomes, name);
}
// "MISS" and "miss" both give kCsr0Miss. Test the optional itself for success, not the number
// inside it.
std::optional<std::uint16_t> Csr0FlagByName(std::string_view name) {
  return Lookup(kCsr0Flags, name);
}
// Builds a new vector on each call. Every string in it is accepted by TransmitOutcomeByName, which
// suits it to listing the valid choices.
std::vector<std::string> TransmitOutcomeNames() {
  return Names(kTransmitOutcomes);
}
std::vector<std::string> ReceiveOutcomeNames() {
  return Names(kReceiveOutcomes);
}

}  // namespace vr::tool
