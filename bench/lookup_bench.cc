// The 802.1p classifier and a statistics query, each called the way its callers call it.
//
// TarvoFindPriorityRule runs for every frame sent while tagging is on. Its table holds 0,
// 10, 50 or 500 rules, all exact address rules or all wildcard address rules; the key is a
// UDP frame's key whose rule was added first, so that it is the last of its list: the
// lookup walks every rule before it. With 0 rules the table exists and is empty.
//
// The statistics query is TarvoQueryInformation for OID_GEN_XMIT_OK, at DISPATCH_LEVEL as
// NDIS calls it, into a 4-byte buffer.
//
// Both report, as the data path does, the memcpy of the same bytes (the key, the answer).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "bench/bench_machine.h"

namespace vr::bench {
namespace {

constexpr std::uint16_t kTypeIp = 0x0800;
constexpr USHORT kPriority = 6;

// The key TarvoFramePriority builds for a UDP frame to `destination`.
PRIORITY_KEY FrameKey(const Mac& destination) {
  PRIORITY_KEY key{};
  std::copy(destination.begin(), destination.end(), key.DestinationAddress);
  key.EtherType = kTypeIp;
  key.Protocol = 17;
  key.DestinationPort = 53;
  key.SourcePort = 1024;
  const UCHAR address[] = {10, 1, 2, 3};
  std::copy(std::begin(address), std::end(address), key.IpAddress);
  return key;
}

// Rule n of `count`: rule 0 matches the key, the others are rules for other stations
// (exact) or other vendor blocks (wildcard, compared on the first four address bytes).
PRIORITY_KEY RuleKey(const PRIORITY_KEY& frame, std::size_t n, bool wildcard) {
  PRIORITY_KEY key{};
  std::copy_n(frame.DestinationAddress, 6, key.DestinationAddress);
  key.EtherType = frame.EtherType;
  key.Priority = kPriority;
  if (n != 0) {
    const std::size_t at = wildcard ? 2 : 4;
    key.DestinationAddress[at] = static_cast<UCHAR>(0x80 + n / 256);
    key.DestinationAddress[at + 1] = static_cast<UCHAR>(n);
  }
  return key;
}

double FloorSeconds(std::size_t bytes, std::int64_t iterations) {
  CopyFloor floor(bytes, 1);
  return floor.Copy(static_cast<std::size_t>(iterations));
}

void FindPriorityRule(benchmark::State& state) {
  const auto rules = static_cast<std::size_t>(state.range(0));
  const bool wildcard = state.range(1) != 0;
  BenchMachine machine(std::vector<AdapterSetup>{AdapterSetup{}});
  Machine& host = machine.Host();
  const PRIORITY_KEY key = FrameKey({0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66});
  machine.CreateRuleTable();
  for (std::size_t n = 0; n < rules; ++n) {
    const PRIORITY_KEY rule = RuleKey(key, n, wildcard);
    if (DRIVER_ROUTINE(host, TarvoAddPriorityRule)(&rule, wildcard ? 1 : 0,
                                                   TARVO_RULE_KIND_ADDRESS) == nullptr) {
      state.SkipWithError("a rule could not be added");
      return;
    }
  }
  auto* find = DRIVER_ROUTINE(host, TarvoFindPriorityRule);

  PPRIORITY_RULE found = nullptr;
  for (auto _ : state) {
    found = find(&key);
    benchmark::DoNotOptimize(found);
  }
  const bool expected =
      rules == 0 ? found == nullptr : found != nullptr && found->Priority == kPriority;
  if (!expected) state.SkipWithError("the lookup found the wrong rule");
  const double floor_seconds = FloorSeconds(sizeof(PRIORITY_KEY), state.iterations());
  state.counters["floor_ns"] =
      benchmark::Counter(floor_seconds * 1e9, benchmark::Counter::kAvgIterations);
  machine.TakeDown();
}
BENCHMARK(FindPriorityRule)
    ->ArgNames({"rules", "wildcard"})
    ->ArgsProduct({{0, 10, 50, 500}, {0, 1}});

void QueryStatistics(benchmark::State& state) {
  BenchMachine machine(std::vector<AdapterSetup>{AdapterSetup{}});
  Machine& host = machine.Host();
  auto* query = DRIVER_ROUTINE(host, TarvoQueryInformation);
  PVOID context = machine.Block(0).Context();
  machine.Record(0).TxOkFrames = 0x01020304;

  ULONG answer = 0;
  ULONG written = 0;
  ULONG needed = 0;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  for (auto _ : state) {
    ndis::NdisLibrary::DriverCall call(host.Ndis(), kernel::Irql::Dispatch);
    status = query(context, OID_GEN_XMIT_OK, &answer, sizeof(answer), &written, &needed);
    benchmark::DoNotOptimize(answer);
  }
  if (status != NDIS_STATUS_SUCCESS || answer != 0x01020304 || written != sizeof(answer)) {
    state.SkipWithError("the query did not answer the counter");
  }
  const double floor_seconds = FloorSeconds(sizeof(answer), state.iterations());
  state.counters["floor_ns"] =
      benchmark::Counter(floor_seconds * 1e9, benchmark::Counter::kAvgIterations);
  machine.TakeDown();
}
BENCHMARK(QueryStatistics);

}  // namespace
}  // namespace vr::bench
