/*
 * Checks how a MiiBus routes management reads, writes and link queries to the PHY at the given
 * address. An address with no PHY reads as 0xFFFF, swallows writes and reports no link. A cable
 * change is made on the bus and reaches both PHYs on it, while each PHY keeps its own registers
 * and its own latched link failure.
 */
#include "phy/mii_bus.h"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vr::hw {
namespace {

PhySpec At(std::uint8_t address, std::uint16_t identifier1) {
  PhySpec spec;
  spec.address = address;
  spec.identifier1 = identifier1;
  spec.autonegotiation_delay = 1000;
  return spec;
}

TEST(MiiBus, NoPhyAnswersAnywhereOnAnEmptyBus) {
  VirtualClock clock;
  MiiBus bus(clock);
  for (std::uint8_t address = 0; address < 32; ++address) {
    for (std::uint8_t reg : std::initializer_list<std::uint8_t>{0, 1, 2, 19}) {
      EXPECT_EQ(bus.MiiRead(address, reg), 0xFFFF) << "PHY " << int{address} << " reg " << int{reg};
    }
    bus.MiiWrite(address, 0, 0x0400);
    EXPECT_FALSE(bus.MiiLinkUp(address));
  }
  EXPECT_TRUE(bus.Empty());
}

TEST(MiiBus, APhyAtAddressTwoAloneLeavesAddressOneSilent) {
  VirtualClock clock;
  MiiBus bus(clock);
  MiiPhy& phy = bus.Add(At(2, 0x1234));
  EXPECT_EQ(bus.MiiRead(1, 2), 0xFFFF);
  EXPECT_EQ(bus.MiiRead(1, 1), 0xFFFF);
  EXPECT_EQ(bus.MiiRead(2, 2), 0x1234);
  EXPECT_EQ(bus.MiiRead(2, 1), 0x782D);
  bus.MiiWrite(1, 0, 0x0400);  // isolate, to nobody
  // Still the reset value, so the write to address 1 did not spill over to the PHY at 2.
  EXPECT_EQ(phy.Read(0), 0x3000);
  bus.MiiWrite(2, 0, 0x3400);
  EXPECT_EQ(phy.Read(0), 0x3400);
  EXPECT_FALSE(bus.MiiLinkUp(1));
  EXPECT_TRUE(bus.MiiLinkUp(2));
  EXPECT_EQ(bus.At(1), nullptr);
  EXPECT_EQ(bus.At(2), &phy);
}

TEST(MiiBus, TwoPhysAnswerEachAtItsOwnAddress) {
  VirtualClock clock;
  MiiBus bus(clock);
  bus.Add(At(1, 0x7810));
  bus.Add(At(2, 0x0022));
  EXPECT_EQ(bus.MiiRead(1, 2), 0x7810);
  EXPECT_EQ(bus.MiiRead(2, 2), 0x0022);
  bus.MiiWrite(1, 19, 0x0004);
  EXPECT_EQ(bus.MiiRead(1, 19), 0x0004);
  EXPECT_EQ(bus.MiiRead(2, 19), 0x0000);
  // A second PHY at an occupied address is refused, and the bus keeps the two it had.
  EXPECT_THROW(bus.Add(At(1, 0x0001)), std::invalid_argument);
  EXPECT_EQ(bus.Phys().size(), 2u);
}

TEST(MiiBus, TheLinkWatchLeavesTheLatchToManagementReads) {
  VirtualClock clock;
  MiiBus bus(clock);
  bus.Add(At(1, 0x0001));
  bus.Add(At(2, 0x0002));
  bus.SetCablePlugged(false);
  EXPECT_FALSE(bus.MiiLinkUp(1));
  EXPECT_FALSE(bus.MiiLinkUp(2));
  bus.SetCablePlugged(true);
  // Replugging starts a new negotiation, so the link returns only after the delay of 1000 that At
  // sets.
  clock.AdvanceBy(1000);
  EXPECT_TRUE(bus.MiiLinkUp(1));
  EXPECT_TRUE(bus.MiiLinkUp(2));
  EXPECT_EQ(bus.MiiRead(1, 1), 0x7829);  // the failure, latched until this read
  EXPECT_EQ(bus.MiiRead(1, 1), 0x782D);
  // Reading PHY 1 twice has not cleared the latch of PHY 2.
  EXPECT_EQ(bus.MiiRead(2, 1), 0x7829);
}

}  // namespace
}  // namespace vr::hw
