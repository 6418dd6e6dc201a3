/*
 * Builds registry values of three kinds, renders them as text for display and keeps them in a set
 * keyed by name. The factories start from a default value and fill one payload member, so the
 * defaulted equality compares unused members as equal defaults. Lookups in the set go through a
 * case-insensitive ordering, which makes names that differ only in case the same entry.
 */
#include "ndis/registry_value.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace vr::ndis {

RegistryValue RegistryValue::Dword(std::uint32_t value) {
  RegistryValue v;
  v.type = Type::Dword;
  v.dword = value;
  return v;
}

RegistryValue RegistryValue::String(std::string_view text) {
  // Registry text in our files is ASCII or UTF-8; code points above 0x7F are decoded.
  std::u16string wide;
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    char32_t code = byte;
    // The lead byte tells how many continuation bytes follow, and the shifted mask keeps its
    // payload bits. For E2 82 AC, extra is 2 and the mask 0x0F, so code goes 0x2, 0x82, 0x20AC.
    std::size_t extra = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : byte >= 0xC0 ? 1 : 0;
    if (extra > 0) code = byte & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += extra + 1;
    if (code > 0xFFFF) {
      // UTF-16 needs a surrogate pair here: U+1F600 leaves 0xF600, which gives 0xD83D and 0xDE00.
      code -= 0x10000;
      wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      wide.push_back(static_cast<char16_t>(code));
    }
  }
  return String16(std::move(wide));
}

RegistryValue RegistryValue::String16(std::u16string text) {
  RegistryValue v;
  v.type = Type::String;
  v.text = std::move(text);
  return v;
}

RegistryValue RegistryValue::Binary(std::vector<std::uint8_t> bytes) {
  RegistryValue v;
  v.type = Type::Binary;
  v.bytes = std::move(bytes);
  return v;
}

std::string ToString(const RegistryValue& value) {
  switch (value.type) {
    case RegistryValue::Type::Dword: {
      char text[32];
      std::snprintf(text, sizeof text, "dword:%08x", value.dword);
      return text;
    }
    case RegistryValue::Type::String: {
      std::string text = "\"";
      // Works per UTF-16 unit, so a surrogate pair shows as two question marks.
      for (char16_t c : value.text) text += c < 0x80 ? static_cast<char>(c) : '?';
      return text + "\"";
    }
    case RegistryValue::Type::Binary:
      return "hex:(" + std::to_string(value.bytes.size()) + " bytes)";
  }
  return "?";
}

bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // The cast matters because tolower is undefined for negative char values other than EOF.
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator form returns false for texts of different length instead of reading past the
  // shorter one.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

void ParameterSet::Remove(std::string_view name) {
  auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

// The transparent comparator allows a search by string_view without building a string. The pointer
// refers into the map and stays valid until that entry is removed or the set goes away.
const RegistryValue* ParameterSet::Find(std::string_view name) const {
  auto it = values_.find(name);
  return it == values_.end() ? nullptr : &it->second;
}

}  // namespace vr::ndis
