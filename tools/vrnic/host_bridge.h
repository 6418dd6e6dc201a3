// A bridge in the host's protocol: what the bound protocol receives on one bridged adapter
// is sent out through every other bridged adapter, by their drivers, as a bridging protocol
// on the host would do. Each bridged adapter's packet filter is set promiscuous (with
// directed, multicast and broadcast frames) so that frames for stations beyond it come up.
//
// Frames heard during a receive indication wait until the miniport's handler has returned:
// the caller sends them with Flush whenever Pending says there are some, between the
// events of the machine's clock.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "vrnic/session.h"

namespace vr::tool {

class HostBridge {
 public:
  struct Counts {
    std::uint64_t received = 0;   // frames the protocol received on this adapter
    std::uint64_t forwarded = 0;  // frames the bridge sent out through this adapter
  };

  // Bridges `adapters` (session indices, every one up); throws SessionError when the packet
  // filter is refused. From now on receives are heard, not kept in the session's record.
  HostBridge(Session& session, std::vector<std::size_t> adapters);
  // Stops listening; receives are kept again.
  ~HostBridge();
  HostBridge(const HostBridge&) = delete;
  HostBridge& operator=(const HostBridge&) = delete;

  bool Pending() const { return !queue_.empty(); }
  // Sends every waiting frame through its adapter's bound protocol.
  void Flush();

  const std::vector<std::size_t>& Adapters() const { return adapters_; }
  // By position in Adapters().
  const std::vector<Counts>& Totals() const { return counts_; }

 private:
  struct Waiting {
    std::size_t to;  // position in adapters_
    std::vector<std::uint8_t> frame;
  };
  Session& session_;
  std::vector<std::size_t> adapters_;
  std::vector<std::string> names_;
  std::vector<Counts> counts_;
  std::deque<Waiting> queue_;
};

}  // namespace vr::tool
