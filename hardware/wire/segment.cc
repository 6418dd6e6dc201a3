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
  for (const auto& frame : in_flight_) clock_.Cancel(frame->event);
}

Segment::PortId Segment::Attach(std::string name, Receiver receiver) {
  const PortId port{next_port_++};
  ports_.push_back(std::make_unique<Port>(Port{std::move(name), std::move(receiver), true}));
  return port;
}

bool Segment::Detach(PortId port) {
  if (Find(port) == nullptr) return false;
  std::unique_ptr<Port>& held = ports_[static_cast<std::uint32_t>(port)];
  if (arrivals_running_ > 0) {
    detached_while_arriving_.push_back(std::move(held));
  } else {
    held.reset();
  }
  return true;
}

void Segment::ThrowNotAttached(PortId port, const char* what) {
  throw std::invalid_argument(std::string(what) + ": " + PortLabel(port) +
                              " is not attached to the segment");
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

  std::unique_ptr<Frame> in_flight;
  if (spare_frames_.empty()) {
    in_flight = std::make_unique<Frame>();
  } else {
    in_flight = std::move(spare_frames_.back());
    spare_frames_.pop_back();
  }
  in_flight->source = sender.name;
  in_flight->source_port = port;
  in_flight->attached_before = next_port_;
  in_flight->bytes.assign(frame.begin(), frame.end());
  // One event per frame: an action and a name that need no allocation.
  in_flight->event = clock_.ScheduleAt(
      arrival, [this] { Arrive(); }, "wire arrival");
  in_flight_.push_back(std::move(in_flight));
  return arrival;
}

void Segment::Arrive() {
  std::unique_ptr<Frame> frame = std::move(in_flight_.front());
  in_flight_.pop_front();
  if (record_crossings_) crossings_.push_back({clock_.Now(), frame->source, frame->bytes});
  if (capture_) capture_->Write(clock_.Now(), frame->bytes);

  // A receiver may attach, detach or send while it handles the frame (or move the clock, so
  // that other frames arrive inside this arrival), so each port is looked up again just
  // before its turn. Port ids are never reused and only grow, so the ports due to receive
  // it are those still attached below its `attached_before`, in id order. A port detached
  // meanwhile is kept until the arrivals end, so the receiver running stays alive.
  struct Running {
    Segment& segment;
    explicit Running(Segment& s) : segment(s) { ++segment.arrivals_running_; }
    ~Running() {
      if (--segment.arrivals_running_ == 0) segment.detached_while_arriving_.clear();
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
  };
  {
    const Running running(*this);
    for (std::uint32_t id = 0; id < frame->attached_before && id < ports_.size(); ++id) {
      const Port* port = ports_[id].get();
      if (port == nullptr || PortId{id} == frame->source_port || !port->link_up ||
          !port->receiver) {
        continue;
      }
      port->receiver(frame->bytes);
    }
  }
  spare_frames_.push_back(std::move(frame));
}

void Segment::StartCapture(const std::string& path) {
  capture_.reset();
  capture_ = std::make_unique<PcapCapture>(path);
}

void Segment::StopCapture() {
  capture_.reset();
}

}  // namespace vr::hw
