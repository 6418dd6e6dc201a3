// The bound protocol of one adapter, as NDIS plays it towards the miniport: it builds send
// packets from frames with buffer chains of any shape, hands them to the miniport's
// send-packets handler in arrays of at most the miniport's maximum, keeps the packets the
// miniport refused for want of resources and offers them again after
// NdisMSendResourcesAvailable, and records how each send ended.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "ndis.h"

namespace vr::ndis {

class NdisLibrary;
class MiniportBlock;

// How a frame's bytes are split into the buffers of its packet.
struct BufferShape {
  enum class Kind {
    OneBuffer,       // the whole frame in one buffer
    Pieces,          // buffers of `piece` bytes (the last one shorter)
    WithEmptyOnes,   // pieces of `piece` bytes with a zero-length buffer before each
    HeaderThenData,  // the 14-byte Ethernet header, then the rest
  };
  Kind kind = Kind::OneBuffer;
  std::size_t piece = 1;
};

struct SendResult {
  std::uint64_t id;    // in the order the frames were given to Send
  NDIS_STATUS status;  // how the send ended
  unsigned refusals;   // how often the miniport refused it for resources first
};

class ProtocolBinding {
 public:
  ProtocolBinding(NdisLibrary& ndis, MiniportBlock& block);
  ~ProtocolBinding();
  ProtocolBinding(const ProtocolBinding&) = delete;
  ProtocolBinding& operator=(const ProtocolBinding&) = delete;

  // The most packets in one call of the send-packets handler.
  void SetMaximumSendPackets(UINT maximum) { maximum_ = maximum; }

  // Queues the frames and submits what the miniport will take now. Returns their ids.
  std::vector<std::uint64_t> Send(const std::vector<std::vector<std::uint8_t>>& frames,
                                  BufferShape shape = {});
  // Submits queued packets again (called when the miniport said send resources are free).
  void SendResourcesAvailable();
  // Calls the send-packets handler with no packet at all.
  void SendNothing();

  std::size_t Queued() const { return queue_.size(); }
  const std::vector<SendResult>& Results() const { return results_; }
  // Completes packets the miniport left pending (NdisMSendComplete).
  void Completed(PNDIS_PACKET packet, NDIS_STATUS status);

 private:
  struct Pending {
    std::uint64_t id;
    PNDIS_PACKET packet;
    std::vector<std::vector<std::uint8_t>> pieces;  // the memory the buffers describe
    unsigned refusals = 0;
  };
  Pending Build(std::uint64_t id, const std::vector<std::uint8_t>& frame, BufferShape shape);
  void Release(Pending& pending);
  void Submit();
  void Finish(Pending& pending, NDIS_STATUS status);

  NdisLibrary& ndis_;
  MiniportBlock& block_;
  NDIS_HANDLE packet_pool_ = nullptr;
  NDIS_HANDLE buffer_pool_ = nullptr;
  UINT maximum_ = 4;
  std::uint64_t next_id_ = 0;
  std::deque<Pending> queue_;
  std::deque<Pending> in_miniport_;  // pending inside the miniport
  std::vector<SendResult> results_;
  bool submitting_ = false;
};

}  // namespace vr::ndis
