/*
 * Joins one segment port to a growing list of arrivals: the receiver callback fills the list,
 * while sending passes straight through to the segment.
 */
#include "wire/endpoint.h"

#include <utility>

#include "wire/fcs.h"

namespace vr::hw {

Endpoint::Endpoint(Segment& segment, std::string name)
    : segment_(segment), clock_(segment.Clock()), name_(std::move(name)) {
  port_ = segment_.Attach(name_, [this](std::span<const std::uint8_t> frame) {
    // The span is valid only during the call, so the bytes are copied.
    received_.push_back({clock_.Now(), {frame.begin(), frame.end()}});
  });
}

Endpoint::~Endpoint() {
  segment_.Detach(port_);
}

std::optional<Microseconds> Endpoint::Inject(std::span<const std::uint8_t> frame, Fcs fcs) {
  if (fcs == Fcs::kAsGiven) return segment_.Send(port_, frame);
  std::vector<std::uint8_t> with_fcs(frame.begin(), frame.end());
  AppendFcs(with_fcs);
  return segment_.Send(port_, with_fcs);
}

}  // namespace vr::hw
