// Ethernet frames of the kinds the tool sends, built byte by byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vr::tool {

using Mac = std::array<std::uint8_t, 6>;
using Ipv4 = std::array<std::uint8_t, 4>;

inline constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

struct NamedFrame {
  std::string what;
  std::vector<std::uint8_t> bytes;  // without the FCS: as the protocol hands it down
};

// An ARP request for `target` (42 bytes: the driver pads it to 60).
NamedFrame ArpRequest(const Mac& source, const Ipv4& sender, const Ipv4& target);
// An IPv4 datagram carrying UDP or TCP (protocol 17 or 6) with `payload` bytes of data.
NamedFrame Ipv4Datagram(std::string what, const Mac& destination, const Mac& source,
                        const Ipv4& from, const Ipv4& to, std::uint8_t protocol,
                        std::uint16_t source_port, std::uint16_t destination_port,
                        std::size_t payload);

}  // namespace vr::tool
