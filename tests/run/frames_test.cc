// The frames the tool builds, read back the way the wire table reads them; the checksums the
// builders store are what a receiving stack verifies.
#include "vrnic/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vr::tool {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr Mac kA = {0x00, 0x00, 0xE8, 0x01, 0x26, 0x01};
constexpr Mac kB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
// Destination MAC comes first, then source MAC, but the IP addresses run source then destination.
constexpr Route kAToB = {kB, kA, {10, 0, 0, 1}, {10, 0, 0, 2}};

// Takes the frame by value, so the caller's copy stays untagged.
Bytes Tagged(Bytes frame, std::uint16_t control) {
  const std::uint8_t tag[] = {0x81, 0x00, static_cast<std::uint8_t>(control >> 8),
                              static_cast<std::uint8_t>(control)};
  // Offset 12 is just past the two MAC addresses; the original EtherType moves to offset 16,
  // behind the tag.
  frame.insert(frame.begin() + 12, std::begin(tag), std::end(tag));
  return frame;
}

// The one's-complement sum over a span, with the checksum in it: 0xFFFF when it is right.
std::uint16_t OnesSum(const Bytes& bytes, std::size_t from, std::size_t to) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < to; i += 2) {
    // An odd last byte counts as the high half of a word whose low half is zero.
    sum += (bytes[i] << 8) | (i + 1 < to ? bytes[i + 1] : 0);
  }
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

TEST(Frames, ReadBackAsAPersonReadsThem) {
  struct Case {
    Bytes frame;
    std::string what;
  };
  // Bytes 12 and 13 hold 0x002E = 46, too small for an EtherType and so a length: 14 + 46 = 60.
  Bytes ieee(60, 0);
  ieee[12] = 0x00;
  ieee[13] = 0x2E;
  const std::vector<Case> cases = {
      {ArpRequest(kA, {10, 0, 0, 1}, {10, 0, 0, 2}).bytes, "ARP who-has 10.0.0.2 tell 10.0.0.1"},
      {ArpReply(kA, kB, {10, 0, 0, 2}, {10, 0, 0, 1}).bytes,
       "ARP 10.0.0.2 is-at 02:00:00:00:00:42"},
      {IcmpEcho("", kAToB, false, 7, 56).bytes, "ICMP 10.0.0.1 > 10.0.0.2 echo request seq 7"},
      {IcmpEcho("", kAToB, true, 8, 0).bytes, "ICMP 10.0.0.1 > 10.0.0.2 echo reply seq 8"},
      {Udp("", kAToB, 40000, 5004, 172).bytes, "UDP 10.0.0.1:40000 > 10.0.0.2:5004, 172 bytes"},
      {Tcp("", kAToB, 40001, 80, kTcpSyn, 0).bytes, "TCP 10.0.0.1:40001 > 10.0.0.2:80 [SYN]"},
      {Tcp("", kAToB, 80, 40001, kTcpPsh | kTcpAck | kTcpFin, 700).bytes,
       "TCP 10.0.0.1:80 > 10.0.0.2:40001 [FIN PSH ACK], 700 bytes"},
      {ieee, "802.3 length 46"},
      {Bytes(10, 0), "runt of 10 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadFrame(c.frame).what, c.what);
    EXPECT_FALSE(ReadFrame(c.frame).priority);
  }
}

TEST(Frames, ATaggedFrameIsReadWithItsPriorityAndVlanAndWithoutItsFcsBytes) {
  // 0xA00C >> 13 is 5, and the low 12 bits are 0x00C = 12.
  Bytes frame = Tagged(Udp("", kAToB, 1, 2, 3).bytes, 0xA00C);  // priority 5, VLAN 12
  // Counted as payload, these four bytes would make the datagram 7 bytes long instead of 3.
  frame.insert(frame.end(), {0xDE, 0xAD, 0xBE, 0xEF});          // an FCS
  const FrameReading reading = ReadFrame(frame);
  EXPECT_EQ(reading.priority, 5u);
  EXPECT_EQ(reading.vlan, 12u);
  EXPECT_EQ(reading.source, "00:00:e8:01:26:01");
  EXPECT_EQ(reading.destination, "02:00:00:00:00:42");
  EXPECT_EQ(reading.what, "UDP 10.0.0.1:1 > 10.0.0.2:2, 3 bytes");
}

TEST(Frames, BuiltDatagramsCarryChecksumsAReceiverAccepts) {
  constexpr std::size_t kIp = 14, kTransport = 34;
  // The odd payloads (57, 33, 101) make each transport checksum end on a padded byte.
  for (const Bytes& f : {IcmpEcho("", kAToB, false, 1, 57).bytes, Udp("", kAToB, 9, 9, 33).bytes,
                         Tcp("", kAToB, 5, 80, kTcpAck, 101).bytes}) {
    EXPECT_EQ(OnesSum(f, kIp, kTransport), 0xFFFF) << "IPv4 header checksum";
    const std::size_t length = f.size() - kTransport;
    // Byte 9 of the IPv4 header is the protocol; ICMP's checksum covers no pseudo-header, so it is
    // summed directly.
    if (f[kIp + 9] == kIpIcmp) {
      EXPECT_EQ(OnesSum(f, kTransport, f.size()), 0xFFFF) << "ICMP checksum";
      continue;
    }
    // The pseudo-header is both IPv4 addresses, a zero, the protocol and the transport length: 12
    // bytes, an even count, so the segment's 16-bit words stay aligned.
    Bytes pseudo(f.begin() + kIp + 12, f.begin() + kIp + 20);
    pseudo.push_back(0);
    pseudo.push_back(f[kIp + 9]);
    pseudo.push_back(static_cast<std::uint8_t>(length >> 8));
    pseudo.push_back(static_cast<std::uint8_t>(length));
    pseudo.insert(pseudo.end(), f.begin() + kTransport, f.end());
    EXPECT_EQ(OnesSum(pseudo, 0, pseudo.size()), 0xFFFF) << "TCP or UDP checksum";
  }
  EXPECT_EQ(MulticastMac({224, 0, 0, 251}), (Mac{0x01, 0x00, 0x5E, 0x00, 0x00, 0xFB}));
  // Only the low 23 bits of the group address are kept, so 129 (0x81) loses its top bit and
  // becomes 0x01.
  EXPECT_EQ(MulticastMac({239, 129, 1, 1}), (Mac{0x01, 0x00, 0x5E, 0x01, 0x01, 0x01}));
}

}  // namespace
}  // namespace vr::tool
