// A Linux TAP interface as a station on one of the machine's wires.
//
// TapDevice opens /dev/net/tun and attaches to the TAP interface of that name (creating it
// when it does not exist: it then disappears again when the device is closed), as an
// Ethernet interface without packet information, non-blocking. Each read returns one frame
// as the Linux stack sent it (no FCS, not padded); each write hands one to it.
//
// TapEndpoint puts that interface on a wire: frames Linux sends go onto the wire, padded to
// the Ethernet minimum of 60 bytes with a correct FCS appended, as a network card would put
// them there; frames that arrive from the wire go to Linux without their FCS.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wire/segment.h"

namespace vr::tool {

class TapDevice {
 public:
  // Throws std::runtime_error naming the interface and the reason (no /dev/net/tun, not
  // permitted, a name too long or taken by an interface of another kind).
  explicit TapDevice(std::string name);
  ~TapDevice();
  TapDevice(const TapDevice&) = delete;
  TapDevice& operator=(const TapDevice&) = delete;

  const std::string& Name() const { return name_; }
  int Descriptor() const { return fd_; }

  // One frame that Linux sent, or nothing when none is waiting. Throws on a read error.
  std::optional<std::vector<std::uint8_t>> Read();
  // Hands a frame to Linux; false when the interface refused it (it is down, or its queue
  // is full), in which case the frame is dropped, as a full receive queue drops it.
  bool Write(std::span<const std::uint8_t> frame);

 private:
  std::string name_;
  int fd_ = -1;
};

class TapEndpoint {
 public:
  struct Counts {
    std::uint64_t from_linux = 0;  // frames put on the wire
    std::uint64_t to_linux = 0;    // frames handed to Linux
    std::uint64_t dropped = 0;     // frames from the wire that Linux refused
  };

  // Attaches a port named after the interface to `wire`; detaches it when destroyed. The
  // wire must outlive the endpoint.
  TapEndpoint(hw::Segment& wire, TapDevice& device);
  ~TapEndpoint();
  TapEndpoint(const TapEndpoint&) = delete;
  TapEndpoint& operator=(const TapEndpoint&) = delete;

  // Moves every frame waiting on the interface onto the wire, now. Returns how many.
  std::size_t Pump();

  TapDevice& Device() { return device_; }
  hw::Segment::PortId Port() const { return port_; }
  const Counts& Totals() const { return counts_; }

 private:
  hw::Segment& wire_;
  TapDevice& device_;
  hw::Segment::PortId port_;
  Counts counts_;
};

}  // namespace vr::tool
