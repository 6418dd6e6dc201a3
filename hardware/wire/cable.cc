/*
 * Passes each real change of the plug to the segment port first, then to the station's callback,
 * and ignores repeats.
 */
#include "wire/cable.h"

namespace vr::hw {

Cable::Cable(Segment& segment, Segment::PortId port, StationEnd station)
    : segment_(segment), port_(port), station_(std::move(station)) {
  segment_.SetLinkUp(port_, true);
}

void Cable::SetPlugged(bool plugged) {
  if (plugged == plugged_) return;
  plugged_ = plugged;
  segment_.SetLinkUp(port_, plugged);
  if (station_) station_(plugged);
}

}  // namespace vr::hw
