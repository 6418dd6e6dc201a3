// Test support: boots a machine with the driver image loaded, and drives the driver's
// routines on an adapter record the way a kernel debugger with the image's symbols would.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "tarvo.h"

namespace vr::test {

std::filesystem::path DriverImagePath();

// A routine of the loaded driver image by its name, with the type of its declaration.
#define DRIVER_ROUTINE(machine, name) ((machine).Driver().Routine<decltype(name)>(#name))

// Boots `spec` and loads the driver; the load must succeed.
std::unique_ptr<Machine> BootMachine(const MachineSpec& spec);

// Expects the verifier to have found nothing, after the end-of-run checks.
void ExpectCleanRun(Machine& machine);

// One adapter instance with a driver adapter record: allocated through NDIS, zeroed, bound
// to the instance's handle and preset as the driver presets it. Freed again on destruction.
class AdapterUnderTest {
 public:
  AdapterUnderTest(Machine& machine, ndis::MiniportBlock& block);
  ~AdapterUnderTest();
  AdapterUnderTest(const AdapterUnderTest&) = delete;
  AdapterUnderTest& operator=(const AdapterUnderTest&) = delete;

  TARVO_ADAPTER& Record() { return *record_; }
  ndis::MiniportBlock& Block() { return block_; }

  // Opens the instance's configuration, runs the driver's configuration reading and closes
  // the handle again. Returns the configured station address, if the driver took one.
  std::optional<std::array<UCHAR, 6>> ReadConfiguration();
  // The driver's discovery; returns its code.
  ULONG FindAdapter();
  void ReleaseResources();

  // Maps `length` bytes of register window at `physical` into RegisterBase.
  void MapWindow(std::uint64_t physical, UINT length = 0x20);

 private:
  Machine& machine_;
  ndis::MiniportBlock& block_;
  PTARVO_ADAPTER record_ = nullptr;
};

// Parameters from a list of name/value pairs.
ndis::ParameterSet Parameters(
    std::initializer_list<std::pair<const std::string, ndis::RegistryValue>> values);
inline ndis::RegistryValue Dword(std::uint32_t value) {
  return ndis::RegistryValue::Dword(value);
}
inline ndis::RegistryValue Sz(std::string_view text) {
  return ndis::RegistryValue::String(text);
}

}  // namespace vr::test

namespace vr::test {
// Names a parameterized case after its `name` member.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}
}  // namespace vr::test
