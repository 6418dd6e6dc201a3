// The register routines take a fast way that skips the call record; it steps aside whenever
// the machine watches the driver's calls. Every register access is recorded, whether the
// recording started before the adapter's window was mapped or after, and again after a
// pause; between recordings nothing is.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"

namespace vr::test {
namespace {

std::vector<std::string> RegisterCalls(const std::vector<HostCall>& calls) {
  std::vector<std::string> services;
  for (const HostCall& call : calls) {
    if (call.service.find("_REGISTER_") != std::string::npos) services.push_back(call.service);
  }
  return services;
}

TEST(WatchedRegisterCalls, EveryAccessIsRecordedWhetherTheWindowWasMappedBeforeOrDuring) {
  std::unique_ptr<Machine> machine = BootMachine(PciMachine({0x10}));
  ndis::MiniportBlock& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  machine->StartRecordingCalls();  // the window is mapped while the calls are recorded
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(RegisterCalls(machine->StopRecordingCalls()).empty());

  TARVO_ADAPTER* adapter = &RecordOf(block);
  const std::vector<std::string> read_csr{"WRITE_REGISTER_USHORT", "READ_REGISTER_USHORT"};
  ndis::NdisLibrary::DriverCall call(machine->Ndis(), kernel::Irql::Dispatch);
  for (int round = 0; round < 2; ++round) {
    DRIVER_ROUTINE(*machine, TarvoReadCsr)(adapter, 4);  // not recorded
    machine->StartRecordingCalls();
    EXPECT_EQ(DRIVER_ROUTINE(*machine, TarvoReadCsr)(adapter, 0) & 0x0002, 0x0002) << "STRT";
    EXPECT_EQ(RegisterCalls(machine->StopRecordingCalls()), read_csr) << "round " << round;
  }
}

}  // namespace
}  // namespace vr::test
