// vrnic_frames: moves a fixed number of frames through one adapter's transmit or receive
// path, exactly as the benchmarks do, and nothing else: the program that
// `make bench-callgrind` runs under callgrind, so that the driver's instructions per frame
// can be counted repeatably on a noisy machine.
//
//   vrnic_frames tx|txtag|rx|sim BYTES FRAMES
//
// tx sends FRAMES frames of BYTES bytes in arrays of 4 (untagged), letting the controller
// drain the ring after every 128; txtag does the same with tagging on and 50 address rules,
// the last of which gives every frame priority 5, as the tagged transmit benchmark does; rx
// has the controller store them in batches of 16 and the interrupt handlers take each
// batch; sim sends them from one adapter to another over the wire, as the simulation
// benchmark does. Exits 0 when every frame went through and the verifier found nothing
// wrong.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "bench/bench_machine.h"

namespace vr::bench {
namespace {

constexpr UINT kArray = 4;
constexpr std::size_t kReceiveBatch = TARVO_INDICATE_BATCH;
constexpr Mac kPeer = {0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66};
constexpr std::size_t kRules = 50;
constexpr USHORT kPriority = 5;

bool SendFrames(std::size_t length, std::size_t count, bool tagged) {
  BenchMachine machine(std::vector<AdapterSetup>{AdapterSetup{.tagging = tagged}});
  if (tagged) machine.AddExactRules(kPeer, kRules, kPriority);
  bool ok = true;
  {
    SendPackets packets(machine.Host(),
                        std::vector<Bytes>(kArray, UdpFrame(kPeer, machine.Station(0), length)));
    for (std::size_t sent = 0; sent < count; sent += kArray) {
      machine.Host().Ndis().SendPacketsToMiniport(machine.Block(0), packets.Array(), kArray);
      ok = ok && packets.AllSucceeded();
      if ((sent + kArray) % TARVO_TX_RING_SIZE == 0) machine.Settle();
    }
    machine.Settle();
  }
  ok = ok && machine.Core(0).FramesTransmitted() >= count;
  machine.TakeDown();
  return ok;
}

bool ReceiveFrames(std::size_t length, std::size_t count) {
  BenchMachine machine(std::vector<AdapterSetup>{AdapterSetup{}});
  const Bytes frame = WithFcs(UdpFrame(machine.Station(0), kPeer, length));
  for (std::size_t received = 0; received < count; received += kReceiveBatch) {
    std::optional<ndis::NdisLibrary::DriverCall> handler;
    handler.emplace(machine.Host().Ndis(), kernel::Irql::Dispatch);
    for (std::size_t i = 0; i < kReceiveBatch; ++i) machine.Core(0).Receive(frame);
    handler.reset();
  }
  const bool ok = machine.Record(0).RxOkFrames >= count;
  machine.TakeDown();
  return ok;
}

bool ExchangeFrames(std::size_t length, std::size_t count) {
  BenchMachine machine({AdapterSetup{.revision = 0x26}, AdapterSetup{.revision = 0x12}});
  bool ok = true;
  {
    SendPackets packets(
        machine.Host(),
        std::vector<Bytes>(kArray, UdpFrame(machine.Station(1), machine.Station(0), length)));
    // The wire time of an array at 100 Mbit/s, framing included, rounded up.
    const hw::Microseconds wire_time = kArray * (length + 24) * 8 / 100 + 1;
    for (std::size_t sent = 0; sent < count; sent += kArray) {
      machine.Host().Ndis().SendPacketsToMiniport(machine.Block(0), packets.Array(), kArray);
      ok = ok && packets.AllSucceeded();
      machine.Host().Clock().AdvanceBy(wire_time);
    }
    machine.Settle();
  }
  ok = ok && machine.Record(1).RxOkFrames >= count;
  machine.TakeDown();
  return ok;
}

}  // namespace
}  // namespace vr::bench

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s tx|txtag|rx|sim BYTES FRAMES\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const std::size_t length = std::strtoul(argv[2], nullptr, 10);
  const std::size_t count = std::strtoul(argv[3], nullptr, 10);
  if ((path != "tx" && path != "txtag" && path != "rx" && path != "sim") || length < 60 ||
      length > 1514 || count == 0) {
    std::fprintf(stderr,
                 "%s: the path is tx, txtag, rx or sim, 60 to 1514 bytes, at least one frame\n",
                 argv[0]);
    return 2;
  }
  try {
    const bool ok = path == "tx"      ? vr::bench::SendFrames(length, count, false)
                    : path == "txtag" ? vr::bench::SendFrames(length, count, true)
                    : path == "rx"    ? vr::bench::ReceiveFrames(length, count)
                                      : vr::bench::ExchangeFrames(length, count);
    if (!ok) {
      std::fprintf(stderr, "%s %s: not every frame went through\n", argv[0], path.c_str());
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s %s: %s\n", argv[0], path.c_str(), error.what());
    return 1;
  }
  return 0;
}
