// The south bridge's power-management function on a machine: found by configuration
// mechanism #1 through ports 0xCF8/0xCFC, its block reached by port I/O at the base the
// firmware gave it.
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

#include "machine/machine.h"

namespace vr {
namespace {

// The controller in slot 3 is present in each machine built here, so device 3, function 0 is
// already taken.
MachineSpec WithChipset(std::uint8_t device, std::uint8_t function) {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{.device = 3});
  spec.chipset = ChipsetSlot{.device = device, .function = function};
  return spec;
}

std::uint32_t ConfigDword(Machine& machine, std::uint32_t bus, std::uint32_t devfn,
                          std::uint32_t offset) {
  // Bit 31 enables the configuration cycle; the bus starts at bit 16 and devfn at bit 8. Devfn
  // 0x3B with offset 0x40 gives 0x80003B40. The address must be written before the data port is
  // read, and the offset must be a multiple of four.
  machine.Bus().PortWrite(0xCF8, 4, 0x80000000u | (bus << 16) | (devfn << 8) | offset);
  return machine.Bus().PortRead(0xCFC, 4);
}

TEST(MachineChipset, MechanismOneFindsTheFunctionWhereTheDescriptionPutIt) {
  struct Case {
    std::uint8_t device, function;
    std::uint32_t devfn;
  };
  // Devfn is the device shifted left by three, plus the function: 7 and 3 give 0x3B, 31 and 7 give
  // 0xFF. The cases include both ends of the range.
  for (const Case& c : {Case{7, 3, 0x3B}, Case{0, 0, 0x00}, Case{31, 7, 0xFF}, Case{4, 1, 0x21}}) {
    Machine machine(WithChipset(c.device, c.function));
    EXPECT_EQ(ConfigDword(machine, 0, c.devfn, 0x00), 0x71138086u) << c.devfn;
    EXPECT_EQ(ConfigDword(machine, 0, c.devfn, 0x40), 0x00004001u) << c.devfn;
    EXPECT_EQ(ConfigDword(machine, 0, 0x18, 0x00), 0x20001022u);  // the controller in slot 3
    // The same devfn on bus 1 finds nothing, which shows that the bus number is compared too.
    EXPECT_EQ(ConfigDword(machine, 1, c.devfn, 0x00), 0xFFFFFFFFu);
  }
}

TEST(MachineChipset, AMachineWithoutItAnswersAllOnesEverywhereElse) {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{.device = 3});
  Machine machine(spec);
  EXPECT_FALSE(machine.HasChipset());
  // Asking for an absent chipset throws, so callers test HasChipset first.
  EXPECT_THROW(machine.Chipset(), std::logic_error);
  EXPECT_EQ(ConfigDword(machine, 0, 0x3B, 0x00), 0xFFFFFFFFu);
  EXPECT_EQ(machine.Bus().PortRead(0x400C, 2), 0xFFFFu);
}

TEST(MachineChipset, TheBlockAnswersAtTheBaseInConfigurationDword0x40) {
  Machine machine(WithChipset(7, 3));
  ASSERT_TRUE(machine.HasChipset());
  hw::SimBus& bus = machine.Bus();
  // Bit 0 only marks the base as an I/O address. The mask drops the low six bits, turning 0x4001
  // into 0x4000, in step with a block of 64 ports.
  const std::uint16_t base = ConfigDword(machine, 0, 0x3B, 0x40) & 0xFFC0;
  ASSERT_EQ(base, 0x4000);

  machine.Chipset().Block().SetStatusBits(0x0120);
  EXPECT_EQ(bus.PortRead(0x400C, 2), 0x0120u);
  // Status bits are cleared by writing ones: 0x0020 written over 0x0120 leaves 0x0100.
  bus.PortWrite(0x400C, 2, 0x0020);
  EXPECT_EQ(bus.PortRead(0x400C, 2), 0x0100u);

  bus.PortWrite(0x400E, 2, bus.PortRead(0x400E, 2) | 0x0200);
  bus.PortWrite(0x4004, 2, bus.PortRead(0x4004, 2) | 0x0001);
  EXPECT_EQ(machine.Chipset().Block().Enable(), 0x0200);
  EXPECT_EQ(machine.Chipset().Block().Control(), 0x0001);
  // The masks are the complements of the bits set above, so only those bits are cleared.
  bus.PortWrite(0x400E, 2, bus.PortRead(0x400E, 2) & 0xFDFF);
  bus.PortWrite(0x4004, 2, bus.PortRead(0x4004, 2) & 0xFFFE);
  EXPECT_EQ(bus.PortRead(0x400E, 2), 0x0000u);
  EXPECT_EQ(bus.PortRead(0x4004, 2), 0x0000u);
  EXPECT_EQ(bus.PortRead(0x4040, 2), 0xFFFFu);  // past the 64-port block
}

TEST(MachineChipset, DescriptionsThatCannotBeBuiltAreRefused) {
  // A device number has five bits and a function number three, so 32 and 8 are the first values
  // out of range.
  EXPECT_THROW(Machine(WithChipset(32, 3)), std::invalid_argument);
  EXPECT_THROW(Machine(WithChipset(7, 8)), std::invalid_argument);
  EXPECT_THROW(Machine(WithChipset(3, 0)), std::invalid_argument);  // the controller's place
}

TEST(MachineChipset, ABadBlockAccessReachesTheFinalChecks) {
  Machine machine(WithChipset(7, 3));
  // Port 0x400C is offset 0x0C in the block. The offset is aligned, so it is the width of 4 alone
  // that is refused.
  machine.Bus().PortRead(0x400C, 4);
  machine.FinalChecks("test");
  ASSERT_FALSE(machine.Checks().Violations().empty());
  EXPECT_EQ(machine.Checks().Violations().back(),
            "test: power-management block: read at +0x0C with width 4: the registers take "
            "aligned 1- or 2-byte accesses");
}

}  // namespace
}  // namespace vr
