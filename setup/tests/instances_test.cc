// Finding the adapter instance the setup calls the library for: the NetworkCards list, the match
// of each card's service name, and what OrvDlg answers the setup script when it cannot go on.
#include <gtest/gtest.h>

#include "setup_fixture.h"

namespace vridlg_test {
namespace {

class InstanceLookup : public SetupTest {
 protected:
  void SetUp() override {
    Registry::CreateKey(kSvcStartKey);
    Registry::CreateKey(kKivraKey);
  }

  // Opens the dialog for `card`, switches 802.1p priority on and presses OK. The adapter's index
  // among the instances found shows as the bit it sets in "SvcStart".
  Outcome SwitchPriorityOn(const std::string& card, std::string* shownMode = nullptr) {
    return RunDialog(card, [&](Window& dialog) {
      if (shownMode != nullptr) *shownMode = dialog.SelectedText(kModeList);
      SetPriority(dialog, true);
      dialog.Click(kOkButton);
    });
  }
};

TEST_F(InstanceLookup, TwoOfThreeCardsMatchInEnumerationOrder) {
  keys_.AddCard("1", "vrnicM41");  // the driver's, in other letter case
  keys_.AddCard("2", "OtherNet2");
  keys_.AddCard("3", "VRNICm43");
  keys_.AddParameters("VRNICm41", {});
  keys_.AddParameters("VRNICm43", {{"EXTPHY", RegValue::Dword(4)}});

  std::string shown;
  Outcome outcome = SwitchPriorityOn("3", &shown);
  EXPECT_TRUE(outcome.result);
  EXPECT_EQ(outcome.text, "OK");
  EXPECT_EQ(shown, "10Mb Copper/Full");
  EXPECT_EQ(Registry::GetDword(kSvcStartKey, "SvcStart"), 2u) << "card 3 is index 1";
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm43"), "Priority8021p"), 1u);

  EXPECT_TRUE(SwitchPriorityOn("1").result);
  EXPECT_EQ(Registry::GetDword(kSvcStartKey, "SvcStart"), 3u) << "card 1 is index 0";
  EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "Priority8021p"), 1u);

  Outcome other = Refused("VRNICm4", "2");
  EXPECT_FALSE(other.result);
  EXPECT_EQ(other.text, "OK");
}

TEST_F(InstanceLookup, OnlyTheFirstFourInstancesAreTaken) {
  for (const char* card : {"1", "2", "3", "4", "5"}) {
    keys_.AddCard(card, std::string("VRNICm4") + card);
    keys_.AddParameters(std::string("VRNICm4") + card, {});
  }
  Outcome fifth = Refused("VRNICm4", "5");
  EXPECT_FALSE(fifth.result);
  EXPECT_EQ(fifth.text, "OK");

  EXPECT_TRUE(SwitchPriorityOn("4").result);
  EXPECT_EQ(Registry::GetDword(kSvcStartKey, "SvcStart"), 8u) << "card 4 is index 3";
}

// One row of the entry's failures: the cards installed, the call, and the answer.
struct Refusal {
  const char* situation;
  std::vector<std::pair<std::string, RegValue>> cards;  // key name and "ServiceName"
  std::vector<std::string> arguments;
  std::optional<std::string> text;
};

TEST_F(InstanceLookup, RefusalsAnswerFalseWithTheirResultText) {
  const RegValue ours = RegValue::Text("VRNICm41");
  const std::vector<Refusal> refusals = {
      {"no arguments", {{"1", ours}}, {}, std::nullopt},
      {"one argument", {{"1", ours}}, {""}, std::nullopt},
      {"two arguments", {{"1", ours}}, {"", "VRNICm4"}, std::nullopt},
      {"no NetworkCards key", {}, {"", "VRNICm4", "1"}, std::nullopt},
      {"no card of this driver",
       {{"1", RegValue::Text("OtherNet1")}},
       {"", "VRNICm4", "1"},
       std::nullopt},
      {"ServiceName as REG_EXPAND_SZ",
       {{"1", RegValue::Text("VRNICm41", REG_EXPAND_SZ)}},
       {"", "VRNICm4", "1"},
       std::nullopt},
      {"card number not among the instances", {{"1", ours}}, {"", "VRNICm4", "2"}, "OK"},
      {"card number not a number", {{"1", ours}}, {"", "VRNICm4", "one"}, "OK"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.situation);
    ScopedSetupKeys keys;
    for (const auto& [card, serviceName] : refusal.cards) keys.AddCard(card, serviceName);
    Outcome outcome = Refused(refusal.arguments);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.text, refusal.text);
    EXPECT_TRUE(library_.Writes().empty());
  }
}

TEST(DialogCreation, WithoutTheHostsDialogClassAWarningIsShown) {
  ScopedSetupKeys keys;
  keys.AddCard("1", "VRNICm41");
  keys.AddParameters("VRNICm41", {});
  Library library;  // no "mydlg" class registered in this process
  std::string text;
  HICON icon = nullptr;
  Person person("#32770", "VRIDLG.DLL", [&](Window& box) {
    constexpr int kMessageText = 0xFFFF;  // the message box's text control
    text = box.ControlText(kMessageText);
    for (HWND child = GetWindow(box.handle(), GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
      HICON shown = reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0));
      if (shown != nullptr) icon = shown;
    }
    box.Click(IDOK);
  });
  Outcome outcome = library.Configure("VRNICm4", "1");
  EXPECT_TRUE(person.Finish()) << "no warning box";
  EXPECT_EQ(text, "Unable to Create DialogBox");
  EXPECT_EQ(icon, LoadIconA(nullptr, IDI_WARNING));
  EXPECT_FALSE(outcome.result);
  EXPECT_EQ(outcome.text, "OK");
  EXPECT_EQ(library.OpenKeys(), 0);
}

}  // namespace
}  // namespace vridlg_test
