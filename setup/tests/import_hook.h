// Replaces one function in a loaded module's import table for as long as the hook lives: the
// module's own calls of that function reach the replacement, everyone else's the real one. This is
// how the tests watch what the library asks of Windows (the help viewer, the registry writes) and
// make one call fail, without a help viewer or a broken registry.
#ifndef VRIDLG_TESTS_IMPORT_HOOK_H
#define VRIDLG_TESTS_IMPORT_HOOK_H

#include <windows.h>

namespace vridlg_test {

class ImportHook {
 public:
  // `dll` and `function` as the module imports them ("USER32.dll", "WinHelpA"). Fails the current
  // test when the module does not import the function.
  ImportHook(HMODULE module, const char* dll, const char* function, void* replacement);
  ~ImportHook();
  ImportHook(const ImportHook&) = delete;
  ImportHook& operator=(const ImportHook&) = delete;

  // The function the import table held before the hook.
  template <typename Function>
  Function Original() const {
    return reinterpret_cast<Function>(original_);
  }

 private:
  static void Store(void** slot, void* value);
  void** slot_ = nullptr;
  void* original_ = nullptr;
};

}  // namespace vridlg_test

#endif
