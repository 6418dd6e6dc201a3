/*
 * Hands out packet and buffer descriptors from pools of fixed capacity and reports misuse of them
 * to the verifier. A pool's handle is its own address, looked up in a map before the pool is
 * touched, so a stale or foreign handle becomes a violation. Each descriptor is recorded twice: in
 * its pool's in-use set, which enforces the capacity, and in an owner map, which holds its storage
 * and leads back to the pool. Descriptors must be freed before their pool is destroyed.
 */
#include "ndis/packets.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace vr::ndis {

namespace {

std::string Pointer(const void* pointer) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", pointer);
  return text;
}

constexpr std::size_t kOobAlignment = 8;

// Rounds the end of the protocol's reserved bytes up to the next multiple of 8, where the
// out-of-band data starts: an end of 61 gives 68 / 8 * 8 = 64, and an end of 64 stays 64.
std::size_t OobOffset(UINT protocol_reserved) {
  std::size_t end = offsetof(NDIS_PACKET, ProtocolReserved) + protocol_reserved;
  return (end + kOobAlignment - 1) / kOobAlignment * kOobAlignment;
}

}  // namespace

// Storage still held goes away here without a report, so ReportLeaks has to run earlier to name
// it.
PacketPools::~PacketPools() = default;

NDIS_HANDLE PacketPools::CreatePacketPool(UINT descriptors, UINT protocol_reserved,
                                          std::string owner) {
  auto pool = std::make_unique<PacketPool>(
      PacketPool{descriptors, protocol_reserved, std::move(owner), {}});
  // Taken before the move below, which leaves `pool` empty.
  NDIS_HANDLE handle = pool.get();
  packet_pools_.emplace(handle, std::move(pool));
  return handle;
}

PacketPools::PacketPool* PacketPools::FindPacketPool(NDIS_HANDLE pool, const char* caller) {
  auto it = packet_pools_.find(pool);
  if (it != packet_pools_.end()) return it->second.get();
  verifier_.Violation(std::string(caller) + ": " + Pointer(pool) + " is not a packet pool");
  return nullptr;
}

void PacketPools::DestroyPacketPool(NDIS_HANDLE handle, const char* caller) {
  PacketPool* pool = FindPacketPool(handle, caller);
  if (pool == nullptr) return;
  // The owner map keeps raw pointers to the pool, so a pool with packets out stays alive and its
  // handle remains valid.
  if (!pool->in_use.empty()) {
    verifier_.Violation(std::string(caller) + ": packet pool of " + pool->owner + " still has " +
                        std::to_string(pool->in_use.size()) + " packets allocated");
    return;
  }
  packet_pools_.erase(handle);
}

// Returns null with a violation for an unknown pool, but silently for an exhausted one, as running
// out is an ordinary result: with 2 descriptors the third call fails until a packet is freed.
PNDIS_PACKET PacketPools::AllocatePacket(NDIS_HANDLE handle, const char* caller) {
  PacketPool* pool = FindPacketPool(handle, caller);
  if (pool == nullptr || pool->in_use.size() >= pool->descriptors) return nullptr;
  std::size_t oob = OobOffset(pool->protocol_reserved);
  std::size_t bytes = oob + sizeof(NDIS_PACKET_OOB_DATA);
  // Rounded up to whole 8-byte words: 100 bytes take 13 words, or 104 bytes.
  auto storage = std::make_unique<std::uint64_t[]>((bytes + 7) / 8);  // zeroed, 8-aligned
  auto* packet = reinterpret_cast<PNDIS_PACKET>(storage.get());
  packet->Private.Pool = handle;
  packet->Private.NdisPacketOobOffset = static_cast<USHORT>(oob);
  pool->in_use.insert(packet);
  packet_owner_.emplace(packet, std::make_pair(pool, std::move(storage)));
  packets_.Insert(packet);
  return packet;
}

void PacketPools::FreePacket(PNDIS_PACKET packet, const char* caller) {
  auto it = packet_owner_.find(packet);
  if (it == packet_owner_.end()) {
    verifier_.Violation(std::string(caller) + ": " + Pointer(packet) +
                        " is not an allocated packet (or was freed already)");
    return;
  }
  // The pool is reached through the map entry, so this must precede the erase, which releases the
  // packet's storage. Afterwards `packet` serves only as an address, one that a later allocation
  // may get again.
  it->second.first->in_use.erase(packet);
  packet_owner_.erase(it);
  packets_.Erase(packet);
  ForgetChecked();
}

NDIS_HANDLE PacketPools::CreateBufferPool(UINT descriptors, std::string owner) {
  auto pool = std::make_unique<BufferPool>(BufferPool{descriptors, std::move(owner), {}});
  NDIS_HANDLE handle = pool.get();
  buffer_pools_.emplace(handle, std::move(pool));
  return handle;
}

PacketPools::BufferPool* PacketPools::FindBufferPool(NDIS_HANDLE pool, const char* caller) {
  auto it = buffer_pools_.find(pool);
  if (it != buffer_pools_.end()) return it->second.get();
  verifier_.Violation(std::string(caller) + ": " + Pointer(pool) + " is not a buffer pool");
  return nullptr;
}

void PacketPools::DestroyBufferPool(NDIS_HANDLE handle, const char* caller) {
  BufferPool* pool = FindBufferPool(handle, caller);
  if (pool == nullptr) return;
  if (!pool->in_use.empty()) {
    verifier_.Violation(std::string(caller) + ": buffer pool of " + pool->owner + " still has " +
                        std::to_string(pool->in_use.size()) + " buffers allocated");
    return;
  }
  buffer_pools_.erase(handle);
}

PNDIS_BUFFER PacketPools::AllocateBuffer(NDIS_HANDLE handle, PVOID virtual_address, UINT length,
                                         const char* caller) {
  BufferPool* pool = FindBufferPool(handle, caller);
  if (pool == nullptr || pool->in_use.size() >= pool->descriptors) return nullptr;
  auto buffer = std::make_unique<NDIS_BUFFER>();
  buffer->Next = nullptr;
  buffer->VirtualAddress = virtual_address;
  buffer->ByteCount = length;
  // The address's offset within its page: with 4096-byte pages, 0x12345 gives 0x345. The mask
  // relies on the page size being a power of two.
  buffer->ByteOffset =
      static_cast<UINT>(reinterpret_cast<std::uintptr_t>(virtual_address) & (NDIS_PAGE_SIZE - 1));
  buffer->AllocatedLength = length;
  buffer->Pool = handle;
  PNDIS_BUFFER raw = buffer.get();
  pool->in_use.insert(raw);
  // The map owns the descriptor only; the memory at `virtual_address` stays the caller's and
  // outlives FreeBuffer.
  buffer_owner_.emplace(raw, std::make_pair(pool, std::move(buffer)));
  buffers_.Insert(raw);
  return raw;
}

void PacketPools::FreeBuffer(PNDIS_BUFFER buffer, const char* caller) {
  auto it = buffer_owner_.find(buffer);
  if (it == buffer_owner_.end()) {
    verifier_.Violation(std::string(caller) + ": " + Pointer(buffer) +
                        " is not an allocated buffer (or was freed already)");
    return;
  }
  it->second.first->in_use.erase(buffer);
  buffer_owner_.erase(it);
  buffers_.Erase(buffer);
  ForgetChecked();
}

// Reports each remaining pool, even one with nothing in use, and releases none, so a second call
// repeats the violations.
void PacketPools::ReportLeaks(const std::string& when) {
  for (const auto& [handle, pool] : packet_pools_) {
    verifier_.Violation(when + ": packet pool of " + pool->owner + " (" +
                        std::to_string(pool->in_use.size()) + " packets in use) was never freed");
  }
  for (const auto& [handle, pool] : buffer_pools_) {
    verifier_.Violation(when + ": buffer pool of " + pool->owner + " (" +
                        std::to_string(pool->in_use.size()) + " buffers in use) was never freed");
  }
}

}  // namespace vr::ndis
