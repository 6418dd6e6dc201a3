// The fault switches the campaigns drive: which calls of a service fail under each rule.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "machine/verifier.h"

namespace vr {
namespace {

// One row of the table: make some calls, set a rule, then compare the outcome of the following
// calls.
struct RuleCase {
  // Used as the generated test's name, so it must be unique and made of letters and digits.
  std::string name;
  std::function<void(FaultInjector&)> rule;  // set after `before` calls were made
  unsigned before;
  std::vector<bool> fails;  // the calls after the rule, in order
};

// Empty, because it only gives the parameterized test its parameter type.
class FaultRules : public testing::TestWithParam<RuleCase> {};

TEST_P(FaultRules, FailTheCallsTheyName) {
  FaultInjector faults;
  // With no rule set, calls succeed but are still counted. They let a row show that a rule counts
  // from the moment it is set.
  for (unsigned i = 0; i < GetParam().before; ++i) EXPECT_FALSE(faults.ShouldFail("NdisX"));
  GetParam().rule(faults);
  std::vector<bool> fails;
  for (std::size_t i = 0; i < GetParam().fails.size(); ++i)
    fails.push_back(faults.ShouldFail("NdisX"));
  EXPECT_EQ(fails, GetParam().fails);
  EXPECT_FALSE(faults.ShouldFail("NdisY")) << "other services are not touched";
  // Failed and successful calls both count, and setting a rule does not restart the count:
  // CallOnce ends at 3 + 4 = 7.
  EXPECT_EQ(faults.Calls("NdisX"), GetParam().before + GetParam().fails.size());
}

// Positions are relative to the rule. CallOnce makes 3 calls and then fails call 2, which is the
// fifth overall, and the calls after it succeed again; FailFrom keeps failing from its position
// on.
INSTANTIATE_TEST_SUITE_P(
    Table, FaultRules,
    testing::Values(
        RuleCase{"CallOnce",
                 [](FaultInjector& f) { f.FailCall("NdisX", 2); },
                 3,
                 {false, true, false, false}},
        RuleCase{"FromTheThirdOn",
                 [](FaultInjector& f) { f.FailFrom("NdisX", 3); },
                 2,
                 {false, false, true, true, true}},
        RuleCase{
            "FromTheNextOn", [](FaultInjector& f) { f.FailFrom("NdisX", 1); }, 0, {true, true}},
        RuleCase{"FromClearedAgain",
                 [](FaultInjector& f) {
                   f.FailFrom("NdisX", 1);
                   // Clearing drops the rule before any call could meet it, but keeps the count: 1
                   // call before and 2 after make 3.
                   f.Clear("NdisX");
                 },
                 1,
                 {false, false}},
        RuleCase{"Always", [](FaultInjector& f) { f.FailAlways("NdisX"); }, 1, {true, true}}),
    [](const testing::TestParamInfo<RuleCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace vr
