// Packet and buffer pools, as NDIS keeps them: a pool has a fixed number of descriptors,
// an allocation takes one and fails when none is left, and every free is checked against
// the pool it came from. Packets carry their out-of-band block behind the protocol-reserved
// area, as the packet's NdisPacketOobOffset says.
#pragma once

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
  explicit PacketPools(Verifier& verifier) : verifier_(verifier) {}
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
};

}  // namespace vr::ndis
