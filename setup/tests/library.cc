/*
 * Loads the DLL, hooks its registry imports and calls its export, while static watchers note the
 * keys it opens and closes and the values it writes. Each watcher forwards through the pointer its
 * hook saved and records into the one live Library. A separate class registers the dialog window
 * class the DLL expects from its host.
 */
#include "library.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vridlg_test {

namespace {

using OrvDlgProc = BOOL(WINAPI*)(DWORD, LPSTR*, LPSTR*);

// The library whose calls are being watched. The import table holds plain function pointers, so
// the watchers reach their recorder through this one pointer, set while a Library is loaded.
Library* watched = nullptr;

}  // namespace

Library::Library() {
  EXPECT_EQ(watched, nullptr) << "one library at a time";
  module_ = LoadLibraryA("VRIDLG.dll");
  if (module_ == nullptr) {
    ADD_FAILURE() << "VRIDLG.dll cannot be loaded: error " << GetLastError();
    return;
  }
  // Set before the hooks go in, because the watchers dereference it without a check.
  watched = this;
  openHook_ = std::make_unique<ImportHook>(module_, "ADVAPI32.dll", "RegOpenKeyExA",
                                           reinterpret_cast<void*>(&OpenKey));
  closeHook_ = std::make_unique<ImportHook>(module_, "ADVAPI32.dll", "RegCloseKey",
                                            reinterpret_cast<void*>(&CloseKey));
  setHook_ = std::make_unique<ImportHook>(module_, "ADVAPI32.dll", "RegSetValueExA",
                                          reinterpret_cast<void*>(&SetValue));
}

Library::~Library() {
  // Removing a hook writes to the module's import table, so this must come before FreeLibrary.
  // Left to member destruction, it would run after the module was released.
  openHook_.reset();
  closeHook_.reset();
  setHook_.reset();
  if (module_ != nullptr) FreeLibrary(module_);
  watched = nullptr;
}

Outcome Library::OrvDlg(const std::vector<std::string>& arguments) {
  auto entry =
      reinterpret_cast<OrvDlgProc>(reinterpret_cast<void*>(GetProcAddress(module_, "OrvDlg")));
  if (entry == nullptr) {
    ADD_FAILURE() << "VRIDLG.dll does not export OrvDlg";
    return {};
  }
  // The entry takes writable strings, so it gets copies that live until the call is over. The
  // closing null is not counted: three arguments give a count of 3 and four pointers.
  std::vector<std::string> copies = arguments;
  std::vector<LPSTR> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  LPSTR text = nullptr;
  Outcome outcome;
  outcome.result = entry(static_cast<DWORD>(arguments.size()), argv.data(), &text);
  if (text != nullptr) outcome.text = text;
  return outcome;
}

int Library::OpenKeys() const {
  return static_cast<int>(open_.size());
}

std::vector<std::string> Library::WrittenNames() const {
  std::vector<std::string> names;
  for (const Write& write : writes_) names.push_back(write.name);
  return names;
}

LONG WINAPI Library::OpenKey(HKEY parent, LPCSTR path, DWORD options, REGSAM access, PHKEY key) {
  LONG status =
      watched->openHook_->Original<decltype(&RegOpenKeyExA)>()(parent, path, options, access, key);
  // Failed opens are not counted. keysOpened_ never falls, while open_ shrinks on a close: two
  // opens and one close leave 2 and 1.
  if (status == ERROR_SUCCESS) {
    watched->open_.push_back(*key);
    ++watched->keysOpened_;
  }
  return status;
}

LONG WINAPI Library::CloseKey(HKEY key) {
  auto& open = watched->open_;
  auto found = std::find(open.begin(), open.end(), key);
  if (found == open.end()) {
    ADD_FAILURE() << "the library closed a key it had not opened";
  } else {
    open.erase(found);
  }
  return watched->closeHook_->Original<decltype(&RegCloseKey)>()(key);
}

LONG WINAPI Library::SetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size) {
  std::string valueName = name != nullptr ? name : "";
  LONG status;
  // A chosen failure skips the real call, so the stored value stays as it was. The name is
  // compared case-sensitively.
  if (watched->failing_ && watched->failing_->first == valueName) {
    status = watched->failing_->second;
  } else {
    status = watched->setHook_->Original<decltype(&RegSetValueExA)>()(key, name, reserved, type,
                                                                      data, size);
  }
  // Failed attempts are recorded too, with their status.
  watched->writes_.push_back({valueName, type, std::vector<BYTE>(data, data + size), status});
  return status;
}

namespace {

LRESULT CALLBACK DialogClassProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefDlgProcA(hwnd, message, wParam, lParam);
}

}  // namespace

ScopedDialogClass::ScopedDialogClass() {
  WNDCLASSA dialogClass{};
  // CS_GLOBALCLASS lets the DLL create windows of a class registered under the executable's
  // instance.
  dialogClass.style = CS_GLOBALCLASS | CS_DBLCLKS | CS_SAVEBITS;
  dialogClass.lpfnWndProc = DialogClassProc;
  // DefDlgProc keeps the dialog's state in these extra bytes.
  dialogClass.cbWndExtra = DLGWINDOWEXTRA;
  dialogClass.hInstance = GetModuleHandleA(nullptr);
  dialogClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  dialogClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  dialogClass.lpszClassName = kDialogClass;
  EXPECT_NE(RegisterClassA(&dialogClass), 0) << "registering " << kDialogClass;
}

ScopedDialogClass::~ScopedDialogClass() {
  UnregisterClassA(kDialogClass, GetModuleHandleA(nullptr));
}

}  // namespace vridlg_test
