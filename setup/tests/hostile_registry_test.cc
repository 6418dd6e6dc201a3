// The library against registry contents and arguments no setup would leave: values of the wrong
// type or length, names longer than their buffers, missing keys. Nothing is read or copied past a
// buffer, and nothing is cut down into a match it is not: each case gives its documented answer.
#include "setup_fixture.h"

namespace vridlg_test {
namespace {

// A card list and a call, and whether the dialog opens for that card.
struct CardCase {
  const char* situation;
  std::vector<std::pair<std::string, std::optional<RegValue>>> cards;  // no value: none stored
  std::string card;
  bool opens;
  std::optional<std::string> textWhenRefused;
};

class HostileRegistry : public SetupTest {};

TEST_F(HostileRegistry, CardsWithOddServiceNamesOrKeyNames) {
  const std::string longName = "VRNICm41" + std::string(300, 'x');
  const std::vector<CardCase> cases = {
      {"REG_SZ, the plain case", {{"1", RegValue::Text("VRNICm41")}}, "1", true, {}},
      {"REG_SZ stored without its NUL", {{"1", RegValue::Raw(REG_SZ, "VRNICm41")}}, "1", true, {}},
      {"REG_DWORD", {{"1", RegValue::Dword(41)}}, "1", false, std::nullopt},
      {"REG_BINARY holding the text",
       {{"1", RegValue::Text("VRNICm41", REG_BINARY)}},
       "1",
       false,
       std::nullopt},
      {"REG_MULTI_SZ",
       {{"1", RegValue::Raw(REG_MULTI_SZ, std::string("VRNICm41\0\0", 10))}},
       "1",
       false,
       std::nullopt},
      {"empty REG_SZ", {{"1", RegValue::Text("")}}, "1", false, std::nullopt},
      {"no ServiceName", {{"1", std::nullopt}}, "1", false, std::nullopt},
      {"300 characters beginning with the instance",
       {{"1", RegValue::Text(longName)}},
       "1",
       false,
       std::nullopt},
      {"15 characters, one more than a name holds",
       {{"1", RegValue::Text("VRNICm41AAAAAAA")}},
       "1",
       false,
       std::nullopt},
      {"15 bytes without a NUL",
       {{"1", RegValue::Raw(REG_SZ, "VRNICm41AAAAAAA")}},
       "1",
       false,
       std::nullopt},
      {"candidate of 14 characters, the most a name holds",
       {{"1234567", RegValue::Text("VRNICm41234567")}},
       "1234567",
       true,
       {}},
      {"candidate of 15 characters",
       {{"12345678", RegValue::Text("VRNICm412345678")}},
       "12345678",
       false,
       std::nullopt},
      {"a key name of 14 characters is passed over",
       {{"12345678901234", RegValue::Text("VRNICm41234567")}, {"2", RegValue::Text("VRNICm42")}},
       "2",
       true,
       {}},
      {"a key name of 15 characters ends the list",
       {{"1", RegValue::Text("VRNICm41")},
        {"123456789012345", RegValue::Text("VRNICm41")},
        {"2", RegValue::Text("VRNICm42")}},
       "2",
       false,
       "OK"},
  };
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.situation);
    ScopedSetupKeys keys;
    for (const auto& [card, serviceName] : c.cards) {
      if (serviceName) {
        keys.AddCard(card, *serviceName);
      } else {
        Registry::CreateKey(std::string(kNetworkCards) + "\\" + card);
      }
    }
    if (c.opens) {
      Outcome outcome = RunDialog(c.card, [](Window& dialog) { dialog.Click(kCancelButton); });
      EXPECT_TRUE(outcome.result);
      EXPECT_EQ(outcome.text, "CANCEL");
    } else {
      Outcome outcome = Refused("VRNICm4", c.card);
      EXPECT_FALSE(outcome.result);
      EXPECT_EQ(outcome.text, c.textWhenRefused);
    }
  }
}

// Arguments longer than the library's buffers are refused before the registry is read.
TEST_F(HostileRegistry, ArgumentsTooLongForTheirBuffers) {
  keys_.AddCard("1", "VRNICm41");
  keys_.AddCard("2147483647", "VRNICm4");  // a card no number below the int range names
  struct Call {
    const char* situation;
    std::string driverName, card;
    bool refused;  // before any registry access
    std::optional<std::string> text;
  };
  const std::vector<Call> calls = {
      {"driver name of 15 characters", "VRNICm4ABCDEFGH", "1", false, std::nullopt},
      {"driver name of 16 characters", "VRNICm4ABCDEFGHI", "1", true, std::nullopt},
      {"driver name of 4000 characters", std::string(4000, 'V'), "1", true, std::nullopt},
      {"card number 2^32 + 1, which wraps to 1", "VRNICm4", "4294967297", true, std::nullopt},
      {"card number past the int range", "VRNICm4", "99999999999", true, std::nullopt},
      {"card number of 15 characters", "VRNICm4", "000000000000001", true, std::nullopt},
      {"card number at the top of the int range", "VRNICm4", "2147483647", false, "OK"},
      {"card number at the bottom of the int range", "VRNICm4", "-2147483648", false, "OK"},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.situation);
    const int opened = library_.KeysOpened();
    Outcome outcome = Refused(call.driverName, call.card);
    EXPECT_FALSE(outcome.result);
    EXPECT_EQ(outcome.text, call.text);
    EXPECT_EQ(library_.KeysOpened() == opened, call.refused);
  }
}

// A stored setting and what the dialog shows for it once the same settings were loaded before:
// "EXTPHY" 4 and "MPMODE" 1.
struct SettingCase {
  const char* situation;
  const char* name;
  RegValue value;
  std::string shownMode;  // "" for no selection
  UINT mpMode;
  DWORD savedExtphy;
};

TEST_F(HostileRegistry, SettingsOfTheWrongTypeOrLength) {
  keys_.AddCard("1", "VRNICm41");
  const std::string kept = "10Mb Copper/Full";  // the 4 loaded before
  const std::vector<SettingCase> cases = {
      {"EXTPHY as REG_SZ \"2\"", "EXTPHY", RegValue::Text("2"), kept, BST_CHECKED, 4},
      {"EXTPHY as 4 bytes of REG_BINARY", "EXTPHY",
       RegValue::Raw(REG_BINARY, std::string("\2\0\0\0", 4)), "100Mb Copper/Full", BST_CHECKED, 2},
      {"EXTPHY as 1 byte", "EXTPHY", RegValue::Raw(REG_BINARY, "\2"), kept, BST_CHECKED, 4},
      {"EXTPHY as 8 bytes", "EXTPHY", RegValue::Raw(REG_QWORD, std::string("\2\0\0\0\0\0\0\0", 8)),
       kept, BST_CHECKED, 4},
      {"EXTPHY as 1000 characters", "EXTPHY", RegValue::Text(std::string(1000, '7')), kept,
       BST_CHECKED, 4},
      {"EXTPHY 11", "EXTPHY", RegValue::Dword(11), "", BST_CHECKED, 0xFFFFFFFF},
      {"EXTPHY 0xFFFFFFFF", "EXTPHY", RegValue::Dword(0xFFFFFFFF), "", BST_CHECKED, 0xFFFFFFFF},
      {"MPMODE as REG_SZ \"0\"", "MPMODE", RegValue::Text("0"), kept, BST_CHECKED, 4},
      {"MPMODE 7", "MPMODE", RegValue::Dword(7), kept, BST_CHECKED, 4},
      {"MPMODE 0", "MPMODE", RegValue::Dword(0), kept, BST_UNCHECKED, 4},
  };
  for (const SettingCase& c : cases) {
    SCOPED_TRACE(c.situation);
    Registry::DeleteTree(std::string(kServices) + "\\VRNICm41");
    keys_.AddParameters("VRNICm41",
                        {{"EXTPHY", RegValue::Dword(4)}, {"MPMODE", RegValue::Dword(1)}});
    RunDialog("1", [](Window& dialog) { dialog.Click(kCancelButton); });
    Registry::Set(Parameters("VRNICm41"), c.name, c.value);

    std::string shownMode = "not read";
    UINT mpMode = 99;
    Outcome outcome = RunDialog("1", [&](Window& dialog) {
      shownMode = dialog.SelectedText(kModeList);
      mpMode = dialog.CheckState(kMpModeCheck);
      dialog.Click(kOkButton);
    });
    EXPECT_EQ(shownMode, c.shownMode);
    EXPECT_EQ(mpMode, c.mpMode);
    EXPECT_EQ(outcome.text, "OK");
    // The save writes every setting back as a proper REG_DWORD.
    EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "EXTPHY"), c.savedExtphy);
    EXPECT_EQ(Registry::GetDword(Parameters("VRNICm41"), "MPMODE"),
              c.mpMode == BST_CHECKED ? 1u : 0u);
  }
}

// "SvcStart" of the wrong type or length counts as unreadable: priority off leaves it alone,
// priority on replaces it with the adapter's bit. Four bytes of any type are a mask.
struct SvcStartCase {
  const char* situation;
  RegValue before;
  bool priority;
  RegValue after;
  std::optional<DWORD> start;
};

TEST_F(HostileRegistry, SvcStartOfTheWrongTypeOrLength) {
  keys_.AddCard("1", "VRNICm41");
  keys_.AddParameters("VRNICm41", {});
  const RegValue text5 = RegValue::Text("5");
  const RegValue long8 = RegValue::Raw(REG_BINARY, std::string("\5\0\0\0\0\0\0\0", 8));
  const std::vector<SvcStartCase> cases = {
      {"REG_SZ \"5\", priority off", text5, false, text5, std::nullopt},
      {"REG_SZ \"5\", priority on", text5, true, RegValue::Dword(1), 2},
      {"8 bytes, priority off", long8, false, long8, std::nullopt},
      {"8 bytes, priority on", long8, true, RegValue::Dword(1), 2},
      {"4 bytes of REG_BINARY, priority off", RegValue::Raw(REG_BINARY, std::string("\5\0\0\0", 4)),
       false, RegValue::Dword(4), std::nullopt},
  };
  for (const SvcStartCase& c : cases) {
    SCOPED_TRACE(c.situation);
    Registry::DeleteTree(kKivraKey);
    Registry::CreateKey(kKivraKey);
    Registry::Set(kSvcStartKey, "SvcStart", c.before);
    RunDialog("1", [&](Window& dialog) {
      SetPriority(dialog, c.priority);
      dialog.Click(kOkButton);
    });
    EXPECT_EQ(Registry::Get(kSvcStartKey, "SvcStart"), c.after);
    EXPECT_EQ(Registry::GetDword(kKivraKey, "Start"), c.start);
  }
}

}  // namespace
}  // namespace vridlg_test
