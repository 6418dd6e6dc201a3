// The adapter's settings in the registry: the instance's Parameters key, and the 802.1p
// bookkeeping in the KVRAN4M and kivra service keys.
#include "vridlg.h"

DWORD dlgValues[DLG_VALUE_COUNT];

static const CHAR kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";
static const CHAR kSvcStartKey[] = "SYSTEM\\CurrentControlSet\\Services\\KVRAN4M\\Parameters";
static const CHAR kKivraKey[] = "SYSTEM\\CurrentControlSet\\Services\\kivra";
static LPCSTR const kValueNames[DLG_VALUE_COUNT] = {"FDUP", "EXTPHY", "TP", "MPMODE",
                                                    "Priority8021p"};

#define SERVICE_AUTO_START_TYPE 2
#define SERVICE_DEMAND_START_TYPE 3

BOOL BuildKeyPath(CHAR (&path)[KEY_PATH_CHARS], LPCSTR first, LPCSTR second, LPCSTR third) {
  path[0] = '\0';
  if (lstrlenA(first) + lstrlenA(second) + lstrlenA(third) >= KEY_PATH_CHARS) return FALSE;
  lstrcpyA(path, first);
  lstrcatA(path, second);
  lstrcatA(path, third);
  return TRUE;
}

// Queries a value that must be exactly four bytes, of any type; FALSE, with *value untouched,
// when it is missing, shorter or longer.
static BOOL QueryDword(HKEY key, LPCSTR name, DWORD* value) {
  DWORD number = 0;
  DWORD bytes = sizeof(number);
  if (RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&number), &bytes) !=
          ERROR_SUCCESS ||
      bytes != sizeof(number)) {
    return FALSE;
  }
  *value = number;
  return TRUE;
}

static LONG WriteDword(HKEY key, LPCSTR name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

// Opens the Parameters key of instance `index` of gInstance with `access`.
static BOOL OpenParameters(LONG index, REGSAM access, HKEY* key) {
  if (index < 0 || index >= gInstance.count) return FALSE;
  CHAR path[KEY_PATH_CHARS];
  return BuildKeyPath(path, kServicesKey, gInstance.name[index], "\\Parameters") &&
         RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, access, key) == ERROR_SUCCESS;
}

// Loads the five settings of instance `index` into dlgValues; a value that is missing or not
// four bytes long leaves its slot as it was. 1 when the Parameters key was opened, else 0.
DWORD GetValuesFromRegistry(LONG index) {
  HKEY key;
  if (!OpenParameters(index, KEY_READ, &key)) return 0;
  for (int slot = 0; slot < DLG_VALUE_COUNT; ++slot) {
    QueryDword(key, kValueNames[slot], &dlgValues[slot]);
  }
  RegCloseKey(key);
  return 1;
}

// Writes the five slots of dlgValues, in order, as REG_DWORD values; stops at the first write that
// fails. 1 when all five were written, else 0.
DWORD SetValuesIntoRegistry(LONG index) {
  HKEY key;
  if (!OpenParameters(index, KEY_ALL_ACCESS, &key)) return 0;
  DWORD written = 1;
  for (int slot = 0; slot < DLG_VALUE_COUNT; ++slot) {
    if (WriteDword(key, kValueNames[slot], dlgValues[slot]) != ERROR_SUCCESS) {
      written = 0;
      break;
    }
  }
  RegCloseKey(key);
  return written;
}

// Keeps "SvcStart" (bit i: adapter i has 802.1p priority on) in step with the adapter's switch,
// and the kivra service automatic while any bit is set, on demand when the last one is cleared.
// A "SvcStart" that is missing or not four bytes long counts as unreadable.
void CheckSvcStart(DWORD priority, LONG index) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSvcStartKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return;
  }
  DWORD mask = 0;
  BOOL read = QueryDword(key, "SvcStart", &mask);
  DWORD bit = 1u << (static_cast<DWORD>(index) & 31);
  if (priority != 0) {
    WriteDword(key, "SvcStart", mask | bit);
    SetSvcStart(SERVICE_AUTO_START_TYPE);
  } else if (read) {
    mask &= ~bit;
    WriteDword(key, "SvcStart", mask);
    if (mask == 0) SetSvcStart(SERVICE_DEMAND_START_TYPE);
  }
  RegCloseKey(key);
}

void SetSvcStart(DWORD start) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKivraKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return;
  }
  WriteDword(key, "Start", start);
  RegCloseKey(key);
}
