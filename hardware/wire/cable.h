// The cable between a station's connector and its port on the segment. Pulling it takes the
// link down at both ends at once: the port neither sends nor receives, and the station's side
// (the PHYs on its board, or the controller's own port) loses its medium. Putting it back
// restores both; a PHY then brings its link up in its own time (it negotiates).
#pragma once

#include <functional>
#include <utility>

#include "wire/segment.h"

namespace vr::hw {

class Cable {
 public:
  // Hears every change of the plug: the station's side of the cable.
  using StationEnd = std::function<void(bool plugged)>;

  // Starts plugged: the port's link is made up, the station's side is assumed to have its
  // cable in (as boards are built). Throws std::invalid_argument when the port is not
  // attached.
  Cable(Segment& segment, Segment::PortId port, StationEnd station);

  void Plug() { SetPlugged(true); }
  void Pull() { SetPlugged(false); }
  void SetPlugged(bool plugged);
  bool Plugged() const { return plugged_; }
  Segment::PortId Port() const { return port_; }

 private:
  Segment& segment_;
  Segment::PortId port_;
  StationEnd station_;
  bool plugged_ = true;
};

}  // namespace vr::hw
