// VRIDLG.dll loaded afresh, as the network setup loads it, with its calls of the registry watched
// through its import table.
#ifndef VRIDLG_TESTS_LIBRARY_H
#define VRIDLG_TESTS_LIBRARY_H

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import_hook.h"

namespace vridlg_test {

inline constexpr char kDialogClass[] = "mydlg";
inline constexpr char kDialogTitle[] = "VR-5180/5300 Series Setup";

// What OrvDlg answered: its result and the result text, when it set one.
struct Outcome {
  BOOL result = FALSE;
  std::optional<std::string> text;
};

// One registry write the library made, with the result Windows gave it.
struct Write {
  std::string name;
  DWORD type;
  std::vector<BYTE> data;
  LONG status;
};

class Library {
 public:
  // Loads a fresh copy: all of its globals start as at a load by the setup.
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  HMODULE module() const { return module_; }

  // The setup script's call: OrvDlg(argc, argv, &text) with these arguments.
  Outcome OrvDlg(const std::vector<std::string>& arguments);
  // The usual call for a card: "", the driver name, the card number.
  Outcome Configure(const std::string& driverName, const std::string& cardNumber) {
    return OrvDlg({"", driverName, cardNumber});
  }

  // Registry keys the library opened (successfully) and has not closed.
  int OpenKeys() const;
  int KeysOpened() const { return keysOpened_; }
  const std::vector<Write>& Writes() const { return writes_; }
  std::vector<std::string> WrittenNames() const;
  void ForgetWrites() { writes_.clear(); }
  // Makes every later write of the value `name` fail with `status`, as a full or locked registry.
  void FailWritesOf(const std::string& name, LONG status) { failing_ = {name, status}; }

 private:
  static LONG WINAPI OpenKey(HKEY parent, LPCSTR path, DWORD options, REGSAM access, PHKEY key);
  static LONG WINAPI CloseKey(HKEY key);
  static LONG WINAPI SetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size);

  HMODULE module_ = nullptr;
  std::unique_ptr<ImportHook> openHook_, closeHook_, setHook_;
  std::vector<HKEY> open_;
  int keysOpened_ = 0;
  std::vector<Write> writes_;
  std::optional<std::pair<std::string, LONG>> failing_;
};

// The host's dialog class "mydlg", which the network setup registers for the library: a plain
// dialog window. Registered while the object lives.
class ScopedDialogClass {
 public:
  ScopedDialogClass();
  ~ScopedDialogClass();
  ScopedDialogClass(const ScopedDialogClass&) = delete;
  ScopedDialogClass& operator=(const ScopedDialogClass&) = delete;
};

}  // namespace vridlg_test

#endif
