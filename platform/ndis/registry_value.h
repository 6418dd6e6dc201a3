// Registry values as an adapter's Parameters key holds them, and the set of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vr::ndis {

struct RegistryValue {
  enum class Type { Dword, String, Binary };  // REG_DWORD, REG_SZ, REG_BINARY
  Type type = Type::Dword;
  std::uint32_t dword = 0;
  std::u16string text;              // REG_SZ, UTF-16 without the terminating zero
  std::vector<std::uint8_t> bytes;  // REG_BINARY

  static RegistryValue Dword(std::uint32_t value);
  // From UTF-8 text.
  static RegistryValue String(std::string_view text);
  static RegistryValue String16(std::u16string text);
  static RegistryValue Binary(std::vector<std::uint8_t> bytes);

  bool operator==(const RegistryValue&) const = default;
};

std::string ToString(const RegistryValue& value);

// Value names compare case-insensitively, as in the registry.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

bool EqualsIgnoringCase(std::string_view a, std::string_view b);

class ParameterSet {
 public:
  ParameterSet() = default;
  ParameterSet(std::initializer_list<std::pair<const std::string, RegistryValue>> values)
      : values_(values) {}

  void Set(std::string name, RegistryValue value) { values_[std::move(name)] = std::move(value); }
  void Remove(std::string_view name);
  const RegistryValue* Find(std::string_view name) const;
  const std::map<std::string, RegistryValue, CaseInsensitiveLess>& All() const { return values_; }

 private:
  std::map<std::string, RegistryValue, CaseInsensitiveLess> values_;
};

}  // namespace vr::ndis
