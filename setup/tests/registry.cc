/*
 * Puts values under HKEY_LOCAL_MACHINE, reads them back and deletes them through the ANSI registry
 * calls, carrying a value as its type and raw bytes. A call that needs a key opens a handle of its
 * own and a scoped holder closes it, so no handle outlives the call. Writing and deleting report
 * failure by a fatal gtest assertion, which returns from the helper but not from its caller;
 * reading reports an absent key or value as an empty result. The setup scope is built on these
 * calls and clears its keys through them.
 */
#include "registry.h"

#include <gtest/gtest.h>

namespace vridlg_test {

// Copies the number as it lies in memory, low byte first on Windows: 5 becomes 05 00 00 00.
RegValue RegValue::Dword(DWORD value) {
  RegValue v{REG_DWORD, std::vector<BYTE>(4)};
  memcpy(v.bytes.data(), &value, 4);
  return v;
}

// The NUL is counted in the stored size, so "VRNICm41" takes 9 bytes and an empty text takes 1.
RegValue RegValue::Text(const std::string& text, DWORD type) {
  RegValue v{type, std::vector<BYTE>(text.begin(), text.end())};
  v.bytes.push_back(0);
  return v;
}

RegValue RegValue::Raw(DWORD type, const std::string& bytes) {
  return RegValue{type, std::vector<BYTE>(bytes.begin(), bytes.end())};
}

namespace {

// An open key, closed when it goes out of scope.
class Key {
 public:
  explicit Key(HKEY key = nullptr) : key_(key) {}
  ~Key() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY get() const { return key_; }
  // For one use on an empty Key: the call writes over key_ without closing what it held.
  HKEY* out() { return &key_; }

 private:
  HKEY key_;
};

}  // namespace

void Registry::CreateKey(const std::string& path) {
  Key key;
  // Creates missing parent keys too, and opens a key that already exists with its values
  // untouched.
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, key.out(), nullptr);
  ASSERT_EQ(status, ERROR_SUCCESS) << "creating HKLM\\" << path;
}

void Registry::Set(const std::string& path, const std::string& name, const RegValue& value) {
  Key key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, key.out(), nullptr);
  ASSERT_EQ(status, ERROR_SUCCESS) << "creating HKLM\\" << path;
  status = RegSetValueExA(key.get(), name.c_str(), 0, value.type, value.bytes.data(),
                          static_cast<DWORD>(value.bytes.size()));
  ASSERT_EQ(status, ERROR_SUCCESS) << "writing " << name << " in HKLM\\" << path;
}

std::optional<RegValue> Registry::Get(const std::string& path, const std::string& name) {
  Key key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  // With no buffer this query only yields the type and size; the second one fetches the bytes.
  if (RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  RegValue value{type, std::vector<BYTE>(size)};
  if (RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, value.bytes.data(), &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  value.bytes.resize(size);
  return value;
}

std::optional<DWORD> Registry::GetDword(const std::string& path, const std::string& name) {
  std::optional<RegValue> value = Get(path, name);
  // Type and length must both fit, so four bytes of REG_BINARY are not taken for a number.
  if (!value || value->type != REG_DWORD || value->bytes.size() != 4) return std::nullopt;
  DWORD number;
  memcpy(&number, value->bytes.data(), 4);
  return number;
}

bool Registry::KeyExists(const std::string& path) {
  Key key;
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) == ERROR_SUCCESS;
}

void Registry::DeleteTree(const std::string& path) {
  LONG status = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  // An absent key passes, which lets Clear() run on a registry that holds none of the setup's
  // keys.
  ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
      << "deleting HKLM\\" << path << ": " << status;
}

std::string Registry::Snapshot(const std::string& path) {
  Key key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, key.out()) != ERROR_SUCCESS) {
    return "";
  }
  std::string text;
  for (DWORD index = 0;; ++index) {
    char name[256];
    // RegEnumValueA replaces both sizes with the lengths it found, so they are set afresh for each
    // value.
    DWORD nameChars = sizeof(name);
    BYTE data[1024];
    DWORD size = sizeof(data);
    DWORD type = REG_NONE;
    if (RegEnumValueA(key.get(), index, name, &nameChars, nullptr, &type, data, &size) !=
        ERROR_SUCCESS) {
      break;
    }
    // A REG_DWORD "SvcStart" of 5 gives the line "SvcStart type 4: 5 0 0 0".
    text += std::string(name) + " type " + std::to_string(type) + ":";
    for (DWORD i = 0; i < size; ++i) text += " " + std::to_string(data[i]);
    text += "\n";
  }
  return text;
}

std::string ScopedSetupKeys::ParametersPath(const std::string& instance) {
  return std::string(kServices) + "\\" + instance + "\\Parameters";
}

void ScopedSetupKeys::AddCard(const std::string& cardKey, const std::string& serviceName) {
  AddCard(cardKey, RegValue::Text(serviceName));
}

void ScopedSetupKeys::AddCard(const std::string& cardKey, const RegValue& serviceName) {
  Registry::Set(std::string(kNetworkCards) + "\\" + cardKey, "ServiceName", serviceName);
}

void ScopedSetupKeys::AddParameters(const std::string& instance,
                                    const std::vector<std::pair<std::string, RegValue>>& values) {
  // Created first, so the Parameters key exists even when `values` is empty.
  Registry::CreateKey(ParametersPath(instance));
  for (const auto& [name, value] : values) Registry::Set(ParametersPath(instance), name, value);
}

void ScopedSetupKeys::Clear() {
  // Names are collected before anything is deleted, since deleting during the enumeration would
  // shift the indexes and skip keys.
  std::vector<std::string> instances;
  {
    Key services;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServices, 0, KEY_READ, services.out()) ==
        ERROR_SUCCESS) {
      for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD nameChars = sizeof(name);
        if (RegEnumKeyExA(services.get(), index, name, &nameChars, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS) {
          break;
        }
        // Compares seven characters in any case: "VRNICm41" matches, and so does "VRNICm4" alone.
        if (_strnicmp(name, "VRNICm4", 7) == 0) instances.push_back(name);
      }
    }
  }
  for (const std::string& instance : instances) {
    Registry::DeleteTree(std::string(kServices) + "\\" + instance);
  }
  Registry::DeleteTree(kNetworkCards);
  Registry::DeleteTree(std::string(kServices) + "\\KVRAN4M");
  Registry::DeleteTree(kKivraKey);
}

}  // namespace vridlg_test
