/*
 * Walks the import directory of a module already mapped in memory, finds the table entry for one
 * function of one DLL and swaps the pointer held there. The constructor saves the old pointer
 * before storing the replacement and the destructor puts it back, so the module must stay loaded
 * until the hook is gone.
 */
#include "import_hook.h"

#include <gtest/gtest.h>

namespace vridlg_test {

namespace {

template <typename T>
T* At(HMODULE module, DWORD rva) {
  return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(module) + rva);
}

// The import-address-table entry through which `module` calls `dll`!`function`, or nullptr.
void** FindImportSlot(HMODULE module, const char* dll, const char* function) {
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(module);
  auto* nt = At<IMAGE_NT_HEADERS>(module, static_cast<DWORD>(dos->e_lfanew));
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (imports.VirtualAddress == 0) return nullptr;
  for (auto* entry = At<IMAGE_IMPORT_DESCRIPTOR>(module, imports.VirtualAddress); entry->Name != 0;
       ++entry) {
    if (_stricmp(At<char>(module, entry->Name), dll) != 0) continue;
    // The loader writes addresses through FirstThunk while OriginalFirstThunk keeps the names, so
    // both arrays advance in step.
    auto* names = At<IMAGE_THUNK_DATA>(module, entry->OriginalFirstThunk);
    auto* addresses = At<IMAGE_THUNK_DATA>(module, entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++addresses) {
      // An import by ordinal carries no name, and its value must not be followed as an RVA.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = At<IMAGE_IMPORT_BY_NAME>(module, names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
        return reinterpret_cast<void**>(&addresses->u1.Function);
      }
    }
  }
  return nullptr;
}

}  // namespace

ImportHook::ImportHook(HMODULE module, const char* dll, const char* function, void* replacement) {
  slot_ = FindImportSlot(module, dll, function);
  if (slot_ == nullptr) {
    ADD_FAILURE() << "the module does not import " << dll << "!" << function;
    return;
  }
  original_ = *slot_;
  Store(slot_, replacement);
}

ImportHook::~ImportHook() {
  if (slot_ != nullptr) Store(slot_, original_);
}

void ImportHook::Store(void** slot, void* value) {
  DWORD protection;
  // The table may lie on a read-only page, so it is made writable just for the store.
  VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection);
  *slot = value;
  VirtualProtect(slot, sizeof(*slot), protection, &protection);
}

}  // namespace vridlg_test
