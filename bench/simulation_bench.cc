// The whole simulation moving frames between two adapters: the first adapter's driver sends
// arrays of 4 frames to the second; between calls the machine's clock moves on by the time
// the frames take on the 100 Mbit/s wire, and everything that falls due runs: the first
// controller takes each descriptor and puts the frame on the wire, the segment carries it,
// the second controller filters it and stores it by DMA, both interrupt, and the drivers'
// interrupt handlers count the sent frames and indicate the received ones to NDIS.
//
// Everything is timed. frames_per_s is the frames indicated by the second adapter per
// second of wall time; x_line_rate compares it with the line rate of the wire for frames of
// that size (148,809 frames/s for minimum-size frames).
#include <benchmark/benchmark.h>

#include <memory>

#include "bench/bench_machine.h"

namespace vr::bench {
namespace {

constexpr UINT kArray = 4;
constexpr double kWireBitsPerSecond = 100e6;
// Preamble and start delimiter, FCS and the interframe gap around every frame.
constexpr std::size_t kFramingBytes = 8 + 4 + 12;
constexpr double kNanosecondsPerBit = 10;

double LineRate(std::size_t frame_bytes) {
  return kWireBitsPerSecond / (8.0 * static_cast<double>(frame_bytes + kFramingBytes));
}

void Simulation(benchmark::State& state) {
  const auto length = static_cast<std::size_t>(state.range(0));
  // The built-in machine's two variants.
  BenchMachine machine({AdapterSetup{.revision = 0x26}, AdapterSetup{.revision = 0x12}});
  auto packets = std::make_unique<SendPackets>(
      machine.Host(),
      std::vector<Bytes>(kArray, UdpFrame(machine.Station(1), machine.Station(0), length)));
  ndis::NdisLibrary& ndis = machine.Host().Ndis();
  hw::VirtualClock& clock = machine.Host().Clock();
  ndis::MiniportBlock& sender = machine.Block(0);
  const auto wire_time = static_cast<hw::Microseconds>(
      static_cast<double>(kArray * 8 * (length + kFramingBytes)) * kNanosecondsPerBit / 1000.0 + 1);
  const ULONG received_before = machine.Record(1).RxOkFrames;

  std::size_t sent = 0;
  for (auto _ : state) {
    ndis.SendPacketsToMiniport(sender, packets->Array(), kArray);
    if (!packets->AllSucceeded()) {
      state.SkipWithError("the sender's ring was full: the wire did not keep up");
      break;
    }
    sent += kArray;
    clock.AdvanceBy(wire_time);
  }
  machine.Settle();
  packets.reset();
  const std::size_t received = machine.Record(1).RxOkFrames - received_before;
  if (received != sent) state.SkipWithError("frames were lost between the adapters");
  const auto frames = static_cast<double>(received);
  state.counters["frames_per_s"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["x_line_rate"] =
      benchmark::Counter(frames / LineRate(length), benchmark::Counter::kIsRate);
  machine.TakeDown();
}
BENCHMARK(Simulation)
    ->ArgName("bytes")
    ->Arg(60)
    ->Arg(590)
    ->Arg(1514)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vr::bench
