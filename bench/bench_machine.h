// What the benchmarks run on: a simulated machine with the driver loaded and its PCI
// adapters up through the initialize handler, the way NDIS brings them up, plus the few
// verbs the measurements need: send packets that a protocol keeps and reuses, frames with
// their FCS as the wire carries them, and a memcpy floor to compare each path with.
//
// Nothing here bypasses the platform: the driver's register accesses go through the
// machine's kernel, its bus and the controller model, as in every test.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "debugger/adapter_session.h"
#include "machine/machine.h"
#include "tarvo.h"
#include "tarvo_hw.h"

namespace vr::bench {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;
using Clock = std::chrono::steady_clock;

// Seconds between two readings of the steady clock.
inline double SecondsBetween(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}

// An IPv4/UDP frame of `length` bytes (FCS not included) from `source` to `destination`,
// its payload counting up.
Bytes UdpFrame(const Mac& destination, const Mac& source, std::size_t length);

// The same frame as the wire carries it: with its FCS.
Bytes WithFcs(Bytes frame);

// Bytes that begin on a 64-byte cache line, as the driver's slots do. A copy between two
// buffers that sit differently on their lines costs up to a quarter more on the processors
// these benchmarks run on, so the frames a protocol sends and the floor's buffers are all
// placed alike: where the allocator happened to put them would otherwise move a ratio by
// that much from one run to the next.
class LineAlignedBytes {
 public:
  static constexpr std::size_t kLine = 64;
  explicit LineAlignedBytes(std::span<const std::uint8_t> bytes);
  LineAlignedBytes(std::size_t size, std::uint8_t fill);
  std::uint8_t* data() { return storage_.get(); }
  const std::uint8_t* data() const { return storage_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::uint8_t* bytes) const {
      ::operator delete[](bytes, std::align_val_t{kLine});
    }
  };
  std::unique_ptr<std::uint8_t[], Free> storage_;
  std::size_t size_;
};

struct AdapterSetup {
  std::uint8_t revision = 0x26;  // the built-in machine's first adapter
  bool tagging = false;          // "Priority8021p"
};

// A machine with one PCI adapter per setup, in slots 1, 2, ..., on a 100 Mbit/s wire, each
// brought up through the driver's initialize handler. The machine's records that grow with
// every frame (wire crossings, receive indications) are off: a benchmark moves millions.
class BenchMachine {
 public:
  explicit BenchMachine(std::vector<AdapterSetup> adapters);
  ~BenchMachine();
  BenchMachine(const BenchMachine&) = delete;
  BenchMachine& operator=(const BenchMachine&) = delete;

  Machine& Host() { return *machine_; }
  ndis::MiniportBlock& Block(std::size_t i) { return *blocks_.at(i); }
  TARVO_ADAPTER& Record(std::size_t i) { return *records_.at(i); }
  hw::TarvoCore& Core(std::size_t i) { return machine_->PciController(i).Core(); }
  Mac Station(std::size_t i);

  // Runs the machine until no event is due within `budget` microseconds of virtual time.
  void Settle(hw::Microseconds budget = 100'000) { machine_->Clock().RunUntilIdle(budget); }

  // The driver's rule table, created when the configuration did not create it.
  void CreateRuleTable();
  // Rules for frames to `destination`: `count` exact address rules (one of them for
  // `destination` with `priority`, the others for other stations), as the configuration
  // reading adds them.
  void AddExactRules(const Mac& destination, std::size_t count, USHORT priority);

  // Halts the adapters and throws std::runtime_error when the verifier or a controller
  // found fault with what the driver did.
  void TakeDown();

 private:
  std::unique_ptr<Machine> machine_;
  std::vector<ndis::MiniportBlock*> blocks_;
  std::vector<PTARVO_ADAPTER> records_;  // the context each adapter gave NDIS, never null
  bool rules_ = false;
  bool down_ = false;
};

// Send packets the way a protocol that reuses its packets holds them: each describes one
// frame in one buffer, allocated once from the host's pools; the frames begin on a line.
class SendPackets {
 public:
  SendPackets(Machine& machine, const std::vector<Bytes>& frames);
  ~SendPackets();
  SendPackets(const SendPackets&) = delete;
  SendPackets& operator=(const SendPackets&) = delete;

  PPNDIS_PACKET Array() { return packets_.data(); }
  UINT Count() const { return static_cast<UINT>(packets_.size()); }
  // Whether the driver completed every packet of the last call with NDIS_STATUS_SUCCESS.
  bool AllSucceeded() const;

 private:
  ndis::PacketPools& pools_;
  NDIS_HANDLE packet_pool_;
  NDIS_HANDLE buffer_pool_;
  std::vector<LineAlignedBytes> frames_;
  std::vector<PNDIS_PACKET> packets_;
};

// The floor of a copy-based design: the same bytes copied with memcpy, frame by frame,
// each into its own 1536-byte slot of a ring of `slots`, as the driver copies them; the
// source and the slots begin on a line, as the driver's slots do.
class CopyFloor {
 public:
  CopyFloor(std::size_t frame_bytes, std::size_t slots);
  // Copies `frames` frames; returns the seconds it took.
  double Copy(std::size_t frames);

 private:
  LineAlignedBytes source_;
  LineAlignedBytes ring_;
  std::size_t slots_;
  std::size_t next_ = 0;
};

}  // namespace vr::bench
