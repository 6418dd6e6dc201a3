// Shows the settings dialog for a card with "EXTPHY" 2, "MPMODE" 1 and "Priority8021p" 0 and
// holds it open while it is photographed from the X display (run-under-wine with
// VRIDLG_SCREENSHOT): once the dialog has been drawn its frame is written to "dialog-open" as
// "left top width height", and the dialog is cancelled when "dialog-captured" appears.
#include <windows.h>

#include <cstdio>

#include "library.h"
#include "person.h"
#include "registry.h"

using namespace vridlg_test;

int main() {
  ScopedSetupKeys keys;
  keys.AddCard("1", "VRNICm41");
  keys.AddParameters("VRNICm41", {{"EXTPHY", RegValue::Dword(2)},
                                  {"MPMODE", RegValue::Dword(1)},
                                  {"Priority8021p", RegValue::Dword(0)}});
  ScopedDialogClass dialogClass;
  Library library;
  bool captured = false;
  Person person(kDialogClass, kDialogTitle, [&](Window& dialog) {
    RedrawWindow(dialog.handle(), nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    Sleep(500);  // let the drawing reach the X server
    RECT frame;
    GetWindowRect(dialog.handle(), &frame);
    DeleteFileA("dialog-captured");
    if (FILE* out = fopen("dialog-open", "wb")) {
      fprintf(out, "%ld %ld %ld %ld\n", frame.left, frame.top, frame.right - frame.left,
              frame.bottom - frame.top);
      fclose(out);
    }
    for (int waited = 0; waited < 300 && !captured; ++waited) {
      captured = GetFileAttributesA("dialog-captured") != INVALID_FILE_ATTRIBUTES;
      Sleep(100);
    }
    dialog.Click(424);  // Cancel
  });
  Outcome outcome = library.Configure("VRNICm4", "1");
  bool shown = person.Finish();
  DeleteFileA("dialog-open");
  DeleteFileA("dialog-captured");
  if (!shown || !captured) {
    fprintf(stderr, "vridlg_screenshot: the dialog was %s\n", shown ? "not captured" : "not shown");
    return 1;
  }
  return outcome.text && *outcome.text == "CANCEL" ? 0 : 1;
}
