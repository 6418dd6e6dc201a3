#include "support/driver_harness.h"

#include <cstring>

namespace vr::test {

std::filesystem::path DriverImagePath() {
  return VRNIC_DRIVER_IMAGE_PATH;
}

std::unique_ptr<Machine> BootMachine(const MachineSpec& spec) {
  auto machine = std::make_unique<Machine>(spec);
  NTSTATUS status = machine->LoadDriver(DriverImagePath());
  EXPECT_EQ(status, STATUS_SUCCESS) << "DriverEntry failed";
  return machine;
}

void ExpectCleanRun(Machine& machine) {
  machine.FinalChecks();
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

ndis::ParameterSet Parameters(
    std::initializer_list<std::pair<const std::string, ndis::RegistryValue>> values) {
  return ndis::ParameterSet(values);
}

AdapterUnderTest::AdapterUnderTest(Machine& machine, ndis::MiniportBlock& block)
    : machine_(machine), block_(block) {
  PVOID memory = nullptr;
  NDIS_PHYSICAL_ADDRESS highest;
  highest.QuadPart = -1;
  NDIS_STATUS status = machine.Ndis().AllocateMemory(&memory, sizeof(TARVO_ADAPTER), 0, highest);
  if (status != NDIS_STATUS_SUCCESS) throw std::runtime_error("cannot allocate the adapter record");
  record_ = static_cast<PTARVO_ADAPTER>(memory);
  std::memset(record_, 0, sizeof(TARVO_ADAPTER));
  record_->MiniportAdapterHandle = block.Handle();
  DRIVER_ROUTINE(machine, TarvoPresetAdapter)(record_);
}

AdapterUnderTest::~AdapterUnderTest() {
  if (record_->RegisterBase != nullptr) {
    machine_.Ndis().UnmapIoSpace(block_.Handle(), record_->RegisterBase,
                                 record_->RegisterWindowLength);
  }
  machine_.Ndis().FreeMemory(record_, sizeof(TARVO_ADAPTER), 0);
}

std::optional<std::array<UCHAR, 6>> AdapterUnderTest::ReadConfiguration() {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE handle = nullptr;
  machine_.Ndis().OpenConfiguration(&status, &handle, block_.ConfigurationContext());
  if (status != NDIS_STATUS_SUCCESS) throw std::runtime_error("cannot open the configuration");
  std::array<UCHAR, 6> address{};
  BOOLEAN configured = FALSE;
  DRIVER_ROUTINE(machine_, TarvoReadConfiguration)(record_, handle, address.data(), &configured);
  machine_.Ndis().CloseConfiguration(handle);
  if (configured) return address;
  return std::nullopt;
}

ULONG AdapterUnderTest::FindAdapter() {
  return DRIVER_ROUTINE(machine_, TarvoFindAdapter)(record_);
}

void AdapterUnderTest::ReleaseResources() {
  DRIVER_ROUTINE(machine_, TarvoReleaseResources)(record_);
}

void AdapterUnderTest::MapWindow(std::uint64_t physical, UINT length) {
  PVOID address = nullptr;
  NDIS_PHYSICAL_ADDRESS where;
  where.QuadPart = static_cast<LONGLONG>(physical);
  NDIS_STATUS status = machine_.Ndis().MapIoSpace(&address, block_.Handle(), where, length);
  if (status != NDIS_STATUS_SUCCESS) throw std::runtime_error("cannot map the register window");
  record_->RegisterBase = static_cast<PUCHAR>(address);
  record_->RegisterWindowLength = length;
}

}  // namespace vr::test
