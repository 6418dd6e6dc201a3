/*
 * Checks the controller's PCI face: configuration header, base address registers, command and
 * status, and power management. The fixture attaches one controller to a simulated bus, and its
 * tests go through that bus, calling the controller directly only to raise events or inspect
 * state. Register window accesses work only after a test has programmed the BARs and enabled
 * decoding in the command register. The parameterized revision test needs no bus and reads the
 * controller's configuration space itself.
 */
#include "controller/tarvo_pci.h"

#include <cstdint>

#include <gtest/gtest.h>

#include "bus/sim_bus.h"

namespace vr::hw {
namespace {

constexpr PciAddress kSlot{0, 5, 0};

class TarvoPciTest : public ::testing::Test {
 protected:
  explicit TarvoPciTest(std::uint8_t revision = 0x10)
      : controller_(clock_,
                    TarvoPciBoard{.revision = revision,
                                  .station_address = {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30}}) {
    bus_.AttachPci(kSlot, controller_);
  }

  std::uint32_t Config(std::uint16_t offset, unsigned width = 4) {
    return bus_.PciConfigRead(kSlot, offset, width);
  }
  void SetConfig(std::uint16_t offset, unsigned width, std::uint32_t value) {
    bus_.PciConfigWrite(kSlot, offset, width, value);
  }

  // Members are built in declaration order: ram_ must precede bus_ and clock_ must precede
  // controller_, because their constructors take them.
  VirtualClock clock_;
  PhysicalMemory ram_{4096};
  SimBus bus_{ram_};
  TarvoPciController controller_;
};

TEST_F(TarvoPciTest, HeaderIdentifiesTheController) {
  EXPECT_EQ(Config(0x00), 0x20001022u);
  EXPECT_EQ(Config(0x08), 0x02000010u);  // Ethernet, revision 0x10
  EXPECT_EQ(Config(0x04), 0x00100000u);  // capability list, nothing enabled
  EXPECT_EQ(Config(0x34, 1), 0x40u);
  EXPECT_EQ(Config(0x3D, 1), 0x01u);     // INTA#
  EXPECT_EQ(Config(0x40), 0xC8020001u);  // PM capability, last in the list
  EXPECT_EQ(Config(0x44), 0x00000000u);  // D0, PME# off
}

TEST_F(TarvoPciTest, BarsSizeAsThirtyTwoByteWindows) {
  SetConfig(0x10, 4, 0xFFFFFFFF);
  SetConfig(0x14, 4, 0xFFFFFFFF);
  SetConfig(0x18, 4, 0xFFFFFFFF);
  // The low five address bits read back as 0, which gives a size of 0x20 bytes; bit 0 set marks
  // I/O space.
  EXPECT_EQ(Config(0x10), 0xFFFFFFE1u);
  EXPECT_EQ(Config(0x14), 0xFFFFFFE0u);
  EXPECT_EQ(Config(0x18), 0x00000000u);
}

TEST_F(TarvoPciTest, BothBarsReachTheRegisterWindow) {
  SetConfig(0x10, 4, 0xC000);
  SetConfig(0x14, 4, 0xF0000000);
  EXPECT_EQ(bus_.MemoryRead(0xF0000002, 2), 0xFFFFu);  // memory space off
  SetConfig(0x04, 2, 0x0007);

  // Station bytes 2 and 3 (0xE8, 0x10), low byte first.
  EXPECT_EQ(bus_.MemoryRead(0xF0000002, 2), 0x10E8u);  // PROM word 1
  EXPECT_EQ(bus_.PortRead(0xC004, 2), 0x3020u);        // PROM word 2
  bus_.MemoryWrite(0xF0000012, 2, 4);                  // RAP = 4
  // Both BARs share one register pointer: RAP was written through memory, and the data is read
  // through I/O.
  EXPECT_EQ(bus_.PortRead(0xC010, 2), 0x0115u);        // CSR4 through the other BAR
  EXPECT_EQ(bus_.MemoryRead(0xF0000020, 2), 0xFFFFu);  // past the window
  EXPECT_TRUE(controller_.Core().Complaints().empty());
}

TEST_F(TarvoPciTest, TheDriversStatusClearingWriteKeepsTheCommand) {
  controller_.SetStatusBits(0x2000);  // received master abort
  EXPECT_EQ(Config(0x04), 0x20100000u);
  // Ones in the upper half clear the latched status bit 0x2000, while the read-only capability bit
  // 0x0010 stays; the lower half sets the command to 0x0001.
  SetConfig(0x04, 4, 0xFFFF0001);
  EXPECT_EQ(Config(0x04), 0x00100001u);
  SetConfig(0x04, 4, Config(0x04) | 0x0004);
  EXPECT_TRUE(controller_.BusMasterEnabled());
}

TEST_F(TarvoPciTest, PowerManagementControlAndStatus) {
  SetConfig(0x40, 4, 0xFFFFFFFF);  // capability header and PMC are read only
  EXPECT_EQ(Config(0x40), 0xC8020001u);

  SetConfig(0x44, 2, 0x0103);
  EXPECT_EQ(Config(0x44, 2), 0x0103u);
  EXPECT_EQ(controller_.PowerState(), 3);
  EXPECT_TRUE(controller_.PmeEnabled());
  SetConfig(0x44, 2, 0x0101);  // D1 is not supported: ignored
  EXPECT_EQ(Config(0x44, 2), 0x0103u);

  controller_.SignalPme();
  EXPECT_EQ(Config(0x44, 2), 0x8103u);
  SetConfig(0x44, 2, 0x0103);  // writing 0 leaves PME_Status
  EXPECT_EQ(Config(0x44, 2), 0x8103u);
  // Bit 15 is cleared by writing 1, so one write drops the status and zeroes the state and enable
  // bits.
  SetConfig(0x44, 2, 0x8000);  // back to D0, PME# off, status cleared
  EXPECT_EQ(Config(0x44, 2), 0x0000u);
  EXPECT_FALSE(controller_.PmeEnabled());

  SetConfig(0x48, 4, 0x01020304);  // past the capability: plain storage
  EXPECT_EQ(Config(0x48), 0x01020304u);
}

class TarvoPciRevision : public ::testing::TestWithParam<std::uint8_t> {};

TEST_P(TarvoPciRevision, IsReadAtOffsetEight) {
  VirtualClock clock;
  TarvoPciController controller(clock, {.revision = GetParam()});
  // The class code fills the upper three bytes, so revision 0x12 reads as 0x02000012.
  EXPECT_EQ(controller.ConfigRead(0x08, 4), 0x02000000u | GetParam());
}

INSTANTIATE_TEST_SUITE_P(Variants, TarvoPciRevision, ::testing::Values(0x10, 0x12, 0x16, 0x25));

}  // namespace
}  // namespace vr::hw
