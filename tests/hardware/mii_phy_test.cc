/*
 * Drives a simulated PHY through its management registers and a virtual clock, and checks the link
 * that results. A PHY starts with its link already settled; after that, a write to register 0, a
 * cable change or a new partner can drop the link at once and schedule one event that brings it
 * back after the negotiation or forced-link delay. Time moves only through AdvanceBy, so the tests
 * can stop one tick short of the change. Reading register 1 has a side effect, as it releases a
 * latched link failure, so the number and order of those reads matter throughout.
 */
#include "phy/mii_phy.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two delays differ, so a link that comes up after the wrong one is noticed.
constexpr Microseconds kNegotiation = 2000;
constexpr Microseconds kForced = 300;

// Leaving out the partner means a partner with all four 10/100 technologies, not an absent one. A
// test that wants no partner resets spec.partner on the returned value.
PhySpec Spec(std::uint16_t technologies = 0x01E0, std::optional<LinkPartner> partner = {}) {
  PhySpec spec;
  spec.technologies = technologies;
  spec.partner = partner ? partner : LinkPartner{0x01E0};
  spec.autonegotiation_delay = kNegotiation;
  spec.forced_link_delay = kForced;
  return spec;
}

// Register values as a PHY reads after power-on, by clause 22 bit positions.
struct PowerOnCase {
  const char* name;
  std::uint16_t technologies;
  bool partner;
  // Status is a sum of bits: 0x782D is 0x7800 for the four 10/100 abilities, 0x20 negotiation
  // complete, 0x08 negotiation ability, 0x04 link and 0x01 extended capability. T4 adds 0x8000.
  // With 10 Mbit/s only and no link, 0x1800 + 0x08 + 0x01 = 0x1809.
  std::uint16_t control, status, advertisement, partner_ability;
};

class PowerOn : public ::testing::TestWithParam<PowerOnCase> {};

TEST_P(PowerOn, RegistersReadTheirResetValues) {
  const PowerOnCase& c = GetParam();
  VirtualClock clock;
  PhySpec spec = Spec(c.technologies);
  if (!c.partner) spec.partner.reset();
  MiiPhy phy(clock, spec);
  EXPECT_EQ(phy.Read(0), c.control);
  EXPECT_EQ(phy.Read(1), c.status);
  EXPECT_EQ(phy.Read(2), 0x0056);
  EXPECT_EQ(phy.Read(3), 0x5201);
  EXPECT_EQ(phy.Read(4), c.advertisement);
  EXPECT_EQ(phy.Read(5), c.partner_ability);
  EXPECT_EQ(phy.Read(19), 0x0000);
  EXPECT_EQ(phy.Read(6), 0x0000);
  EXPECT_EQ(phy.Read(31), 0x0000);
  // Nothing is scheduled at construction: with a partner present, the status read above already
  // shows link and completion although the clock has not moved.
  EXPECT_EQ(clock.PendingEvents(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PowerOn,
    ::testing::Values(
        // 100 speed select and AN enable; 10/100 half/full abilities, AN ability, AN complete,
        // link, extended capability; selector 1 and the four technologies; the partner's page
        // with acknowledge.
        PowerOnCase{"TenAndHundred", 0x01E0, true, 0x3000, 0x782D, 0x01E1, 0x41E1},
        PowerOnCase{"WithT4", 0x03E0, true, 0x3000, 0xF82D, 0x03E1, 0x41E1},
        // No 100 Mbit/s technology: speed select 0. No partner: no link, no page.
        PowerOnCase{"TenOnlyNoPartner", 0x0060, false, 0x1000, 0x1809, 0x0061, 0x0000}),
    [](const auto& test) { return std::string(test.param.name); });

// Negotiation against chosen partners: the highest common technology by the clause 28
// priority, and the partner's page in register 5.
struct NegotiationCase {
  const char* name;
  std::uint16_t technologies;
  std::uint16_t partner;
  // Empty keeps the advertisement the PHY builds from its own technologies.
  std::optional<std::uint16_t> advertisement;  // written before the restart
  std::optional<LinkMode> mode;
  // The partner's word with acknowledge (0x4000) and selector 1 added, so 0x0020 reads as 0x4021.
  // It stays 0 when the two ends share no technology.
  std::uint16_t partner_ability;
  std::uint16_t status;
};

class Negotiation : public ::testing::TestWithParam<NegotiationCase> {};

TEST_P(Negotiation, EndsInTheHighestCommonTechnology) {
  const NegotiationCase& c = GetParam();
  VirtualClock clock;
  MiiPhy phy(clock, Spec(c.technologies, LinkPartner{c.partner}));
  // This has to come before the restart, because writing register 4 does not start a negotiation
  // by itself.
  if (c.advertisement) phy.Write(4, *c.advertisement);
  phy.Write(0, 0x1200);  // auto-negotiation enable, restart
  // The restart drops the link and clears the partner's page at once, before any time passes.
  EXPECT_FALSE(phy.LinkUp());
  EXPECT_EQ(phy.Read(5), 0x0000);
  clock.AdvanceBy(kNegotiation);
  EXPECT_EQ(phy.Mode(), c.mode);
  EXPECT_EQ(phy.Read(5), c.partner_ability);
  phy.Read(1);  // the failure of the restart, latched
  EXPECT_EQ(phy.Read(1), c.status);
}

// The mode comes from the technology bits set in both words. In PauseAndReserved, 0x1DE1 and
// 0x1C20 share 0x1C20, whose only technology bit is 0x0020, so the result is 10 half; register 5
// still shows the whole page, 0x1C20 + 0x4001 = 0x5C21. In TxFullOverT4, the partner's 0x0380
// offers T4 (0x0200), TX full (0x0100) and TX half (0x0080), and TX full wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, Negotiation,
    ::testing::Values(
        NegotiationCase{"TenHalf", 0x01E0, 0x0020, {}, LinkMode{10, false}, 0x4021, 0x782D},
        NegotiationCase{"TenFull", 0x01E0, 0x0060, {}, LinkMode{10, true}, 0x4061, 0x782D},
        NegotiationCase{"HundredHalf", 0x01E0, 0x0080, {}, LinkMode{100, false}, 0x4081, 0x782D},
        NegotiationCase{"HundredFull", 0x01E0, 0x0180, {}, LinkMode{100, true}, 0x4181, 0x782D},
        // 100BASE-TX full duplex ranks above 100BASE-T4.
        NegotiationCase{"TxFullOverT4", 0x03E0, 0x0380, {}, LinkMode{100, true}, 0x4381, 0xF82D},
        NegotiationCase{"T4OverTxHalf", 0x03E0, 0x0280, {}, LinkMode{100, false}, 0x4281, 0xF82D},
        // A PHY without T4 ignores the partner's.
        NegotiationCase{"T4NotOurs", 0x01E0, 0x0220, {}, LinkMode{10, false}, 0x4221, 0x782D},
        // Pause, asymmetric pause and bit 12 are carried in the page; they choose no mode.
        NegotiationCase{"PauseAndReserved", 0x01E0, 0x1C20, 0x1DE1, LinkMode{10, false}, 0x5C21,
                        0x782D},
        // The advertisement counts: 10BASE-T half duplex only.
        NegotiationCase{"OwnAdvertisement", 0x01E0, 0x01E0, 0x0021, LinkMode{10, false}, 0x41E1,
                        0x782D},
        // Nothing in common: no link, negotiation never completes.
        NegotiationCase{"NothingCommon", 0x0060, 0x0100, {}, std::nullopt, 0x0000, 0x1809}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MiiPhy, NegotiationTakesItsDelayOnTheClock) {
  VirtualClock clock;
  MiiPhy phy(clock, Spec());
  // Moves the clock off zero, so that the delay is shown to count from the write and not from the
  // start of the clock.
  clock.AdvanceBy(100);
  phy.Write(0, 0x3200);
  EXPECT_TRUE(phy.LinkPending());
  EXPECT_EQ(phy.Read(1), 0x7809);  // abilities, AN ability, extended: no link, not complete
  // One tick before the end nothing may have changed; the single tick below completes the
  // negotiation.
  clock.AdvanceBy(kNegotiation - 1);
  EXPECT_EQ(phy.Read(1), 0x7809);
  EXPECT_FALSE(phy.AutoNegotiationComplete());
  clock.AdvanceBy(1);
  // The first read after the link returns already shows it, because the two reads made while it
  // was down used up the latched failure.
  EXPECT_EQ(phy.Read(1), 0x782D);
  EXPECT_EQ(phy.Mode(), (LinkMode{100, true}));
  EXPECT_FALSE(phy.LinkPending());
  EXPECT_EQ(phy.Read(0), 0x3000);  // restart reads 0
}

TEST(MiiPhy, LinkStatusLatchesLowUntilRegisterOneIsRead) {
  VirtualClock clock;
  MiiPhy phy(clock, Spec());
  EXPECT_EQ(phy.Read(1), 0x782D);
  EXPECT_EQ(phy.Read(1), 0x782D);

  // The cable is out for no time at all on the clock, yet the drop must still be latched.
  phy.SetCablePlugged(false);
  phy.SetCablePlugged(true);
  clock.AdvanceBy(kNegotiation);
  EXPECT_TRUE(phy.LinkUp());
  EXPECT_EQ(phy.Peek(1), 0x7829);  // link back, but the failure was never read
  EXPECT_EQ(phy.Peek(1), 0x7829);  // a peek does not clear it
  EXPECT_EQ(phy.Read(1), 0x7829);
  EXPECT_EQ(phy.Read(1), 0x782D);

  // A failure read while the link is down: the bit follows the link once it returns.
  phy.SetCablePlugged(false);
  EXPECT_EQ(phy.Read(1), 0x7809);
  // A second read does not help here: the latch is released, but the link itself is still down.
  EXPECT_EQ(phy.Read(1), 0x7809);
  phy.SetCablePlugged(true);
  clock.AdvanceBy(kNegotiation);
  EXPECT_EQ(phy.Read(1), 0x782D);
}

// Forced modes from register 0: the link comes up in the written speed and duplex when
// both ends have that speed.
struct ForcedCase {
  const char* name;
  std::uint16_t control;
  std::uint16_t partner;
  std::optional<LinkMode> mode;
  std::uint16_t status;
};

class Forced : public ::testing::TestWithParam<ForcedCase> {};

// Most cases begin with a negotiated link. HundredFull even asks for the mode already in use, and
// the link must still drop and come back after the forced delay.
TEST_P(Forced, LinkComesUpInTheWrittenMode) {
  const ForcedCase& c = GetParam();
  VirtualClock clock;
  MiiPhy phy(clock, Spec(0x01E0, LinkPartner{c.partner}));
  phy.Write(0, c.control);
  EXPECT_FALSE(phy.LinkUp());
  // Besides checking the status, this read releases the latch, so that the single read after the
  // delay shows the link as it then is.
  EXPECT_EQ(phy.Read(1), 0x7809);
  clock.AdvanceBy(kForced - 1);
  EXPECT_FALSE(phy.LinkUp());
  clock.AdvanceBy(1);
  EXPECT_EQ(phy.Mode(), c.mode);
  // With a link this is 0x7809 + 0x04 = 0x780D. The completion bit 0x20 stays clear, since no
  // negotiation took place.
  EXPECT_EQ(phy.Read(1), c.status);
  EXPECT_EQ(phy.Read(0), c.control);
  EXPECT_EQ(phy.Read(5), 0x0000);
}

// In the control word, 0x2000 selects 100 Mbit/s and 0x0100 full duplex. HundredToATenPartner asks
// for 100 with 0x2100, but the partner's 0x0060 holds only the two 10 Mbit/s technologies, so no
// link comes up.
INSTANTIATE_TEST_SUITE_P(
    Cases, Forced,
    ::testing::Values(ForcedCase{"HundredFull", 0x2100, 0x01E0, LinkMode{100, true}, 0x780D},
                      ForcedCase{"HundredHalf", 0x2000, 0x01E0, LinkMode{100, false}, 0x780D},
                      ForcedCase{"TenFull", 0x0100, 0x01E0, LinkMode{10, true}, 0x780D},
                      ForcedCase{"TenHalf", 0x0000, 0x01E0, LinkMode{10, false}, 0x780D},
                      // The duplex is the PHY's own; the partner's is not checked.
                      ForcedCase{"FullToAHalfPartner", 0x0100, 0x0020, LinkMode{10, true}, 0x780D},
                      ForcedCase{"HundredToATenPartner", 0x2100, 0x0060, std::nullopt, 0x7809},
                      ForcedCase{"TenToAHundredPartner", 0x0000, 0x0180, std::nullopt, 0x7809},
                      // Forced 100 Mbit/s is 100BASE-TX: a T4-only partner gives no link.
                      ForcedCase{"HundredToT4", 0x2000, 0x0200, std::nullopt, 0x7809}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(MiiPhy, OnlyAChangeThatConcernsTheLinkStartsItOver) {
  VirtualClock clock;
  MiiPhy phy(clock, Spec());
  // Auto-negotiation on: the forced speed and duplex, isolate and loopback change nothing.
  phy.Write(0, 0x1100);
  phy.Write(0, 0x3400);
  phy.Write(0, 0x7000);
  EXPECT_TRUE(phy.LinkUp());
  EXPECT_FALSE(phy.LinkPending());
  EXPECT_EQ(phy.Read(0), 0x7000);
  // A link that had dipped during the three writes would leave its failure latched and read 0x7829
  // here.
  EXPECT_EQ(phy.Read(1), 0x782D);

  phy.Write(0, 0x0000);  // forced 10 half
  clock.AdvanceBy(kForced);
  EXPECT_EQ(phy.Mode(), (LinkMode{10, false}));
  phy.Write(0, 0x0400);  // isolate
  phy.Write(0, 0x0200);  // restart without auto-negotiation means nothing
  EXPECT_TRUE(phy.LinkUp());
  // The last write also cleared isolate, and the restart bit is not kept, so the register reads 0.
  EXPECT_EQ(phy.Read(0), 0x0000);
  phy.Write(0, 0x2000);  // forced 100 half: down at once, up after the delay
  EXPECT_FALSE(phy.LinkUp());
  clock.AdvanceBy(kForced);
  EXPECT_EQ(phy.Mode(), (LinkMode{100, false}));
  phy.Write(0, 0x3000);  // auto-negotiation on again
  EXPECT_FALSE(phy.LinkUp());
  clock.AdvanceBy(kNegotiation);
  EXPECT_EQ(phy.Mode(), (LinkMode{100, true}));
}

TEST(MiiPhy, ResetRestoresTheRegistersAndNegotiatesAgain) {
  VirtualClock clock;
  PhySpec spec = Spec();
  // A reset value other than 0 lets the test tell a restored register 19 from one that was merely
  // cleared.
  spec.vendor_reset = 0x0004;
  MiiPhy phy(clock, spec);
  phy.Write(4, 0x0021);
  phy.Write(19, 0x1230);
  phy.Write(0, 0x0500);  // forced 10 full, isolated
  clock.AdvanceBy(kForced);
  ASSERT_EQ(phy.Mode(), (LinkMode{10, true}));

  // Reset (0x8000) wins over the duplex bit written with it: register 0 returns to 0x3000, and the
  // reset bit already reads 0.
  phy.Write(0, 0x8100);
  EXPECT_EQ(phy.Read(0), 0x3000);
  EXPECT_EQ(phy.Read(4), 0x01E1);
  EXPECT_EQ(phy.Read(19), 0x0004);
  // Unlike construction, a reset leaves the link down until a full negotiation delay has passed.
  EXPECT_FALSE(phy.LinkUp());
  clock.AdvanceBy(kNegotiation);
  EXPECT_EQ(phy.Mode(), (LinkMode{100, true}));
}

TEST(MiiPhy, PowerDownTakesTheLinkAwayUntilItIsCleared) {
  VirtualClock clock;
  MiiPhy phy(clock, Spec());
  // Power down is bit 0x0800, added to the usual 0x3000.
  phy.Write(0, 0x3800);
  EXPECT_FALSE(phy.LinkUp());
  // No event is waiting, which is why even ten times the delay brings no link.
  EXPECT_FALSE(phy.LinkPending());
  clock.AdvanceBy(10 * kNegotiation);
  phy.Read(1);
  EXPECT_EQ(phy.Read(1), 0x7809);
  EXPECT_EQ(phy.Read(0), 0x3800);
  EXPECT_EQ(phy.Read(2), 0x0056);  // management still answers

  phy.Write(0, 0x3000);
  EXPECT_TRUE(phy.LinkPending());
  clock.AdvanceBy(kNegotiation);
  EXPECT_EQ(phy.Read(1), 0x782D);
}

TEST(MiiPhy, IdentifierAndVendorRegisterAreTheBoardsOwn) {
  VirtualClock clock;
  PhySpec spec = Spec();
  spec.identifier1 = 0x7810;
  spec.identifier2 = 0x0003;
  spec.vendor_reset = 0x0004;
  MiiPhy phy(clock, spec);
  EXPECT_EQ(phy.Read(2), 0x7810);
  EXPECT_EQ(phy.Read(3), 0x0003);
  EXPECT_EQ(phy.Read(19), 0x0004);
  // Clears and then sets one bit by read-modify-write, as a driver would. Register 19 simply
  // stores the value, and neither write disturbs the link or raises a complaint.
  phy.Write(19, static_cast<std::uint16_t>(phy.Read(19) & ~0x0004));
  EXPECT_EQ(phy.Read(19), 0x0000);
  phy.Write(19, static_cast<std::uint16_t>(phy.Read(19) | 0x0004));
  EXPECT_EQ(phy.Read(19), 0x0004);
  EXPECT_TRUE(phy.LinkUp());
  EXPECT_FALSE(phy.LinkPending());
  EXPECT_THAT(phy.Complaints(), IsEmpty());
}

TEST(MiiPhy, AdvertisementIsWritableExceptItsReservedBit) {
  VirtualClock clock;
  MiiPhy phy(clock, Spec());
  // The reserved bit is 0x4000, so 0xFFFF is stored as 0xBFFF.
  phy.Write(4, 0xFFFF);
  EXPECT_EQ(phy.Read(4), 0xBFFF);
  EXPECT_TRUE(phy.LinkUp());  // counts at the next negotiation only
}

TEST(MiiPhy, WritesToReadOnlyOrMissingRegistersAreComplaints) {
  VirtualClock clock;
  MiiPhy phy(clock, Spec());
  // Register 7 stands for those the PHY lacks. The writes are dropped, not thrown, and each leaves
  // one complaint, in the order written; the reads that follow add none.
  for (std::uint8_t reg : std::initializer_list<std::uint8_t>{1, 2, 3, 5, 7}) {
    phy.Write(reg, 0x1234);
  }
  EXPECT_EQ(phy.Read(1), 0x782D);
  EXPECT_EQ(phy.Read(2), 0x0056);
  EXPECT_EQ(phy.Read(3), 0x5201);
  EXPECT_EQ(phy.Read(5), 0x41E1);
  EXPECT_EQ(phy.Read(7), 0x0000);
  EXPECT_THAT(phy.Complaints(),
              ElementsAre("PHY 1: write of 0x1234 to register 1 (status), which is read only",
                          "PHY 1: write of 0x1234 to register 2 (identifier), which is read only",
                          "PHY 1: write of 0x1234 to register 3 (identifier), which is read only",
                          "PHY 1: write of 0x1234 to register 5 (link partner ability), which "
                          "is read only",
                          "PHY 1: write of 0x1234 to register 7, which the PHY does not have"));
}

TEST(MiiPhy, ThePartnerDecidesWhetherThereIsALink) {
  VirtualClock clock;
  PhySpec spec = Spec();
  spec.partner.reset();
  MiiPhy phy(clock, spec);
  EXPECT_FALSE(phy.LinkUp());
  // Giving the PHY a partner starts a negotiation by itself, with no register write.
  phy.SetPartner(LinkPartner{0x0040});
  clock.AdvanceBy(kNegotiation);
  EXPECT_EQ(phy.Mode(), (LinkMode{10, true}));
  EXPECT_EQ(phy.Read(5), 0x4041);
  // Removing the partner takes effect at once: the link drops, its page is cleared and no new
  // attempt is scheduled.
  phy.SetPartner(std::nullopt);
  EXPECT_FALSE(phy.LinkUp());
  EXPECT_FALSE(phy.LinkPending());
  EXPECT_EQ(phy.Read(5), 0x0000);
}

TEST(MiiPhy, PullingTheCableMidNegotiationCancelsIt) {
  VirtualClock clock;
  MiiPhy phy(clock, Spec());
  phy.Write(0, 0x1200);
  clock.AdvanceBy(kNegotiation / 2);
  phy.SetCablePlugged(false);
  // The event is taken off the clock, not left to fire and be ignored.
  EXPECT_EQ(clock.PendingEvents(), 0u);
  // Passes the moment when the interrupted negotiation would have ended.
  clock.AdvanceBy(kNegotiation);
  EXPECT_FALSE(phy.LinkUp());
  // Replugging starts over with the full delay, not with the half that was left.
  phy.SetCablePlugged(true);
  clock.AdvanceBy(kNegotiation - 1);
  EXPECT_FALSE(phy.LinkUp());
  clock.AdvanceBy(1);
  EXPECT_TRUE(phy.LinkUp());
}

TEST(MiiPhy, ADelayOfZeroBringsTheLinkUpInsideTheCall) {
  VirtualClock clock;
  PhySpec spec = Spec();
  // With no delay the link is restored before SetCablePlugged or Write returns, so no clock step
  // is needed and no event is left behind.
  spec.autonegotiation_delay = 0;
  spec.forced_link_delay = 0;
  MiiPhy phy(clock, spec);
  phy.SetCablePlugged(false);
  phy.SetCablePlugged(true);
  EXPECT_EQ(phy.Mode(), (LinkMode{100, true}));
  phy.Write(0, 0x0100);
  EXPECT_EQ(phy.Mode(), (LinkMode{10, true}));
  EXPECT_EQ(clock.PendingEvents(), 0u);
}

TEST(MiiPhy, DestroyingItCancelsItsPendingEvent) {
  VirtualClock clock;
  {
    MiiPhy phy(clock, Spec());
    phy.Write(0, 0x1200);
    EXPECT_EQ(clock.PendingEvents(), 1u);
  }
  EXPECT_EQ(clock.PendingEvents(), 0u);
  // Runs past the time of the cancelled event; had it stayed on the clock, it would now act on a
  // destroyed PHY.
  clock.AdvanceBy(kNegotiation);
}

TEST(MiiPhy, ImpossibleSpecsAndRegisterNumbersThrow) {
  VirtualClock clock;
  PhySpec address = Spec();
  // Addresses run from 0 to 31, so 32 is the first one refused.
  address.address = 32;
  EXPECT_THROW(MiiPhy(clock, address), std::invalid_argument);
  PhySpec technologies = Spec();
  // 0x0400 is a pause bit and not a technology. The T4 bit, 0x0200, is the highest one accepted in
  // these tests.
  technologies.technologies = 0x0400;
  EXPECT_THROW(MiiPhy(clock, technologies), std::invalid_argument);
  // A partner is given without its selector, which the PHY adds itself in register 5, so a word
  // with bit 0 set is refused.
  EXPECT_THROW(MiiPhy(clock, Spec(0x01E0, LinkPartner{0x0001})), std::invalid_argument);
  MiiPhy phy(clock, Spec());
  // SetPartner checks its argument too, so a bad word cannot get in after construction.
  EXPECT_THROW(phy.SetPartner(LinkPartner{0x2000}), std::invalid_argument);
  // Register numbers also end at 31. An impossible number throws, while a write to a possible but
  // absent register is only a complaint.
  EXPECT_THROW(phy.Read(32), std::invalid_argument);
  EXPECT_THROW(phy.Write(32, 0), std::invalid_argument);
}

}  // namespace
}  // namespace vr::hw
