// The settings dialog as a person meets it: opened by the setup for a card, its controls read and
// worked in the running dialog, and what reaches the instance's Parameters key.
#include "setup_fixture.h"

namespace vridlg_test {
namespace {

// The order matters as much as the texts: an entry's index is the number stored in "EXTPHY", so
// index 2 is "100Mb Copper/Full" and index 10 the last mode.
const std::vector<std::string> kModeEntries = {"Auto Negotiation",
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

// Card 1 of VRNICm4 with "EXTPHY" 2, "MPMODE" 1 and "Priority8021p" 0.
class SettingsDialog : public SetupTest {
 protected:
  // "FDUP" and "TP" are left out on purpose of the values set here, so a test that needs them adds
  // them itself. The two service keys must exist beforehand because the library only opens them
  // and never creates them; without them the 802.1p bookkeeping would return without writing.
  void SetUp() override {
    keys_.AddCard("1", "VRNICm41");
    keys_.AddParameters("VRNICm41", {{"EXTPHY", RegValue::Dword(2)},
                                     {"MPMODE", RegValue::Dword(1)},
                                     {"Priority8021p", RegValue::Dword(0)}});
    Registry::CreateKey(kSvcStartKey);
    Registry::CreateKey(kKivraKey);
  }
  // Runs the dialog for card "1", the card SetUp adds; `act` works the open dialog and has to
  // close it.
  Outcome Run(const std::function<void(Window&)>& act) { return RunDialog("1", act); }
};

TEST_F(SettingsDialog, ShowsTheInstanceSettings) {
  std::vector<std::string> entries;
  std::string title, windowClass, selected;
  // 99 is no button state, so a check below fails if the dialog was never read.
  UINT mpMode = 99, priority = 99;
  Outcome outcome = Run([&](Window& dialog) {
    title = dialog.Title();
    windowClass = dialog.ClassName();
    entries = dialog.ListEntries(kModeList);
    selected = dialog.SelectedText(kModeList);
    mpMode = dialog.CheckState(kMpModeCheck);
    priority = dialog.CheckState(kPriorityCheck);
    // The values are copied out before this click because the controls are gone once the dialog
    // has ended.
    dialog.Click(kCancelButton);
  });
  EXPECT_EQ(title, "VR-5180/5300 Series Setup");
  EXPECT_EQ(windowClass, "mydlg");
  EXPECT_EQ(entries, kModeEntries);
  // "EXTPHY" 2 selects the entry at index 2.
  EXPECT_EQ(selected, "100Mb Copper/Full");
  EXPECT_EQ(mpMode, UINT{BST_CHECKED});
  EXPECT_EQ(priority, UINT{BST_UNCHECKED});
  // Cancel still counts as a dialog that ran: the procedure ends it with 1, and only the result
  // text tells it from OK.
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.text, "CANCEL");
}

TEST_F(SettingsDialog, OkWithoutChangesWritesTheFiveValues) {
  // Bit 0 belongs to the adapter at index 0. With it set beforehand, saving with priority off has
  // a bit to clear.
  Registry::SetDword(kSvcStartKey, "SvcStart", 1);
  Outcome outcome = Run([](Window& dialog) { dialog.Click(kOkButton); });
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.text, "OK");
  // The order is that of the save: the five slots first, then "SvcStart", then "Start", which is
  // written here only because the mask went from 1 to 0.
  EXPECT_EQ(library_.WrittenNames(),
            (std::vector<std::string>{"FDUP", "EXTPHY", "TP", "MPMODE", "Priority8021p", "SvcStart",
                                      "Start"}));
  for (const Write& write : library_.Writes()) {
    EXPECT_EQ(write.type, DWORD{REG_DWORD}) << write.name;
    EXPECT_EQ(write.data.size(), 4u) << write.name;
  }
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "FDUP"), 0u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "EXTPHY"), 2u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "TP"), 0u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "MPMODE"), 1u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "Priority8021p"), 0u);
  // Priority off for the adapter at index 0 clears the last bit: the kivra service on demand.
  EXPECT_EQ(Registry::GetDword(kSvcStartKey, "SvcStart"), 0u);
  EXPECT_EQ(Registry::GetDword(kKivraKey, "Start"), 3u);
}

// The settings dialog shows no duplex list and no twisted-pair switch. Asking for the selection of
// an absent control gives 0, and an absent check box counts as unchecked, so OK replaces the
// stored 2 and 1 with 0 instead of keeping them.
TEST_F(SettingsDialog, FdupAndTpAreSavedAsZeroWhateverTheyHeld) {
  Registry::SetDword(Parameters("VRNICm41"), "FDUP", 2);
  Registry::SetDword(Parameters("VRNICm41"), "TP", 1);
  EXPECT_EQ(Run([](Window& dialog) { dialog.Click(kOkButton); }).text, "OK");
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "FDUP"), 0u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "TP"), 0u);
}

TEST_F(SettingsDialog, TheChoicesMadeAreSaved) {
  Outcome outcome = Run([](Window& dialog) {
    dialog.Choose(kModeList, 8);
    // Each click toggles the state loaded from the registry: "MPMODE" goes from 1 to 0, and
    // priority below from 0 to 1.
    dialog.Click(kMpModeCheck);
    dialog.Click(kPriorityCheck);
    dialog.PressKey(VK_RETURN);  // Enter: the dialog's OK
  });
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.text, "OK");
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "EXTPHY"), 8u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "MPMODE"), 0u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "Priority8021p"), 1u);
  // "SvcStart" did not exist, so the mask starts at 0 and 0 | (1 << 0) gives 1. Switching priority
  // on writes the mask even when the old one can't be read, and makes the kivra service automatic.
  EXPECT_EQ(Registry::GetDword(kSvcStartKey, "SvcStart"), 1u);
  EXPECT_EQ(Registry::GetDword(kKivraKey, "Start"), 2u);
}

// Each way out must reach the procedure as a cancel command, which ends the dialog without saving.
// The four run one after another on the same keys, so a write by one would also show in the checks
// of the next.
TEST_F(SettingsDialog, EveryWayOutButOkWritesNothing) {
  const std::vector<std::pair<const char*, std::function<void(Window&)>>> waysOut = {
      {"Cancel button", [](Window& dialog) { dialog.Click(kCancelButton); }},
      {"Escape key", [](Window& dialog) { dialog.PressKey(VK_ESCAPE); }},
      {"close box", [](Window& dialog) { dialog.PressCloseBox(); }},
      {"WM_CLOSE", [](Window& dialog) { dialog.SendClose(); }},
  };
  // The snapshot covers the whole key, so a value that was added is noticed as well as one that
  // was changed.
  const std::string before = Registry::Snapshot(Parameters("VRNICm41"));
  for (const auto& [wayOut, act] : waysOut) {
    SCOPED_TRACE(wayOut);
    Outcome outcome = Run([&](Window& dialog) {
      dialog.Choose(kModeList, 5);  // a change, then left unsaved
      dialog.Click(kPriorityCheck);
      act(dialog);
    });
    EXPECT_TRUE(outcome.result);
    EXPECT_EQ(outcome.text, "CANCEL");
    EXPECT_TRUE(library_.Writes().empty());
    EXPECT_EQ(Registry::Snapshot(Parameters("VRNICm41")), before);
    // The bookkeeping belongs to the save, so a cancelled priority change must not create the mask
    // either.
    EXPECT_FALSE(Registry::Get(kSvcStartKey, "SvcStart"));
  }
}

// The list has entries 0 to 10, so selecting 11 fails and leaves nothing selected. The save stores
// the list's answer unchecked: CB_ERR is -1, which becomes 0xFFFFFFFF as a DWORD.
TEST_F(SettingsDialog, AnExtphyOutOfRangeShowsNoModeAndSavesMinusOne) {
  Registry::SetDword(Parameters("VRNICm41"), "EXTPHY", 11);
  LRESULT selection = 0;
  Run([&](Window& dialog) {
    selection = dialog.Selection(kModeList);
    dialog.Click(kOkButton);
  });
  EXPECT_EQ(selection, CB_ERR);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "EXTPHY"), 0xFFFFFFFFu);
}

// The save writes the slots in order and stops at the first failure, so "FDUP" is already stored
// while "TP", "MPMODE" and "Priority8021p" are never tried.
TEST_F(SettingsDialog, AFailedWriteOfExtphyLeavesTheLaterValuesUnwritten) {
  library_.FailWritesOf("EXTPHY", ERROR_ACCESS_DENIED);
  Outcome outcome = Run([](Window& dialog) {
    dialog.Choose(kModeList, 7);
    dialog.Click(kMpModeCheck);
    dialog.Click(kOkButton);
  });
  EXPECT_TRUE(outcome.result) << "a failed save still ends the dialog as OK";
  EXPECT_EQ(outcome.text, "OK");
  // The 802.1p bookkeeping still runs: priority off, no "SvcStart" yet, so nothing written.
  EXPECT_EQ(library_.WrittenNames(), (std::vector<std::string>{"FDUP", "EXTPHY"}));
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "FDUP"), 0u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "EXTPHY"), 2u);
  EXPECT_FALSE(Registry::Get(Parameters("VRNICm41"), "TP"));
  // The click turned the box off, but its slot comes after the failed one, so the stored 1 stays.
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "MPMODE"), 1u);
  // TearDown: the Parameters key was closed all the same.
}

// The loaded settings live in a global array of the library. When the key can't be opened the
// array is left alone, so the second dialog shows what the first one loaded.
TEST_F(SettingsDialog, AMissingParametersKeyShowsTheValuesOfTheLastDialog) {
  Run([](Window& dialog) { dialog.Click(kCancelButton); });
  // The card itself is still found, because the instances are listed from the network card keys
  // and not from the service key deleted here.
  Registry::DeleteTree(std::string(kServices) + "\\VRNICm41");
  std::string selected;
  UINT mpMode = 99;
  Outcome outcome = Run([&](Window& dialog) {
    selected = dialog.SelectedText(kModeList);
    mpMode = dialog.CheckState(kMpModeCheck);
    dialog.Click(kOkButton);
  });
  EXPECT_EQ(selected, "100Mb Copper/Full");
  EXPECT_EQ(mpMode, UINT{BST_CHECKED});
  EXPECT_EQ(outcome.text, "OK") << "the save fails silently";
  // Saving opens the key without creating it, so OK does not bring it back.
  EXPECT_FALSE(Registry::KeyExists(Parameters("VRNICm41")));
}

// Built without the fixture, and with no dialog run before the one under test: the library's value
// array starts as zeros, and an earlier load would have filled it. Zero selects the first mode and
// leaves both boxes unchecked.
TEST(FirstDialog, AMissingParametersKeyShowsZeros) {
  ScopedSetupKeys keys;
  keys.AddCard("1", "VRNICm41");
  ScopedDialogClass dialogClass;
  Library library;
  std::string selected;
  UINT mpMode = 99, priority = 99;
  Person person(kDialogClass, kDialogTitle, [&](Window& dialog) {
    selected = dialog.SelectedText(kModeList);
    mpMode = dialog.CheckState(kMpModeCheck);
    priority = dialog.CheckState(kPriorityCheck);
    dialog.Click(kOkButton);
  });
  Outcome outcome = library.Configure("VRNICm4", "1");
  EXPECT_TRUE(person.Finish());
  EXPECT_EQ(selected, "Auto Negotiation");
  EXPECT_EQ(mpMode, UINT{BST_UNCHECKED});
  EXPECT_EQ(priority, UINT{BST_UNCHECKED});
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.text, "OK");
  EXPECT_EQ(library.OpenKeys(), 0);
}

// The help viewer as the library calls it, recorded instead of started.
struct HelpCall {
  HWND window;
  std::string file;
  UINT command;
  ULONG_PTR data;
};
// WinHelpA has no parameter for a caller's context, so the replacement finds its list through this
// pointer. It must be set before the library can call the hook.
std::vector<HelpCall>* helpCalls = nullptr;

BOOL WINAPI RecordHelp(HWND window, LPCSTR file, UINT command, ULONG_PTR data) {
  // The file name is copied into a string, so the record does not depend on the caller's buffer; a
  // null name is kept as an empty one.
  helpCalls->push_back({window, file != nullptr ? file : "", command, data});
  return TRUE;
}

TEST_F(SettingsDialog, HelpOpensTheHelpFileAtItsContentsAndTheDialogStays) {
  std::vector<HelpCall> calls;
  helpCalls = &calls;
  ImportHook help(library_.module(), "USER32.dll", "WinHelpA",
                  reinterpret_cast<void*>(&RecordHelp));
  HWND shown = nullptr;
  bool openAfterButton = false, openAfterCommand = false;
  Outcome outcome = Run([&](Window& dialog) {
    shown = dialog.handle();
    dialog.Click(kHelpButton);
    openAfterButton = dialog.IsOpen();
    dialog.SendCommand(32651);  // the help command of the host's menus
    // Leaves time for a dialog that wrongly reacts to the command by closing, so that the next
    // check would see it.
    Sleep(100);
    openAfterCommand = dialog.IsOpen();
    dialog.Click(kCancelButton);
  });
  helpCalls = nullptr;
  // Two calls: one from the button and one from the command, which share a single case in the
  // dialog procedure.
  ASSERT_EQ(calls.size(), 2u);
  for (const HelpCall& call : calls) {
    EXPECT_EQ(call.window, shown);
    EXPECT_EQ(call.file, "kivra.hlp");
    EXPECT_EQ(call.command, UINT{HELP_CONTENTS});
    EXPECT_EQ(call.data, 0u);
  }
  EXPECT_TRUE(openAfterButton);
  EXPECT_TRUE(openAfterCommand);
  EXPECT_EQ(outcome.text, "CANCEL");
  EXPECT_TRUE(library_.Writes().empty());
}

}  // namespace
}  // namespace vridlg_test
