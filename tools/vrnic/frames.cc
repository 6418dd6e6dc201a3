#include "vrnic/frames.h"

namespace vr::tool {

namespace {

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIpv4Header = 20;

void Put16(std::vector<std::uint8_t>& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

template <std::size_t N>
void Put(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void EthernetHeader(std::vector<std::uint8_t>& out, const Mac& destination, const Mac& source,
                    std::uint16_t type) {
  Put(out, destination);
  Put(out, source);
  Put16(out, type);
}

// The one's-complement sum of the IPv4 header, as its checksum field wants it.
std::uint16_t HeaderChecksum(const std::uint8_t* header) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kIpv4Header; i += 2) sum += (header[i] << 8) | header[i + 1];
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

NamedFrame ArpRequest(const Mac& source, const Ipv4& sender, const Ipv4& target) {
  std::vector<std::uint8_t> f;
  EthernetHeader(f, kBroadcast, source, kEtherTypeArp);
  Put16(f, 1);       // Ethernet
  Put16(f, 0x0800);  // IPv4
  f.push_back(6);
  f.push_back(4);
  Put16(f, 1);  // request
  Put(f, source);
  Put(f, sender);
  Put(f, Mac{});
  Put(f, target);
  return {"ARP who-has", std::move(f)};
}

NamedFrame Ipv4Datagram(std::string what, const Mac& destination, const Mac& source,
                        const Ipv4& from, const Ipv4& to, std::uint8_t protocol,
                        std::uint16_t source_port, std::uint16_t destination_port,
                        std::size_t payload) {
  std::size_t transport = protocol == kProtocolTcp ? kTcpHeader : kUdpHeader;
  std::vector<std::uint8_t> f;
  EthernetHeader(f, destination, source, kEtherTypeIpv4);
  std::size_t ip = f.size();
  f.push_back(0x45);
  f.push_back(0);
  Put16(f, static_cast<std::uint16_t>(kIpv4Header + transport + payload));
  Put16(f, 1);  // identification
  Put16(f, 0);  // flags, fragment offset
  f.push_back(64);
  f.push_back(protocol);
  Put16(f, 0);
  Put(f, from);
  Put(f, to);
  std::uint16_t checksum = HeaderChecksum(f.data() + ip);
  f[ip + 10] = static_cast<std::uint8_t>(checksum >> 8);
  f[ip + 11] = static_cast<std::uint8_t>(checksum);
  Put16(f, source_port);
  Put16(f, destination_port);
  if (protocol == kProtocolTcp) {
    f.insert(f.end(), kTcpHeader - 4, 0);
    f[f.size() - 8] = 0x50;  // data offset: 5 words
  } else {
    Put16(f, static_cast<std::uint16_t>(kUdpHeader + payload));
    Put16(f, 0);  // no checksum
  }
  for (std::size_t i = 0; i < payload; ++i) f.push_back(static_cast<std::uint8_t>(i));
  return {std::move(what), std::move(f)};
}

}  // namespace vr::tool
