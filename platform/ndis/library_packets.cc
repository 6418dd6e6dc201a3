// NdisLibrary: packet and buffer pools, and the indications that reach the bound protocol.
#include <cstring>

#include "ndis/ndis_library.h"

namespace vr::ndis {

void NdisLibrary::AllocatePacketPool(PNDIS_STATUS status, PNDIS_HANDLE pool, UINT descriptors,
                                     UINT protocol_reserved) {
  CheckIrql("NdisAllocatePacketPool", kernel::Irql::Dispatch);
  *pool = nullptr;
  if (descriptors == 0 || faults_.ShouldFail("NdisAllocatePacketPool")) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  *pool = pools_.CreatePacketPool(descriptors, protocol_reserved, "the driver");
  *status = NDIS_STATUS_SUCCESS;
}

void NdisLibrary::FreePacketPool(NDIS_HANDLE pool) {
  CheckIrql("NdisFreePacketPool", kernel::Irql::Dispatch);
  pools_.DestroyPacketPool(pool, "NdisFreePacketPool");
}

void NdisLibrary::AllocatePacket(PNDIS_STATUS status, PNDIS_PACKET* packet, NDIS_HANDLE pool) {
  CheckIrql("NdisAllocatePacket", kernel::Irql::Dispatch);
  *packet = nullptr;
  if (faults_.ShouldFail("NdisAllocatePacket")) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  *packet = pools_.AllocatePacket(pool, "NdisAllocatePacket");
  *status = *packet != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_RESOURCES;
}

void NdisLibrary::FreePacket(PNDIS_PACKET packet) {
  CheckIrql("NdisFreePacket", kernel::Irql::Dispatch);
  pools_.FreePacket(packet, "NdisFreePacket");
}

void NdisLibrary::AllocateBufferPool(PNDIS_STATUS status, PNDIS_HANDLE pool, UINT descriptors) {
  CheckIrql("NdisAllocateBufferPool", kernel::Irql::Dispatch);
  *pool = nullptr;
  if (descriptors == 0 || faults_.ShouldFail("NdisAllocateBufferPool")) {
    *status = NDIS_STATUS_RESOURCES;
    return;
  }
  *pool = pools_.CreateBufferPool(descriptors, "the driver");
  *status = NDIS_STATUS_SUCCESS;
}

void NdisLibrary::FreeBufferPool(NDIS_HANDLE pool) {
  CheckIrql("NdisFreeBufferPool", kernel::Irql::Dispatch);
  pools_.DestroyBufferPool(pool, "NdisFreeBufferPool");
}

void NdisLibrary::AllocateBuffer(PNDIS_STATUS status, PNDIS_BUFFER* buffer, NDIS_HANDLE pool,
                                 PVOID address, UINT length) {
  CheckIrql("NdisAllocateBuffer", kernel::Irql::Dispatch);
  *buffer = nullptr;
  if (faults_.ShouldFail("NdisAllocateBuffer")) {
    *status = NDIS_STATUS_FAILURE;
    return;
  }
  *buffer = pools_.AllocateBuffer(pool, address, length, "NdisAllocateBuffer");
  *status = *buffer != nullptr ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

void NdisLibrary::FreeBuffer(PNDIS_BUFFER buffer) {
  CheckIrql("NdisFreeBuffer", kernel::Irql::Dispatch);
  pools_.FreeBuffer(buffer, "NdisFreeBuffer");
}

// The violations of an indication, out of the way of the common case that has none.
void NdisLibrary::ReportUnallocatedPacket(UINT entry) {
  verifier_.Violation("NdisMIndicateReceivePacket: entry " + std::to_string(entry) +
                      " is not an allocated packet");
}

void NdisLibrary::ReportUnallocatedBuffer() {
  verifier_.Violation("NdisMIndicateReceivePacket: a packet holds an unallocated buffer");
}

// The protocol's look at an indicated packet's buffers: each must be an allocated buffer;
// the walk stops at the first that is not, with a violation. Counts that are not valid are
// brought up to date first. Each buffer checked good goes to `each`, in chain order (a
// long run that keeps nothing copies none). `known_first` is the first buffer of the
// packet's record from since the last free, if any: still at the front, it is allocated.
template <typename EachBuffer>
void NdisLibrary::CheckReceivedBuffers(PNDIS_PACKET packet, const NDIS_BUFFER* known_first,
                                       EachBuffer each) {
  PNDIS_BUFFER buffer = nullptr;
  NdisQueryPacket(packet, nullptr, nullptr, &buffer, nullptr);
  if (buffer == nullptr) return;
  if (buffer != known_first) {
    if (!pools_.IsBuffer(buffer)) {
      ReportUnallocatedBuffer();
      return;
    }
    pools_.RecordChecked(packet, buffer);
  }
  each(buffer);
  for (buffer = buffer->Next; buffer != nullptr; buffer = buffer->Next) {
    if (!pools_.IsBuffer(buffer)) {
      ReportUnallocatedBuffer();
      return;
    }
    each(buffer);
  }
}

void NdisLibrary::IndicateReceivePackets(NDIS_HANDLE adapter, PPNDIS_PACKET packets, UINT count) {
  CheckIrql("NdisMIndicateReceivePacket", kernel::Irql::Dispatch);
  MiniportBlock* block = Block(adapter, "NdisMIndicateReceivePacket");
  if (block == nullptr) return;
  const std::uint64_t call = ++receive_calls_;
  // The protocol copies the data during the indication, for whoever keeps or hears it;
  // with neither (a long run counting frames) it only checks the packet's buffers.
  UINT entry = 0;
  if (record_receives_ || receive_listener_ != nullptr) {
    entry = IndicateKeptPackets(*block, packets, count, call);
  }
  IndicateCheckedPackets(*block, packets, entry, count);
  if (!InDriver()) RunDeferred();
}

// The entries from `entry` on, with nobody keeping or hearing them: the common packet, found
// in the checked records with its one buffer still at the front and its counts valid, passes
// with a few loads; any other takes the full check, out of line.
void NdisLibrary::IndicateCheckedPackets(MiniportBlock& block, PPNDIS_PACKET packets, UINT entry,
                                         UINT count) {
  for (PPNDIS_PACKET next = packets + entry, end = packets + count; next != end; ++next) {
    PNDIS_PACKET packet = *next;
    const NDIS_BUFFER* first = nullptr;
    const bool checked = pools_.FindChecked(packet, first);
    const bool common = checked && packet->Private.ValidCounts && packet->Private.Head == first &&
                        first->Next == nullptr;
    if (common) [[likely]] {
      HandOverReceived(block, packet, NDIS_GET_PACKET_STATUS(packet));
    } else {
      IndicateUncommonPacket(block, packet, checked ? first : nullptr,
                             static_cast<UINT>(next - packets));
    }
  }
}

void NdisLibrary::IndicateUncommonPacket(MiniportBlock& block, PNDIS_PACKET packet,
                                         const NDIS_BUFFER* known_first, UINT entry) {
  if (known_first == nullptr && !pools_.IsPacket(packet)) {
    ReportUnallocatedPacket(entry);
    return;
  }
  const NDIS_STATUS status = NDIS_GET_PACKET_STATUS(packet);
  CheckReceivedBuffers(packet, known_first, [](PNDIS_BUFFER) {});
  HandOverReceived(block, packet, status);
}

// The entries while somebody keeps or hears them; returns the first entry after the listener
// turned both off (`count` when it did not).
UINT NdisLibrary::IndicateKeptPackets(MiniportBlock& block, PPNDIS_PACKET packets, UINT count,
                                      std::uint64_t call) {
  for (UINT i = 0; i < count; ++i) {
    PNDIS_PACKET packet = packets[i];
    // A packet checked since the last free is still allocated; any other is looked up.
    const NDIS_BUFFER* known_first = pools_.CheckedFirstBuffer(packet);
    if (known_first == nullptr && !pools_.IsPacket(packet)) {
      ReportUnallocatedPacket(i);
      continue;
    }
    const NDIS_STATUS status = NDIS_GET_PACKET_STATUS(packet);
    CopyReceivedPacket(block, packet, known_first, status, call);
    HandOverReceived(block, packet, status);
    // The listener is the only one who could have changed what is kept.
    if (!record_receives_ && receive_listener_ == nullptr) return i + 1;
  }
  return count;
}

void NdisLibrary::KeepOrReturn(MiniportBlock& block, PNDIS_PACKET packet) {
  if (block.keep_received_) {
    block.kept_.push_back(packet);
  } else {
    Defer({.kind = Deferred::Kind::ReturnPacket, .block = &block, .packet = packet});
  }
}

void NdisLibrary::CopyReceivedPacket(MiniportBlock& block, PNDIS_PACKET packet,
                                     const NDIS_BUFFER* known_first, NDIS_STATUS status,
                                     std::uint64_t call) {
  ReceiveIndication received{
      block.Name(), {}, status, NDIS_GET_PACKET_HEADER_SIZE(packet), clock_.Now()};
  received.call = call;
  CheckReceivedBuffers(packet, known_first, [&received](PNDIS_BUFFER buffer) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer->VirtualAddress);
    received.data.insert(received.data.end(), bytes, bytes + buffer->ByteCount);
  });
  if (receive_listener_) receive_listener_(received);
  if (record_receives_) receives_.push_back(std::move(received));
}

void NdisLibrary::SendComplete(NDIS_HANDLE adapter, PNDIS_PACKET packet, NDIS_STATUS status) {
  CheckIrql("NdisMSendComplete", kernel::Irql::Dispatch);
  MiniportBlock* block = Block(adapter, "NdisMSendComplete");
  if (block == nullptr) return;
  send_completions_.push_back(SendCompletion{block->Name(), packet, status, clock_.Now()});
  if (block->protocol_ != nullptr) block->protocol_->Completed(packet, status);
}

void NdisLibrary::SendResourcesAvailable(NDIS_HANDLE adapter) {
  CheckIrql("NdisMSendResourcesAvailable", kernel::Irql::Dispatch);
  MiniportBlock* block = Block(adapter, "NdisMSendResourcesAvailable");
  if (block == nullptr) return;
  ++block->send_resources_available_;
  // The protocol offers its queued packets again once the miniport's handler has returned.
  Defer({.kind = Deferred::Kind::SendResourcesAvailable, .block = block});
  if (!InDriver()) RunDeferred();
}

void NdisLibrary::IndicateStatus(NDIS_HANDLE adapter, NDIS_STATUS status, PVOID buffer, UINT size) {
  CheckIrql("NdisMIndicateStatus", kernel::Irql::Dispatch);
  (void)buffer;
  (void)size;
  MiniportBlock* block = Block(adapter, "NdisMIndicateStatus");
  if (block == nullptr) return;
  status_log_.push_back(StatusIndication{block->Name(), status, clock_.Now()});
}

void NdisLibrary::IndicateStatusComplete(NDIS_HANDLE adapter) {
  CheckIrql("NdisMIndicateStatusComplete", kernel::Irql::Dispatch);
  Block(adapter, "NdisMIndicateStatusComplete");
}

}  // namespace vr::ndis
