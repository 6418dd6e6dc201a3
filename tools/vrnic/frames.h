// Ethernet frames of the kinds the tool sends, built byte by byte, and the one-line
// reading of a frame that the tool's wire table shows.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vr::tool {

using Mac = std::array<std::uint8_t, 6>;
using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr std::uint8_t kIpIcmp = 1;
inline constexpr std::uint8_t kIpTcp = 6;
inline constexpr std::uint8_t kIpUdp = 17;

// TCP header flags.
inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpPsh = 0x08;
inline constexpr std::uint8_t kTcpAck = 0x10;

struct NamedFrame {
  std::string what;
  std::vector<std::uint8_t> bytes;  // without the FCS: as the protocol hands it down
};

// The multicast station address of an IPv4 group (01-00-5E and the group's low 23 bits).
Mac MulticastMac(const Ipv4& group);

// An ARP request for `target`, broadcast (42 bytes: the driver pads it to 60).
NamedFrame ArpRequest(const Mac& source, const Ipv4& sender, const Ipv4& target);
// The ARP reply of `sender` (at `source`) to the station `destination` at `target`.
NamedFrame ArpReply(const Mac& destination, const Mac& source, const Ipv4& sender,
                    const Ipv4& target);

// The addresses of an IPv4 datagram on the wire.
struct Route {
  Mac destination;
  Mac source;
  Ipv4 from;
  Ipv4 to;
};
// An ICMP echo request (type 8) or reply (type 0) with `payload` bytes of data.
NamedFrame IcmpEcho(std::string what, const Route& route, bool reply, std::uint16_t sequence,
                    std::size_t payload);
// A UDP datagram with `payload` bytes of data.
NamedFrame Udp(std::string what, const Route& route, std::uint16_t source_port,
               std::uint16_t destination_port, std::size_t payload);
// A TCP segment with `flags` and `payload` bytes of data.
NamedFrame Tcp(std::string what, const Route& route, std::uint16_t source_port,
               std::uint16_t destination_port, std::uint8_t flags, std::size_t payload);

// What a person reads of a frame as it crossed the wire (FCS included or not).
struct FrameReading {
  std::optional<unsigned> priority;  // the 802.1p priority of an 802.1Q tag
  std::optional<unsigned> vlan;      // the VLAN identifier of that tag
  std::string destination;           // "ff:ff:ff:ff:ff:ff"
  std::string source;
  std::string what;  // e.g. "ARP who-has 10.0.0.2 tell 10.0.0.1", "TCP 10.0.0.1:40001 > ..."
};
FrameReading ReadFrame(std::span<const std::uint8_t> frame);

}  // namespace vr::tool
