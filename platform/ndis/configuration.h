// NDIS configuration reading over an adapter's registry parameters.
//
// The type rules are those of NDIS: a REG_DWORD comes back as an integer whatever type is
// asked for; a REG_SZ read as NdisParameterInteger is parsed as decimal, read as
// NdisParameterHexInteger as hexadecimal, read as NdisParameterString is the text itself.
// Text that is not a whole number in the base asked for (or does not fit 32 bits), a
// REG_BINARY value, and text too long for an NDIS string all fail the read.
//
// The network address is the REG_SZ "NetworkAddress": pairs of hexadecimal digits, one
// byte each (12 digits for an Ethernet address); any other text fails the read.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ndis.h"
#include "ndis/registry_value.h"

namespace vr::ndis {

struct ParameterRead {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_PARAMETER_TYPE type = NdisParameterInteger;
  std::uint32_t integer = 0;
  std::u16string text;
};

// The outcome of reading `value` (nullptr: absent) as `requested`.
ParameterRead ConvertParameter(const RegistryValue* value, NDIS_PARAMETER_TYPE requested);

// Whole-text parse in base 10 (an optional leading '-' wraps, as NDIS's conversion does) or
// base 16; leading and trailing spaces are allowed.
std::optional<std::uint32_t> ParseRegistryInteger(std::u16string_view text, unsigned base);

// The bytes of a "NetworkAddress" value, or nullopt when it is absent or malformed.
std::optional<std::vector<std::uint8_t>> ParseNetworkAddress(const RegistryValue* value);

// The longest text an NDIS string can carry (its Length is 16 bits, in bytes).
constexpr std::size_t kMaxNdisStringCharacters = 0x7FFF;

// The keyword a Windows 9x configuration answers, which marks the host as Windows 9x.
inline constexpr char kWindows9xKeyword[] = "Windows";
// The value it answers: the Windows version word (4.10, Windows 98).
constexpr std::uint32_t kWindows9xKeywordValue = 0x040A;

// One open configuration handle: owns the parameters it returned until it is closed.
class OpenConfiguration {
 public:
  OpenConfiguration(const ParameterSet& parameters, bool windows9x)
      : parameters_(parameters), windows9x_(windows9x) {}

  // Reads `keyword` (already converted to text); the returned parameter stays valid until
  // the handle is closed.
  PNDIS_CONFIGURATION_PARAMETER Read(std::string_view keyword, NDIS_PARAMETER_TYPE requested,
                                     NDIS_STATUS* status);
  // The network address bytes, valid until the handle is closed.
  const std::vector<std::uint8_t>* ReadNetworkAddress(NDIS_STATUS* status);

 private:
  struct Kept {
    NDIS_CONFIGURATION_PARAMETER parameter{};
    std::u16string text;
  };
  const ParameterSet& parameters_;
  bool windows9x_;
  std::deque<Kept> kept_;
  std::deque<std::vector<std::uint8_t>> addresses_;
};

}  // namespace vr::ndis
