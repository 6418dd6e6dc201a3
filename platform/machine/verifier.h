// What NDIS and Driver Verifier would check of a driver, and the fault switches that drive
// its unwinding paths.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vr {

// Collects violations: calls a real platform would reject or bugcheck on. A run with any
// violation has failed; each message names the call and what was wrong.
class Verifier {
 public:
  void Violation(std::string message);
  const std::vector<std::string>& Violations() const { return violations_; }
  bool Clean() const { return violations_.empty(); }
  // All violations, one per line (empty when clean).
  std::string Report() const;

 private:
  std::vector<std::string> violations_;
};

// Makes a named platform service fail at chosen calls. Every call of a service that can
// fail asks ShouldFail(name); the injector counts the calls of each service from 1.
class FaultInjector {
 public:
  // The `nth` call of `service` from now on fails (1 = the next call).
  void FailCall(std::string_view service, unsigned nth = 1);
  // Every call of `service` fails until cleared.
  void FailAlways(std::string_view service);
  // The `nth` call of `service` from now on and every call after it fail, until cleared.
  void FailFrom(std::string_view service, unsigned nth);
  void Clear(std::string_view service);

  bool ShouldFail(std::string_view service);
  unsigned Calls(std::string_view service) const;

 private:
  struct Plan {
    unsigned calls = 0;
    std::set<unsigned> failing_calls;
    bool always = false;
    unsigned from = 0;  // 0: no call fails by this rule
  };
  std::map<std::string, Plan, std::less<>> plans_;
};

}  // namespace vr
