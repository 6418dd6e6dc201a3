// Register access as the bus sees it: every CSR, BCR and PHY access selects its register
// through RAP first, reads go through the volatile loads and writes through
// WRITE_REGISTER_USHORT, and a read of RESET resets the controller.
#include <gtest/gtest.h>

#include "support/driver_harness.h"
#include "tarvo_hw.h"

namespace vr::test {
namespace {

using Kind = hw::BusAccess::Kind;

// The fixture maps the register window and then lets each test call the driver's register routines
// directly. It runs no initialize handler itself, so the tests can count on reset values such as
// 0x0115 in CSR4.
class RegisterAccess : public testing::Test {
 protected:
  RegisterAccess()
      : machine_(BootMachine(Spec())),
        adapter_(*machine_, machine_->AddAdapterInstance("VRNICm41", {})) {
    // The window's address is known only once the machine has booted. Expected accesses are built
    // from this base, so the tests hold wherever the window is placed.
    base_ = machine_->PciResources(0).memory_base;
    adapter_.MapWindow(base_);
  }
  // The body of a destructor runs before the members are destroyed, so the final checks see both
  // the machine and the adapter still alive.
  ~RegisterAccess() override { machine_->FinalChecks(); }

  static MachineSpec Spec() {
    MachineSpec spec;
    spec.pci.push_back(PciSlot{.device = 1, .board = {.revision = 0x10}});
    return spec;
  }

  // The parameters are not in the order of the BusAccess fields: the value comes before the width
  // here, because nearly every expected access is 2 bytes wide and can leave the width out.
  hw::BusAccess Write(std::uint32_t offset, std::uint32_t value, unsigned width = 2) const {
    return {Kind::MemoryWrite, base_ + offset, width, value};
  }
  hw::BusAccess Read(std::uint32_t offset, std::uint32_t value, unsigned width = 2) const {
    return {Kind::MemoryRead, base_ + offset, width, value};
  }

  // The trace holds just what the action put on the bus. Tests compare it whole, so an extra,
  // missing or reordered access fails as surely as a wrong value.
  template <typename Action>
  std::vector<hw::BusAccess> Recorded(Action action) {
    machine_->Bus().StartRecording();
    action();
    return machine_->Bus().StopRecording();
  }

  hw::TarvoCore& Core() { return machine_->PciController(0).Core(); }
  PTARVO_ADAPTER Record() { return &adapter_.Record(); }

  // The order of these members matters: adapter_ is constructed from *machine_, so the machine has
  // to be declared first, and it is then also destroyed last.
  std::unique_ptr<Machine> machine_;
  AdapterUnderTest adapter_;
  std::uint64_t base_ = 0;
};

// RAP is written twice although it already holds 4, because each routine selects its register
// itself and does not lean on the selection an earlier call left behind.
TEST_F(RegisterAccess, ACsr4ReadModifyWriteIsRapReadRapWrite) {
  auto trace = Recorded([&] {
    USHORT value = DRIVER_ROUTINE(*machine_, TarvoReadCsr)(Record(), CSR4);
    DRIVER_ROUTINE(*machine_, TarvoWriteCsr)(Record(), CSR4, static_cast<USHORT>(value | 0x1804));
  });
  // CSR4 resets to 0x0115; the write sets 0x1804 on top of it.
  std::vector<hw::BusAccess> expected = {Write(0x12, 4), Read(0x10, 0x0115), Write(0x12, 4),
                                         Write(0x10, 0x1915)};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(Core().Csr(4), 0x1915);
  EXPECT_TRUE(machine_->Checks().Clean()) << machine_->Checks().Report();
}

// BCRs share RAP with the CSRs but pass their data through offset 0x16 instead of 0x10. The
// low-byte read selects in the same way and differs in being 1 byte wide on the bus, hence the
// last argument of the final entry.
TEST_F(RegisterAccess, BcrAccessUsesTheBusDataPort) {
  auto trace = Recorded([&] {
    EXPECT_EQ(DRIVER_ROUTINE(*machine_, TarvoReadBcr)(Record(), BCR2), 0x0002);
    DRIVER_ROUTINE(*machine_, TarvoWriteBcr)(Record(), BCR9, 0x0003);
    EXPECT_EQ(DRIVER_ROUTINE(*machine_, TarvoReadBcrLowByte)(Record(), BCR9), 0x03);
  });
  std::vector<hw::BusAccess> expected = {Write(0x12, 2), Read(0x16, 0x0002), Write(0x12, 9),
                                         Write(0x16, 3), Write(0x12, 9),     Read(0x16, 3, 1)};
  EXPECT_EQ(trace, expected);
}

// A PHY access takes two BCR accesses: BCR33 gets the PHY and register numbers, then BCR34 carries
// the data. For PHY address 1 and register 1 the selector is 1 << 5 | 1 = 0x0021.
TEST_F(RegisterAccess, APhyRegisterWhereNoPhyAnswersReadsAllOnes) {
  USHORT value = 0;
  auto trace = Recorded(
      [&] { value = DRIVER_ROUTINE(*machine_, TarvoReadMii)(Record(), TARVO_PHY_ADDRESS_1, 1); });
  EXPECT_EQ(value, 0xFFFF);
  std::vector<hw::BusAccess> expected = {Write(0x12, 33), Write(0x16, 0x0021), Write(0x12, 34),
                                         Read(0x16, 0xFFFF)};
  EXPECT_EQ(trace, expected);
}

// The selector for PHY address 2 and register 4 is 2 << 5 | 4 = 0x0044. BCR33 still holds it after
// the data write to BCR34.
TEST_F(RegisterAccess, APhyWriteSelectsAddressAndRegisterInBcr33) {
  auto trace = Recorded([&] {
    DRIVER_ROUTINE(*machine_, TarvoWriteMii)(Record(), TARVO_PHY_ADDRESS_2, 4, 0x01E1);
  });
  std::vector<hw::BusAccess> expected = {Write(0x12, 33), Write(0x16, 0x0044), Write(0x12, 34),
                                         Write(0x16, 0x01E1)};
  EXPECT_EQ(trace, expected);
  EXPECT_EQ(Core().Bcr(33), 0x0044);
}

TEST_F(RegisterAccess, ReadingResetReturnsTheControllerToItsResetState) {
  // CSR3 and BCR9 are first moved away from their reset values. Without that, finding 0x0000 in
  // them afterwards would prove nothing.
  DRIVER_ROUTINE(*machine_, TarvoWriteCsr)(Record(), CSR3, 0x4800);
  DRIVER_ROUTINE(*machine_, TarvoWriteBcr)(Record(), BCR9, 0x0001);
  ASSERT_EQ(Core().Csr(3), 0x4800);
  auto trace = Recorded([&] { DRIVER_ROUTINE(*machine_, TarvoResetController)(Record()); });
  // The reset is a single 2-byte read at offset 0x14 with no RAP write before it. The size is
  // asserted, not just expected, because the lines below index trace[0].
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(trace[0].kind, Kind::MemoryRead);
  EXPECT_EQ(trace[0].address, base_ + 0x14);
  EXPECT_EQ(trace[0].width, 2u);
  EXPECT_EQ(Core().ResetCount(), 1u);
  EXPECT_EQ(Core().Csr(3), 0x0000);
  EXPECT_EQ(Core().Csr(0), CSR0_STOP);
  EXPECT_EQ(Core().Bcr(9), 0x0000);
}

TEST_F(RegisterAccess, Csr0FlagsClearOnlyWhereWrittenAsOne) {
  DRIVER_ROUTINE(*machine_, TarvoWriteCsr)(Record(), CSR0, 0x0040);  // IENA on
  // Seven flags are raised, 0x7F00, yet 0xFF00 reads back: bit 15, ERR, follows from the error
  // flags and is not raised by itself.
  Core().RaiseCsr0Flags(0x7F00);
  EXPECT_EQ(Core().Csr(0) & 0xFF00, 0xFF00) << "ERR summarizes BABL, CERR, MISS, MERR";

  // One write treats the two halves of CSR0 differently: a 0 leaves a flag alone but switches IENA
  // off. Code that acknowledges flags and wants interrupts to stay on has to include IENA in the
  // value.
  DRIVER_ROUTINE(*machine_, TarvoWriteCsr)(Record(), CSR0, 0x0000);
  EXPECT_EQ(Core().Csr(0) & 0x7F00, 0x7F00) << "writing 0 leaves the flags";
  EXPECT_EQ(Core().Csr(0) & CSR0_IENA, 0) << "writing 0 turns IENA off";

  DRIVER_ROUTINE(*machine_, TarvoWriteCsr)(Record(), CSR0, 0x0040);
  // 0x7F00 without 0x7800 leaves 0x0700. ERR drops as well, since none of the four flags it
  // summarizes is set any longer.
  DRIVER_ROUTINE(*machine_, TarvoWriteCsr)(Record(), CSR0, 0x7800);
  EXPECT_EQ(Core().Csr(0) & 0x7F00, 0x0700) << "0x7800 clears BABL, CERR, MISS and MERR only";
  EXPECT_EQ(Core().Csr(0) & CSR0_ERR, 0);

  const USHORT before = Core().Csr(0);
  DRIVER_ROUTINE(*machine_, TarvoWriteCsr)(Record(), CSR0, 0xFF00);
  EXPECT_EQ(Core().Csr(0) & 0x7F00, 0);
  EXPECT_EQ(Core().Csr(0) & 0x007F, before & 0x007F) << "INIT, STRT, STOP, TDMD and IENA stay";
}

TEST_F(RegisterAccess, AnAccessPastTheMappedWindowIsAViolation) {
  // The machine records the bad access and carries on, so the test finds it in the report
  // afterwards; the value read does not matter.
  DRIVER_ROUTINE(*machine_, READ_REGISTER_USHORT)
  (reinterpret_cast<PUSHORT>(Record()->RegisterBase + 0x20));
  ASSERT_FALSE(machine_->Checks().Clean());
  EXPECT_NE(machine_->Checks().Report().find("not inside a mapped register window"),
            std::string::npos);
}

// The window can be reached through the access routines but not by dereferencing its address, so
// driver code that bypasses them stops at once. The threadsafe style runs the statement in a
// freshly started process, and volatile keeps the otherwise unused load from being dropped.
TEST_F(RegisterAccess, APlainLoadFromTheWindowFaults) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  volatile USHORT* rdp = reinterpret_cast<volatile USHORT*>(Record()->RegisterBase + 0x10);
  EXPECT_DEATH({ [[maybe_unused]] USHORT value = *rdp; }, "");
}

}  // namespace
}  // namespace vr::test
