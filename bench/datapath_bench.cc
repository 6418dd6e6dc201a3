// The driver's data path per frame, against the copy floor.
//
// Transmit: TarvoSendPackets as NDIS calls it, with arrays of 4 packets, until the 128
// descriptors of the transmit ring are full; only those calls are timed. The controller
// then sends the frames and hands the descriptors back, untimed, so that every timed call
// finds its descriptors free, as on a link that keeps up.
//
// Receive: 16 frames stored by the controller model (untimed), then the interrupt as NDIS
// delivers it: the interrupt service routine, the deferred handler that walks the ring and
// indicates the 16 packets in one call, and the enable handler, timed together.
//
// Each benchmark also copies the same bytes with memcpy, frame by frame, into a ring of
// slots, and reports both: floor_ns is the copy's time per frame, x_floor the driver's time
// over it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "bench/bench_machine.h"

namespace vr::bench {
namespace {

constexpr UINT kArray = 4;  // the maximum send packet count the driver reports
constexpr std::size_t kCallsPerRing = TARVO_TX_RING_SIZE / kArray;
constexpr std::size_t kReceiveBatch = TARVO_INDICATE_BATCH;
constexpr std::size_t kRules = 50;
constexpr USHORT kPriority = 5;
constexpr Mac kPeer = {0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66};

void ReportAgainstFloor(benchmark::State& state, double driver_seconds, double floor_seconds,
                        std::size_t frames) {
  const double frame_count = static_cast<double>(frames);
  state.counters["ns_per_frame"] = driver_seconds * 1e9 / frame_count;
  state.counters["floor_ns"] = floor_seconds * 1e9 / frame_count;
  state.counters["x_floor"] = driver_seconds / floor_seconds;
  state.SetItemsProcessed(static_cast<std::int64_t>(frames));
}

void Transmit(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  const bool tagged = state.range(1) != 0;
  BenchMachine machine(std::vector<AdapterSetup>{{.tagging = tagged}});
  if (tagged) machine.AddExactRules(kPeer, kRules, kPriority);
  auto packets = std::make_unique<SendPackets>(
      machine.Host(), std::vector<Bytes>(kArray, UdpFrame(kPeer, machine.Station(0), length)));
  CopyFloor floor(length, TARVO_TX_RING_SIZE);
  ndis::NdisLibrary& ndis = machine.Host().Ndis();
  ndis::MiniportBlock& block = machine.Block(0);

  double driver_seconds = 0;
  double floor_seconds = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    bool sent = true;
    const Clock::time_point start = Clock::now();
    for (std::size_t call = 0; call < kCallsPerRing; ++call) {
      ndis.SendPacketsToMiniport(block, packets->Array(), kArray);
      sent = sent && packets->AllSucceeded();
    }
    const double seconds = SecondsBetween(start, Clock::now());
    state.SetIterationTime(seconds);
    driver_seconds += seconds;
    frames += TARVO_TX_RING_SIZE;
    floor_seconds += floor.Copy(TARVO_TX_RING_SIZE);
    if (!sent) {
      state.SkipWithError("a packet was not sent");
      break;
    }
    machine.Settle();
  }
  packets.reset();
  ReportAgainstFloor(state, driver_seconds, floor_seconds, frames);
  // Every frame left, each tagged when it was meant to be.
  const hw::TarvoCore& core = machine.Core(0);
  const std::size_t wire_bytes = std::max<std::size_t>(length, 60) + (tagged ? 4 : 0) + 4;
  if (core.FramesTransmitted() != frames || core.TransmitRecords().empty() ||
      core.TransmitRecords().back().wire_bytes != wire_bytes) {
    state.SkipWithError("the frames did not go out as sent");
  }
  machine.TakeDown();
}
BENCHMARK(Transmit)
    ->ArgNames({"bytes", "tagged"})
    ->ArgsProduct({{60, 590, 1514}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void Receive(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  BenchMachine machine(std::vector<AdapterSetup>{AdapterSetup{}});
  const Bytes frame = WithFcs(UdpFrame(machine.Station(0), kPeer, length));
  CopyFloor floor(length, TARVO_RX_RING_SIZE);
  ndis::NdisLibrary& ndis = machine.Host().Ndis();
  hw::TarvoCore& core = machine.Core(0);
  const TARVO_ADAPTER& record = machine.Record(0);

  double driver_seconds = 0;
  double floor_seconds = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    const ULONG before = record.RxOkFrames;
    // While a handler of the driver runs, NDIS holds the interrupt back: the controller
    // stores the whole batch before the driver sees the first frame.
    std::optional<ndis::NdisLibrary::DriverCall> handler;
    handler.emplace(ndis, kernel::Irql::Dispatch);
    for (std::size_t i = 0; i < kReceiveBatch; ++i) core.Receive(frame);
    const Clock::time_point start = Clock::now();
    handler.reset();
    const double seconds = SecondsBetween(start, Clock::now());
    state.SetIterationTime(seconds);
    driver_seconds += seconds;
    frames += kReceiveBatch;
    floor_seconds += floor.Copy(kReceiveBatch);
    if (record.RxOkFrames - before != kReceiveBatch) {
      state.SkipWithError("the batch was not received whole");
      break;
    }
  }
  ReportAgainstFloor(state, driver_seconds, floor_seconds, frames);
  machine.TakeDown();
}
BENCHMARK(Receive)->ArgName("bytes")->Arg(60)->Arg(590)->Arg(1514)->UseManualTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace
}  // namespace vr::bench
