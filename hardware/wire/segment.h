// One shared Ethernet segment (a hub) on the machine's clock.
//
// Stations attach and get a port. A frame sent from a port (its bytes as a controller puts
// them on the wire, FCS included) reaches every other port that was attached when it was
// sent, and never the sender. Timing:
//   - A frame of N bytes occupies the medium for (N + 8) * 8 bit times: the 8 bytes are the
//     preamble and start delimiter. A bit time is 100 ns at 10 Mbit/s, 10 ns at 100 Mbit/s.
//   - The medium carries one frame at a time: a frame sent while another is on the wire
//     waits until the medium is free (carrier sense), then follows it directly. Collisions,
//     back-off and the interframe gap are not modelled. So frames cross in the order sent,
//     from one port and across ports.
//   - Times on the medium are kept exactly, in nanoseconds; the arrival is an event at the
//     first whole microsecond at or after the last bit (rounded up): a 64-byte frame sent at
//     t on an idle 10 Mbit/s segment ends 57.6 us later and arrives at t + 58 us.
// Each arrival is one clock event: it records the crossing (and writes it to the capture,
// when one is open), then hands the frame to each receiving port in the order they
// attached. Link state is checked at the ends: a port whose link is down sends nothing,
// and receives nothing that arrives while it is down. A port detached before a frame
// arrives does not receive it; destroying the segment cancels its pending arrivals.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "clock/virtual_clock.h"
#include "wire/crossing.h"

namespace vr::hw {

class PcapCapture;

class Segment {
 public:
  enum class PortId : std::uint32_t {};
  // Called at the frame's arrival (the clock's Now()); the bytes include the FCS and are
  // valid only during the call.
  using Receiver = std::function<void(std::span<const std::uint8_t> frame)>;

  static constexpr unsigned kDefaultSpeedMbps = 10;

  explicit Segment(VirtualClock& clock);
  ~Segment();
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  VirtualClock& Clock() const { return clock_; }

  // A new port with its link up. `name` labels its frames in the record and the capture
  // description; `receiver` may be empty for a port that only sends.
  PortId Attach(std::string name, Receiver receiver);
  // Removes the port; frames on their way to it are dropped. False when it is not attached.
  bool Detach(PortId port);
  bool Attached(PortId port) const { return Find(port) != nullptr; }
  const std::string& PortName(PortId port) const;

  // Link state of one port (the PHY's link, as the link work will drive it).
  void SetLinkUp(PortId port, bool up);
  bool LinkUp(PortId port) const;

  // 10 or 100; anything else throws std::invalid_argument. Frames already sent keep their
  // timing.
  void SetSpeedMbps(unsigned mbps);
  unsigned SpeedMbps() const { return speed_mbps_; }

  // Puts `frame` on the wire from `port`. Returns the time it arrives at the other ports,
  // or nothing when the port's link is down (the frame does not leave). An empty frame or a
  // port that is not attached throws std::invalid_argument.
  std::optional<Microseconds> Send(PortId port, std::span<const std::uint8_t> frame);

  // Frames on the wire or waiting for it, not yet arrived.
  std::size_t FramesInFlight() const { return in_flight_.size(); }

  // Every crossing so far, in arrival order (kept while `RecordCrossings` is on, the
  // default).
  const std::vector<Crossing>& Crossings() const { return crossings_; }
  void ClearCrossings() { crossings_.clear(); }
  void RecordCrossings(bool on) { record_crossings_ = on; }

  // Writes every crossing from now on to a pcap file at `path` (see wire/pcap_capture.h);
  // replaces a capture already open. Throws std::runtime_error when the file cannot be
  // opened. StopCapture closes the file; destroying the segment does too.
  void StartCapture(const std::string& path);
  void StopCapture();
  bool Capturing() const { return capture_ != nullptr; }

 private:
  struct Port {
    std::string name;
    Receiver receiver;
    bool link_up = true;
  };
  // A frame on its way. Frames are kept for reuse once they have arrived, so that a
  // frame's bytes and its sender's name are copied into storage that is already there.
  struct Frame {
    VirtualClock::EventId event = 0;  // its arrival
    std::string source;
    PortId source_port{};
    // Ports with an id below this were attached when the frame was sent.
    std::uint32_t attached_before = 0;
    std::vector<std::uint8_t> bytes;
  };

  // The attached port with this id, or nullptr.
  const Port* Find(PortId port) const {
    const auto index = static_cast<std::uint32_t>(port);
    return index < ports_.size() ? ports_[index].get() : nullptr;
  }
  // Inline: every frame sent looks up its port.
  const Port& PortOrThrow(PortId port, const char* what) const {
    if (const Port* found = Find(port)) [[likely]]
      return *found;
    ThrowNotAttached(port, what);
  }
  Port& PortOrThrow(PortId port, const char* what) {
    return const_cast<Port&>(std::as_const(*this).PortOrThrow(port, what));
  }
  [[noreturn]] static void ThrowNotAttached(PortId port, const char* what);
  // The arrival of the earliest frame in flight.
  void Arrive();

  VirtualClock& clock_;
  unsigned speed_mbps_ = kDefaultSpeedMbps;
  std::uint32_t next_port_ = 0;
  // By port id (ids are never reused and only grow); empty where a port was detached.
  std::vector<std::unique_ptr<Port>> ports_;
  // Ports detached while a frame was being handed to receivers: one of them may be the
  // port whose receiver is running, so they last until the outermost arrival ends.
  std::vector<std::unique_ptr<Port>> detached_while_arriving_;
  unsigned arrivals_running_ = 0;
  // When the medium is free again, in nanoseconds of virtual time.
  std::uint64_t medium_free_ns_ = 0;
  // The frames not yet arrived, in the order sent, which is the order they arrive in (the
  // medium carries one at a time); destroying the segment cancels their arrivals.
  std::deque<std::unique_ptr<Frame>> in_flight_;
  std::vector<std::unique_ptr<Frame>> spare_frames_;
  bool record_crossings_ = true;
  std::vector<Crossing> crossings_;
  std::unique_ptr<PcapCapture> capture_;
};

}  // namespace vr::hw
