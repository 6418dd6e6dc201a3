// The speed and duplex the driver finds on the link of the variant with a PHY: from the
// abilities both sides advertise once auto-negotiation is complete (100BASE-T4 first, pause
// and reserved abilities never deciding), from the PHY's control register in a forced mode,
// and 10 Mbit/s with BCR9's duplex without link or without a PHY; and the duplex found is
// what the next restart with media programming writes into BCR9.
#include <gtest/gtest.h>

#include "driver/link_bench.h"

namespace vr::test {
namespace {

namespace mii = hw::mii;

struct Found {
  USHORT speed;
  USHORT duplex;
  bool operator==(const Found&) const = default;
};
void PrintTo(const Found& found, std::ostream* os) {
  *os << found.speed << " Mbit/s " << (found.duplex ? "full" : "half") << " duplex ("
      << found.duplex << ")";
}

Found QueryLinkMode(LinkBench& bench) {
  DRIVER_ROUTINE(bench.Host(), TarvoQueryLinkMode)(&bench.Record());
  return {bench.Record().LinkSpeed, bench.Record().DuplexMode};
}

// The next restart with media programming, and the BCR9 it leaves.
std::uint16_t Bcr9AfterMediaProgramming(LinkBench& bench) {
  DRIVER_ROUTINE(bench.Host(), TarvoRestart)(&bench.Record(), TRUE);
  return bench.Core().Bcr(9);
}

// ---- auto-negotiation ----------------------------------------------------------------

struct NegotiatedCase {
  std::string name;
  std::uint16_t technologies;     // the PHY's, and its advertisement's technology bits
  std::uint16_t more_advertised;  // written into the PHY's advertisement besides them
  std::uint16_t partner;
  Found found;
};
void PrintTo(const NegotiatedCase& c, std::ostream* os) {
  *os << c.name;
}

class Negotiated : public testing::TestWithParam<NegotiatedCase> {};

TEST_P(Negotiated, TakesTheHighestTechnologyBothSidesAdvertise) {
  const NegotiatedCase& c = GetParam();
  hw::PhySpec phy = PhyAt(1, c.partner);
  phy.technologies = c.technologies;
  // What the PHY advertises besides its media (as its firmware may set it) counts from the
  // next negotiation on, which is under way when the adapter is initialized.
  LinkBench bench(Variant6Board({phy}), PciAt(1), [&](LinkBench& b) {
    if (c.more_advertised == 0) return;
    hw::MiiPhy& p = b.Phy(1);
    p.Write(mii::kAdvertisement, static_cast<std::uint16_t>(p.Peek(4) | c.more_advertised));
    p.Write(mii::kControl,
            static_cast<std::uint16_t>(p.Peek(0) | mii::kControlRestartAutoNegotiation));
  });
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.Host().Clock().AdvanceBy(2'000'000);
  ASSERT_TRUE(bench.Phy(1).AutoNegotiationComplete());

  EXPECT_EQ(QueryLinkMode(bench), c.found);
  EXPECT_EQ(Bcr9AfterMediaProgramming(bench), c.found.duplex);
}

constexpr std::uint16_t kTx = mii::k100TxHalf | mii::k100TxFull;
constexpr std::uint16_t kAll = mii::k10And100Tx | mii::k100T4;

INSTANTIATE_TEST_SUITE_P(
    Table, Negotiated,
    testing::Values(
        NegotiatedCase{"TxHalfAndFull", mii::k10And100Tx, 0, mii::k10And100Tx, {100, 1}},
        // Bit 9 outranks bit 8 here, whatever the PHY itself chose.
        NegotiatedCase{"T4AlsoCommon", kAll, 0, kAll, {100, 0}},
        NegotiatedCase{"TxHalfOnly", mii::k10And100Tx, 0, mii::k10Half | mii::k100TxHalf, {100, 0}},
        NegotiatedCase{"TenFull", mii::k10And100Tx, 0, mii::k10Half | mii::k10Full, {10, 1}},
        NegotiatedCase{"TenHalf", mii::k10And100Tx, 0, mii::k10Half, {10, 0}},
        // Pause (bit 10), asymmetric pause (11) and the reserved bit 12 are not media: when
        // both sides have them, the link is still the 100BASE-TX one. Taken as the highest
        // they would give 10 Mbit/s half duplex, and BCR9 would then force half duplex on a
        // full-duplex link.
        NegotiatedCase{
            "PauseCommon", mii::k10And100Tx, mii::kPause, mii::k10And100Tx | mii::kPause, {100, 1}},
        NegotiatedCase{"AsymmetricPauseCommon",
                       mii::k10And100Tx,
                       mii::kPause | mii::kAsymmetricPause,
                       mii::k10And100Tx | mii::kPause | mii::kAsymmetricPause,
                       {100, 1}},
        NegotiatedCase{"ReservedBit12Common",
                       mii::k10And100Tx,
                       mii::kReserved12,
                       mii::k10And100Tx | mii::kReserved12,
                       {100, 1}},
        NegotiatedCase{"PauseCommonOverTxHalf",
                       mii::k10Half | mii::k100TxHalf,
                       mii::kPause,
                       kTx | mii::k10Half | mii::kPause,
                       {100, 0}},
        NegotiatedCase{"PauseCommonOverTenHalf",
                       mii::k10Half,
                       mii::kPause,
                       mii::k10Half | mii::kPause,
                       {10, 0}}),
    CaseName<NegotiatedCase>);

TEST(Negotiated, ReadsThePhyTheSetupConfigured) {
  // PHY 1 has no partner; PHY 2 has one with 10BASE-T only and is the one configured.
  LinkBench bench(Variant6Board({PhyAt(1, std::nullopt), PhyAt(2, mii::k10Half | mii::k10Full)}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.Host().Clock().AdvanceBy(2'000'000);
  const auto accesses = bench.Accesses([&] { EXPECT_EQ(QueryLinkMode(bench), (Found{10, 1})); });
  EXPECT_TRUE(
      FollowsLinkScript(accesses, {Reads(BcrN(33)), Reads(PhyReg(2, 1)),  // link
                                   Reads(BcrN(33)), ReadsLowByte(PhyReg(2, 1)), Reads(BcrN(33)),
                                   Reads(PhyReg(2, 4)), Reads(BcrN(33)), Reads(PhyReg(2, 5))}));
}

// ---- forced modes --------------------------------------------------------------------

struct ForcedCase {
  std::string name;
  ULONG external_phy;
  Found found;
};
void PrintTo(const ForcedCase& c, std::ostream* os) {
  *os << c.name;
}

class Forced : public testing::TestWithParam<ForcedCase> {};

TEST_P(Forced, IsReadBackFromThePhyControlRegister) {
  const ForcedCase& c = GetParam();
  LinkBench bench(Variant6Board({PhyAt(1)}), PciAt(1, {{"EXTPHY", Dword(c.external_phy)}}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.Host().Clock().AdvanceBy(1'000'000);
  ASSERT_TRUE(bench.Phy(1).LinkUp());
  ASSERT_FALSE(bench.Phy(1).AutoNegotiationComplete());

  const auto accesses = bench.Accesses([&] { EXPECT_EQ(QueryLinkMode(bench), c.found); });
  EXPECT_TRUE(FollowsLinkScript(
      accesses, {Reads(BcrN(33)), Reads(PhyReg(1, 1)), Reads(BcrN(33)), ReadsLowByte(PhyReg(1, 1)),
                 Reads(BcrN(33)), Reads(PhyReg(1, 0))}));
  EXPECT_EQ(Bcr9AfterMediaProgramming(bench), c.found.duplex);
}

INSTANTIATE_TEST_SUITE_P(Table, Forced,
                         testing::Values(ForcedCase{"Forced100Half1", 1, {100, 0}},
                                         ForcedCase{"Forced100Full2", 2, {100, 1}},
                                         ForcedCase{"Forced10Half3", 3, {10, 0}},
                                         ForcedCase{"Forced10Full4", 4, {10, 1}}),
                         CaseName<ForcedCase>);

// ---- no link -------------------------------------------------------------------------

struct NoLinkCase {
  std::string name;
  std::vector<hw::PhySpec> phys;
  ULONG fdup;          // configured "FDUP"; what media programming put into BCR9
  std::uint16_t bcr9;  // after initialization
  USHORT duplex;
};
void PrintTo(const NoLinkCase& c, std::ostream* os) {
  *os << c.name;
}

class NoLink : public testing::TestWithParam<NoLinkCase> {};

TEST_P(NoLink, Is10MbitsWithTheDuplexOfBcr9) {
  const NoLinkCase& c = GetParam();
  LinkBench bench(Variant6Board(c.phys), PciAt(1, {{"FDUP", Dword(c.fdup)}}));
  ASSERT_EQ(bench.InitializeStatus(), NDIS_STATUS_SUCCESS);
  bench.Cable().Pull();
  ASSERT_EQ(bench.Core().Bcr(9), c.bcr9);

  const auto accesses = bench.Accesses([&] {
    EXPECT_EQ(QueryLinkMode(bench), (Found{10, c.duplex}));
  });
  ASSERT_FALSE(accesses.empty());
  EXPECT_TRUE(FollowsLinkScript({accesses.end() - 1, accesses.end()}, {ReadsLowByte(BcrN(9))}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, NoLink,
    testing::Values(NoLinkCase{"HalfDuplexForced", {PhyAt(1)}, 1, 0x0000, 0},
                    NoLinkCase{"FullDuplexForced", {PhyAt(1)}, 3, 0x0001, 1},
                    NoLinkCase{"FdupChoice2", {PhyAt(1)}, 2, 0x0003, 1},
                    NoLinkCase{"NothingForced", {PhyAt(1)}, 0, 0x0000, 0},
                    // No PHY answers: all ones in its status register are no link either,
                    // not a negotiated link of whatever the all-ones abilities make.
                    NoLinkCase{"NoPhyFullDuplexForced", {}, 3, 0x0001, 1}),
    CaseName<NoLinkCase>);

}  // namespace
}  // namespace vr::test
