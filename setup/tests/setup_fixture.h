// The common ground of the setup library's tests: the library freshly loaded, the host's dialog
// class registered, the setup's registry keys cleared before and after, and a person at the
// dialog.
#ifndef VRIDLG_TESTS_SETUP_FIXTURE_H
#define VRIDLG_TESTS_SETUP_FIXTURE_H

#include <gtest/gtest.h>

#include "library.h"
#include "person.h"
#include "registry.h"

namespace vridlg_test {

// Control identifiers of the settings dialog, as the templates give them.
inline constexpr int kMpModeCheck = 1005;
inline constexpr int kTpCheck = 1006;
inline constexpr int kPriorityCheck = 1007;
inline constexpr int kDuplexList = 481;
inline constexpr int kModeList = 482;
inline constexpr int kOkButton = 403;
inline constexpr int kCancelButton = 424;
inline constexpr int kHelpButton = 408;

class SetupTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(library_.OpenKeys(), 0) << "registry keys left open"; }

  // The setup configures `card` of VRNICm4; the person acts in the dialog that opens.
  Outcome RunDialog(const std::string& card, const std::function<void(Window&)>& act) {
    Person person(kDialogClass, kDialogTitle, act);
    Outcome outcome = library_.Configure("VRNICm4", card);
    EXPECT_TRUE(person.Finish()) << "no dialog for card " << card;
    return outcome;
  }

  // A call that must not open the dialog; if it does, the test fails and the dialog is cancelled.
  Outcome Refused(const std::vector<std::string>& arguments) {
    Person intruder(kDialogClass, kDialogTitle,
                    [](Window& dialog) { dialog.Click(kCancelButton); });
    Outcome outcome = library_.OrvDlg(arguments);
    EXPECT_FALSE(intruder.Stop()) << "the call opened the dialog";
    return outcome;
  }
  Outcome Refused(const std::string& driverName, const std::string& card) {
    return Refused({"", driverName, card});
  }

  // Sets the 802.1p check box to `on` as a person would, by clicking it when it differs.
  static void SetPriority(Window& dialog, bool on) {
    if ((dialog.CheckState(kPriorityCheck) == BST_CHECKED) != on) dialog.Click(kPriorityCheck);
  }

  static std::string Parameters(const std::string& instance) {
    return ScopedSetupKeys::ParametersPath(instance);
  }

  ScopedSetupKeys keys_;
  ScopedDialogClass dialogClass_;
  Library library_;
};

}  // namespace vridlg_test

#endif
