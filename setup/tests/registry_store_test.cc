// The 802.1p bookkeeping of a save: "SvcStart" in the KVRAN4M service's Parameters key, one bit
// per adapter index with priority on, and the kivra service's start type.
#include <algorithm>

#include "setup_fixture.h"

namespace vridlg_test {
namespace {

constexpr DWORD kAutomatic = 2;
constexpr DWORD kOnDemand = 3;

// One save: the card saved with priority on or off, and the bookkeeping before and after.
struct Bookkeeping {
  const char* situation;
  const char* card;  // cards 1 to 3 are the instances at indexes 0 to 2
  bool priority;
  std::optional<DWORD> svcStartBefore, startBefore;
  std::optional<DWORD> svcStartAfter, startAfter;
  bool writesStart;
};

class PriorityBookkeeping : public SetupTest {
 protected:
  void SetUp() override {
    for (const char* card : {"1", "2", "3"}) {
      keys_.AddCard(card, std::string("VRNICm4") + card);
      keys_.AddParameters(std::string("VRNICm4") + card, {});
    }
  }
  Outcome Save(const char* card, bool priority) {
    return RunDialog(card, [&](Window& dialog) {
      SetPriority(dialog, priority);
      dialog.Click(kOkButton);
    });
  }
};

TEST_F(PriorityBookkeeping, EachSaveKeepsSvcStartAndTheStartType) {
  const std::vector<Bookkeeping> saves = {
      {"on for index 2, no SvcStart yet", "3", true, {}, {}, 4, kAutomatic, true},
      {"on for index 0 beside index 2", "1", true, 4, kOnDemand, 5, kAutomatic, true},
      {"on again, Start already automatic", "3", true, 4, kAutomatic, 4, kAutomatic, true},
      {"off for index 0 while SvcStart is 5", "1", false, 5, kAutomatic, 4, kAutomatic, false},
      {"off for index 2, the last bit", "3", false, 4, kAutomatic, 0, kOnDemand, true},
      {"off for a bit already clear", "2", false, 5, kAutomatic, 5, kAutomatic, false},
      {"off for the last bit, no Start yet", "2", false, 2, {}, 0, kOnDemand, true},
  };
  for (const Bookkeeping& save : saves) {
    SCOPED_TRACE(save.situation);
    Registry::DeleteTree(std::string(kServices) + "\\KVRAN4M");
    Registry::DeleteTree(kKivraKey);
    Registry::CreateKey(kSvcStartKey);
    Registry::CreateKey(kKivraKey);
    if (save.svcStartBefore) Registry::SetDword(kSvcStartKey, "SvcStart", *save.svcStartBefore);
    if (save.startBefore) Registry::SetDword(kKivraKey, "Start", *save.startBefore);
    library_.ForgetWrites();

    Outcome outcome = Save(save.card, save.priority);
    EXPECT_EQ(outcome.text, "OK");
    EXPECT_EQ(Registry::GetDword(kSvcStartKey, "SvcStart"), save.svcStartAfter);
    EXPECT_EQ(Registry::GetDword(kKivraKey, "Start"), save.startAfter);
    std::vector<std::string> names = library_.WrittenNames();
    EXPECT_EQ(std::count(names.begin(), names.end(), "Start"), save.writesStart ? 1 : 0);
  }
}

TEST_F(PriorityBookkeeping, PriorityOffWithNoSvcStartChangesNothing) {
  Registry::CreateKey(kSvcStartKey);
  Registry::SetDword(kKivraKey, "Start", kAutomatic);
  const std::string svcStart = Registry::Snapshot(kSvcStartKey);
  const std::string kivra = Registry::Snapshot(kKivraKey);
  EXPECT_EQ(Save("1", false).text, "OK");
  EXPECT_EQ(library_.WrittenNames(),
            (std::vector<std::string>{"FDUP", "EXTPHY", "TP", "MPMODE", "Priority8021p"}));
  EXPECT_EQ(Registry::Snapshot(kSvcStartKey), svcStart);
  EXPECT_EQ(Registry::Snapshot(kKivraKey), kivra);
}

TEST_F(PriorityBookkeeping, MissingServiceKeysAreNotCreated) {
  // No KVRAN4M key: nothing to keep, and the kivra service is left alone.
  Registry::SetDword(kKivraKey, "Start", kOnDemand);
  EXPECT_EQ(Save("1", true).text, "OK");
  EXPECT_FALSE(Registry::KeyExists(kSvcStartKey));
  EXPECT_EQ(Registry::GetDword(kKivraKey, "Start"), kOnDemand);

  // No kivra key: "SvcStart" is kept, and no kivra key appears.
  Registry::DeleteTree(kKivraKey);
  Registry::CreateKey(kSvcStartKey);
  EXPECT_EQ(Save("2", true).text, "OK");
  EXPECT_EQ(Registry::GetDword(kSvcStartKey, "SvcStart"), 2u);
  EXPECT_FALSE(Registry::KeyExists(kKivraKey));
}

}  // namespace
}  // namespace vridlg_test
