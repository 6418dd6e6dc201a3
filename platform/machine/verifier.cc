/*
 * Gathers violation messages in arrival order and decides, call by call, whether a named service
 * fails. ShouldFail advances one running count per service; FailCall and FailFrom add to it to
 * turn "nth from now" into an absolute call number.
 */
#include "machine/verifier.h"

namespace vr {

void Verifier::Violation(std::string message) {
  violations_.push_back(std::move(message));
}

std::string Verifier::Report() const {
  std::string report;
  for (const auto& violation : violations_) {
    report += violation;
    report += '\n';
  }
  return report;
}

void FaultInjector::FailCall(std::string_view service, unsigned nth) {
  auto& plan = plans_[std::string(service)];
  // With 3 calls counted, nth = 2 stores 5, so the fifth call fails.
  plan.failing_calls.insert(plan.calls + nth);
}

void FaultInjector::FailAlways(std::string_view service) {
  plans_[std::string(service)].always = true;
}

void FaultInjector::FailFrom(std::string_view service, unsigned nth) {
  auto& plan = plans_[std::string(service)];
  plan.from = plan.calls + (nth == 0 ? 1 : nth);
}

void FaultInjector::Clear(std::string_view service) {
  auto it = plans_.find(service);
  if (it == plans_.end()) return;
  // The call count stays, so Calls still reports the whole run and later plans count on from it.
  it->second.failing_calls.clear();
  it->second.always = false;
  it->second.from = 0;
}

bool FaultInjector::ShouldFail(std::string_view service) {
  auto it = plans_.find(service);
  if (it == plans_.end()) it = plans_.emplace(std::string(service), Plan{}).first;
  Plan& plan = it->second;
  ++plan.calls;
  const bool from_here_on = plan.from != 0 && plan.calls >= plan.from;
  // Erasing the matched number makes it fail once.
  return plan.always || from_here_on || plan.failing_calls.erase(plan.calls) > 0;
}

unsigned FaultInjector::Calls(std::string_view service) const {
  auto it = plans_.find(service);
  return it == plans_.end() ? 0 : it->second.calls;
}

}  // namespace vr
