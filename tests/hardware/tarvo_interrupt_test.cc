// The interrupt request of the controller: INTR and IENA together, for every flag of CSR0,
// with the masks of CSR3, and ERR following the error flags.
#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/tarvo_core.h"

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class InterruptTest : public ::testing::Test {
 protected:
  InterruptTest() : core_(clock_, BuildAddressProm({})) {
    core_.OnInterruptRequestChange([this](bool asserted) { line_.push_back(asserted); });
  }
  void WriteCsr(std::uint16_t number, std::uint16_t value) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    core_.WindowWrite(TarvoCore::kRdp, 2, value);
  }
  std::uint32_t ReadCsr(std::uint16_t number) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    return core_.WindowRead(TarvoCore::kRdp, 2);
  }

  VirtualClock clock_;
  TarvoCore core_;
  std::vector<bool> line_;  // every change of the interrupt request
};

struct LineCase {
  const char* name;
  std::uint16_t flag;
  std::uint16_t csr3;
  std::uint16_t csr0_with_iena;  // stopped (0x0004), IENA, the flag, INTR and ERR as they follow
  bool asserted;
};

constexpr LineCase kLineCases[] = {
    {"Idon", 0x0100, 0x0000, 0x01C4, true},
    {"IdonUnderIdonm", 0x0100, 0x0100, 0x0144, false},
    {"Tint", 0x0200, 0x0000, 0x02C4, true},
    {"TintUnderTintm", 0x0200, 0x0200, 0x0244, false},
    {"Rint", 0x0400, 0x0000, 0x04C4, true},
    {"RintUnderRintm", 0x0400, 0x0400, 0x0444, false},
    {"RintUnderEveryOtherMask", 0x0400, 0x5B00, 0x04C4, true},
    {"Merr", 0x0800, 0x0000, 0x88C4, true},
    {"MerrUnderMerrm", 0x0800, 0x0800, 0x8844, false},
    {"Miss", 0x1000, 0x0000, 0x90C4, true},
    {"MissUnderMissm", 0x1000, 0x1000, 0x9044, false},
    {"Babl", 0x4000, 0x0000, 0xC0C4, true},
    {"BablUnderBablm", 0x4000, 0x4000, 0xC044, false},
    {"Cerr", 0x2000, 0x0000, 0xA0C4, true},
    {"CerrHasNoMask", 0x2000, 0x5F00, 0xA0C4, true},
};

class InterruptLine : public InterruptTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(InterruptLine, FollowsTheFlagItsMaskAndIena) {
  const LineCase& c = GetParam();
  WriteCsr(3, c.csr3);
  core_.RaiseCsr0Flags(c.flag);
  EXPECT_FALSE(core_.InterruptRequest());  // IENA off: never
  EXPECT_THAT(line_, IsEmpty());
  EXPECT_EQ(ReadCsr(0) & 0x0080, c.asserted ? 0x0080u : 0u);  // INTR needs no IENA

  WriteCsr(0, 0x0040);
  EXPECT_EQ(ReadCsr(0), c.csr0_with_iena);
  EXPECT_EQ(core_.InterruptRequest(), c.asserted);
  if (!c.asserted) {
    WriteCsr(3, 0x0000);  // unmasked while still set: the line comes up now
    EXPECT_TRUE(core_.InterruptRequest());
  }
  WriteCsr(0, static_cast<std::uint16_t>(c.flag | 0x0040));  // acknowledged, IENA kept
  EXPECT_EQ(ReadCsr(0), 0x0044u);
  EXPECT_FALSE(core_.InterruptRequest());
  EXPECT_THAT(line_, ElementsAre(true, false));
}

INSTANTIATE_TEST_SUITE_P(Flags, InterruptLine, ::testing::ValuesIn(kLineCases),
                         [](const auto& flag) { return std::string(flag.param.name); });

TEST_F(InterruptTest, ErrStaysWhileAnyErrorFlagDoes) {
  WriteCsr(0, 0x0040);
  core_.RaiseCsr0Flags(0x6000);  // BABL and CERR
  EXPECT_EQ(ReadCsr(0), 0xE0C4u);
  WriteCsr(0, 0x4040);
  EXPECT_EQ(ReadCsr(0), 0xA0C4u);
  EXPECT_TRUE(core_.InterruptRequest());
  core_.RaiseCsr0Flags(0x0800);  // MERR
  WriteCsr(0, 0x7840);           // the driver's error acknowledgement, IENA on
  EXPECT_EQ(ReadCsr(0), 0x0044u);
  EXPECT_FALSE(core_.InterruptRequest());
  EXPECT_THAT(line_, ElementsAre(true, false));
}

TEST_F(InterruptTest, TheIsrsWriteOfZeroDropsTheLineAndTheEnableRaisesItAgain) {
  WriteCsr(0, 0x0040);
  core_.RaiseCsr0Flags(0x0400);
  WriteCsr(0, 0x0000);  // the ISR's claim: IENA off, nothing acknowledged
  EXPECT_EQ(ReadCsr(0), 0x0484u);
  EXPECT_FALSE(core_.InterruptRequest());
  WriteCsr(0, 0x0040);  // the enable handler, the flag not yet acknowledged
  EXPECT_TRUE(core_.InterruptRequest());
  EXPECT_THAT(line_, ElementsAre(true, false, true));
}

TEST_F(InterruptTest, StopOnItsOwnTakesOnlyFlagBits) {
  EXPECT_THROW(core_.StopOnItsOwn(0x0080), std::invalid_argument);
  EXPECT_THROW(core_.StopOnItsOwn(0x0002), std::invalid_argument);
}

}  // namespace
}  // namespace vr::hw
