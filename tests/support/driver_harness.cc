/*
 * Boots a machine from its spec with the driver loaded, and at the end of a test turns the
 * verifier's findings into a test failure.
 */
#include "support/driver_harness.h"

namespace vr::test {

std::filesystem::path DriverImagePath() {
  return VRNIC_DRIVER_IMAGE_PATH;
}

std::unique_ptr<Machine> BootMachine(const MachineSpec& spec) {
  auto machine = std::make_unique<Machine>(spec);
  NTSTATUS status = machine->LoadDriver(DriverImagePath());
  // The ASSERT macros need a void function, so a failed load still returns the machine.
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

}  // namespace vr::test
