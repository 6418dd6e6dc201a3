// The platform services as the driver image reaches them through its import table: the
// event log's variable argument list, and busy waits on the machine's clock.
#include <gtest/gtest.h>

#include "support/driver_harness.h"

namespace vr::test {
namespace {

// Calls imported services straight from the driver image, with no adapter initialized, and reads
// their effect back from the simulated machine's event log, clock and ports. DRIVER_ROUTINE looks
// a service up by name and yields something callable. In the log call the third argument is the
// number of values that follow it, so the second entry, with 0, must come out empty.
TEST(ImageServices, AnErrorLogEntryCarriesItsCodeValuesAndTime) {
  auto machine = BootMachine({});
  auto& block = machine->AddAdapterInstance("VRNICm41", {});
  machine->Kernel().Stall(1234);
  DRIVER_ROUTINE(*machine, NdisWriteErrorLogEntry)
  (block.Handle(), NDIS_ERROR_CODE_OUT_OF_RESOURCES, 2, 0u, 10u);
  DRIVER_ROUTINE(*machine, NdisWriteErrorLogEntry)
  (block.Handle(), NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
  const auto& log = machine->Ndis().EventLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].adapter, "VRNICm41");
  EXPECT_EQ(log[0].code, 0xC0001389u);
  EXPECT_EQ(log[0].values, (std::vector<ULONG>{0, 10}));
  EXPECT_EQ(log[0].time, 1234u);
  EXPECT_EQ(log[1].code, 0xC000138Bu);
  EXPECT_TRUE(log[1].values.empty());
  ExpectCleanRun(*machine);
}

// The first stall ends at 500, past the event at 100 but short of the one at 600. The second ends
// at exactly 600, and an event due at that very moment still fires.
TEST(ImageServices, AStallMovesTheMachinesTimeAndLetsDeviceEventsFallDue) {
  auto machine = BootMachine({});
  std::vector<hw::Microseconds> fired;
  machine->Clock().ScheduleAt(100, [&] { fired.push_back(machine->Clock().Now()); });
  machine->Clock().ScheduleAt(600, [&] { fired.push_back(machine->Clock().Now()); });
  DRIVER_ROUTINE(*machine, KeStallExecutionProcessor)(500);
  EXPECT_EQ(machine->Clock().Now(), 500u);
  EXPECT_EQ(fired, (std::vector<hw::Microseconds>{100}));
  DRIVER_ROUTINE(*machine, KeStallExecutionProcessor)(100);
  EXPECT_EQ(fired, (std::vector<hw::Microseconds>{100, 600}));
}

TEST(ImageServices, PortAccessReachesTheBus) {
  MachineSpec spec;
  spec.legacy.push_back(hw::LegacyBoard{.kind = hw::LegacyBoardKind::Isa,
                                        .io_base = 0x300,
                                        .station_address = {0x00, 0x00, 0xE8, 0x12, 0x34, 0x56}});
  auto machine = BootMachine(spec);
  auto read_port = DRIVER_ROUTINE(*machine, READ_PORT_UCHAR);
  // Port 0x303 is offset 3 from the board's base and gives the fourth byte of its station address.
  // Port 0x280 lies below the base.
  EXPECT_EQ(read_port(reinterpret_cast<PUCHAR>(0x303)), 0x12);
  EXPECT_EQ(read_port(reinterpret_cast<PUCHAR>(0x30E)), 0x57);
  EXPECT_EQ(read_port(reinterpret_cast<PUCHAR>(0x280)), 0xFF) << "nothing answers there";
}

}  // namespace
}  // namespace vr::test
