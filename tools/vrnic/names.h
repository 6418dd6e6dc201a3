// The names a person uses for the numbers of NDIS and of the driver's private request: the
// information objects, status values, event-log codes, the private request's codes, and the
// controller's fault outcomes. Every table maps both ways; lookups of names ignore case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controller/tarvo_core.h"
#include "ndis.h"

namespace vr::tool {

// The bus an adapter was found on (BusFound): "PCI", "PnP", "VESA", "ISA", or "-" for none.
const char* BusName(UCHAR bus_found);

// OIDs by their NDIS names (OID_GEN_LINK_SPEED, OID_TARVO_PRIVATE_REQUEST, ...).
std::optional<NDIS_OID> OidByName(std::string_view name);
// The name of `oid`, or its value as 0x%08X when it has none.
std::string OidName(NDIS_OID oid);

// NDIS status values (NDIS_STATUS_SUCCESS, ...) and event-log codes
// (NDIS_ERROR_CODE_OUT_OF_RESOURCES, ...): the name, or 0x%08X.
std::string StatusName(NDIS_STATUS status);
std::string ErrorCodeName(NDIS_ERROR_CODE code);

// How the answer of a private-request code is read from the record.
enum class PrivateAnswer {
  kAddress,       // record bytes 4 to 9
  kCounter32,     // ValueLow
  kCounter64,     // ValueLow and ValueHigh
  kValue,         // ValueLow
  kMulticast,     // record bytes 4 to 9, byte 11 0x55 when there is no such entry
  kVersionBytes,  // record bytes 4 to 6
  kText,          // record bytes 4 to 11, NUL-terminated
  kRegister,      // low 16 bits of ValueLow
  kMediaState,    // record byte 5
  kNone,          // a selection or a write: nothing to read
  kRule,          // the rule layout
};

struct PrivateCode {
  std::uint16_t code;
  const char* name;  // e.g. "tx-ok-frames"
  PrivateAnswer answer;
  const char* meaning;
};

// Every code the driver defines, in order.
std::span<const PrivateCode> PrivateCodes();
const PrivateCode* PrivateCodeByNumber(std::uint16_t code);
const PrivateCode* PrivateCodeByName(std::string_view name);

// The controller's transmit and receive outcomes ("underflow", "crc", ...), and the CSR0
// event flags ("babl", "cerr", "miss", "merr", "rint", "tint", "idon").
std::optional<hw::TransmitOutcome> TransmitOutcomeByName(std::string_view name);
std::optional<hw::ReceiveOutcome> ReceiveOutcomeByName(std::string_view name);
std::optional<std::uint16_t> Csr0FlagByName(std::string_view name);
std::vector<std::string> TransmitOutcomeNames();
std::vector<std::string> ReceiveOutcomeNames();

}  // namespace vr::tool
