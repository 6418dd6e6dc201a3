// The receive indication remembers packets it found allocated with the first buffer of their
// chain, until the next free. Whatever mix of allocations, frees, changed chains and
// indications of packets good, freed and foreign comes, it must name exactly the entries and
// buffers a plain model (sets of what is allocated) names, in the same order, and deliver
// the same bytes.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "machine/machine.h"

namespace vr {
namespace {

constexpr UINT kPackets = 48;
constexpr UINT kBuffers = 160;

class ReceiveCheckModel {
 public:
  explicit ReceiveCheckModel(bool keep_data) : keep_data_(keep_data), random_(11) {
    ndis_.RecordReceives(keep_data);
    packet_pool_ = pools_.CreatePacketPool(kPackets, 16, "test");
    buffer_pool_ = pools_.CreateBufferPool(kBuffers, "test");
  }

  void Run(int steps) {
    for (int step = 0; step < steps; ++step) {
      switch (random_() % 8) {
        case 0:
        case 1:
          AllocatePacket();
          break;
        case 2:
          FreeSomeBuffer();
          break;
        case 3:
          FreeSomePacket();
          break;
        case 4:
          ReplaceSomeFirstBuffer();
          break;
        default:
          Indicate();
          break;
      }
      ASSERT_EQ(machine_.Checks().Violations().size(), expected_violations_.size())
          << "step " << step;
      if (keep_data_) {
        ASSERT_EQ(ndis_.Receives().size(), expected_data_.size()) << "step " << step;
      }
    }
    EXPECT_EQ(machine_.Checks().Violations(), expected_violations_);
    for (std::size_t i = 0; keep_data_ && i < expected_data_.size(); ++i) {
      ASSERT_EQ(ndis_.Receives()[i].data, expected_data_[i]) << "receive " << i;
    }
  }

  ~ReceiveCheckModel() {
    for (const Held& held : held_) pools_.FreePacket(held.packet, "test");
    for (PNDIS_BUFFER buffer : buffers_) pools_.FreeBuffer(buffer, "test");
    pools_.DestroyPacketPool(packet_pool_, "test");
    pools_.DestroyBufferPool(buffer_pool_, "test");
  }

 private:
  struct Held {
    PNDIS_PACKET packet;
    std::vector<PNDIS_BUFFER> chain;  // freed and foreign buffers too
  };

  // A buffer of its own bytes; nullptr when the pool is used up.
  PNDIS_BUFFER NewBuffer() {
    if (buffers_.size() >= kBuffers) return nullptr;
    std::array<std::uint8_t, 3>& bytes = bytes_.emplace_back();
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random_());
    PNDIS_BUFFER buffer = pools_.AllocateBuffer(buffer_pool_, bytes.data(),
                                                1 + static_cast<UINT>(random_() % 3), "test");
    buffers_.insert(buffer);
    return buffer;
  }

  void AllocatePacket() {
    if (held_.size() >= kPackets) return;
    Held held{pools_.AllocatePacket(packet_pool_, "test"), {}};
    packets_.insert(held.packet);
    for (unsigned n = random_() % 4; n > 0; --n) {
      PNDIS_BUFFER buffer = NewBuffer();
      if (buffer == nullptr) break;
      NdisChainBufferAtBack(held.packet, buffer);
      held.chain.push_back(buffer);
    }
    NdisQueryPacket(held.packet, nullptr, nullptr, nullptr, nullptr);  // counts made valid
    NDIS_SET_PACKET_STATUS(held.packet, NDIS_STATUS_RESOURCES);        // stays the test's
    held_.push_back(held);
  }

  // A buffer still chained in a packet is freed: the packet then holds a freed buffer.
  void FreeSomeBuffer() {
    if (held_.empty()) return;
    Held& held = held_[random_() % held_.size()];
    if (held.chain.empty()) return;
    PNDIS_BUFFER buffer = held.chain[random_() % held.chain.size()];
    if (buffers_.erase(buffer) == 0) return;  // freed or foreign already
    pools_.FreeBuffer(buffer, "test");
  }

  void FreeSomePacket() {
    if (held_.empty()) return;
    const std::size_t index = random_() % held_.size();
    pools_.FreePacket(held_[index].packet, "test");
    packets_.erase(held_[index].packet);
    freed_packets_.push_back(held_[index].packet);
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
  }

  // The packet's first buffer gives way to a new one, or to one never allocated.
  void ReplaceSomeFirstBuffer() {
    if (held_.empty()) return;
    Held& held = held_[random_() % held_.size()];
    if (held.chain.empty()) return;
    PNDIS_BUFFER first = random_() % 3 == 0 ? &foreign_buffers_.emplace_back() : NewBuffer();
    if (first == nullptr) return;
    first->Next = held.chain.size() > 1 ? held.chain[1] : nullptr;
    held.packet->Private.Head = first;
    if (held.chain.size() == 1) held.packet->Private.Tail = first;
    held.chain[0] = first;
  }

  PNDIS_PACKET AnyPacket() {
    switch (random_() % 10) {
      case 0:
        return freed_packets_.empty() ? &foreign_packet_ : freed_packets_.back();
      case 1:
        return &foreign_packet_;
      case 2:
        return buffers_.empty() ? &foreign_packet_
                                : reinterpret_cast<PNDIS_PACKET>(*buffers_.begin());
      default:
        return held_.empty() ? &foreign_packet_ : held_[random_() % held_.size()].packet;
    }
  }

  void Indicate() {
    std::vector<PNDIS_PACKET> array;
    for (unsigned n = 1 + random_() % 8; n > 0; --n) array.push_back(AnyPacket());
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (packets_.count(array[i]) == 0) {
        expected_violations_.push_back("NdisMIndicateReceivePacket: entry " + std::to_string(i) +
                                       " is not an allocated packet");
        continue;
      }
      // The chain as it stands (a freed buffer's address may have been handed out again,
      // chained elsewhere), read only through buffers the model holds allocated.
      std::vector<std::uint8_t> data;
      for (PNDIS_BUFFER buffer = array[i]->Private.Head; buffer != nullptr; buffer = buffer->Next) {
        if (buffers_.count(buffer) == 0) {
          expected_violations_.push_back(
              "NdisMIndicateReceivePacket: a packet holds an unallocated buffer");
          break;
        }
        const auto* bytes = static_cast<const std::uint8_t*>(buffer->VirtualAddress);
        data.insert(data.end(), bytes, bytes + buffer->ByteCount);
      }
      expected_data_.push_back(data);
    }
    ndis_.IndicateReceivePackets(block_.Handle(), array.data(), static_cast<UINT>(array.size()));
  }

  Machine machine_{MachineSpec{}};
  ndis::NdisLibrary& ndis_ = machine_.Ndis();
  ndis::PacketPools& pools_ = ndis_.Pools();
  ndis::MiniportBlock& block_ = ndis_.AddAdapterInstance("VRNICm41", {});
  bool keep_data_;
  std::mt19937 random_;
  NDIS_HANDLE packet_pool_ = nullptr;
  NDIS_HANDLE buffer_pool_ = nullptr;
  std::vector<Held> held_;
  std::set<PNDIS_PACKET> packets_;  // allocated and not freed
  std::set<PNDIS_BUFFER> buffers_;  // allocated and not freed
  std::vector<PNDIS_PACKET> freed_packets_;
  std::deque<NDIS_BUFFER> foreign_buffers_;
  std::deque<std::array<std::uint8_t, 3>> bytes_;
  NDIS_PACKET foreign_packet_{};
  std::vector<std::string> expected_violations_;
  std::vector<std::vector<std::uint8_t>> expected_data_;
};

TEST(ReceiveCheck, NamesWhatASetModelNamesWhenTheProtocolKeepsTheData) {
  ReceiveCheckModel model(true);
  model.Run(4000);
}

TEST(ReceiveCheck, NamesWhatASetModelNamesWhenNobodyKeepsTheData) {
  ReceiveCheckModel model(false);
  model.Run(4000);
}

}  // namespace
}  // namespace vr
