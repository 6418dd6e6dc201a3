// Packet and buffer pools, as NDIS keeps them: a pool has a fixed number of descriptors,
// an allocation takes one and fails when none is left, and every free is checked against
// the pool it came from. Packets carry their out-of-band block behind the protocol-reserved
// area, as the packet's NdisPacketOobOffset says.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "machine/verifier.h"
#include "ndis.h"
#include "ndis/address_set.h"

namespace vr::ndis {

class PacketPools {
 public:
  explicit PacketPools(Verifier& verifier) : verifier_(verifier) { ClearChecked(); }
  ~PacketPools();
  PacketPools(const PacketPools&) = delete;
  PacketPools& operator=(const PacketPools&) = delete;

  NDIS_HANDLE CreatePacketPool(UINT descriptors, UINT protocol_reserved, std::string owner);
  void DestroyPacketPool(NDIS_HANDLE pool, const char* caller);
  // nullptr when the pool has no descriptor left (or is not a pool: a violation).
  PNDIS_PACKET AllocatePacket(NDIS_HANDLE pool, const char* caller);
  void FreePacket(PNDIS_PACKET packet, const char* caller);

  NDIS_HANDLE CreateBufferPool(UINT descriptors, std::string owner);
  void DestroyBufferPool(NDIS_HANDLE pool, const char* caller);
  PNDIS_BUFFER AllocateBuffer(NDIS_HANDLE pool, PVOID virtual_address, UINT length,
                              const char* caller);
  void FreeBuffer(PNDIS_BUFFER buffer, const char* caller);

  // Whether it is a packet (a buffer) handed out and not freed, of any pool. Nothing is
  // read through the pointer.
  bool IsPacket(const NDIS_PACKET* packet) const { return packets_.Contains(packet); }
  bool IsBuffer(const NDIS_BUFFER* buffer) const { return buffers_.Contains(buffer); }

  // A packet the receive indication found allocated, with the buffer it then found allocated
  // at the front of the packet's chain. Until the next free, the packet and that buffer are
  // still allocated, and the indication of the same packet with the same first buffer needs
  // neither set: every free that finds records clears them all. The records sit in a small
  // table indexed by the packet's address; a packet whose slot another took is looked up in
  // the sets again.
  // Whether `packet` has a record (then the packet is allocated, and so is the record's first
  // buffer, never null, which goes to `first_buffer`); without one it must be looked up.
  // Nothing is read through the pointer.
  bool FindChecked(const NDIS_PACKET* packet, const NDIS_BUFFER*& first_buffer) const {
    const CheckedPacket& record = checked_[CheckedSlot(packet)];
    first_buffer = record.first_buffer;
    return record.packet == packet;
  }
  // The record's first buffer, or nullptr when `packet` has none.
  const NDIS_BUFFER* CheckedFirstBuffer(const NDIS_PACKET* packet) const {
    const NDIS_BUFFER* first_buffer = nullptr;
    return FindChecked(packet, first_buffer) ? first_buffer : nullptr;
  }
  // `packet` and `first_buffer` (not null) were both just found allocated.
  void RecordChecked(const NDIS_PACKET* packet, const NDIS_BUFFER* first_buffer) {
    checked_[CheckedSlot(packet)] = CheckedPacket{packet, first_buffer};
    records_held_ = true;
  }
  std::size_t PacketPoolsOpen() const { return packet_pools_.size(); }
  std::size_t BufferPoolsOpen() const { return buffer_pools_.size(); }

  void ReportLeaks(const std::string& when);

 private:
  struct PacketPool {
    UINT descriptors;
    UINT protocol_reserved;
    std::string owner;
    std::set<PNDIS_PACKET> in_use;
  };
  struct BufferPool {
    UINT descriptors;
    std::string owner;
    std::set<PNDIS_BUFFER> in_use;
  };
  // A record of 16 bytes, four to a cache line.
  struct alignas(16) CheckedPacket {
    const NDIS_PACKET* packet = nullptr;
    const NDIS_BUFFER* first_buffer = nullptr;
  };
  static constexpr unsigned kCheckedBits = 8;  // 256 records
  // Fibonacci hashing, as the address sets do: the top bits of the product.
  static constexpr std::size_t SlotOfAddress(std::uint64_t address) {
    return static_cast<std::size_t>((address * 0x9E3779B97F4A7C15u) >> (64 - kCheckedBits));
  }
  static std::size_t CheckedSlot(const NDIS_PACKET* packet) {
    return SlotOfAddress(reinterpret_cast<std::uintptr_t>(packet));
  }
  // A cleared record holds, with no buffer, an address that belongs in another slot, so that
  // no packet finds it: null, except in null's own slot, which holds address 1.
  void ClearChecked() {
    static_assert(SlotOfAddress(0) == 0 && SlotOfAddress(1) != 0);
    checked_.fill(CheckedPacket{});
    checked_[0].packet = reinterpret_cast<const NDIS_PACKET*>(std::uintptr_t{1});
    records_held_ = false;
  }
  // A free makes every record of checked_ stale: it clears them, when there are any.
  void ForgetChecked() {
    if (records_held_) ClearChecked();
  }
  PacketPool* FindPacketPool(NDIS_HANDLE pool, const char* caller);
  BufferPool* FindBufferPool(NDIS_HANDLE pool, const char* caller);

  Verifier& verifier_;
  std::map<NDIS_HANDLE, std::unique_ptr<PacketPool>> packet_pools_;
  std::map<NDIS_HANDLE, std::unique_ptr<BufferPool>> buffer_pools_;
  // Every descriptor handed out, with its pool and storage; and their addresses alone, which
  // the indication checks each packet and buffer it is given against, for every frame.
  std::unordered_map<const NDIS_PACKET*, std::pair<PacketPool*, std::unique_ptr<std::uint64_t[]>>>
      packet_owner_;
  std::unordered_map<const NDIS_BUFFER*, std::pair<BufferPool*, std::unique_ptr<NDIS_BUFFER>>>
      buffer_owner_;
  AddressSet packets_;
  AddressSet buffers_;
  bool records_held_ = false;  // checked_ holds a record
  std::array<CheckedPacket, std::size_t{1} << kCheckedBits> checked_;
};

}  // namespace vr::ndis
