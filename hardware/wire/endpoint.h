// A host endpoint: a station on the segment that the tests and the tool drive directly.
// It puts any frame on the wire and keeps every frame that reaches it, with its arrival
// time. It attaches when made and detaches when destroyed; the segment must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clock/virtual_clock.h"
#include "wire/segment.h"

namespace vr::hw {

class Endpoint {
 public:
  // How Inject treats the bytes it is given.
  enum class Fcs {
    kAppend,   // the bytes end before the FCS; a correct FCS is appended
    kAsGiven,  // the bytes go on the wire as they are (with a good, bad or no FCS)
  };
  struct Arrival {
    Microseconds time = 0;
    std::vector<std::uint8_t> bytes;  // as on the wire, FCS included
  };

  Endpoint(Segment& segment, std::string name);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Sends a frame; returns its arrival time at the other ports, or nothing when this
  // endpoint's link is down.
  std::optional<Microseconds> Inject(std::span<const std::uint8_t> frame, Fcs fcs);

  // Every frame that reached this endpoint, in arrival order.
  const std::vector<Arrival>& Received() const { return received_; }
  void ClearReceived() { received_.clear(); }

  void SetLinkUp(bool up) { segment_.SetLinkUp(port_, up); }
  Segment::PortId Port() const { return port_; }
  const std::string& Name() const { return name_; }

 private:
  Segment& segment_;
  VirtualClock& clock_;
  std::string name_;
  Segment::PortId port_;
  std::vector<Arrival> received_;
};

}  // namespace vr::hw
