/*
 * Builds Ethernet frames byte by byte and turns received ones into a line of text. A builder
 * appends the headers and then the payload to one vector, and stores a checksum once the bytes it
 * covers are in place. ReadFrame takes off the Ethernet header and a VLAN tag, if there is one,
 * and passes the offset behind them to the ARP or IPv4 reader. The readers check lengths as they
 * go and describe a short frame in general words instead of failing.
 */
#include "vrnic/frames.h"

#include <fmt/format.h>

namespace vr::tool {

namespace {

constexpr std::uint16_t kEtherTypeIpv4 = 0x0800;
constexpr std::uint16_t kEtherTypeArp = 0x0806;
constexpr std::uint16_t kEtherTypeVlan = 0x8100;
constexpr std::uint16_t kFirstEtherType = 0x0600;  // below: an IEEE 802.3 length
constexpr std::size_t kEthernetHeader = 14;
constexpr std::size_t kTagBytes = 4;
constexpr std::size_t kIpv4Header = 20;
constexpr std::size_t kTcpHeader = 20;
constexpr std::size_t kUdpHeader = 8;
constexpr std::size_t kIcmpHeader = 8;
constexpr std::size_t kArpBody = 28;
constexpr std::uint8_t kTimeToLive = 64;
constexpr std::uint8_t kIcmpEchoRequest = 8;
constexpr std::uint8_t kIcmpEchoReply = 0;
constexpr std::uint16_t kArpRequest = 1;
constexpr std::uint16_t kArpReply = 2;

using Bytes = std::vector<std::uint8_t>;

// Network order, high byte first: 0x0806 appends 08 and then 06.
void Put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

void Put32(Bytes& out, std::uint32_t value) {
  Put16(out, static_cast<std::uint16_t>(value >> 16));
  Put16(out, static_cast<std::uint16_t>(value));
}

template <std::size_t N>
void Put(Bytes& out, const std::array<std::uint8_t, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void EthernetHeader(Bytes& out, const Mac& destination, const Mac& source, std::uint16_t type) {
  Put(out, destination);
  Put(out, source);
  Put16(out, type);
}

// The Internet checksum (one's-complement sum of 16-bit words) of `length` bytes.
std::uint16_t InternetChecksum(const std::uint8_t* bytes, std::size_t length) {
  // 32 bits hold the carries of 65537 words, more than the 32768 that the largest IPv4 datagram
  // has, so folding can wait until the end.
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < length; i += 2) sum += (bytes[i] << 8) | bytes[i + 1];
  // An odd last byte counts as the high half of a word whose low half is zero: a lone 0x61 adds
  // 0x6100.
  if (length % 2 != 0) sum += bytes[length - 1] << 8;
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  // The carries are folded back in by now: 0x1FFFE, for example, became 0xFFFE + 1 = 0xFFFF, whose
  // complement is 0.
  return static_cast<std::uint16_t>(~sum);
}

// Overwrites two bytes that are already in the frame, where Put16 appends; both must exist.
void Store16(Bytes& frame, std::size_t offset, std::uint16_t value) {
  frame[offset] = static_cast<std::uint8_t>(value >> 8);
  frame[offset + 1] = static_cast<std::uint8_t>(value);
}

// The Ethernet and IPv4 headers of a datagram whose transport part is `transport` bytes.
Bytes Ipv4Headers(const Route& route, std::uint8_t protocol, std::size_t transport) {
  Bytes f;
  EthernetHeader(f, route.destination, route.source, kEtherTypeIpv4);
  f.push_back(0x45);  // version 4, 5 words of header
  f.push_back(0);
  // The total length counts the IPv4 header but not the Ethernet one: 100 bytes of UDP payload
  // give 20 + 8 + 100 = 128. The field has 16 bits, so `transport` may be at most 65515.
  Put16(f, static_cast<std::uint16_t>(kIpv4Header + transport));
  Put16(f, 1);       // identification
  Put16(f, 0x4000);  // don't fragment
  f.push_back(kTimeToLive);
  f.push_back(protocol);
  // The checksum field must be zero while the header is summed; the result is stored over it once
  // both addresses are in.
  Put16(f, 0);
  Put(f, route.from);
  Put(f, route.to);
  Store16(f, kEthernetHeader + 10, InternetChecksum(f.data() + kEthernetHeader, kIpv4Header));
  return f;
}

// The checksum of a TCP or UDP segment over its pseudo-header.
void StoreTransportChecksum(Bytes& f, std::size_t checksum_offset) {
  // The offsets are fixed, with the transport part at 14 + 20 = 34, so this fits untagged frames
  // whose IPv4 header has no options, as Ipv4Headers makes them.
  const std::size_t ip = kEthernetHeader;
  const std::size_t transport = ip + kIpv4Header;
  Bytes pseudo(f.begin() + ip + 12, f.begin() + ip + 20);  // source and destination address
  // A zero, the protocol and the transport length complete the 12 bytes of the pseudo-header. The
  // segment follows with its own checksum field still zero, which the sum relies on.
  pseudo.push_back(0);
  pseudo.push_back(f[ip + 9]);
  Put16(pseudo, static_cast<std::uint16_t>(f.size() - transport));
  pseudo.insert(pseudo.end(), f.begin() + transport, f.end());
  std::uint16_t sum = InternetChecksum(pseudo.data(), pseudo.size());
  // In UDP a checksum field of 0 says that none was computed, so a result of 0 is sent as 0xFFFF,
  // its equal in one's-complement arithmetic.
  Store16(f, transport + checksum_offset, sum == 0 ? 0xFFFF : sum);
}

// The letters repeat after z, so 28 bytes end in "ab".
void Payload(Bytes& f, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) f.push_back(static_cast<std::uint8_t>('a' + i % 26));
}

// `source` serves as both the Ethernet source and the sender's hardware address in the body, so
// the two agree. The destination is separate from `target_mac` because a request is broadcast
// while the target's address is still unknown. The frame has 14 + 28 = 42 bytes; no padding is
// added.
NamedFrame Arp(std::string what, const Mac& destination, const Mac& source, std::uint16_t op,
               const Ipv4& sender, const Mac& target_mac, const Ipv4& target) {
  Bytes f;
  EthernetHeader(f, destination, source, kEtherTypeArp);
  Put16(f, 1);  // Ethernet
  Put16(f, kEtherTypeIpv4);
  f.push_back(6);
  f.push_back(4);
  Put16(f, op);
  Put(f, source);
  Put(f, sender);
  Put(f, target_mac);
  Put(f, target);
  return {std::move(what), std::move(f)};
}

// ---- reading -----------------------------------------------------------------------

std::uint16_t Get16(std::span<const std::uint8_t> f, std::size_t offset) {
  // Like MacText and IpText, this reads without a length test; the caller must have checked that
  // the bytes exist.
  return static_cast<std::uint16_t>((f[offset] << 8) | f[offset + 1]);
}

std::string MacText(std::span<const std::uint8_t> f, std::size_t offset) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", f[offset], f[offset + 1],
                     f[offset + 2], f[offset + 3], f[offset + 4], f[offset + 5]);
}

std::string IpText(std::span<const std::uint8_t> f, std::size_t offset) {
  return fmt::format("{}.{}.{}.{}", f[offset], f[offset + 1], f[offset + 2], f[offset + 3]);
}

std::string ReadArp(std::span<const std::uint8_t> f, std::size_t at) {
  // With 28 bytes present the fixed offsets below are in range: sender MAC at 8, sender IP at 14,
  // target IP at 24.
  if (f.size() < at + kArpBody) return "ARP, cut short";
  const std::uint16_t op = Get16(f, at + 6);
  if (op == kArpRequest) {
    return fmt::format("ARP who-has {} tell {}", IpText(f, at + 24), IpText(f, at + 14));
  }
  if (op == kArpReply)
    return fmt::format("ARP {} is-at {}", IpText(f, at + 14), MacText(f, at + 8));
  return fmt::format("ARP operation {}", op);
}

std::string TcpFlags(std::uint8_t flags) {
  std::string text;
  auto add = [&](std::uint8_t bit, const char* name) {
    if ((flags & bit) == 0) return;
    if (!text.empty()) text += ' ';
    text += name;
  };
  // Names come out in the order of these calls, so SYN and ACK together read "SYN ACK".
  add(kTcpSyn, "SYN");
  add(kTcpFin, "FIN");
  add(0x04, "RST");
  add(kTcpPsh, "PSH");
  add(kTcpAck, "ACK");
  return text;
}

std::string ReadIpv4(std::span<const std::uint8_t> f, std::size_t at) {
  if (f.size() < at + kIpv4Header) return "IPv4, cut short";
  // The low four bits count 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  const std::size_t header = static_cast<std::size_t>(f[at] & 0x0F) * 4;
  const std::size_t total = Get16(f, at + 2);
  const std::uint8_t protocol = f[at + 9];
  const std::string from = IpText(f, at + 12);
  const std::string to = IpText(f, at + 16);
  const std::size_t l4 = at + header;
  // The smaller limit wins. In a 60-byte frame with a total length of 28 the datagram ends at 42,
  // so Ethernet padding isn't counted as data; in a truncated frame the reading stops at its last
  // byte.
  const std::size_t end = std::min(f.size(), at + total);
  // A header length under 20 or one that runs past the end leaves no transport part to read.
  // Without this test the unsigned subtraction below could wrap.
  if (header < kIpv4Header || end < l4) return fmt::format("IPv4 {} > {}", from, to);
  const std::size_t l4_length = end - l4;
  switch (protocol) {
    case kIpIcmp: {
      // Leaving the switch leads to the general line at the end, which needs no transport bytes.
      if (l4_length < kIcmpHeader) break;
      const std::uint8_t type = f[l4];
      const char* kind = type == kIcmpEchoRequest ? "echo request"
                         : type == kIcmpEchoReply ? "echo reply"
                                                  : nullptr;
      if (kind == nullptr) return fmt::format("ICMP {} > {} type {}", from, to, type);
      return fmt::format("ICMP {} > {} {} seq {}", from, to, kind, Get16(f, l4 + 6));
    }
    case kIpUdp:
      if (l4_length < kUdpHeader) break;
      return fmt::format("UDP {}:{} > {}:{}, {} bytes", from, Get16(f, l4), to, Get16(f, l4 + 2),
                         l4_length - kUdpHeader);
    case kIpTcp: {
      if (l4_length < kTcpHeader) break;
      const std::size_t tcp_header = static_cast<std::size_t>(f[l4 + 12] >> 4) * 4;
      // The header length in the segment can exceed what is there: 15 words claim 60 bytes in a
      // segment of 20. The data then counts as 0 instead of wrapping.
      const std::size_t data = l4_length > tcp_header ? l4_length - tcp_header : 0;
      std::string text = fmt::format("TCP {}:{} > {}:{} [{}]", from, Get16(f, l4), to,
                                     Get16(f, l4 + 2), TcpFlags(f[l4 + 13]));
      if (data > 0) text += fmt::format(", {} bytes", data);
      return text;
    }
    default:
      break;
  }
  return fmt::format("IPv4 {} > {} protocol {}", from, to, protocol);
}

}  // namespace

Mac MulticastMac(const Ipv4& group) {
  return {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(group[1] & 0x7F), group[2], group[3]};
}

NamedFrame ArpRequest(const Mac& source, const Ipv4& sender, const Ipv4& target) {
  // The target's hardware address is what the request asks for, so it stays zero.
  return Arp("ARP who-has", kBroadcast, source, kArpRequest, sender, Mac{}, target);
}

NamedFrame ArpReply(const Mac& destination, const Mac& source, const Ipv4& sender,
                    const Ipv4& target) {
  return Arp("ARP reply", destination, source, kArpReply, sender, destination, target);
}

NamedFrame IcmpEcho(std::string what, const Route& route, bool reply, std::uint16_t sequence,
                    std::size_t payload) {
  Bytes f = Ipv4Headers(route, kIpIcmp, kIcmpHeader + payload);
  const std::size_t icmp = f.size();
  f.push_back(reply ? kIcmpEchoReply : kIcmpEchoRequest);
  f.push_back(0);
  Put16(f, 0);
  Put16(f, 0x7672);  // identifier
  Put16(f, sequence);
  Payload(f, payload);
  // ICMP sums its header and payload without a pseudo-header, so StoreTransportChecksum doesn't
  // fit here.
  Store16(f, icmp + 2, InternetChecksum(f.data() + icmp, f.size() - icmp));
  return {std::move(what), std::move(f)};
}

NamedFrame Udp(std::string what, const Route& route, std::uint16_t source_port,
               std::uint16_t destination_port, std::size_t payload) {
  Bytes f = Ipv4Headers(route, kIpUdp, kUdpHeader + payload);
  Put16(f, source_port);
  Put16(f, destination_port);
  Put16(f, static_cast<std::uint16_t>(kUdpHeader + payload));
  Put16(f, 0);
  Payload(f, payload);
  // The checksum field lies 6 bytes into a UDP header and 16 into a TCP header. The payload must
  // be in place first, since the sum covers it.
  StoreTransportChecksum(f, 6);
  return {std::move(what), std::move(f)};
}

NamedFrame Tcp(std::string what, const Route& route, std::uint16_t source_port,
               std::uint16_t destination_port, std::uint8_t flags, std::size_t payload) {
  Bytes f = Ipv4Headers(route, kIpTcp, kTcpHeader + payload);
  Put16(f, source_port);
  Put16(f, destination_port);
  Put32(f, 1000);                                  // sequence number
  // The acknowledgement number has a meaning only with the ACK flag, so it is zero without it.
  Put32(f, (flags & kTcpAck) != 0 ? 2000 : 0);     // acknowledgement number
  f.push_back(static_cast<std::uint8_t>(5 << 4));  // 5 words of header
  f.push_back(flags);
  Put16(f, 8192);  // window
  Put16(f, 0);     // checksum, below
  Put16(f, 0);     // urgent pointer
  Payload(f, payload);
  StoreTransportChecksum(f, 16);
  return {std::move(what), std::move(f)};
}

FrameReading ReadFrame(std::span<const std::uint8_t> frame) {
  FrameReading reading;
  if (frame.size() < kEthernetHeader) {
    reading.what = fmt::format("runt of {} bytes", frame.size());
    return reading;
  }
  reading.destination = MacText(frame, 0);
  reading.source = MacText(frame, 6);
  std::size_t at = kEthernetHeader;
  std::uint16_t type = Get16(frame, 12);
  // A frame too short for the whole tag keeps 0x8100 as its type and is described as "type
  // 0x8100".
  if (type == kEtherTypeVlan && frame.size() >= kEthernetHeader + kTagBytes) {
    const std::uint16_t control = Get16(frame, 14);
    // The top three bits are the priority and the low twelve the VLAN: 0xC00A gives priority 6 and
    // VLAN 10.
    reading.priority = control >> 13;
    reading.vlan = control & 0x0FFF;
    // The type of the content stands behind the tag, so the content itself starts at 18 instead of
    // 14.
    type = Get16(frame, 16);
    at += kTagBytes;
  }
  if (type == kEtherTypeArp) {
    reading.what = ReadArp(frame, at);
  } else if (type == kEtherTypeIpv4) {
    reading.what = ReadIpv4(frame, at);
  } else if (type < kFirstEtherType) {
    reading.what = fmt::format("802.3 length {}", type);
  } else {
    reading.what = fmt::format("type 0x{:04x}", type);
  }
  return reading;
}

}  // namespace vr::tool
