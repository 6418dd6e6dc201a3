// The PHY setup that initialization runs on the variant with an MII PHY, as the bus and the
// PHYs see it: the PHY with link found (at address 1 or 2, or none), the port switched to
// the MII, BCR32 and the PHY's control register for every MII mode, the other PHYs
// isolated, the advertisement left alone, and the board fix-up under its conditions only.
#include <gtest/gtest.h>

#include "driver/link_bench.h"

namespace vr::test {
namespace {

using hw::PhySpec;
using Steps = std::vector<LinkStep>;

void Append(Steps& steps, const Steps& more) {
  steps.insert(steps.end(), more.begin(), more.end());
}

// The opening of every setup: the PHY search, then the port and BCR32 with the mode's bits.
Steps Opening(const Steps& search, std::uint16_t bcr32_clear, std::uint16_t bcr32_set) {
  Steps steps = search;
  Append(steps, {
                    Modifies(BcrN(2), 0x0002, 0x0000),  // automatic port selection off
                    Writes(CsrN(15), 0x0180),           // the MII port
                    Modifies(BcrN(32), bcr32_clear, bcr32_set),
                });
  return steps;
}

// The reads that end the configuration of the PHY at `address`.
Steps ClosingReads(unsigned address) {
  return {Reads(PhyReg(address, 0)), Reads(PhyReg(address, 4)), Reads(PhyReg(address, 5)),
          Reads(PhyReg(address, 1)), Reads(PhyReg(address, 1))};
}

// ---- every MII mode ------------------------------------------------------------------

struct ModeCase {
  std::string name;
  ULONG external_phy;
  std::uint16_t bcr32_clear, bcr32_set;      // bit 7 is set by every mode
  std::uint16_t control_clear, control_set;  // isolate (bit 10) is cleared by every mode
  std::uint16_t bcr32, control;              // afterwards, from 0x0000 and 0x3000
};
void PrintTo(const ModeCase& c, std::ostream* os) {
  *os << c.name;
}

class MiiMode : public testing::TestWithParam<ModeCase> {};

TEST_P(MiiMode, SetsBcr32AndThePhyControlRegisterAsTheModeSays) {
  const ModeCase& c = GetParam();
  LinkBench bench(Variant6Board({PhyAt(1)}), PciAt(1, {{"EXTPHY", Dword(c.external_phy)}}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);

  Steps script = Opening({Reads(BcrN(33)), Reads(PhyReg(1, 1))}, c.bcr32_clear, c.bcr32_set);
  Append(script, {
                     Modifies(PhyReg(1, 0), 0x0000, 0x0400),  // PHY 1 isolated
                     Reads(PhyReg(2, 0)),                     // no PHY 2: the loop ends
                     Modifies(PhyReg(1, 0), c.control_clear, c.control_set),
                 });
  Append(script, ClosingReads(1));
  EXPECT_TRUE(FollowsLinkScript(bench.SetupAccesses(), script));

  EXPECT_EQ(bench.Core().Csr(15), 0x0180);
  EXPECT_EQ(bench.Core().Bcr(2), 0x1000) << "bit 12 from the LED programming, bit 1 cleared";
  EXPECT_EQ(bench.Core().Bcr(32), c.bcr32);
  EXPECT_EQ(bench.Phy(1).Peek(0), c.control);
  EXPECT_EQ(bench.Core().Bcr(33) & 0x03E0, 0x0020) << "the link tests read PHY 1";
}

INSTANTIATE_TEST_SUITE_P(
    Table, MiiMode,
    testing::Values(ModeCase{"AutoNegotiation0", 0, 0x0000, 0x00A0, 0x0400, 0x1000, 0x00A0, 0x3000},
                    ModeCase{"Forced100Half1", 1, 0x0030, 0x0088, 0x1500, 0x2000, 0x0088, 0x2000},
                    ModeCase{"Forced100Full2", 2, 0x0020, 0x0098, 0x1400, 0x2100, 0x0098, 0x2100},
                    ModeCase{"Forced10Half3", 3, 0x0038, 0x0080, 0x3500, 0x0000, 0x0080, 0x0000},
                    ModeCase{"Forced10Full4", 4, 0x0028, 0x0090, 0x3400, 0x0100, 0x0090, 0x0100},
                    // The fiber media choices force nothing: BCR32 gets bit 7 alone, the PHY only
                    // leaves isolation.
                    ModeCase{"Fiber5", 5, 0x0000, 0x0080, 0x0400, 0x0000, 0x0080, 0x3000},
                    ModeCase{"Fiber6", 6, 0x0000, 0x0080, 0x0400, 0x0000, 0x0080, 0x3000},
                    ModeCase{"Fiber7", 7, 0x0000, 0x0080, 0x0400, 0x0000, 0x0080, 0x3000},
                    ModeCase{"Fiber8", 8, 0x0000, 0x0080, 0x0400, 0x0000, 0x0080, 0x3000},
                    ModeCase{"Fiber9", 9, 0x0000, 0x0080, 0x0400, 0x0000, 0x0080, 0x3000},
                    ModeCase{"Fiber10", 10, 0x0000, 0x0080, 0x0400, 0x0000, 0x0080, 0x3000}),
    CaseName<ModeCase>);

// ---- which PHY is configured ---------------------------------------------------------

struct PhyChoiceCase {
  std::string name;
  std::vector<PhySpec> phys;
  Steps script;  // the whole setup, auto-negotiation configured
  unsigned selected_address;
  std::vector<std::uint16_t> control_after;  // register 0 of PHY 1, PHY 2 (where present)
};
void PrintTo(const PhyChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

// BCR32 and the port with auto-negotiation configured.
Steps AutoOpening(const Steps& search) {
  return Opening(search, 0x0000, 0x00A0);
}

PhyChoiceCase Phy1Linked() {
  Steps s = AutoOpening({Reads(BcrN(33)), Reads(PhyReg(1, 1))});
  Append(s, {Modifies(PhyReg(1, 0), 0x0000, 0x0400), Modifies(PhyReg(2, 0), 0x0000, 0x0400),
             Modifies(PhyReg(1, 0), 0x0400, 0x1000)});
  Append(s, ClosingReads(1));
  return {"Phy1LinkedPhy2Too", {PhyAt(1), PhyAt(2)}, s, 1, {0x3000, 0x3400}};
}

PhyChoiceCase Phy2LinkedPhy1Not() {
  Steps s = AutoOpening({Reads(BcrN(33)), Reads(PhyReg(1, 1)), Reads(PhyReg(2, 1))});
  Append(s, {Modifies(PhyReg(1, 0), 0x0000, 0x0400), Modifies(PhyReg(2, 0), 0x0000, 0x0400),
             Modifies(PhyReg(2, 0), 0x0400, 0x1000)});
  Append(s, ClosingReads(2));
  return {"Phy2LinkedPhy1Not", {PhyAt(1, std::nullopt), PhyAt(2)}, s, 2, {0x3400, 0x3000}};
}

// PHY 1 absent: the isolation loop stops at it, so PHY 2 is never isolated; the search
// still finds PHY 2's link.
PhyChoiceCase Phy1AbsentPhy2Linked() {
  Steps s = AutoOpening({Reads(BcrN(33)), Reads(PhyReg(1, 1)), Reads(PhyReg(2, 1))});
  Append(s, {Reads(PhyReg(1, 0)), Modifies(PhyReg(2, 0), 0x0400, 0x1000)});
  Append(s, ClosingReads(2));
  return {"Phy1AbsentPhy2Linked", {PhyAt(2)}, s, 2, {0x3000}};
}

// No link anywhere: the search leaves BCR33 at the address it held (0 after the reset), and
// PHY 1 is configured whether it is there or not; the fix-up stops at the board word.
Steps NoLinkSearch() {
  return {Reads(BcrN(33)), Reads(PhyReg(1, 1)), Reads(PhyReg(2, 1)), Reads(PhyReg(0, 1))};
}

PhyChoiceCase NeitherLinked() {
  Steps s = AutoOpening(NoLinkSearch());
  Append(s, {Modifies(PhyReg(1, 0), 0x0000, 0x0400), Modifies(PhyReg(2, 0), 0x0000, 0x0400),
             Modifies(PhyReg(1, 0), 0x0400, 0x1000)});
  Append(s, ClosingReads(1));
  Append(s, {Reads(BcrN(24))});
  return {
      "NeitherLinked", {PhyAt(1, std::nullopt), PhyAt(2, std::nullopt)}, s, 1, {0x3000, 0x3400}};
}

PhyChoiceCase Phy1AbsentPhy2Unlinked() {
  Steps s = AutoOpening(NoLinkSearch());
  // Written into a PHY that is not there: all ones, isolate cleared, auto-negotiation set.
  Append(s, {Reads(PhyReg(1, 0)), Reads(PhyReg(1, 0)), Writes(PhyReg(1, 0), 0xFBFF)});
  Append(s, ClosingReads(1));
  Append(s, {Reads(BcrN(24))});
  return {"Phy1AbsentPhy2Unlinked", {PhyAt(2, std::nullopt)}, s, 1, {0x3000}};
}

PhyChoiceCase NoPhy() {
  Steps s = AutoOpening(NoLinkSearch());
  Append(s, {Reads(PhyReg(1, 0)), Reads(PhyReg(1, 0)), Writes(PhyReg(1, 0), 0xFBFF)});
  Append(s, ClosingReads(1));
  Append(s, {Reads(BcrN(24))});
  return {"NoPhy", {}, s, 1, {}};
}

class PhyChoice : public testing::TestWithParam<PhyChoiceCase> {};

TEST_P(PhyChoice, ConfiguresThePhyWithLinkOrPhy1AndIsolatesTheOthers) {
  const PhyChoiceCase& c = GetParam();
  LinkBench bench(Variant6Board(c.phys));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(FollowsLinkScript(bench.SetupAccesses(), c.script));

  EXPECT_EQ((bench.Core().Bcr(33) & 0x03E0) >> 5, c.selected_address);
  std::vector<std::uint16_t> controls;
  for (const auto& phy : bench.Mii().Phys()) controls.push_back(phy->Peek(0));
  EXPECT_EQ(controls, c.control_after);
  for (const auto& phy : bench.Mii().Phys()) {
    EXPECT_EQ(phy->Peek(4), 0x01E1) << "PHY " << int{phy->Address()} << ": its own advertisement";
    EXPECT_TRUE(PhyWrites(bench.SetupAccesses(), phy->Address(), 4).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, PhyChoice,
                         testing::Values(Phy1Linked(), Phy2LinkedPhy1Not(), Phy1AbsentPhy2Linked(),
                                         NeitherLinked(), Phy1AbsentPhy2Unlinked(), NoPhy()),
                         CaseName<PhyChoiceCase>);

TEST(PhyChoice, APhy2FoundWithPhy1AbsentIsNeverIsolated) {
  LinkBench bench(Variant6Board({PhyAt(2)}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(PhyWrites(bench.InitializationAccesses(), 2, 0), (std::vector<std::uint16_t>{0x3000}));

  // Called on its own, the isolation stops at the absent PHY 1 as well.
  const auto accesses =
      bench.Accesses([&] { DRIVER_ROUTINE(bench.Host(), TarvoIsolatePhys)
                           (&bench.Record()); });
  EXPECT_TRUE(FollowsLinkScript(accesses, {Reads(PhyReg(1, 0))}));
  EXPECT_EQ(bench.Phy(2).Peek(0) & 0x0400, 0);
}

TEST(PhyChoice, OnlyTheVariantWithAPhyIsSetUp) {
  for (std::uint8_t revision : {std::uint8_t{0x12}, std::uint8_t{0x16}, std::uint8_t{0x10}}) {
    hw::TarvoPciBoard board = Variant6Board({PhyAt(1)});
    board.revision = revision;
    LinkBench bench(board, PciAt(1, {{"EXTPHY", Dword(2)}}));
    ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
    for (const LinkAccess& access : bench.InitializationAccesses()) {
      EXPECT_NE(access.target.bank, LinkTarget::Bank::Phy) << "revision " << int{revision};
      EXPECT_FALSE(access.target == CsrN(15)) << "revision " << int{revision};
    }
    EXPECT_EQ(bench.Core().Bcr(32), 0x0000);
  }
}

// ---- the board fix-up ----------------------------------------------------------------

// The fix-up board: BCR24 0x5302, one PHY at address 1 identifying as 0x7810, register 19
// resetting to 0x0004.
hw::TarvoPciBoard FixUpBoard(bool partner) {
  hw::TarvoPciBoard board = hw::Board5302();
  if (!partner) board.phys.at(0).partner = std::nullopt;
  return board;
}

// The accesses from the read of the board word on.
std::vector<LinkAccess> FromBoardWord(const std::vector<LinkAccess>& setup) {
  for (std::size_t i = 0; i < setup.size(); ++i) {
    if (setup[i].target == BcrN(24)) {
      return {setup.begin() + static_cast<std::ptrdiff_t>(i), setup.end()};
    }
  }
  return {};
}

struct FixUpCase {
  std::string name;
  hw::TarvoPciBoard board;
  Steps after_configuration;  // the setup's accesses after PHY 1's closing reads
  std::uint16_t bcr32;        // auto-negotiation: 0x00A0 with bit 7, 0x0020 after the fix-up
  std::vector<std::uint16_t> vendor_writes;
};
void PrintTo(const FixUpCase& c, std::ostream* os) {
  *os << c.name;
}

FixUpCase RunsWithoutLink() {
  return {"RunsWhenNoPhyHadLink",
          FixUpBoard(false),
          {Reads(BcrN(24)), Reads(PhyReg(1, 2)), Reads(PhyReg(2, 2)),
           Modifies(BcrN(32), 0x0080, 0x0000), Modifies(PhyReg(1, 19), 0x0004, 0x0000),
           ReadsLowByte(PhyReg(1, 1)), Modifies(PhyReg(1, 19), 0x0000, 0x0004)},
          0x0020,
          {0x0000, 0x0004}};
}

FixUpCase NotOnAnotherBoard() {
  hw::TarvoPciBoard board = FixUpBoard(false);
  board.board_id = 0x5303;
  return {"NotOnAnotherBoard", board, {Reads(BcrN(24))}, 0x00A0, {}};
}

FixUpCase NotWithAnotherPhy() {
  hw::TarvoPciBoard board = FixUpBoard(false);
  board.phys.at(0).identifier1 = 0x7811;
  return {"NotWithAnotherPhy",
          board,
          {Reads(BcrN(24)), Reads(PhyReg(1, 2)), Reads(PhyReg(2, 2))},
          0x00A0,
          {}};
}

FixUpCase NotWithASecondPhy() {
  hw::TarvoPciBoard board = FixUpBoard(false);
  board.phys.push_back(PhyAt(2, std::nullopt));
  return {"NotWithASecondPhy",
          board,
          {Reads(BcrN(24)), Reads(PhyReg(1, 2)), Reads(PhyReg(2, 2))},
          0x00A0,
          {}};
}

class BoardFixUp : public testing::TestWithParam<FixUpCase> {};

TEST_P(BoardFixUp, RunsOnlyOnItsBoardWithItsPhyAloneAndNoLink) {
  const FixUpCase& c = GetParam();
  LinkBench bench(c.board);
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  const std::vector<LinkAccess> setup = bench.SetupAccesses();

  // From the board word on; the choice suite checks the setup before it access by access.
  EXPECT_TRUE(FollowsLinkScript(FromBoardWord(setup), c.after_configuration));
  EXPECT_EQ(bench.Core().Bcr(32), c.bcr32);
  EXPECT_EQ(PhyWrites(setup, 1, 19), c.vendor_writes);
  EXPECT_EQ(bench.Phy(1).Peek(19), 0x0004);
}

INSTANTIATE_TEST_SUITE_P(Table, BoardFixUp,
                         testing::Values(RunsWithoutLink(), NotOnAnotherBoard(),
                                         NotWithAnotherPhy(), NotWithASecondPhy()),
                         CaseName<FixUpCase>);

TEST(BoardFixUp, NotWhenThePhyHadLinkAtSetup) {
  LinkBench bench(FixUpBoard(true));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  for (const LinkAccess& access : bench.SetupAccesses()) {
    EXPECT_FALSE(access.target == BcrN(24)) << "the board word is not even read";
  }
  EXPECT_EQ(bench.Core().Bcr(32), 0x00A0);
  EXPECT_TRUE(PhyWrites(bench.SetupAccesses(), 1, 19).empty());
}

// The cable was put back just before initialization: the PHY is still negotiating when the
// setup looks for a link, so the fix-up runs; the forced mode brings the link up at once,
// so the fix-up finds it and leaves the vendor bit cleared.
TEST(BoardFixUp, KeepsTheVendorBitClearedWhenTheLinkIsUpByThen) {
  hw::TarvoPciBoard board = FixUpBoard(true);
  board.phys.at(0).forced_link_delay = 0;
  LinkBench bench(board, PciAt(1, {{"EXTPHY", Dword(2)}}), [](LinkBench& b) {
    b.Cable().Pull();
    b.Cable().Plug();
  });
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(
      FollowsLinkScript(FromBoardWord(bench.SetupAccesses()),
                        {Reads(BcrN(24)), Reads(PhyReg(1, 2)), Reads(PhyReg(2, 2)),
                         Modifies(BcrN(32), 0x0080, 0x0000),
                         Modifies(PhyReg(1, 19), 0x0004, 0x0000), ReadsLowByte(PhyReg(1, 1))}));
  EXPECT_EQ(bench.Core().Bcr(32), 0x0018) << "forced 100 Mbit/s full duplex, bit 7 cleared";
  EXPECT_EQ(bench.Phy(1).Peek(19), 0x0000);
  EXPECT_TRUE(bench.Phy(1).LinkUp());
}

}  // namespace
}  // namespace vr::test
