// A machine with several wires: each board's cable goes to the wire its description names,
// each wire keeps its own speed, and frames stay on the wire they were sent on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "machine/machine.h"
#include "wire/endpoint.h"

namespace vr {
namespace {

using ::testing::IsEmpty;

// The wire numbers are deliberately out of step with the slot order: slot 1 is on wire 2, slot 2
// and board 0x300 share wire 1, and board 0x320 is on wire 0. A mix-up of index and wire then
// shows in the tests.
MachineSpec ThreeWires() {
  MachineSpec spec;
  spec.wires = {WireSpec{.mbps = 10}, WireSpec{.mbps = 100}, WireSpec{.mbps = 10}};
  spec.pci = {PciSlot{.device = 1, .board = {}, .wire = 2},
              PciSlot{.device = 2, .board = {}, .wire = 1}};
  spec.legacy = {hw::LegacyBoard{.io_base = 0x300}, hw::LegacyBoard{.io_base = 0x320}};
  spec.legacy_wires = {1};  // the second board is not listed: wire 0
  return spec;
}

TEST(MachineWires, EachCableGoesToTheWireItsSlotNames) {
  Machine machine(ThreeWires());
  ASSERT_EQ(machine.WireCount(), 3u);
  EXPECT_TRUE(machine.Wire(2).Attached(machine.PciCable(0).Port()));
  EXPECT_EQ(machine.Wire(2).PortName(machine.PciCable(0).Port()), "slot 1");
  EXPECT_EQ(machine.Wire(1).PortName(machine.PciCable(1).Port()), "slot 2");
  EXPECT_EQ(machine.Wire(1).PortName(machine.LegacyCable(0).Port()), "board 0x300");
  EXPECT_EQ(machine.Wire(0).PortName(machine.LegacyCable(1).Port()), "board 0x320");
  // Wire() without a number is wire 0, the same object and not a copy.
  EXPECT_EQ(&machine.Wire(), &machine.Wire(0));
  EXPECT_THROW(machine.Wire(3), std::out_of_range);
}

TEST(MachineWires, EachWireHasItsSpeedAndItsControllersTakeIt) {
  Machine machine(ThreeWires());
  EXPECT_EQ(machine.Wire(0).SpeedMbps(), 10u);
  EXPECT_EQ(machine.Wire(1).SpeedMbps(), 100u);
  // Controllers are numbered by their place in the description, not by slot: controller 1 is the
  // board in slot 2, on the 100 Mb/s wire.
  EXPECT_EQ(machine.PciController(1).Core().LinkSpeedMbps(), 100u);
  EXPECT_EQ(machine.PciController(0).Core().LinkSpeedMbps(), 10u);
  EXPECT_EQ(machine.LegacyController(0).Core().LinkSpeedMbps(), 100u);
}

TEST(MachineWires, AFrameStaysOnTheWireItWasSentOn) {
  Machine machine(ThreeWires());
  hw::Endpoint near(machine.Wire(1), "near");
  hw::Endpoint far(machine.Wire(0), "far");
  // All bytes are 0xFF, so the destination is broadcast and the far endpoint could not ignore the
  // frame as addressed to another station. With the four FCS bytes appended, the 60 bytes make the
  // Ethernet minimum of 64.
  std::vector<std::uint8_t> frame(60, 0xFF);
  ASSERT_TRUE(near.Inject(frame, hw::Endpoint::Fcs::kAppend).has_value());
  machine.Clock().AdvanceBy(1000);
  ASSERT_EQ(machine.Wire(1).Crossings().size(), 1u);
  EXPECT_EQ(machine.Wire(1).Crossings()[0].source, "near");
  EXPECT_THAT(machine.Wire(0).Crossings(), IsEmpty());
  EXPECT_THAT(far.Received(), IsEmpty());
}

TEST(MachineWires, WithoutWiresTheMachineHasOneAtTheConfiguredSpeed) {
  MachineSpec spec;
  // This speed applies when the list of wires is empty, as it is here.
  spec.wire_mbps = 100;
  spec.pci = {PciSlot{.device = 4}};
  Machine machine(spec);
  ASSERT_EQ(machine.WireCount(), 1u);
  EXPECT_EQ(machine.Wire().SpeedMbps(), 100u);
  EXPECT_TRUE(machine.Wire().Attached(machine.PciCable(0).Port()));
}

TEST(MachineWires, ABoardOnAWireTheMachineLacksIsRefusedByName) {
  struct Case {
    MachineSpec spec;
    const char* message;
  };
  MachineSpec pci;
  // With no wires listed the machine has only wire 0, so 1 is the first number out of range.
  pci.pci = {PciSlot{.device = 3, .board = {}, .wire = 1}};
  MachineSpec legacy;
  legacy.wires = {WireSpec{}, WireSpec{}};
  legacy.legacy = {hw::LegacyBoard{.io_base = 0x340}};
  // Two wires are numbered 0 and 1, so 2 is one too far. The legacy list is matched to the boards
  // by position.
  legacy.legacy_wires = {2};
  std::vector<Case> cases = {
      {pci, "PCI slot 3: wire 1, but the machine has 1 wire(s)"},
      {legacy, "legacy board 0x340: wire 2, but the machine has 2 wire(s)"},
  };
  for (const Case& c : cases) {
    // The exception is caught by hand because its whole text is compared, and that text must name
    // the board and the wire. The failure line is reached only when the constructor accepts the
    // description.
    try {
      Machine machine(c.spec);
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace vr
