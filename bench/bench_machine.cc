/*
 * Sets up and tears down what the benchmarks measure. The machine is built in a fixed order:
 * boards are placed, the driver is loaded, adapters are initialized, and pending events run out.
 * Rules and send packets are then added on top, and TakeDown halts everything and turns collected
 * findings into one exception. Send packets draw on the machine's pools, so they must be destroyed
 * while that machine still exists.
 */
#include "bench/bench_machine.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <benchmark/benchmark.h>

#include "wire/fcs.h"

namespace vr::bench {
namespace {

constexpr std::uint16_t kTypeIp = 0x0800;
constexpr std::uint8_t kUdp = 17;
constexpr std::size_t kSlotBytes = TARVO_SLOT_LENGTH;
constexpr unsigned kWireMbps = 100;
constexpr UINT kPacketReserved = 16;

ndis::RegistryValue Dword(std::uint32_t value) {
  return ndis::RegistryValue::Dword(value);
}

}  // namespace

// The filler is i * 7 + 1 modulo 256, and header fields are then written over it. With 14 bytes of
// Ethernet header and 0x45 for a 20-byte IPv4 header, the protocol falls at 14 + 9 = 23 and the
// destination address at 14 + 16 = 30. `length` must therefore be at least 34. Fields not set
// here, such as the ports, keep the filler.
Bytes UdpFrame(const Mac& destination, const Mac& source, std::size_t length) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(i * 7 + 1);
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(source.begin(), source.end(), frame.begin() + 6);
  frame[12] = kTypeIp >> 8;
  frame[13] = kTypeIp & 0xFF;
  frame[14] = 0x45;
  frame[23] = kUdp;
  const std::uint8_t address[] = {10, 1, 2, 3};
  std::copy(std::begin(address), std::end(address), frame.begin() + 30);
  return frame;
}

// The aligned form of new[] has to be paired with the aligned delete[] in Free, using the same
// kLine.
LineAlignedBytes::LineAlignedBytes(std::size_t size, std::uint8_t fill)
    : storage_(static_cast<std::uint8_t*>(::operator new[](size, std::align_val_t{kLine}))),
      size_(size) {
  std::memset(storage_.get(), fill, size);
}

LineAlignedBytes::LineAlignedBytes(std::span<const std::uint8_t> bytes)
    : LineAlignedBytes(bytes.size(), 0) {
  std::copy(bytes.begin(), bytes.end(), storage_.get());
}

Bytes WithFcs(Bytes frame) {
  hw::AppendFcs(frame);
  return frame;
}

BenchMachine::BenchMachine(std::vector<AdapterSetup> adapters) {
  MachineSpec spec;
  spec.wire_mbps = kWireMbps;
  std::uint8_t device = 1;
  for (const AdapterSetup& setup : adapters) {
    PciSlot slot{.device = device};
    slot.board.revision = setup.revision;
    // The device number ends the station address, so adapters on the same wire have different
    // addresses.
    slot.board.station_address = {0x00, 0x00, 0xE8, 0x10, 0x00, device};
    spec.pci.push_back(slot);
    ++device;
  }
  machine_ = std::make_unique<Machine>(spec);
  if (machine_->LoadDriver(VRNIC_DRIVER_IMAGE_PATH) != STATUS_SUCCESS) {
    throw std::runtime_error("DriverEntry of " + std::string(VRNIC_DRIVER_IMAGE_PATH) + " failed");
  }
  machine_->Wire().RecordCrossings(false);
  machine_->Ndis().RecordReceives(false);
  for (std::size_t i = 0; i < adapters.size(); ++i) {
    // SlotNumber i + 1 equals the device number given to the same setup above: the first setup has
    // 1 in both.
    ndis::ParameterSet parameters{{"SlotNumber", Dword(static_cast<std::uint32_t>(i + 1))},
                                  {"BusType", Dword(5)},
                                  {"Priority8021p", Dword(adapters[i].tagging ? 1 : 0)}};
    ndis::MiniportBlock& block =
        machine_->AddAdapterInstance("VRNICm4" + std::to_string(i + 1), parameters);
    if (machine_->Ndis().InitializeMiniport(block, {NdisMedium802_3}) != NDIS_STATUS_SUCCESS) {
      throw std::runtime_error("adapter " + block.Name() + " did not initialize");
    }
    auto* record = static_cast<PTARVO_ADAPTER>(block.Context());
    if (record == nullptr) throw std::runtime_error("adapter " + block.Name() + " has no record");
    // Both vectors grow together, so one index selects the same adapter in Block and Record.
    blocks_.push_back(&block);
    records_.push_back(record);
  }
  Settle();
}

BenchMachine::~BenchMachine() {
  try {
    if (!down_) TakeDown();
  } catch (const std::exception&) {
    // A destructor reports nothing; TakeDown called by the benchmark does.
  }
}

// Reads the address the driver currently holds in its record, not the one put on the board.
Mac BenchMachine::Station(std::size_t i) {
  Mac station{};
  std::copy_n(Record(i).CurrentAddress, station.size(), station.begin());
  return station;
}

void BenchMachine::CreateRuleTable() {
  if (machine_->Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable") != nullptr) return;
  if (DRIVER_ROUTINE(*machine_, TarvoCreatePriorityRuleTable)() != NDIS_STATUS_SUCCESS) {
    throw std::runtime_error("the rule table could not be created");
  }
  // Set only when the table was created here; a table that already existed is not freed by
  // TakeDown.
  rules_ = true;
}

void BenchMachine::AddExactRules(const Mac& destination, std::size_t count, USHORT priority) {
  CreateRuleTable();
  for (std::size_t n = 0; n < count; ++n) {
    PRIORITY_KEY key{};
    std::copy(destination.begin(), destination.end(), key.DestinationAddress);
    key.EtherType = kTypeIp;
    key.Priority = priority;
    if (n + 1 < count) {
      // Another station of the same vendor block: a rule that must not match.
      key.DestinationAddress[4] = static_cast<UCHAR>(0x80 + n / 256);
      // The cast keeps the low eight bits: n = 300 gives 0x81 and 0x2C in the last two bytes.
      key.DestinationAddress[5] = static_cast<UCHAR>(n);
    }
    if (DRIVER_ROUTINE(*machine_, TarvoAddPriorityRule)(&key, 0, TARVO_RULE_KIND_ADDRESS) ==
        nullptr) {
      throw std::runtime_error("a rule could not be added");
    }
  }
}

void BenchMachine::TakeDown() {
  // Set before anything can throw, so the destructor does not halt the adapters a second time.
  down_ = true;
  std::string faults;
  for (std::size_t i = blocks_.size(); i-- > 0;) {
    for (const std::string& complaint : Core(i).Complaints()) {
      faults += "controller " + std::to_string(i) + ": " + complaint + "\n";
    }
    machine_->Ndis().HaltMiniport(*blocks_[i]);
  }
  // Sending with tagging on looks rules up, so the table goes only after the last adapter is
  // halted.
  if (rules_) DRIVER_ROUTINE(*machine_, TarvoFreePriorityRuleTable)();
  machine_->FinalChecks("end of the benchmark");
  if (!machine_->Checks().Clean()) faults += machine_->Checks().Report();
  if (!faults.empty()) throw std::runtime_error(faults);
}

SendPackets::SendPackets(Machine& machine, const std::vector<Bytes>& frames)
    : pools_(machine.Ndis().Pools()),
      packet_pool_(pools_.CreatePacketPool(static_cast<UINT>(frames.size()), kPacketReserved,
                                           "the benchmark's protocol")),
      buffer_pool_(
          pools_.CreateBufferPool(static_cast<UINT>(frames.size()), "the benchmark's protocol")),
      frames_(frames.begin(), frames.end()) {
  for (LineAlignedBytes& frame : frames_) {
    PNDIS_PACKET packet = pools_.AllocatePacket(packet_pool_, "benchmark");
    // The buffer describes the bytes in place, so frames_ must keep its storage as long as the
    // packets are in use.
    PNDIS_BUFFER buffer = pools_.AllocateBuffer(buffer_pool_, frame.data(),
                                                static_cast<UINT>(frame.size()), "benchmark");
    if (packet == nullptr || buffer == nullptr) throw std::runtime_error("no send packet");
    NdisChainBufferAtBack(packet, buffer);
    packets_.push_back(packet);
  }
}

// Each packet carries one buffer, so a single unchain empties it. Buffers and packets go back
// before their pools are destroyed.
SendPackets::~SendPackets() {
  for (PNDIS_PACKET packet : packets_) {
    PNDIS_BUFFER buffer = nullptr;
    NdisUnchainBufferAtFront(packet, &buffer);
    if (buffer != nullptr) pools_.FreeBuffer(buffer, "benchmark");
    pools_.FreePacket(packet, "benchmark");
  }
  pools_.DestroyBufferPool(buffer_pool_, "benchmark");
  pools_.DestroyPacketPool(packet_pool_, "benchmark");
}

// Reads the status held in each packet, so call it before the same packets are sent again. A
// status of pending counts as failure.
bool SendPackets::AllSucceeded() const {
  return std::all_of(packets_.begin(), packets_.end(), [](PNDIS_PACKET packet) {
    return NDIS_GET_PACKET_STATUS(packet) == NDIS_STATUS_SUCCESS;
  });
}

// Needs at least one slot, and frames no longer than a slot. Filling the ring also writes to its
// memory before any timed copy.
CopyFloor::CopyFloor(std::size_t frame_bytes, std::size_t slots)
    : source_(frame_bytes, 0x5A), ring_(slots * kSlotBytes, 0), slots_(slots) {}

double CopyFloor::Copy(std::size_t frames) {
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < frames; ++i) {
    std::memcpy(ring_.data() + next_ * kSlotBytes, source_.data(), source_.size());
    // The position survives between calls: with 4 slots, two calls of 3 frames fill slots 0, 1, 2
    // and then 3, 0, 1.
    next_ = next_ + 1 == slots_ ? 0 : next_ + 1;
  }
  const Clock::time_point end = Clock::now();
  // Makes the copied bytes count as used, so the compiler cannot drop the copies; it comes after
  // the second clock reading and adds nothing to the time.
  benchmark::DoNotOptimize(ring_.data());
  benchmark::ClobberMemory();
  return SecondsBetween(start, end);
}

}  // namespace vr::bench
