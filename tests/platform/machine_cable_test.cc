// The cables of a machine's adapters: pulled and put back from the machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "machine/machine.h"

namespace vr {
namespace {

using ::testing::ElementsAre;

MachineSpec TwoAdapters() {
  MachineSpec spec;
  hw::TarvoPciBoard board = hw::Board5302();
  // A renewed link now needs 1000 ticks of simulated time to negotiate, which gives a test room to
  // see the cable plugged in while the PHY still reports no link.
  board.phys[0].autonegotiation_delay = 1000;
  spec.pci.push_back(PciSlot{.device = 3, .board = board});
  spec.legacy.push_back(hw::LegacyBoard{.kind = hw::LegacyBoardKind::Isa, .io_base = 0x300});
  return spec;
}

TEST(MachineCable, APciCableTakesThePortAndThePhyDownAndBackTogether) {
  Machine machine(TwoAdapters());
  hw::Cable& cable = machine.PciCable(0);
  hw::MiiPhy& phy = *machine.PciController(0).Mii().At(1);
  ASSERT_TRUE(machine.Wire().LinkUp(cable.Port()));
  ASSERT_TRUE(phy.LinkUp());

  cable.Pull();
  EXPECT_FALSE(machine.Wire().LinkUp(cable.Port()));
  EXPECT_FALSE(machine.PciController(0).CablePlugged());
  EXPECT_FALSE(phy.LinkUp());
  EXPECT_TRUE(machine.Wire().LinkUp(machine.LegacyCable(0).Port()));  // the other adapter's

  cable.Plug();
  EXPECT_TRUE(machine.Wire().LinkUp(cable.Port()));
  // The port comes up at once, the PHY only after its negotiation. The advance below equals the
  // delay set in TwoAdapters; a shorter one would leave the mode undecided.
  EXPECT_FALSE(phy.LinkUp());
  machine.Clock().AdvanceBy(1000);
  EXPECT_EQ(phy.Mode(), (hw::LinkMode{100, true}));
}

TEST(MachineCable, ALegacyCableDrivesTheControllersOwnPort) {
  Machine machine(TwoAdapters());
  hw::Cable& cable = machine.LegacyCable(0);
  cable.Pull();
  EXPECT_FALSE(machine.Wire().LinkUp(cable.Port()));
  EXPECT_FALSE(machine.LegacyController(0).Core().LinkUp());
  EXPECT_TRUE(machine.Wire().LinkUp(machine.PciCable(0).Port()));
  cable.Plug();
  EXPECT_TRUE(machine.LegacyController(0).Core().LinkUp());
}

TEST(MachineCable, APhyComplaintIsAViolationAtTheEnd) {
  Machine machine(TwoAdapters());
  hw::TarvoCore& core = machine.PciController(0).Core();
  // RAP selects the register that the next BDP write reaches, so each pair must stay in this
  // order. Register 33 takes the PHY address shifted left by five, plus the PHY register: 0x0022
  // is PHY 1, register 2. Register 34 then carries the data to it.
  core.WindowWrite(hw::TarvoCore::kRap, 2, 33);
  core.WindowWrite(hw::TarvoCore::kBdp, 2, 0x0022);
  core.WindowWrite(hw::TarvoCore::kRap, 2, 34);
  core.WindowWrite(hw::TarvoCore::kBdp, 2, 0x1234);
  // The violations are read after the final checks, and the label passed here becomes the prefix
  // of the message.
  machine.FinalChecks("test");
  EXPECT_THAT(machine.Checks().Violations(),
              ElementsAre("test: PCI controller in slot 3: PHY 1: write of 0x1234 to register 2 "
                          "(identifier), which is read only"));
}

}  // namespace
}  // namespace vr
