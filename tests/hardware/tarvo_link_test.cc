// The controller's link indications (LED0 in BCR4, the full-duplex state in BCR9), the board
// identification word, BCR32, and a cable pulled and put back.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/tarvo_pci.h"
#include "wire/cable.h"
#include "wire/segment.h"

namespace vr::hw {
namespace {

using ::testing::IsEmpty;

constexpr Microseconds kNegotiation = 1000;

PhySpec PhyAt(std::uint8_t address) {
  PhySpec spec;
  spec.address = address;
  spec.autonegotiation_delay = kNegotiation;
  return spec;
}

TarvoPciBoard BoardWith(std::vector<PhySpec> phys) {
  TarvoPciBoard board;
  board.revision = 0x20;
  board.phys = std::move(phys);
  return board;
}

// The driver's access sequences through the register window.
class Window {
 public:
  explicit Window(TarvoCore& core) : core_(core) {}
  void WriteBcr(std::uint16_t number, std::uint16_t value) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    core_.WindowWrite(TarvoCore::kBdp, 2, value);
  }
  std::uint16_t ReadBcr(std::uint16_t number) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    return static_cast<std::uint16_t>(core_.WindowRead(TarvoCore::kBdp, 2));
  }
  std::uint16_t ReadMii(std::uint16_t field, std::uint16_t reg) {
    WriteBcr(33, field | reg);
    return ReadBcr(34);
  }
  void WriteMii(std::uint16_t field, std::uint16_t reg, std::uint16_t value) {
    WriteBcr(33, field | reg);
    WriteBcr(34, value);
  }
  // The LED0 link test: BCR4 set for the link (or the full-duplex link when BCR9 bit 0 is
  // set), bit 15 read, BCR4 restored.
  bool LedLink() {
    const bool full_duplex = (ReadBcr(9) & 0x0001) != 0;
    const auto kept = static_cast<std::uint16_t>(ReadBcr(4) & ~0x8000);
    WriteBcr(4, full_duplex ? 0x0100 : 0x0040);
    const bool lit = (ReadBcr(4) & 0x8000) != 0;
    WriteBcr(4, kept);
    return lit;
  }

 private:
  TarvoCore& core_;
};

// LED output by the LED register's enables, the full-duplex state and the link.
struct LedCase {
  std::uint16_t led;  // BCR4 to BCR7
  std::uint16_t control;
  std::uint16_t bcr9;
  bool link;
  std::uint16_t expected;
};

class LedOutput : public ::testing::TestWithParam<LedCase> {};

TEST_P(LedOutput, BitFifteenReadsWhatTheLedShows) {
  const LedCase& c = GetParam();
  VirtualClock clock;
  TarvoPciController controller(clock, TarvoPciBoard{});
  Window window(controller.Core());
  controller.SetCablePlugged(c.link);
  window.WriteBcr(9, c.bcr9);
  window.WriteBcr(c.led, c.control);
  EXPECT_EQ(window.ReadBcr(c.led), c.expected);
  EXPECT_EQ(window.ReadBcr(9), c.bcr9);
  EXPECT_THAT(controller.Core().Complaints(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LedOutput,
    ::testing::Values(
        LedCase{4, 0x0040, 0x0000, true, 0x8040}, LedCase{4, 0x0040, 0x0000, false, 0x0040},
        LedCase{4, 0x0040, 0x0001, true, 0x8040}, LedCase{4, 0x0100, 0x0001, true, 0x8100},
        LedCase{4, 0x0100, 0x0000, true, 0x0100},  // link, but half duplex
        LedCase{4, 0x0100, 0x0001, false, 0x0100},
        LedCase{4, 0x0100, 0x0003, true, 0x8100},  // full duplex with AUI bit
        LedCase{4, 0x0100, 0x0004, true, 0x0100},
        LedCase{4, 0x00C0, 0x0000, true, 0x80C0},   // the reset value: link
        LedCase{4, 0x0090, 0x0000, true, 0x0090},   // activity only: dark
        LedCase{4, 0x8040, 0x0000, false, 0x0040},  // bit 15 is not stored
        LedCase{7, 0x0040, 0x0000, true, 0x8040}, LedCase{5, 0x0140, 0x0000, true, 0x8140}));

TEST(LinkIndication, WithAPhyTheControllerWatchesTheAddressInBcr33) {
  VirtualClock clock;
  TarvoPciController controller(clock, BoardWith({PhyAt(2)}));
  Window window(controller.Core());
  window.WriteBcr(4, 0x0040);
  EXPECT_EQ(window.ReadBcr(4), 0x0040);  // BCR33 0 after reset: nobody at address 0
  EXPECT_EQ(window.ReadMii(0x0020, 1), 0xFFFF);
  EXPECT_EQ(window.ReadBcr(4), 0x0040);  // address 1: absent
  EXPECT_EQ(window.ReadMii(0x0040, 1), 0x782D);
  EXPECT_EQ(window.ReadBcr(4), 0x8040);
  EXPECT_TRUE(controller.Core().LinkUp());

  window.WriteMii(0x0040, 0, 0x3800);  // power down
  EXPECT_EQ(window.ReadBcr(4), 0x0040);
  window.WriteMii(0x0040, 0, 0x3000);
  clock.AdvanceBy(kNegotiation);
  EXPECT_EQ(window.ReadBcr(4), 0x8040);
}

TEST(LinkIndication, IsolatingThePhyLeavesTheLinkShowing) {
  VirtualClock clock;
  TarvoPciController controller(clock, BoardWith({PhyAt(1)}));
  Window window(controller.Core());
  window.WriteMii(0x0020, 0, 0x3400);
  window.WriteBcr(4, 0x0040);
  EXPECT_EQ(window.ReadBcr(4), 0x8040);
}

TEST(BoardIdentification, Bcr24ReadsTheBoardsWordThroughWritesAndResets) {
  VirtualClock clock;
  TarvoPciBoard board;
  board.board_id = 0x5302;
  TarvoPciController controller(clock, board);
  Window window(controller.Core());
  EXPECT_EQ(window.ReadBcr(24), 0x5302);
  window.WriteBcr(24, 0x1111);
  EXPECT_EQ(window.ReadBcr(24), 0x5302);
  controller.Core().WindowRead(TarvoCore::kReset, 2);
  EXPECT_EQ(window.ReadBcr(24), 0x5302);

  TarvoPciController plain(clock, TarvoPciBoard{});
  EXPECT_EQ(Window(plain.Core()).ReadBcr(24), 0x0000);
}

TEST(BoardIdentification, The5302BoardHasItsPhyAtAddressOneAndNoneAtTwo) {
  VirtualClock clock;
  TarvoPciController controller(clock, Board5302());
  Window window(controller.Core());
  EXPECT_EQ(controller.ConfigRead(0x08, 1), 0x20);  // revision: the variant with an MII PHY
  EXPECT_EQ(window.ReadBcr(24), 0x5302);
  EXPECT_EQ(window.ReadMii(0x0020, 2), 0x7810);
  EXPECT_EQ(window.ReadMii(0x0040, 2), 0xFFFF);
  // The vendor register: bit 2 set out of reset, cleared and set again by read-modify-write.
  EXPECT_EQ(window.ReadMii(0x0020, 19), 0x0004);
  window.WriteMii(0x0020, 19, window.ReadMii(0x0020, 19) & ~0x0004);
  EXPECT_EQ(window.ReadMii(0x0020, 19), 0x0000);
  window.WriteMii(0x0020, 19, window.ReadMii(0x0020, 19) | 0x0004);
  EXPECT_EQ(window.ReadMii(0x0020, 19), 0x0004);
  EXPECT_THAT(controller.Mii().At(1)->Complaints(), IsEmpty());
}

// BCR32 is kept as written. It does not reach the PHY's control register: the driver sets
// bit 7 for every MII mode while register 0 keeps its own bits (only isolate is changed by
// the driver for the modes that force nothing).
TEST(PhyControl, Bcr32IsKeptAndLeavesThePhysControlRegister) {
  VirtualClock clock;
  TarvoPciController controller(clock, BoardWith({PhyAt(1)}));
  Window window(controller.Core());
  window.WriteBcr(33, 0x0020);
  window.WriteBcr(32, window.ReadBcr(32) | 0x0080 | 0x0018);  // PHY init, full duplex, 100
  EXPECT_EQ(window.ReadBcr(32), 0x0098);
  window.WriteBcr(32, window.ReadBcr(32) & ~0x0080);
  EXPECT_EQ(window.ReadBcr(32), 0x0018);
  window.WriteBcr(32, 0x00A0);  // PHY init, auto-negotiate
  EXPECT_EQ(window.ReadBcr(32), 0x00A0);
  EXPECT_EQ(window.ReadMii(0x0020, 0), 0x3000);
  EXPECT_TRUE(controller.Mii().At(1)->LinkUp());
  EXPECT_FALSE(controller.Mii().At(1)->LinkPending());
}

// A cable between a board and a segment with one other station.
class CableTest : public ::testing::Test {
 protected:
  explicit CableTest(TarvoPciBoard board)
      : segment_(clock_),
        controller_(clock_, board),
        window_(controller_.Core()),
        port_(segment_.Attach("board", [this](std::span<const std::uint8_t>) { ++received_; })),
        other_(segment_.Attach("other", {})),
        cable_(segment_, port_, [this](bool plugged) { controller_.SetCablePlugged(plugged); }) {}

  bool FrameReachesTheBoard() {
    const int before = received_;
    const std::vector<std::uint8_t> frame(64, 0xAA);
    segment_.Send(other_, frame);
    clock_.AdvanceBy(100);
    return received_ == before + 1;
  }

  VirtualClock clock_;
  Segment segment_;
  TarvoPciController controller_;
  Window window_;
  int received_ = 0;
  Segment::PortId port_;
  Segment::PortId other_;
  Cable cable_;
};

class CableToAPhy : public CableTest {
 protected:
  CableToAPhy() : CableTest(BoardWith({PhyAt(1)})) {}
};

TEST_F(CableToAPhy, PullingItTakesTheLinkDownEverywhereAtOnce) {
  window_.WriteBcr(9, 0x0001);
  ASSERT_EQ(window_.ReadMii(0x0020, 1), 0x782D);
  ASSERT_TRUE(window_.LedLink());
  ASSERT_TRUE(FrameReachesTheBoard());

  cable_.Pull();
  EXPECT_FALSE(cable_.Plugged());
  EXPECT_FALSE(segment_.LinkUp(port_));
  EXPECT_FALSE(window_.LedLink());
  window_.WriteBcr(4, 0x0040);
  EXPECT_EQ(window_.ReadBcr(4), 0x0040);
  EXPECT_EQ(window_.ReadBcr(9), 0x0001);  // the full-duplex state is the controller's
  EXPECT_EQ(window_.ReadMii(0x0020, 1), 0x7809);
  EXPECT_FALSE(FrameReachesTheBoard());
  EXPECT_EQ(segment_.Send(port_, std::vector<std::uint8_t>(64, 0x55)), std::nullopt);
}

TEST_F(CableToAPhy, PuttingItBackLinksAfterTheNegotiation) {
  cable_.Pull();
  clock_.AdvanceBy(5000);
  cable_.Plug();
  EXPECT_TRUE(segment_.LinkUp(port_));
  EXPECT_TRUE(FrameReachesTheBoard());
  window_.WriteBcr(33, 0x0021);
  EXPECT_FALSE(window_.LedLink());  // still negotiating
  clock_.AdvanceBy(kNegotiation - 100);
  EXPECT_TRUE(window_.LedLink());
  window_.WriteBcr(9, 0x0001);
  EXPECT_TRUE(window_.LedLink());                 // through the full-duplex link status
  EXPECT_EQ(window_.ReadMii(0x0020, 1), 0x7829);  // the pull, latched until read
  EXPECT_EQ(window_.ReadMii(0x0020, 1), 0x782D);
  EXPECT_EQ(window_.ReadMii(0x0020, 5), 0x41E1);
}

class CableToTheControllersPort : public CableTest {
 protected:
  CableToTheControllersPort() : CableTest(TarvoPciBoard{}) {}
};

TEST_F(CableToTheControllersPort, DrivesTheLedDirectly) {
  ASSERT_TRUE(window_.LedLink());
  cable_.Pull();
  EXPECT_FALSE(controller_.Core().PortLinkUp());
  EXPECT_FALSE(window_.LedLink());
  EXPECT_EQ(window_.ReadBcr(34), 0xFFFF);  // no PHY on this board
  EXPECT_FALSE(FrameReachesTheBoard());
  cable_.Plug();
  EXPECT_TRUE(window_.LedLink());
  EXPECT_TRUE(FrameReachesTheBoard());
}

}  // namespace
}  // namespace vr::hw
