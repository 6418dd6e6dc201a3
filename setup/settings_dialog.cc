// The settings dialog: speed and duplex, wake-up packet mode and 802.1p priority.
#include "resource.h"
#include "vridlg.h"

static LPCSTR const kDuplexEntries[] = {"Half - Fiber", "Half - Copper", "Full - Copper",
                                        "Hardware"};

static LPCSTR const kMiiModeEntries[] = {"Auto Negotiation",
                                         "100Mb Copper/Half",
                                         "100Mb Copper/Full",
                                         "10Mb Copper/Half",
                                         "10Mb Copper/Full",
                                         "10Mb Fiber/Half (5180FTX/5345FX)",
                                         "10Mb Fiber/Full (5180FTX/5345FX)",
                                         "100Mb Fiber/Half",
                                         "100Mb Fiber/Full",
                                         "10Mb Fiber/Half (5180F)",
                                         "10Mb Fiber/Full (5180F)"};

static const CHAR kHelpFile[] = "kivra.hlp";

// Refills an unsorted list with `entries`, so that each entry's index is the value it stands for.
static void FillList(HWND dialog, int id, LPCSTR const* entries, int count) {
  SendDlgItemMessageA(dialog, id, WM_SETREDRAW, FALSE, 0);
  SendDlgItemMessageA(dialog, id, CB_RESETCONTENT, 0, 0);
  for (int i = 0; i < count; ++i) {
    SendDlgItemMessageA(dialog, id, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(entries[i]));
  }
  SendDlgItemMessageA(dialog, id, WM_SETREDRAW, TRUE, 0);
}

void FillFullDuplexList(HWND dialog) {
  FillList(dialog, IDC_DUPLEX_LIST, kDuplexEntries, ARRAYSIZE(kDuplexEntries));
}

void FillMIIModeList(HWND dialog) {
  FillList(dialog, IDC_MII_MODE_LIST, kMiiModeEntries, ARRAYSIZE(kMiiModeEntries));
}

void UpdateAndDisplayValues(HWND dialog) {
  SendDlgItemMessageA(dialog, IDC_DUPLEX_LIST, CB_SETCURSEL, dlgValues[SLOT_FDUP], 0);
  SendDlgItemMessageA(dialog, IDC_MII_MODE_LIST, CB_SETCURSEL, dlgValues[SLOT_EXTPHY], 0);
  CheckDlgButton(dialog, IDC_MPMODE_CHECK, dlgValues[SLOT_MPMODE] != 0 ? 1 : 0);
  CheckDlgButton(dialog, IDC_TP_CHECK, dlgValues[SLOT_TP] != 0 ? 1 : 0);
  CheckDlgButton(dialog, IDC_PRIORITY_CHECK, dlgValues[SLOT_PRIORITY] != 0 ? 1 : 0);
}

// 1 only for a checked box: an indeterminate state, or a control the template lacks, gives 0.
static DWORD CheckedAsValue(HWND dialog, int id) {
  return IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
}

static void SaveAndClose(HWND dialog) {
  dlgValues[SLOT_MPMODE] = CheckedAsValue(dialog, IDC_MPMODE_CHECK);
  dlgValues[SLOT_TP] = CheckedAsValue(dialog, IDC_TP_CHECK);
  dlgValues[SLOT_PRIORITY] = CheckedAsValue(dialog, IDC_PRIORITY_CHECK);
  dlgValues[SLOT_FDUP] =
      static_cast<DWORD>(SendDlgItemMessageA(dialog, IDC_DUPLEX_LIST, CB_GETCURSEL, 0, 0));
  dlgValues[SLOT_EXTPHY] =
      static_cast<DWORD>(SendDlgItemMessageA(dialog, IDC_MII_MODE_LIST, CB_GETCURSEL, 0, 0));
  // A failed save still closes the dialog as OK: the setup has no way to report it.
  SetValuesIntoRegistry(selectedAdapterIndex);
  CheckSvcStart(dlgValues[SLOT_PRIORITY], selectedAdapterIndex);
  CancelFlag = CANCEL_FLAG_OK;
  EndDialog(dialog, 1);
}

// Dialog procedure of the settings templates. TRUE for WM_INITDIALOG, FALSE for every other
// message. The Help button opens the help file at its contents page, as the help command does;
// the dialog stays open.
INT_PTR CALLBACK NonFODlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
  if (message == WM_INITDIALOG) {
    FillFullDuplexList(dialog);
    FillMIIModeList(dialog);
    GetValuesFromRegistry(selectedAdapterIndex);
    UpdateAndDisplayValues(dialog);
    return TRUE;
  }
  if (message != WM_COMMAND) return FALSE;
  switch (LOWORD(wParam)) {
    case IDOK:
    case IDC_OK:
      SaveAndClose(dialog);
      break;
    case IDCANCEL:
    case IDC_CANCEL:
      EndDialog(dialog, 1);
      CancelFlag = CANCEL_FLAG_CANCEL;
      break;
    case IDC_HELP_BUTTON:
    case IDM_HELP_CONTENTS:
      WinHelpA(dialog, kHelpFile, HELP_CONTENTS, 0);
      break;
    default:
      break;
  }
  return FALSE;
}
