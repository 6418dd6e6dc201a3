#include "wire/segment.h"

#include <stdexcept>
#include <utility>

#include "wire/pcap_capture.h"

namespace vr::hw {
namespace {

constexpr std::uint64_t kPreambleBytes = 8;  // 7 bytes preamble, 1 byte start delimiter
constexpr std::uint64_t kBitsPerByte = 8;
constexpr std::uint64_t kNanosecondsPerMicrosecond = 1000;

std::uint64_t BitTimeNs(unsigned mbps) {
  return kNanosecondsPerMicrosecond / mbps;
}

Microseconds RoundUpToMicroseconds(std::uint64_t ns) {
  return (ns + kNanosecondsPerMicrosecond - 1) / kNanosecondsPerMicrosecond;
}

std::string PortLabel(Segment::PortId port) {
  return "port " + std::to_string(static_cast<std::uint32_t>(port));
}

}  // namespace

Segment::Segment(VirtualClock& clock) : clock_(clock) {}

Segment::~Segment() {
  for (const auto& [number, event] : in_flight_) clock_.Cancel(event);
}

Segment::PortId Segment::Attach(std::string name, Receiver receiver) {
  const PortId port{next_port_++};
  ports_.emplace(port, Port{std::move(name), std::move(receiver), true});
  return port;
}

bool Segment::Detach(PortId port) {
  return ports_.erase(port) != 0;
}

const Segment::Port& Segment::PortOrThrow(PortId port, const char* what) const {
  const auto found = ports_.find(port);
  if (found == ports_.end()) {
    throw std::invalid_argument(std::string(what) + ": " + PortLabel(port) +
                                " is not attached to the segment");
  }
  return found->second;
}

Segment::Port& Segment::PortOrThrow(PortId port, const char* what) {
  return const_cast<Port&>(std::as_const(*this).PortOrThrow(port, what));
}

const std::string& Segment::PortName(PortId port) const {
  return PortOrThrow(port, "PortName").name;
}

void Segment::SetLinkUp(PortId port, bool up) {
  PortOrThrow(port, "SetLinkUp").link_up = up;
}

bool Segment::LinkUp(PortId port) const {
  return PortOrThrow(port, "LinkUp").link_up;
}

void Segment::SetSpeedMbps(unsigned mbps) {
  if (mbps != 10 && mbps != 100) {
    throw std::invalid_argument("segment speed " + std::to_string(mbps) +
                                " Mbit/s: only 10 and 100 exist");
  }
  speed_mbps_ = mbps;
}

std::optional<Microseconds> Segment::Send(PortId port, std::span<const std::uint8_t> frame) {
  const Port& sender = PortOrThrow(port, "Send");
  if (frame.empty()) {
    throw std::invalid_argument("Send: empty frame from " + sender.name);
  }
  if (!sender.link_up) return std::nullopt;

  const std::uint64_t now_ns = clock_.Now() * kNanosecondsPerMicrosecond;
  const std::uint64_t start_ns = medium_free_ns_ > now_ns ? medium_free_ns_ : now_ns;
  const std::uint64_t bits = (frame.size() + kPreambleBytes) * kBitsPerByte;
  medium_free_ns_ = start_ns + bits * BitTimeNs(speed_mbps_);
  const Microseconds arrival = RoundUpToMicroseconds(medium_free_ns_);

  const std::uint64_t number = next_frame_++;
  Frame in_flight{sender.name, port, next_port_, {frame.begin(), frame.end()}};
  const VirtualClock::EventId event = clock_.ScheduleAt(
      arrival, [this, number, in_flight = std::move(in_flight)] { Arrive(number, in_flight); },
      // A name short enough to need no allocation: one event per frame.
      "wire arrival");
  in_flight_.emplace(number, event);
  return arrival;
}

void Segment::Arrive(std::uint64_t number, const Frame& frame) {
  in_flight_.erase(number);
  if (record_crossings_) crossings_.push_back({clock_.Now(), frame.source, frame.bytes});
  if (capture_) capture_->Write(clock_.Now(), frame.bytes);

  // A receiver may attach, detach or send while it handles the frame, so each port is
  // looked up again just before its turn.
  std::vector<PortId> receivers;
  for (const auto& [id, port] : ports_) {
    if (static_cast<std::uint32_t>(id) >= frame.attached_before) break;
    if (id != frame.source_port) receivers.push_back(id);
  }
  for (const PortId id : receivers) {
    const auto found = ports_.find(id);
    if (found == ports_.end() || !found->second.link_up || !found->second.receiver) continue;
    // A copy, so that the port may detach itself during the call.
    const Receiver receiver = found->second.receiver;
    receiver(frame.bytes);
  }
}

void Segment::StartCapture(const std::string& path) {
  capture_.reset();
  capture_ = std::make_unique<PcapCapture>(path);
}

void Segment::StopCapture() {
  capture_.reset();
}

}  // namespace vr::hw
