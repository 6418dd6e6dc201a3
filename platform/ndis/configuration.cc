/*
 * Turns registry values into the integers, text and address bytes a driver asks for.
 * OpenConfiguration looks a keyword up in the adapter's parameters, hands the value to a stateless
 * parser, and on success stores the result in a deque it owns. The caller gets a pointer into that
 * deque, so each successful read adds an entry that lives as long as the handle.
 */
#include "ndis/configuration.h"

namespace vr::ndis {

namespace {

int DigitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && text.front() == u' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == u' ') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::uint32_t> ParseRegistryInteger(std::u16string_view text, unsigned base) {
  text = Trim(text);
  bool negative = false;
  // A sign is taken in base 10 only; in base 16 it reaches the digit loop and fails the parse.
  if (base == 10 && !text.empty() && (text.front() == u'-' || text.front() == u'+')) {
    negative = text.front() == u'-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char16_t c : text) {
    int digit = DigitValue(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
    value = value * base + static_cast<unsigned>(digit);
    // Checked after every digit, so value is below 2^32 before each multiplication and the 64-bit
    // arithmetic can't overflow, however long the text.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  auto result = static_cast<std::uint32_t>(value);
  // Negation wraps modulo 2^32: "-1" gives 0xFFFFFFFF.
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

ParameterRead ConvertParameter(const RegistryValue* value, NDIS_PARAMETER_TYPE requested) {
  // Starts out as a failure, so every early return that leaves the status alone reports one.
  ParameterRead read;
  if (value == nullptr) return read;
  switch (value->type) {
    case RegistryValue::Type::Dword:
      read.status = NDIS_STATUS_SUCCESS;
      read.type =
          requested == NdisParameterHexInteger ? NdisParameterHexInteger : NdisParameterInteger;
      read.integer = value->dword;
      return read;
    case RegistryValue::Type::String: {
      // Applies to integer requests too. At the limit the text takes 65534 bytes, which still fits
      // the 16-bit Length that Read fills in.
      if (value->text.size() > kMaxNdisStringCharacters) return read;
      if (requested == NdisParameterInteger || requested == NdisParameterHexInteger) {
        auto number =
            ParseRegistryInteger(value->text, requested == NdisParameterInteger ? 10 : 16);
        if (!number) return read;
        read.status = NDIS_STATUS_SUCCESS;
        read.type = requested;
        read.integer = *number;
        return read;
      }
      if (requested == NdisParameterString) {
        read.status = NDIS_STATUS_SUCCESS;
        read.type = NdisParameterString;
        read.text = value->text;
      }
      return read;
    }
    case RegistryValue::Type::Binary:
      return read;
  }
  return read;
}

std::optional<std::vector<std::uint8_t>> ParseNetworkAddress(const RegistryValue* value) {
  if (value == nullptr || value->type != RegistryValue::Type::String) return std::nullopt;
  std::u16string_view text = Trim(value->text);
  // Digits are taken in pairs, so an odd count fails; the number of bytes isn't checked here.
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int high = DigitValue(text[i]);
    int low = DigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

PNDIS_CONFIGURATION_PARAMETER OpenConfiguration::Read(std::string_view keyword,
                                                      NDIS_PARAMETER_TYPE requested,
                                                      NDIS_STATUS* status) {
  const RegistryValue* value = parameters_.Find(keyword);
  RegistryValue windows_value = RegistryValue::Dword(kWindows9xKeywordValue);
  // A "Windows" value in the registry takes precedence; the built-in answer only fills in when the
  // keyword is absent.
  if (value == nullptr && windows9x_ && EqualsIgnoringCase(keyword, kWindows9xKeyword)) {
    value = &windows_value;
  }
  ParameterRead read = ConvertParameter(value, requested);
  *status = read.status;
  if (read.status != NDIS_STATUS_SUCCESS) return nullptr;

  // Growing a deque at its end doesn't move its elements, so parameters returned earlier stay
  // valid.
  Kept& kept = kept_.emplace_back();
  kept.parameter.ParameterType = read.type;
  if (read.type == NdisParameterString) {
    // The text must reach its final place before Buffer is taken, because a short string may hold
    // its characters inside the object itself.
    kept.text = std::move(read.text);
    auto bytes = static_cast<USHORT>(kept.text.size() * sizeof(char16_t));
    kept.parameter.ParameterData.StringData.Length = bytes;
    kept.parameter.ParameterData.StringData.MaximumLength = bytes;
    kept.parameter.ParameterData.StringData.Buffer = kept.text.data();
  } else {
    kept.parameter.ParameterData.IntegerData = read.integer;
  }
  return &kept.parameter;
}

const std::vector<std::uint8_t>* OpenConfiguration::ReadNetworkAddress(NDIS_STATUS* status) {
  auto address = ParseNetworkAddress(parameters_.Find("NetworkAddress"));
  if (!address) {
    *status = NDIS_STATUS_FAILURE;
    return nullptr;
  }
  *status = NDIS_STATUS_SUCCESS;
  return &addresses_.emplace_back(std::move(*address));
}

}  // namespace vr::ndis
