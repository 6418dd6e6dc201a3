// Test support: boots a machine with the driver image loaded, and names things the way the
// suites use them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "debugger/adapter_session.h"
#include "machine/machine.h"
#include "tarvo.h"

namespace vr::test {

using AdapterUnderTest = debugger::AdapterSession;

std::filesystem::path DriverImagePath();

// Boots `spec` and loads the driver; the load must succeed.
std::unique_ptr<Machine> BootMachine(const MachineSpec& spec);

// Expects the verifier to have found nothing, after the end-of-run checks.
void ExpectCleanRun(Machine& machine);

// Parameters from a list of name/value pairs.
ndis::ParameterSet Parameters(
    std::initializer_list<std::pair<const std::string, ndis::RegistryValue>> values);
inline ndis::RegistryValue Dword(std::uint32_t value) {
  return ndis::RegistryValue::Dword(value);
}
inline ndis::RegistryValue Sz(std::string_view text) {
  return ndis::RegistryValue::String(text);
}

// Names a parameterized case after its `name` member.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case>& param_info) {
  return param_info.param.name;
}

}  // namespace vr::test
