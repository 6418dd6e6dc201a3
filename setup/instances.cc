// The library's entry points and the lookup of the adapter instance the setup calls it for.
#include <stdlib.h>

#include "resource.h"
#include "vridlg.h"

HINSTANCE ghDll;
CHAR DriverName[DRIVER_NAME_CHARS] = "VRNICm4";
INSTANCE_TABLE gInstance;
LONG selectedAdapterIndex;
DWORD CancelFlag = CANCEL_FLAG_OK;

static const CHAR kNetworkCardsKey[] =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards";
static CHAR kResultOk[] = "OK";
static CHAR kResultCancel[] = "CANCEL";

// Length of a NUL-terminated text, or -1 when it has no NUL within `limit` characters. Reads
// at most `limit` characters, so an unterminated or huge argument is never walked to its end.
static int BoundedLength(LPCSTR text, int limit) {
  for (int i = 0; i < limit; ++i) {
    if (text[i] == '\0') return i;
  }
  return -1;
}

// TRUE when `text` is at most as long as a card key name and the number atoi reads from it fits
// an int, so that the number formatted back is the text the caller meant. A number past the int
// range would come back as another card's number.
static BOOL CardNumberFits(LPCSTR text) {
  if (BoundedLength(text, INSTANCE_NAME_CHARS) < 0) return FALSE;
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  LONGLONG limit = 2147483647LL;
  if (*text == '-' || *text == '+') {
    if (*text == '-') limit += 1;
    ++text;
  }
  LONGLONG number = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    number = number * 10 + (*text - '0');
    if (number > limit) return FALSE;
  }
  return TRUE;
}

BOOL WINAPI DLLEntryPoint(HINSTANCE instance, DWORD /*reason*/, LPVOID /*reserved*/) {
  ghDll = instance;
  return TRUE;
}

// Fills gInstance with the first MAX_INSTANCES cards whose "ServiceName" is DriverName followed by
// the card's key name (any letter case). A key name, service name or candidate that does not fit
// its buffer is never cut down to fit: the enumeration stops at a key name too long for its buffer,
// and a card with an over-long service name or candidate is passed over.
BOOL GetInstances() {
  gInstance.count = 0;
  HKEY cards;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kNetworkCardsKey, 0, KEY_READ, &cards) != ERROR_SUCCESS) {
    return FALSE;
  }
  for (DWORD index = 0; gInstance.count < MAX_INSTANCES; ++index) {
    CHAR cardName[INSTANCE_NAME_CHARS];
    DWORD cardNameChars = INSTANCE_NAME_CHARS;
    if (RegEnumKeyExA(cards, index, cardName, &cardNameChars, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    CHAR path[KEY_PATH_CHARS];
    HKEY card;
    if (!BuildKeyPath(path, kNetworkCardsKey, "\\", cardName) ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &card) != ERROR_SUCCESS) {
      continue;
    }
    // One byte more than the query may fill, so that a text stored without its NUL ends here.
    CHAR serviceName[INSTANCE_NAME_CHARS + 1];
    DWORD serviceNameBytes = INSTANCE_NAME_CHARS;
    DWORD type = REG_NONE;
    LONG status = RegQueryValueExA(card, "ServiceName", nullptr, &type,
                                   reinterpret_cast<BYTE*>(serviceName), &serviceNameBytes);
    if (status == ERROR_SUCCESS && type == REG_SZ && serviceNameBytes <= INSTANCE_NAME_CHARS) {
      serviceName[serviceNameBytes] = '\0';
      CHAR candidate[INSTANCE_NAME_CHARS];
      if (lstrlenA(DriverName) + lstrlenA(cardName) < INSTANCE_NAME_CHARS) {
        lstrcpyA(candidate, DriverName);
        lstrcatA(candidate, cardName);
        if (lstrcmpiA(serviceName, candidate) == 0) {
          lstrcpyA(gInstance.name[gInstance.count], candidate);
          ++gInstance.count;
        }
      }
    }
    RegCloseKey(card);
  }
  RegCloseKey(cards);
  return gInstance.count != 0;
}

LONG GetSelectedAdapterIndex(int cardNumber) {
  CHAR name[KEY_PATH_CHARS];
  wsprintfA(name, "%s%i", DriverName, cardNumber);
  for (LONG i = 0; i < gInstance.count; ++i) {
    if (lstrcmpiA(name, gInstance.name[i]) == 0) return i;
  }
  return -1;
}

// The setup script's library procedure: argv[1] the driver's base service name, argv[2] the card
// number in decimal. TRUE with "OK" or "CANCEL" once the dialog has run; FALSE otherwise, with
// the result text set only once the instances were found.
BOOL WINAPI OrvDlg(DWORD argc, LPSTR argv[], LPSTR* resultText) {
  if (argc < 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr) return FALSE;
  // A name too long for DriverName, or a card number that would not come back as itself, is
  // refused rather than cut into another driver's or card's name.
  if (BoundedLength(argv[1], DRIVER_NAME_CHARS) < 0 || !CardNumberFits(argv[2])) return FALSE;
  lstrcpyA(DriverName, argv[1]);
  int cardNumber = atoi(argv[2]);

  if (!GetInstances()) return FALSE;
  if (resultText != nullptr) *resultText = kResultOk;

  selectedAdapterIndex = GetSelectedAdapterIndex(cardNumber);
  if (selectedAdapterIndex < 0 || selectedAdapterIndex >= gInstance.count) return FALSE;

  INT_PTR result = DialogBoxParamA(ghDll, "KVRAN3PCI", nullptr, NonFODlgProc, 0);
  if (result == -1) {
    MessageBoxA(nullptr, "Unable to Create DialogBox", "VRIDLG.DLL", MB_ICONWARNING);
    return FALSE;
  }
  if (CancelFlag == CANCEL_FLAG_CANCEL) {
    if (resultText != nullptr) *resultText = kResultCancel;
    return TRUE;
  }
  return static_cast<BOOL>(result);
}
