// The initialization fault sweep. For every adapter kind on every host, one initialization
// is run clean to find the resource-taking calls it makes (every platform service that asks
// the fault injector, and how often); then each of those calls is made to fail in turn, once
// on its own and once with every later call of the same service failing too. Each run must
// end the way its step ends: the status and event-log entry of that step, or success where
// the step cannot fail; nothing left behind; and a following initialization of the same
// adapter succeeds and runs.
//
// Which step a failing call belongs to is read from where it falls among the calls of the
// clean run (the configuration opened and closed, the attributes set, the window mapped,
// the packet pool allocated, the interrupt registered), so new calls in any step are swept
// without a change here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"
#include "reliability/adapter_kinds.h"
#include "reliability/campaign_report.h"

namespace vr::test {
namespace {

const NDIS_STATUS kResources = static_cast<NDIS_STATUS>(0xC000009A);
const NDIS_STATUS kFailure = static_cast<NDIS_STATUS>(0xC0000001);
const NDIS_ERROR_CODE kOutOfResources = 0xC0001389;
const NDIS_ERROR_CODE kInterruptConnect = 0xC000138C;
const std::set<NDIS_ERROR_CODE> kDiscoveryCodes = {0xC0001388, 0xC000138B, 0xC0001394, 0xC000138D};

// The steps of initialization, as the failing call's place in the clean run shows them.
enum class Step {
  kRecord,         // before the configuration is opened: the adapter record
  kOpen,           // NdisOpenConfiguration
  kConfiguration,  // reading it (never fails)
  kDiscovery,      // finding and claiming the controller
  kPciResources,   // NdisMPciAssignResources
  kMapping,        // NdisMMapIoSpace
  kSharedMemory,   // map registers, descriptor and buffer blocks
  kReceivePackets,
  kInterrupt,  // NdisMRegisterInterrupt
  kAfter,      // the start, the PHY, the timer, power management: nothing can fail
};

const char* StepName(Step step) {
  switch (step) {
    case Step::kRecord:
      return "record";
    case Step::kOpen:
      return "open configuration";
    case Step::kConfiguration:
      return "configuration";
    case Step::kDiscovery:
      return "discovery";
    case Step::kPciResources:
      return "PCI resources";
    case Step::kMapping:
      return "mapping";
    case Step::kSharedMemory:
      return "shared memory";
    case Step::kReceivePackets:
      return "receive packets";
    case Step::kInterrupt:
      return "interrupt";
    case Step::kAfter:
      return "after the interrupt";
  }
  return "?";
}

struct Logged {
  NDIS_ERROR_CODE code;
  std::vector<ULONG> values;
  bool operator==(const Logged&) const = default;
};

std::string Describe(const std::vector<Logged>& entries) {
  std::ostringstream out;
  out << '[';
  for (const Logged& entry : entries) {
    out << " 0x" << std::hex << entry.code << std::dec << " {";
    for (ULONG value : entry.values) out << ' ' << value;
    out << " }";
  }
  out << " ]";
  return out.str();
}

std::vector<Logged> EventLog(Machine& machine) {
  std::vector<Logged> entries;
  for (const auto& entry : machine.Ndis().EventLog()) {
    entries.push_back(Logged{entry.code, entry.values});
  }
  return entries;
}

// One call that can be made to fail: the nth ask of `service` during initialization.
struct FailurePoint {
  std::string service;
  unsigned nth;
  Step step;
};

enum class Mode { kOnce, kFromHereOn };

// Long enough for a controller told to start to have loaded its block and started.
constexpr hw::Microseconds kStartMicroseconds = 1000;

class Sweep {
 public:
  explicit Sweep(const KindOnHost& where) : where_(where) {}

  std::unique_ptr<Machine> Boot() { return BootMachine(MachineFor(where_.kind, where_.host)); }

  // The clean run: every service that asked the injector during initialization, each ask
  // placed in its step.
  std::vector<FailurePoint> Discover() {
    auto machine = Boot();
    auto& block = AddAdapter(*machine, where_.kind);
    machine->StartRecordingCalls();
    const NDIS_STATUS status = Initialize(*machine, block);
    const std::vector<HostCall> calls = machine->StopRecordingCalls();
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << "the clean initialization";

    auto first = [&](const char* service) {
      for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].service == service) return i;
      }
      return calls.size();
    };
    const std::size_t open = first("NdisOpenConfiguration");
    const std::size_t close = first("NdisCloseConfiguration");
    const std::size_t attributes = first("NdisMSetAttributesEx");
    const std::size_t mapping = first("NdisMMapIoSpace");
    const std::size_t pool = first("NdisAllocatePacketPool");
    const std::size_t interrupt = first("NdisMRegisterInterrupt");
    EXPECT_TRUE(open < close && close < attributes && attributes < mapping && mapping < pool &&
                pool < interrupt && interrupt < calls.size())
        << "the clean run's calls are not in the order of the steps";

    auto step_at = [&](std::size_t i) {
      const std::string& service = calls[i].service;
      if (i < open) return Step::kRecord;
      if (i == open) return Step::kOpen;
      if (i < close) return Step::kConfiguration;
      if (i < attributes) return Step::kDiscovery;
      if (service == "NdisMPciAssignResources") return Step::kPciResources;
      if (i == mapping) return Step::kMapping;
      if (i < mapping) return Step::kDiscovery;  // the resource list of a legacy board
      if (i < pool) return Step::kSharedMemory;
      if (i < interrupt) return Step::kReceivePackets;
      if (i == interrupt) return Step::kInterrupt;
      return Step::kAfter;
    };

    // A fresh machine tells how often each service had asked before initialization; the
    // asks during it are the failure points. Every ask must be one recorded call, or the
    // places would be wrong.
    auto baseline = Boot();
    std::vector<FailurePoint> points;
    std::map<std::string, unsigned> seen;
    std::set<std::string> services;
    for (const HostCall& call : calls) services.insert(call.service);
    for (const std::string& service : services) {
      const unsigned asks = machine->Faults().Calls(service) - baseline->Faults().Calls(service);
      if (asks == 0) continue;
      const auto recorded = static_cast<unsigned>(std::count_if(
          calls.begin(), calls.end(), [&](const HostCall& c) { return c.service == service; }));
      EXPECT_EQ(asks, recorded) << service << ": asks of the injector and calls differ";
      faultable_.insert(service);
    }
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (faultable_.count(calls[i].service) == 0) continue;
      points.push_back({calls[i].service, ++seen[calls[i].service], step_at(i)});
    }
    TakeDown(*machine, block);
    ExpectCleanRun(*machine);
    return points;
  }

  // One run with `point` failing as `mode` says; returns a description of any departure
  // from what its step must do (empty when the run was right). `tally` counts the endings.
  std::string Run(const FailurePoint& point, Mode mode, std::map<std::string, unsigned>& tally) {
    std::ostringstream wrong;
    auto machine = Boot();
    auto& block = AddAdapter(*machine, where_.kind);
    if (mode == Mode::kOnce) {
      machine->Faults().FailCall(point.service, point.nth);
    } else {
      machine->Faults().FailFrom(point.service, point.nth);
    }
    const NDIS_STATUS status = Initialize(*machine, block);
    const std::vector<Logged> logged = EventLog(*machine);

    const bool retried = point.service == "NdisMAllocateMapRegisters" && mode == Mode::kOnce;
    std::optional<NDIS_STATUS> expected_status;
    std::vector<Logged> expected_log;
    bool either_discovery_ending = false;
    switch (point.step) {
      case Step::kRecord:
      case Step::kOpen:
      case Step::kPciResources:
        expected_status = kResources;
        break;
      case Step::kConfiguration:
      case Step::kAfter:
        expected_status = NDIS_STATUS_SUCCESS;
        break;
      case Step::kDiscovery:
        either_discovery_ending = true;
        break;
      case Step::kMapping:
        expected_status = kResources;
        expected_log = {{kOutOfResources, {0, 10}}};
        break;
      case Step::kSharedMemory:
        // The map registers are asked for again, one fewer each time, while they are
        // refused: one refusal alone costs nothing.
        if (retried) {
          expected_status = NDIS_STATUS_SUCCESS;
        } else {
          expected_status = kResources;
          expected_log = {{kOutOfResources, {0, 3}}};
        }
        break;
      case Step::kReceivePackets:
        expected_status = kResources;
        expected_log = {{kOutOfResources, {0, 12}}};
        break;
      case Step::kInterrupt:
        expected_status = kResources;
        expected_log = {{kInterruptConnect, {0, 1}}};
        break;
    }
    if (either_discovery_ending) {
      // A configuration read that fails in discovery either makes the controller not found
      // (failure, one discovery entry without values) or is one discovery can do without.
      const bool failed_right = status == kFailure && logged.size() == 1 &&
                                kDiscoveryCodes.count(logged[0].code) != 0 &&
                                logged[0].values.empty();
      const bool succeeded = status == NDIS_STATUS_SUCCESS && logged.empty();
      if (!failed_right && !succeeded) {
        wrong << "status 0x" << std::hex << status << std::dec << ", log " << Describe(logged)
              << "; discovery fails with 0xc0000001 and one discovery entry, or succeeds; ";
      }
    } else {
      if (status != *expected_status) {
        wrong << "status 0x" << std::hex << status << ", expected 0x" << *expected_status
              << std::dec << "; ";
      }
      if (logged != expected_log) {
        wrong << "log " << Describe(logged) << ", expected " << Describe(expected_log) << "; ";
      }
    }
    ++tally[status == NDIS_STATUS_SUCCESS ? "succeeded" : "failed"];

    if (status == NDIS_STATUS_SUCCESS) {
      // The adapter runs, or, where a configuration access of the start failed, waits for
      // a reset, which must bring it up once the platform behaves again.
      TARVO_ADAPTER& adapter = RecordOf(block);
      ClearFaults(*machine);
      if ((adapter.AdapterFlags & TARVO_FLAG_STOPPED) != 0) {
        ++tally["started by a reset"];
        machine->Ndis().ResetMiniport(block);
        machine->Clock().AdvanceBy(kStartMicroseconds);
      }
      if ((adapter.AdapterFlags & TARVO_FLAG_STOPPED) != 0 || !Running(*machine)) {
        wrong << "the adapter does not run after its initialization (and a reset); ";
      }
      TakeDown(*machine, block);
    } else {
      if (Claims(*machine) != 0) wrong << "a claim is left in ResourceTable; ";
      if (AdaptersEntered(*machine) != 0) wrong << "an AdapterTable slot is left taken; ";
      // With no adapter of the driver left, the driver-wide 802.1p rules the configuration
      // reading built go with the failed initialization.
      if (RuleMemoryHeld(*machine)) wrong << "the rule table is left; ";
    }
    machine->FinalChecks("after the faulted initialization");
    wrong << NewViolations(*machine, 0);

    // The same adapter comes up afterwards and runs.
    ClearFaults(*machine);
    const std::size_t entries = machine->Ndis().EventLog().size();
    auto& again = AddAdapter(*machine, where_.kind, "VRNICm42");
    if (Initialize(*machine, again) != NDIS_STATUS_SUCCESS) {
      wrong << "the following initialization failed; ";
    } else {
      if (!Running(*machine)) wrong << "the following initialization left it stopped; ";
      TakeDown(*machine, again);
    }
    if (machine->Ndis().EventLog().size() != entries) {
      wrong << "the following initialization logged; ";
    }
    const std::size_t before = machine->Checks().Violations().size();
    machine->FinalChecks("after the following initialization");
    wrong << NewViolations(*machine, before);
    return wrong.str();
  }

 private:
  static std::string NewViolations(Machine& machine, std::size_t from) {
    std::string text;
    const auto& violations = machine.Checks().Violations();
    for (std::size_t i = from; i < violations.size(); ++i) text += violations[i] + "; ";
    return text;
  }
  static bool RuleMemoryHeld(Machine& machine) {
    return machine.Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable") != nullptr ||
           machine.Driver().Data<PPRIORITY_KEY>("RuleScratchKey") != nullptr;
  }
  void ClearFaults(Machine& machine) {
    for (const std::string& service : faultable_) machine.Faults().Clear(service);
  }
  bool Running(Machine& machine) {
    constexpr std::uint16_t kRunning = 0x0033;  // INIT, STRT, TXON, RXON
    return (CoreOf(machine, where_.kind).Csr(0) & kRunning) == kRunning;
  }

  KindOnHost where_;
  std::set<std::string> faultable_;
};

// A variant-7 start whose every later configuration access fails runs its stop's 8192
// initialization attempts of 1000 polls each; those runs (a few per host) take most of the
// sweep's time, so `make test` leaves them to the long sweep (VRNIC_SWEEP_ALL=1, which
// `make soak` sets).
bool LeftToTheLongSweep(const KindOnHost& where, const FailurePoint& point) {
  if (const char* all = std::getenv("VRNIC_SWEEP_ALL"); all != nullptr && *all == '1') {
    return false;
  }
  const bool configuration_access = point.service == "NdisReadPciSlotInformation" ||
                                    point.service == "NdisWritePciSlotInformation";
  return where.kind.pci && where.kind.revision == 0x10 && point.step == Step::kAfter &&
         configuration_access;
}

class InitializationFaultSweep : public testing::TestWithParam<KindOnHost> {};

TEST_P(InitializationFaultSweep, EveryFailurePointEndsAsItsStepDoesAndLeavesNothing) {
  Sweep sweep(GetParam());
  const std::vector<FailurePoint> points = sweep.Discover();
  ASSERT_FALSE(points.empty());
  ASSERT_FALSE(HasFailure());

  std::map<std::string, unsigned> per_service;
  std::map<std::string, unsigned> tally;
  unsigned runs = 0;
  unsigned left_to_the_long_sweep = 0;
  for (const FailurePoint& point : points) {
    ++per_service[point.service];
    for (Mode mode : {Mode::kOnce, Mode::kFromHereOn}) {
      if (mode == Mode::kFromHereOn && LeftToTheLongSweep(GetParam(), point)) {
        ++left_to_the_long_sweep;
        continue;
      }
      ++runs;
      const std::string wrong = sweep.Run(point, mode, tally);
      EXPECT_EQ(wrong, "") << point.service << " call " << point.nth << " (" << StepName(point.step)
                           << " step) failing " << (mode == Mode::kOnce ? "once" : "from there on");
    }
  }

  std::ostringstream services;
  for (const auto& [service, count] : per_service) services << service << " " << count << ", ";
  CampaignReport("initialization fault sweep")
      .Figure(GetParam().name + " failure points", points.size())
      .Figure(GetParam().name + " runs", runs)
      .Figure(GetParam().name + " runs left to the long sweep", left_to_the_long_sweep)
      .Figure(GetParam().name + " runs that initialized", tally["succeeded"])
      .Figure(GetParam().name + " runs that failed", tally["failed"])
      .Figure(GetParam().name + " adapters started by a reset", tally["started by a reset"])
      .Note(GetParam().name + " points by service: " + services.str());
}

INSTANTIATE_TEST_SUITE_P(Kinds, InitializationFaultSweep, testing::ValuesIn(KindsOnHosts()),
                         CaseName<KindOnHost>);

}  // namespace
}  // namespace vr::test
