// The test's hand on the Wine registry: keys and values under HKEY_LOCAL_MACHINE set up the way an
// installed network card leaves them, read back, and removed.
#ifndef VRIDLG_TESTS_REGISTRY_H
#define VRIDLG_TESTS_REGISTRY_H

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace vridlg_test {

inline constexpr char kNetworkCards[] =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
inline constexpr char kServices[] = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr char kSvcStartKey[] = "SYSTEM\\CurrentControlSet\\Services\\KVRAN4M\\Parameters";
inline constexpr char kKivraKey[] = "SYSTEM\\CurrentControlSet\\Services\\kivra";

// A registry value as stored: its type and its bytes.
struct RegValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;

  static RegValue Dword(DWORD value);
  static RegValue Text(const std::string& text, DWORD type = REG_SZ);  // with its NUL
  static RegValue Raw(DWORD type, const std::string& bytes);           // exactly these bytes
  bool operator==(const RegValue&) const = default;
};

// HKEY_LOCAL_MACHINE paths; every call fails the current test with the path when Windows refuses.
class Registry {
 public:
  static void CreateKey(const std::string& path);
  static void Set(const std::string& path, const std::string& name, const RegValue& value);
  static void SetDword(const std::string& path, const std::string& name, DWORD value) {
    Set(path, name, RegValue::Dword(value));
  }
  static std::optional<RegValue> Get(const std::string& path, const std::string& name);
  static std::optional<DWORD> GetDword(const std::string& path, const std::string& name);
  static bool KeyExists(const std::string& path);
  static void DeleteTree(const std::string& path);  // nothing when it is absent

  // Every value of the key, name by name, as a text for comparisons (empty when the key is absent).
  static std::string Snapshot(const std::string& path);
};

// The keys the library reads and writes: the card list, the instances' services (every service
// named VRNICm4...), KVRAN4M and kivra. Cleared when the scope opens and again when it closes, so
// a test starts from no cards and leaves none behind.
class ScopedSetupKeys {
 public:
  ScopedSetupKeys() { Clear(); }
  ~ScopedSetupKeys() { Clear(); }
  ScopedSetupKeys(const ScopedSetupKeys&) = delete;
  ScopedSetupKeys& operator=(const ScopedSetupKeys&) = delete;

  // A card of the NetworkCards list driven by `serviceName`.
  void AddCard(const std::string& cardKey, const std::string& serviceName);
  void AddCard(const std::string& cardKey, const RegValue& serviceName);
  // The Parameters key of an instance's service ("VRNICm4..."), created with `values`.
  void AddParameters(const std::string& instance,
                     const std::vector<std::pair<std::string, RegValue>>& values);
  static std::string ParametersPath(const std::string& instance);

 private:
  static void Clear();
};

}  // namespace vridlg_test

#endif
