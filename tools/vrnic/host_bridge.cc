/*
 * Forwards frames between adapters in two stages, so that nothing is sent from inside a receive
 * indication. The receive callback set by the constructor only counts a frame and queues a copy
 * for every other adapter; Flush later drains the queue and sends. Both stages share queue_ and
 * counts_, and a target is a position in adapters_, not a session index.
 */
#include "vrnic/host_bridge.h"

#include <fmt/format.h>

#include "ndis/ndis_library.h"

namespace vr::tool {

namespace {

constexpr ULONG kBridgeFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                                NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_PROMISCUOUS;

}  // namespace

HostBridge::HostBridge(Session& session, std::vector<std::size_t> adapters)
    : session_(session), adapters_(std::move(adapters)), counts_(adapters_.size()) {
  // Filters are set before the callback is installed, so a refused one throws with no callback
  // left pointing at this object.
  for (std::size_t adapter : adapters_) {
    names_.push_back(session_.Adapter(adapter).name);
    ULONG filter = kBridgeFilter;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&filter);
    ndis::InformationRequest set =
        session_.Set(adapter, OID_GEN_CURRENT_PACKET_FILTER,
                     std::span<const std::uint8_t>(bytes, sizeof filter));
    if (set.status != NDIS_STATUS_SUCCESS) {
      throw SessionError(
          fmt::format("bridge: adapter {} refused the packet filter 0x{:X}: 0x{:08X}",
                      names_.back(), filter, static_cast<ULONG>(set.status)));
    }
  }
  ndis::NdisLibrary& ndis = session_.Host().Ndis();
  ndis.RecordReceives(false);
  ndis.OnReceive([this](const ndis::ReceiveIndication& received) {
    for (std::size_t from = 0; from < names_.size(); ++from) {
      if (names_[from] != received.adapter) continue;
      ++counts_[from].received;
      // With three adapters, a frame heard on position 0 is queued twice, for 1 and for 2.
      for (std::size_t to = 0; to < names_.size(); ++to) {
        if (to != from) queue_.push_back(Waiting{to, received.data});
      }
      return;
    }
  });
}

HostBridge::~HostBridge() {
  ndis::NdisLibrary& ndis = session_.Host().Ndis();
  // The callback captures this, so it must go before the members do.
  ndis.OnReceive({});
  ndis.RecordReceives(true);
}

void HostBridge::Flush() {
  // Sending may bring more frames up (a frame the far side answers at once): those wait
  // for the next flush.
  std::deque<Waiting> now;
  now.swap(queue_);
  for (std::size_t to = 0; to < adapters_.size(); ++to) {
    std::vector<std::vector<std::uint8_t>> frames;
    for (Waiting& waiting : now) {
      if (waiting.to == to) frames.push_back(std::move(waiting.frame));
    }
    if (frames.empty()) continue;
    // Counted before Send, whatever becomes of the frames there.
    counts_[to].forwarded += frames.size();
    session_.Send(adapters_[to], frames);
  }
}

}  // namespace vr::tool
