// The bridge in the host protocol, in virtual time: two adapters of the built-in machine on a
// wire each, a station on each wire. A frame from one station reaches the adapter on its
// wire (whose filter the bridge made promiscuous), comes up through the driver, and goes out
// through the other adapter, tagged as the configured rules say.
#include "vrnic/host_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "support/driver_harness.h"
#include "vrnic/frames.h"
#include "wire/endpoint.h"
#include "wire/fcs.h"

namespace vr::tool {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr Mac kStationA = {0x02, 0xAA, 0x00, 0x00, 0x00, 0x01};
constexpr Mac kStationB = {0x02, 0xBB, 0x00, 0x00, 0x00, 0x02};
constexpr Ipv4 kAddressA = {10, 0, 0, 1};
constexpr Ipv4 kAddressB = {10, 0, 0, 2};

Bytes WithoutFcs(const Bytes& frame) {
  return Bytes(frame.begin(), frame.end() - hw::kFcsBytes);
}

Bytes Tagged(Bytes frame, std::uint8_t priority) {
  const std::uint8_t tag[] = {0x81, 0x00, static_cast<std::uint8_t>(priority << 5), 0x00};
  frame.insert(frame.begin() + 12, std::begin(tag), std::end(tag));
  return frame;
}

class Bridge : public testing::Test {
 protected:
  Bridge() : session_(BuiltinRunMachine(true), {.driver_image = test::DriverImagePath()}) {
    a_ = std::make_unique<hw::Endpoint>(session_.Host().Wire(0), "station A");
    b_ = std::make_unique<hw::Endpoint>(session_.Host().Wire(1), "station B");
    bridge_ = std::make_unique<HostBridge>(session_, std::vector<std::size_t>{0, 1});
    Run(10'000);  // the filter changes restart the controllers
  }
  ~Bridge() override {
    bridge_.reset();
    a_.reset();
    b_.reset();
  }

  // Virtual time passes, with the bridge's frames sent between the clock's events, as the
  // real-time run sends them.
  void Run(hw::Microseconds span) {
    hw::VirtualClock& clock = session_.Host().Clock();
    const hw::Microseconds end = clock.Now() + span;
    while (clock.Now() < end) {
      clock.RunUntil([&] { return bridge_->Pending(); }, end - clock.Now());
      if (bridge_->Pending()) bridge_->Flush();
    }
  }

  std::vector<Bytes> Arrived(const hw::Endpoint& station) {
    std::vector<Bytes> frames;
    for (const auto& arrival : station.Received()) frames.push_back(WithoutFcs(arrival.bytes));
    return frames;
  }

  Session session_;
  std::unique_ptr<hw::Endpoint> a_;
  std::unique_ptr<hw::Endpoint> b_;
  std::unique_ptr<HostBridge> bridge_;
};

TEST_F(Bridge, FramesCrossThroughBothAdaptersEachWayTaggedByTheRules) {
  const Route a_to_b{kStationB, kStationA, kAddressA, kAddressB};
  const Route b_to_a{kStationA, kStationB, kAddressB, kAddressA};
  const Bytes ping = IcmpEcho("ping", a_to_b, false, 1, 56).bytes;
  const Bytes web = Tcp("GET", a_to_b, 40000, 80, kTcpPsh | kTcpAck, 1400).bytes;
  const Bytes pong = IcmpEcho("pong", b_to_a, true, 1, 56).bytes;
  const Bytes answer = Tcp("data", b_to_a, 80, 40000, kTcpAck, 1460).bytes;  // 1514 bytes
  Bytes arp = ArpRequest(kStationA, kAddressA, kAddressB).bytes;
  arp.resize(60, 0);  // padded by the station, as every Ethernet station pads

  a_->Inject(arp, hw::Endpoint::Fcs::kAppend);
  Run(2'000);
  a_->Inject(ping, hw::Endpoint::Fcs::kAppend);
  a_->Inject(web, hw::Endpoint::Fcs::kAppend);
  b_->Inject(pong, hw::Endpoint::Fcs::kAppend);
  b_->Inject(answer, hw::Endpoint::Fcs::kAppend);
  Run(20'000);

  // The broadcast ARP request tagged 6, ICMP 2, TCP to port 80 3; TCP from port 80 untagged.
  EXPECT_EQ(Arrived(*b_), (std::vector<Bytes>{Tagged(arp, 6), Tagged(ping, 2), Tagged(web, 3)}));
  EXPECT_EQ(Arrived(*a_), (std::vector<Bytes>{Tagged(pong, 2), answer}));
  ASSERT_EQ(bridge_->Totals().size(), 2u);
  EXPECT_EQ(bridge_->Totals()[0].received, 3u);
  EXPECT_EQ(bridge_->Totals()[0].forwarded, 2u);
  EXPECT_EQ(bridge_->Totals()[1].received, 2u);
  EXPECT_EQ(bridge_->Totals()[1].forwarded, 3u);
  EXPECT_TRUE(session_.Receives().empty()) << "a bridge keeps no record of what it forwards";
  EXPECT_EQ(session_.Complaints(), std::vector<std::string>{});
}

TEST_F(Bridge, ABurstLongerThanTheTransmitRingArrivesWholeAndInOrder) {
  const Route a_to_b{kStationB, kStationA, kAddressA, kAddressB};
  std::vector<Bytes> sent;
  for (std::uint16_t n = 0; n < 300; ++n) {
    sent.push_back(Udp("datagram", a_to_b, 40000, static_cast<std::uint16_t>(6000 + n), 900).bytes);
  }
  // Back to back from the station: the wire carries them one after another.
  for (const Bytes& frame : sent) a_->Inject(frame, hw::Endpoint::Fcs::kAppend);
  Run(200'000);
  EXPECT_EQ(Arrived(*b_), sent);
  EXPECT_EQ(session_.Complaints(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vr::tool
