#include "wire/segment.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "wire/endpoint.h"
#include "wire/fcs.h"

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Fcs = Endpoint::Fcs;

// A frame of `length` bytes as on the wire, FCS included: broadcast, from a locally
// administered address whose last byte is `tag`, type 0x88B5 (local experimental), and a
// payload of `tag` bytes, so that frames can be told apart.
std::vector<std::uint8_t> WireFrame(std::size_t length, std::uint8_t tag) {
  std::vector<std::uint8_t> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
                                     0x00, 0x00, 0x00, 0x00, tag,  0x88, 0xB5};
  frame.resize(length - kFcsBytes, tag);
  AppendFcs(frame);
  return frame;
}

std::vector<Microseconds> ArrivalTimes(const Endpoint& endpoint) {
  std::vector<Microseconds> times;
  for (const Endpoint::Arrival& arrival : endpoint.Received()) times.push_back(arrival.time);
  return times;
}

// The tag byte (last byte of the source address) of each frame that reached `endpoint`.
std::vector<std::uint8_t> ArrivalTags(const Endpoint& endpoint) {
  std::vector<std::uint8_t> tags;
  for (const Endpoint::Arrival& arrival : endpoint.Received()) tags.push_back(arrival.bytes[11]);
  return tags;
}

class SegmentTest : public ::testing::Test {
 protected:
  // Runs every event due within a second of virtual time.
  void Run() { clock_.RunUntilIdle(1'000'000); }

  VirtualClock clock_;
  Segment segment_{clock_};
  Endpoint a_{segment_, "A"};
  Endpoint b_{segment_, "B"};
};

TEST_F(SegmentTest, DefaultsToTenMegabits) {
  EXPECT_EQ(segment_.SpeedMbps(), 10u);
}

// At 10 Mbit/s a bit takes 0.1 us; a frame of N bytes and its 8 preamble bytes take
// (N + 8) * 0.8 us, rounded up to the next whole microsecond.
TEST_F(SegmentTest, TenMegabitArrivalTimes) {
  clock_.AdvanceTo(1000);
  EXPECT_EQ(a_.Inject(WireFrame(64, 1), Fcs::kAsGiven), 1058u);  // 57.6 us
  Run();
  clock_.AdvanceTo(5000);
  EXPECT_EQ(a_.Inject(WireFrame(1518, 2), Fcs::kAsGiven), 6221u);  // 1220.8 us
  Run();
  clock_.AdvanceTo(9000);
  EXPECT_EQ(a_.Inject(WireFrame(117, 3), Fcs::kAsGiven), 9100u);  // exactly 100 us
  Run();
  EXPECT_THAT(ArrivalTimes(b_), ElementsAre(1058, 6221, 9100));
}

TEST_F(SegmentTest, HundredMegabitArrivalTimes) {
  segment_.SetSpeedMbps(100);
  EXPECT_EQ(segment_.SpeedMbps(), 100u);
  clock_.AdvanceTo(1000);
  EXPECT_EQ(a_.Inject(WireFrame(64, 1), Fcs::kAsGiven), 1006u);  // 5.76 us
  Run();
  clock_.AdvanceTo(2000);
  EXPECT_EQ(a_.Inject(WireFrame(1518, 2), Fcs::kAsGiven), 2123u);  // 122.08 us
  Run();
  clock_.AdvanceTo(3000);
  EXPECT_EQ(a_.Inject(WireFrame(117, 3), Fcs::kAsGiven), 3010u);  // exactly 10 us
  Run();
  EXPECT_THAT(ArrivalTimes(b_), ElementsAre(1006, 2123, 3010));
}

TEST_F(SegmentTest, NothingArrivesBeforeTheLastBit) {
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  clock_.AdvanceTo(57);
  EXPECT_THAT(b_.Received(), IsEmpty());
  EXPECT_EQ(segment_.FramesInFlight(), 1u);
  clock_.AdvanceTo(58);
  EXPECT_THAT(ArrivalTimes(b_), ElementsAre(58));
  EXPECT_EQ(segment_.FramesInFlight(), 0u);
}

TEST_F(SegmentTest, TheReceiverGetsTheBytesAsSent) {
  const std::vector<std::uint8_t> frame = WireFrame(64, 7);
  a_.Inject(frame, Fcs::kAsGiven);
  Run();
  ASSERT_EQ(b_.Received().size(), 1u);
  EXPECT_EQ(b_.Received()[0].bytes, frame);
}

TEST_F(SegmentTest, InjectCanAppendTheFcs) {
  const std::vector<std::uint8_t> header = {0x02, 0, 0, 0, 0,    0xBB, 0x02,
                                            0,    0, 0, 0, 0xAA, 0x08, 0x00};
  a_.Inject(header, Fcs::kAppend);
  Run();
  ASSERT_EQ(b_.Received().size(), 1u);
  const std::vector<std::uint8_t>& arrived = b_.Received()[0].bytes;
  ASSERT_EQ(arrived.size(), 18u);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), arrived.begin()));
  EXPECT_TRUE(FcsValid(arrived));
  EXPECT_EQ(b_.Received()[0].time, 21u);  // 26 bytes with the preamble: 20.8 us
}

TEST_F(SegmentTest, AFrameWithABadFcsCrossesAsItIs) {
  std::vector<std::uint8_t> frame = WireFrame(64, 1);
  frame[63] ^= 0xFF;
  a_.Inject(frame, Fcs::kAsGiven);
  Run();
  ASSERT_EQ(b_.Received().size(), 1u);
  EXPECT_EQ(b_.Received()[0].bytes, frame);
  EXPECT_FALSE(FcsValid(b_.Received()[0].bytes));
}

TEST_F(SegmentTest, TheSenderSeesNothingOfItsOwnFrames) {
  Endpoint c(segment_, "C");
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  b_.Inject(WireFrame(64, 2), Fcs::kAsGiven);
  Run();
  EXPECT_THAT(ArrivalTags(a_), ElementsAre(2));
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(1));
  EXPECT_THAT(ArrivalTags(c), ElementsAre(1, 2));
}

// Frames from one port follow each other on the wire: a short frame sent right after a
// long one waits for it and arrives after it.
TEST_F(SegmentTest, FramesFromOnePortArriveInTheOrderSent) {
  EXPECT_EQ(a_.Inject(WireFrame(1518, 1), Fcs::kAsGiven), 1221u);  // ends at 1220.8 us
  EXPECT_EQ(a_.Inject(WireFrame(64, 2), Fcs::kAsGiven), 1279u);    // ends at 1278.4 us
  EXPECT_EQ(a_.Inject(WireFrame(64, 3), Fcs::kAsGiven), 1336u);    // ends at 1336.0 us
  Run();
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(1, 2, 3));
  EXPECT_THAT(ArrivalTimes(b_), ElementsAre(1221, 1279, 1336));
}

// The fractions of a microsecond add up on the medium; only the arrival events round.
TEST_F(SegmentTest, BackToBackFramesKeepExactTimeOnTheMedium) {
  segment_.SetSpeedMbps(100);
  for (std::uint8_t tag = 1; tag <= 4; ++tag) a_.Inject(WireFrame(64, tag), Fcs::kAsGiven);
  Run();
  // Ends at 5.76, 11.52, 17.28 and 23.04 us.
  EXPECT_THAT(ArrivalTimes(b_), ElementsAre(6, 12, 18, 24));
}

// The segment is a hub: a second station that sends while the medium is busy defers to
// the frame on the wire.
TEST_F(SegmentTest, StationsShareTheMedium) {
  Endpoint c(segment_, "C");
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  clock_.AdvanceTo(10);
  EXPECT_EQ(c.Inject(WireFrame(64, 3), Fcs::kAsGiven), 116u);  // starts at 57.6 us
  Run();
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(1, 3));
  EXPECT_THAT(ArrivalTimes(b_), ElementsAre(58, 116));
  // Once the medium is idle, a frame starts when it is sent.
  clock_.AdvanceTo(500);
  EXPECT_EQ(c.Inject(WireFrame(64, 4), Fcs::kAsGiven), 558u);
}

TEST_F(SegmentTest, ReceiversGetAFrameInTheOrderTheyAttached) {
  std::vector<std::string> order;
  auto note = [&](std::string name) {
    return [&order, name](std::span<const std::uint8_t>) { order.push_back(name); };
  };
  segment_.Attach("D", note("D"));
  segment_.Attach("E", note("E"));
  segment_.Attach("F", note("F"));
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  Run();
  EXPECT_THAT(order, ElementsAre("D", "E", "F"));
}

TEST_F(SegmentTest, AReceiverCanAnswerAtTheMomentAFrameArrives) {
  Segment::PortId responder{};
  responder = segment_.Attach("responder", [&](std::span<const std::uint8_t> frame) {
    if (frame[11] == 1) segment_.Send(responder, WireFrame(64, 2));
  });
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  Run();
  EXPECT_THAT(ArrivalTags(a_), ElementsAre(2));
  EXPECT_THAT(ArrivalTimes(a_), ElementsAre(116));  // sent at 58 us, 57.6 us on the wire
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(1, 2));
}

TEST_F(SegmentTest, ASenderWhoseLinkIsDownSendsNothing) {
  a_.SetLinkUp(false);
  EXPECT_FALSE(segment_.LinkUp(a_.Port()));
  EXPECT_EQ(a_.Inject(WireFrame(64, 1), Fcs::kAsGiven), std::nullopt);
  Run();
  EXPECT_THAT(b_.Received(), IsEmpty());
  EXPECT_THAT(segment_.Crossings(), IsEmpty());
  // The refused frame took no time on the medium.
  EXPECT_EQ(b_.Inject(WireFrame(64, 2), Fcs::kAsGiven), 58u);
  Run();
  EXPECT_THAT(a_.Received(), IsEmpty());  // nor does it receive
  a_.SetLinkUp(true);
  clock_.AdvanceTo(1000);
  EXPECT_EQ(a_.Inject(WireFrame(64, 3), Fcs::kAsGiven), 1058u);
  Run();
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(3));
}

TEST_F(SegmentTest, AReceiverWhoseLinkIsDownGetsNothingWhileOthersDo) {
  Endpoint c(segment_, "C");
  b_.SetLinkUp(false);
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  Run();
  EXPECT_THAT(b_.Received(), IsEmpty());
  EXPECT_THAT(ArrivalTags(c), ElementsAre(1));
  EXPECT_EQ(segment_.Crossings().size(), 1u);  // the frame crossed all the same
  b_.SetLinkUp(true);
  a_.Inject(WireFrame(64, 2), Fcs::kAsGiven);
  Run();
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(2));
}

TEST_F(SegmentTest, ALinkThatGoesDownWhileAFrameIsOnTheWireLosesIt) {
  Endpoint c(segment_, "C");
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  clock_.AdvanceTo(30);
  b_.SetLinkUp(false);
  Run();
  EXPECT_THAT(b_.Received(), IsEmpty());
  EXPECT_THAT(ArrivalTags(c), ElementsAre(1));
}

TEST_F(SegmentTest, APortDetachedWithFramesOnTheWayGetsNoneOfThem) {
  auto c = std::make_unique<Endpoint>(segment_, "C");
  const Segment::PortId c_port = c->Port();
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  a_.Inject(WireFrame(64, 2), Fcs::kAsGiven);
  clock_.AdvanceTo(60);  // the first frame has arrived everywhere
  ASSERT_THAT(ArrivalTags(*c), ElementsAre(1));
  c.reset();  // detaches; its receiver no longer exists
  EXPECT_FALSE(segment_.Attached(c_port));
  Run();
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(1, 2));
  EXPECT_FALSE(segment_.Detach(c_port));  // already gone
  EXPECT_THROW(segment_.Send(c_port, WireFrame(64, 3)), std::invalid_argument);
}

TEST_F(SegmentTest, APortCanDetachItselfWhileItReceives) {
  Segment::PortId once{};
  int calls = 0;
  once = segment_.Attach("once", [&](std::span<const std::uint8_t>) {
    ++calls;
    segment_.Detach(once);
  });
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  a_.Inject(WireFrame(64, 2), Fcs::kAsGiven);
  Run();
  EXPECT_EQ(calls, 1);
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(1, 2));
}

TEST_F(SegmentTest, AFrameLeftBeforeItsSenderDetachedStillArrives) {
  auto c = std::make_unique<Endpoint>(segment_, "C");
  c->Inject(WireFrame(64, 3), Fcs::kAsGiven);
  c.reset();
  Run();
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(3));
  ASSERT_EQ(segment_.Crossings().size(), 1u);
  EXPECT_EQ(segment_.Crossings()[0].source, "C");
}

TEST_F(SegmentTest, APortAttachedAfterAFrameLeftDoesNotReceiveIt) {
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);
  clock_.AdvanceTo(20);
  Endpoint late(segment_, "late");
  a_.Inject(WireFrame(64, 2), Fcs::kAsGiven);
  Run();
  EXPECT_THAT(ArrivalTags(late), ElementsAre(2));
  EXPECT_THAT(ArrivalTags(b_), ElementsAre(1, 2));
}

TEST_F(SegmentTest, DestroyingTheSegmentCancelsItsArrivals) {
  VirtualClock clock;
  int received = 0;
  {
    Segment segment(clock);
    const Segment::PortId from = segment.Attach("from", {});
    segment.Attach("to", [&](std::span<const std::uint8_t>) { ++received; });
    segment.Send(from, WireFrame(64, 1));
    segment.Send(from, WireFrame(64, 2));
    EXPECT_EQ(clock.PendingEvents(), 2u);
  }
  EXPECT_EQ(clock.PendingEvents(), 0u);
  clock.AdvanceBy(1000);
  EXPECT_EQ(received, 0);
}

TEST_F(SegmentTest, ChangingTheSpeedLeavesFramesAlreadySent) {
  a_.Inject(WireFrame(64, 1), Fcs::kAsGiven);  // 10 Mbit/s: ends at 57.6 us
  segment_.SetSpeedMbps(100);
  EXPECT_EQ(a_.Inject(WireFrame(64, 2), Fcs::kAsGiven), 64u);  // then 5.76 us: 63.36 us
  Run();
  EXPECT_THAT(ArrivalTimes(b_), ElementsAre(58, 64));
}

TEST_F(SegmentTest, OnlyTenAndHundredMegabitsExist) {
  EXPECT_THROW(segment_.SetSpeedMbps(1000), std::invalid_argument);
  EXPECT_THROW(segment_.SetSpeedMbps(0), std::invalid_argument);
  EXPECT_EQ(segment_.SpeedMbps(), 10u);
}

TEST_F(SegmentTest, AnEmptyFrameOrAnUnknownPortIsRefused) {
  EXPECT_THROW(a_.Inject(std::vector<std::uint8_t>{}, Fcs::kAsGiven), std::invalid_argument);
  EXPECT_THROW(segment_.Send(Segment::PortId{99}, WireFrame(64, 1)), std::invalid_argument);
  EXPECT_THROW(segment_.SetLinkUp(Segment::PortId{99}, false), std::invalid_argument);
  EXPECT_EQ(clock_.PendingEvents(), 0u);
}

TEST_F(SegmentTest, TheRecordHoldsEveryCrossingWithItsTimeSourceAndBytes) {
  Endpoint c(segment_, "C");
  const std::vector<std::uint8_t> first = WireFrame(64, 1);
  const std::vector<std::uint8_t> second = WireFrame(100, 3);
  a_.Inject(first, Fcs::kAsGiven);
  c.Inject(second, Fcs::kAsGiven);
  Run();
  ASSERT_EQ(segment_.Crossings().size(), 2u);
  EXPECT_EQ(segment_.Crossings()[0].time, 58u);
  EXPECT_EQ(segment_.Crossings()[0].source, "A");
  EXPECT_EQ(segment_.Crossings()[0].bytes, first);
  EXPECT_EQ(segment_.Crossings()[1].time, 144u);  // 57.6 + 86.4 us
  EXPECT_EQ(segment_.Crossings()[1].source, "C");
  EXPECT_EQ(segment_.Crossings()[1].bytes, second);

  segment_.ClearCrossings();
  segment_.RecordCrossings(false);
  a_.Inject(first, Fcs::kAsGiven);
  Run();
  EXPECT_THAT(segment_.Crossings(), IsEmpty());
  EXPECT_EQ(b_.Received().size(), 3u);
}

TEST_F(SegmentTest, AFrameWithNoOneToReceiveItStillCrosses) {
  VirtualClock clock;
  Segment segment(clock);
  const Segment::PortId alone = segment.Attach("alone", {});
  EXPECT_EQ(segment.PortName(alone), "alone");
  EXPECT_EQ(segment.Send(alone, WireFrame(64, 1)), 58u);
  clock.RunUntilIdle(1000);
  ASSERT_EQ(segment.Crossings().size(), 1u);
  EXPECT_EQ(segment.Crossings()[0].time, 58u);
}

// Two machines that do the same things see the same wire.
TEST(SegmentRuns, AreRepeatable) {
  auto run = [] {
    VirtualClock clock;
    Segment segment(clock);
    segment.SetSpeedMbps(100);
    Endpoint x(segment, "X");
    Endpoint y(segment, "Y");
    Endpoint z(segment, "Z");
    for (std::uint8_t i = 0; i < 20; ++i) {
      Endpoint& from = i % 3 == 0 ? x : (i % 3 == 1 ? y : z);
      from.Inject(WireFrame(64 + 37u * i, i), Fcs::kAsGiven);
      clock.AdvanceBy(i * 7u);
    }
    clock.RunUntilIdle(1'000'000);
    std::vector<std::pair<Microseconds, std::string>> seen;
    for (const Crossing& crossing : segment.Crossings()) {
      seen.emplace_back(crossing.time, crossing.source + ":" + std::to_string(crossing.bytes[11]));
    }
    return seen;
  };
  const auto first = run();
  EXPECT_EQ(first.size(), 20u);
  EXPECT_EQ(first, run());
}

}  // namespace
}  // namespace vr::hw
