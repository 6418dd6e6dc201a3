// The template VR5180FT, which OrvDlg never shows: a host that shows it with the library's
// exported dialog procedure gets the duplex list and the twisted-pair switch served as well.
#include "setup_fixture.h"

namespace vridlg_test {
namespace {

using DialogProcedure = INT_PTR(CALLBACK*)(HWND, UINT, WPARAM, LPARAM);

class FibreTemplate : public SetupTest {
 protected:
  // Card 1 with "FDUP" 2, "TP" 1 and "MPMODE" 0, loaded once by the settings dialog so that the
  // library knows the instance.
  void SetUp() override {
    keys_.AddCard("1", "VRNICm41");
    keys_.AddParameters(
        "VRNICm41",
        {{"FDUP", RegValue::Dword(2)}, {"TP", RegValue::Dword(1)}, {"MPMODE", RegValue::Dword(0)}});
    RunDialog("1", [](Window& dialog) { dialog.Click(kCancelButton); });
  }

  // Shows VR5180FT as a host would: DialogBoxParamA with the exported NonFODlgProc.
  INT_PTR Show(const std::function<void(Window&)>& act) {
    auto procedure = reinterpret_cast<DialogProcedure>(
        reinterpret_cast<void*>(GetProcAddress(library_.module(), "NonFODlgProc")));
    EXPECT_NE(procedure, nullptr);
    if (procedure == nullptr) return -1;
    Person person("#32770", "VR-5180FT Settings", act);
    INT_PTR result = DialogBoxParamA(library_.module(), "VR5180FT", nullptr, procedure, 0);
    EXPECT_TRUE(person.Finish()) << "VR5180FT never appeared";
    return result;
  }
};

TEST_F(FibreTemplate, ServesTheDuplexListAndTheTwistedPairSwitch) {
  std::vector<std::string> entries;
  std::string selected;
  UINT utp = 99, mpMode = 99;
  INT_PTR result = Show([&](Window& dialog) {
    entries = dialog.ListEntries(kDuplexList);
    selected = dialog.SelectedText(kDuplexList);
    utp = dialog.CheckState(kTpCheck);
    mpMode = dialog.CheckState(kMpModeCheck);
    dialog.Choose(kDuplexList, 3);
    dialog.Click(kMpModeCheck);
    dialog.Click(kOkButton);
  });
  EXPECT_EQ(result, 1);
  EXPECT_EQ(entries, (std::vector<std::string>{"Half - Fiber", "Half - Copper", "Full - Copper",
                                               "Hardware"}));
  EXPECT_EQ(selected, "Full - Copper");
  EXPECT_EQ(utp, UINT{BST_CHECKED});
  EXPECT_EQ(mpMode, UINT{BST_UNCHECKED});
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "FDUP"), 3u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "TP"), 1u);
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "MPMODE"), 1u);
  // The template has no speed and duplex list: its absent control reads as 0.
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "EXTPHY"), 0u);
}

TEST_F(FibreTemplate, AMissingTpKeepsTheValueOfThePreviousLoad) {
  RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, Parameters("VRNICm41").c_str(), "TP");
  ASSERT_FALSE(Registry::Get(Parameters("VRNICm41"), "TP"));
  UINT utp = 99;
  Show([&](Window& dialog) {
    utp = dialog.CheckState(kTpCheck);
    dialog.Click(kCancelButton);
  });
  EXPECT_EQ(utp, UINT{BST_CHECKED});
  EXPECT_FALSE(Registry::Get(Parameters("VRNICm41"), "TP")) << "Cancel writes nothing";
}

}  // namespace
}  // namespace vridlg_test
