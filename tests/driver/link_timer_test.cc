// The link timer as NDIS and the controller see it: every 5 seconds it tests the link only
// after a period without received frames, reports a pulled cable at the first quiet tick and
// its return at the next, each once, does nothing while the controller restarts, and tests
// the link through LED0 (putting LED0's setting back), asking the PHY as well on the variant
// that has one when LED0 shows no link.
#include <gtest/gtest.h>

#include "driver/link_bench.h"

namespace vr::test {
namespace {

using Indications = std::vector<MediaIndication>;

MediaIndication Disconnect(hw::Microseconds at) {
  return {NDIS_STATUS_MEDIA_DISCONNECT, at};
}
MediaIndication Connect(hw::Microseconds at) {
  return {NDIS_STATUS_MEDIA_CONNECT, at};
}

hw::TarvoPciBoard BoardOfRevision(std::uint8_t revision) {
  hw::TarvoPciBoard board;
  board.revision = revision;
  return board;
}

struct BoardCase {
  std::string name;
  hw::TarvoPciBoard board;
};
void PrintTo(const BoardCase& c, std::ostream* os) {
  *os << c.name;
}

// The variants that watch the link through LED0 alone (their board has no PHY: LED0 shows
// the controller's own port), and the one that has a PHY.
const auto kBoards = testing::Values(
    BoardCase{"Variant4", BoardOfRevision(0x12)}, BoardCase{"Variant5", BoardOfRevision(0x16)},
    BoardCase{"Variant7", BoardOfRevision(0x10)}, BoardCase{"Variant6", Variant6Board({PhyAt(1)})});

class CableOnEveryVariant : public testing::TestWithParam<BoardCase> {};

TEST_P(CableOnEveryVariant, IsReportedPulledAtTheFirstQuietTickAndBackAtTheNextOnce) {
  LinkBench bench(GetParam().board);
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  hw::VirtualClock& clock = bench.Host().Clock();

  bench.RunThroughTick(2);
  EXPECT_EQ(bench.MediaIndications(), Indications{}) << "the link is up";

  clock.AdvanceBy(1'000'000);
  bench.Cable().Pull();
  bench.RunThroughTick(3);
  EXPECT_EQ(bench.MediaIndications(), Indications{Disconnect(bench.TickTime(3))});
  EXPECT_EQ(bench.Record().MediaDisconnected, 1);

  bench.RunThroughTick(5);
  EXPECT_EQ(bench.MediaIndications().size(), 1u) << "a cable still out is not reported again";

  bench.Cable().Plug();
  bench.RunThroughTick(6);
  EXPECT_EQ(bench.MediaIndications(),
            (Indications{Disconnect(bench.TickTime(3)), Connect(bench.TickTime(6))}));
  EXPECT_EQ(bench.Record().MediaDisconnected, 0);

  bench.RunThroughTick(8);
  EXPECT_EQ(bench.MediaIndications().size(), 2u);
  EXPECT_EQ(bench.Record().AdapterFlags & 0x0800, 0) << "no link test left in progress";
  EXPECT_EQ(bench.Record().LinkSpeed, 10) << "the timer never asks for the speed";
}

INSTANTIATE_TEST_SUITE_P(Table, CableOnEveryVariant, kBoards, CaseName<BoardCase>);

TEST(LinkTimer, TheFirstTickOnlyClearsTheActivityOfInitialization) {
  LinkBench bench(Variant6Board({PhyAt(1)}), PciAt(1), [](LinkBench& b) { b.Cable().Pull(); });
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(bench.Record().RxActivity, 1);
  ASSERT_EQ(bench.Record().MediaDisconnected, 0) << "the adapter starts as connected";

  EXPECT_TRUE(bench.AccessesThroughTick(1).empty()) << "no link test at the first tick";
  EXPECT_EQ(bench.Record().RxActivity, 0);
  EXPECT_EQ(bench.MediaIndications(), Indications{});

  bench.RunThroughTick(2);
  EXPECT_EQ(bench.MediaIndications(), Indications{Disconnect(bench.TickTime(2))});
}

TEST(LinkTimer, AFrameInEveryPeriodKeepsTheLinkTestFromRunning) {
  LinkBench bench(Variant6Board({PhyAt(1)}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  hw::VirtualClock& clock = bench.Host().Clock();
  bench.RunThroughTick(2);
  bench.Cable().Pull();

  for (unsigned tick = 3; tick <= 6; ++tick) {
    clock.AdvanceBy(2'000'000);
    bench.FrameReceived();
    EXPECT_TRUE(bench.AccessesThroughTick(tick).empty()) << "tick " << tick;
    EXPECT_EQ(bench.Record().RxActivity, 0) << "tick " << tick;
  }
  EXPECT_EQ(bench.MediaIndications(), Indications{});

  bench.RunThroughTick(7);
  EXPECT_EQ(bench.MediaIndications(), Indications{Disconnect(bench.TickTime(7))})
      << "the first period without frames";
}

TEST(LinkTimer, AFrameAfterADisconnectReportsTheLinkBackWithoutATest) {
  LinkBench bench(BoardOfRevision(0x12));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.RunThroughTick(2);
  bench.Cable().Pull();
  bench.RunThroughTick(3);
  ASSERT_EQ(bench.MediaIndications(), Indications{Disconnect(bench.TickTime(3))});

  bench.Cable().Plug();
  bench.FrameReceived();
  EXPECT_TRUE(bench.AccessesThroughTick(4).empty());
  EXPECT_EQ(bench.MediaIndications(),
            (Indications{Disconnect(bench.TickTime(3)), Connect(bench.TickTime(4))}));
  EXPECT_EQ(bench.Record().MediaDisconnected, 0);

  bench.RunThroughTick(5);
  EXPECT_EQ(bench.MediaIndications().size(), 2u) << "the tested link agrees";
}

TEST(LinkTimer, DoesNothingWhileTheControllerRestarts) {
  LinkBench bench(BoardOfRevision(0x12));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.RunThroughTick(2);
  bench.Cable().Pull();

  // A restart whose initialization never completes leaves the adapter restarting.
  bench.Core().SetInitNeverCompletes(true);
  DRIVER_ROUTINE(bench.Host(), TarvoRestart)(&bench.Record(), FALSE);
  ASSERT_EQ(bench.Record().AdapterFlags & 0x0001, 0x0001);

  bench.FrameReceived();
  EXPECT_TRUE(bench.AccessesThroughTick(3).empty());
  EXPECT_TRUE(bench.AccessesThroughTick(4).empty());
  EXPECT_EQ(bench.Record().RxActivity, 1) << "left for the tick after the restart";
  EXPECT_EQ(bench.MediaIndications(), Indications{});
  EXPECT_EQ(bench.Record().AdapterFlags & 0x0800, 0);
}

// ---- the link test, access by access ------------------------------------------------

struct LinkTestCase {
  std::string name;
  hw::TarvoPciBoard board;
  ULONG fdup;  // configured "FDUP": 0 forces nothing (BCR9 stays 0), 3 full duplex (BCR9 1)
  bool pulled;
  std::vector<LinkStep> phy_steps;  // after LED0's, when LED0 showed no link
  bool led_on;
};
void PrintTo(const LinkTestCase& c, std::ostream* os) {
  *os << c.name;
}

class LinkTest : public testing::TestWithParam<LinkTestCase> {};

TEST_P(LinkTest, PointsLed0AtTheLinkReadsItAndPutsItsSettingBack) {
  const LinkTestCase& c = GetParam();
  LinkBench bench(c.board, PciAt(1, {{"LED0", Dword(0x0090)}, {"FDUP", Dword(c.fdup)}}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.RunThroughTick(1);
  if (c.pulled) bench.Cable().Pull();
  ASSERT_EQ(bench.Core().Bcr(4), 0x0090);

  const std::vector<LinkAccess> accesses = bench.AccessesThroughTick(2);
  const std::uint16_t pointed = c.fdup == 3 ? 0x0100 : 0x0040;
  std::vector<LinkStep> script = {ReadsLowByte(BcrN(9)), Reads(BcrN(4)), Writes(BcrN(4), pointed),
                                  Reads(BcrN(4)), Writes(BcrN(4), 0x0090)};
  script.insert(script.end(), c.phy_steps.begin(), c.phy_steps.end());
  EXPECT_TRUE(FollowsLinkScript(accesses, script));
  ASSERT_GE(accesses.size(), 4u);
  EXPECT_EQ((accesses[3].value & 0x8000) != 0, c.led_on) << "LED0's output";

  EXPECT_EQ(bench.Core().Bcr(4), 0x0090);
  EXPECT_EQ(bench.MediaIndications().size(), c.pulled ? 1u : 0u);
}

// On the variant with a PHY, a dark LED0 sends the test to the PHY that BCR33 selects.
std::vector<LinkStep> PhyLinkRead(unsigned address) {
  return {Reads(BcrN(33)), Reads(PhyReg(address, 1))};
}

INSTANTIATE_TEST_SUITE_P(
    Table, LinkTest,
    testing::Values(
        LinkTestCase{"Variant4Link", BoardOfRevision(0x12), 0, false, {}, true},
        LinkTestCase{"Variant4FullDuplexLink", BoardOfRevision(0x12), 3, false, {}, true},
        LinkTestCase{"Variant4NoLinkAsksNoPhy", BoardOfRevision(0x12), 0, true, {}, false},
        LinkTestCase{"Variant6Link", Variant6Board({PhyAt(1)}), 0, false, {}, true},
        LinkTestCase{"Variant6NoLinkAsksPhy1", Variant6Board({PhyAt(1)}), 3, true, PhyLinkRead(1),
                     false},
        LinkTestCase{"Variant6NoLinkAsksPhy2", Variant6Board({PhyAt(2)}), 0, true, PhyLinkRead(2),
                     false}),
    CaseName<LinkTestCase>);

// Where no PHY answers its status register reads all ones, the link bit with it: that is no
// link. Otherwise an adapter of this variant without a PHY (LED0 then shows the controller's
// own port) would stay connected for NDIS however long its cable was out.
TEST(LinkTest, AVariant6AdapterWithoutAnyPhyIsDisconnected) {
  LinkBench bench(Variant6Board({}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.RunThroughTick(1);
  bench.Cable().Pull();
  const std::vector<LinkAccess> accesses = bench.AccessesThroughTick(2);
  ASSERT_FALSE(accesses.empty());
  EXPECT_EQ(accesses.back().target, PhyReg(1, 1));
  EXPECT_EQ(accesses.back().value, 0xFFFF);
  EXPECT_EQ(accesses.back().width, 2u) << "the whole word, so that absence shows";
  EXPECT_EQ(bench.MediaIndications(), Indications{Disconnect(bench.TickTime(2))});
  EXPECT_FALSE(DRIVER_ROUTINE(bench.Host(), TarvoCheckLink)(&bench.Record()));
}

TEST(LinkTest, AnswersConnectedWithoutTouchingTheControllerWhileItRestarts) {
  LinkBench bench(Variant6Board({}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.Record().AdapterFlags = static_cast<USHORT>(bench.Record().AdapterFlags | 0x0001);
  BOOLEAN link = FALSE;
  const auto accesses =
      bench.Accesses([&] { link = DRIVER_ROUTINE(bench.Host(), TarvoCheckLink)(&bench.Record()); });
  EXPECT_TRUE(link);
  EXPECT_TRUE(accesses.empty());
  bench.Record().AdapterFlags = static_cast<USHORT>(bench.Record().AdapterFlags & ~0x0001);
}

}  // namespace
}  // namespace vr::test
