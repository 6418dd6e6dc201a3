/*
 * Plays the sending side of a protocol bound to one miniport. Frames are split into pieces,
 * wrapped in packets with buffer chains and queued; a submit loop then offers them in order, in
 * arrays of limited size. The status left in each packet decides whether it is finished, kept
 * until its completion arrives, or put back at the head of the queue. Every packet ends in a
 * release that returns its descriptors to the binding's two pools, which the destructor relies on.
 */
#include "ndis/protocol.h"

#include <algorithm>
#include <stdexcept>

#include "ndis/ndis_library.h"

namespace vr::ndis {

namespace {

constexpr UINT kProtocolPoolPackets = 4096;
constexpr UINT kProtocolPoolBuffers = 65536;
constexpr std::size_t kEthernetHeader = 14;

// Cuts a frame into the byte runs its buffers will describe. Ten bytes with a piece size of 4
// become 4, 4 and 2, or 0, 4, 0, 4, 0 and 2 with empty ones.
std::vector<std::vector<std::uint8_t>> Split(const std::vector<std::uint8_t>& frame,
                                             BufferShape shape) {
  std::vector<std::vector<std::uint8_t>> pieces;
  auto take = [&](std::size_t from, std::size_t length) {
    pieces.emplace_back(frame.begin() + static_cast<std::ptrdiff_t>(from),
                        frame.begin() + static_cast<std::ptrdiff_t>(from + length));
  };
  // A piece size of zero would never advance the loop below, so it counts as 1.
  std::size_t piece = std::max<std::size_t>(shape.piece, 1);
  switch (shape.kind) {
    case BufferShape::Kind::OneBuffer:
      take(0, frame.size());
      break;
    case BufferShape::Kind::Pieces:
    case BufferShape::Kind::WithEmptyOnes:
      for (std::size_t at = 0; at < frame.size(); at += piece) {
        if (shape.kind == BufferShape::Kind::WithEmptyOnes) pieces.emplace_back();
        take(at, std::min(piece, frame.size() - at));
      }
      // The loop does not run for an empty frame; this still gives the packet one zero-length
      // buffer.
      if (frame.empty()) pieces.emplace_back();
      break;
    case BufferShape::Kind::HeaderThenData: {
      // A frame shorter than the header goes whole into the first piece and leaves the second
      // empty: 10 bytes give 10 and 0, while 60 give 14 and 46.
      std::size_t header = std::min(kEthernetHeader, frame.size());
      take(0, header);
      take(header, frame.size() - header);
      break;
    }
  }
  return pieces;
}

}  // namespace

ProtocolBinding::ProtocolBinding(NdisLibrary& ndis, MiniportBlock& block)
    : ndis_(ndis), block_(block) {
  packet_pool_ =
      ndis.Pools().CreatePacketPool(kProtocolPoolPackets, 16, "the protocol of " + block.Name());
  buffer_pool_ =
      ndis.Pools().CreateBufferPool(kProtocolPoolBuffers, "the protocol of " + block.Name());
}

// Packets go back first, queued and pending alike, because a pool with descriptors in use refuses
// to be destroyed.
ProtocolBinding::~ProtocolBinding() {
  for (auto& pending : queue_) Release(pending);
  for (auto& pending : in_miniport_) Release(pending);
  ndis_.Pools().DestroyBufferPool(buffer_pool_, "protocol unbind");
  ndis_.Pools().DestroyPacketPool(packet_pool_, "protocol unbind");
}

ProtocolBinding::Pending ProtocolBinding::Build(std::uint64_t id,
                                                const std::vector<std::uint8_t>& frame,
                                                BufferShape shape) {
  Pending pending{id, ndis_.Pools().AllocatePacket(packet_pool_, "protocol send"),
                  Split(frame, shape)};
  if (pending.packet == nullptr) throw std::runtime_error("the protocol ran out of send packets");
  // The buffers point straight into the pieces, so these must not be resized while the packet
  // lives. Moving the Pending between queues is fine, as the vectors' heap memory stays where it
  // is.
  for (auto& piece : pending.pieces) {
    PNDIS_BUFFER buffer = ndis_.Pools().AllocateBuffer(
        buffer_pool_, piece.data(), static_cast<UINT>(piece.size()), "protocol send");
    if (buffer == nullptr) throw std::runtime_error("the protocol ran out of send buffers");
    NdisChainBufferAtBack(pending.packet, buffer);
  }
  return pending;
}

void ProtocolBinding::Release(Pending& pending) {
  PNDIS_BUFFER buffer = nullptr;
  for (NdisUnchainBufferAtFront(pending.packet, &buffer); buffer != nullptr;
       NdisUnchainBufferAtFront(pending.packet, &buffer)) {
    ndis_.Pools().FreeBuffer(buffer, "protocol send");
  }
  ndis_.Pools().FreePacket(pending.packet, "protocol send");
  pending.packet = nullptr;
}

std::vector<std::uint64_t> ProtocolBinding::Send(
    const std::vector<std::vector<std::uint8_t>>& frames, BufferShape shape) {
  std::vector<std::uint64_t> ids;
  for (const auto& frame : frames) {
    ids.push_back(next_id_);
    queue_.push_back(Build(next_id_++, frame, shape));
  }
  Submit();
  return ids;
}

void ProtocolBinding::SendResourcesAvailable() {
  Submit();
}

void ProtocolBinding::SendNothing() {
  ndis_.SendPacketsToMiniport(block_, nullptr, 0);
}

// Results are therefore in the order sends end, which can differ from the order of their ids.
void ProtocolBinding::Finish(Pending& pending, NDIS_STATUS status) {
  results_.push_back(SendResult{pending.id, status, pending.refusals});
  Release(pending);
}

void ProtocolBinding::Submit() {
  // A call made from inside the miniport's handler returns here. What it queued sits behind the
  // current array, and the running loop reaches it unless a refusal stops the loop first.
  if (submitting_) return;
  submitting_ = true;
  while (!queue_.empty()) {
    std::size_t count = std::min<std::size_t>(maximum_, queue_.size());
    std::vector<PNDIS_PACKET> array;
    for (std::size_t i = 0; i < count; ++i) {
      // Resets the status a previous refusal may have left, so a packet whose status the handler
      // does not touch counts as sent.
      NDIS_SET_PACKET_STATUS(queue_[i].packet, NDIS_STATUS_SUCCESS);
      array.push_back(queue_[i].packet);
    }
    ndis_.SendPacketsToMiniport(block_, array.data(), static_cast<UINT>(count));
    bool refused = false;
    std::deque<Pending> submitted;
    for (std::size_t i = 0; i < count; ++i) {
      submitted.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // A serialized miniport ends each packet by its status: success or failure at once,
    // pending for a later NdisMSendComplete, resources to be offered again, in order.
    std::deque<Pending> requeue;
    for (auto& pending : submitted) {
      NDIS_STATUS status = NDIS_GET_PACKET_STATUS(pending.packet);
      // After the first refusal the rest of the array counts as refused too, whatever its status,
      // which keeps the sending order. If the third of four is refused, the first two are settled
      // by their own status and the last two go back with one more refusal each.
      if (refused || status == NDIS_STATUS_RESOURCES) {
        refused = true;
        ++pending.refusals;
        requeue.push_back(std::move(pending));
      } else if (status == NDIS_STATUS_PENDING) {
        in_miniport_.push_back(std::move(pending));
      } else {
        Finish(pending, status);
      }
    }
    // Pushing to the front from last to first restores the original order ahead of packets not yet
    // offered.
    for (auto it = requeue.rbegin(); it != requeue.rend(); ++it) queue_.push_front(std::move(*it));
    // Going on would offer the same packets again at once; they wait for the next Send or
    // SendResourcesAvailable.
    if (refused) break;
  }
  submitting_ = false;
}

void ProtocolBinding::Completed(PNDIS_PACKET packet, NDIS_STATUS status) {
  auto it = std::find_if(in_miniport_.begin(), in_miniport_.end(),
                         [packet](const Pending& p) { return p.packet == packet; });
  if (it == in_miniport_.end()) return;  // the library reports unknown completions
  // Finish works on the element in place, so it is erased only afterwards.
  Finish(*it, status);
  in_miniport_.erase(it);
}

}  // namespace vr::ndis
