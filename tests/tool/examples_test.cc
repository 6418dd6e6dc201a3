// The documented example files load, and the machine they describe boots with the driver
// reading the parameters of the machine file and of the registry files over it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "support/driver_harness.h"
#include "vrnic/load_machine.h"

namespace vr::test {
namespace {

const std::filesystem::path kExamples = VRNIC_EXAMPLES_DIR;

struct Found {
  ULONG code;
  UCHAR bus;
  ULONG io_base;
  USHORT duplex;
  USHORT bus_timer;
  bool configured_address;
};

// Each instance's configuration reading and discovery, claims held until all have looked.
std::vector<Found> Discover(const tool::MachineDescription& description) {
  auto machine = BootMachine(description.spec);
  std::vector<std::unique_ptr<AdapterUnderTest>> sessions;
  std::vector<Found> found;
  for (const auto& instance : description.adapters) {
    auto& block = machine->AddAdapterInstance(instance.name, instance.parameters);
    auto& session = *sessions.emplace_back(std::make_unique<AdapterUnderTest>(*machine, block));
    bool configured = session.ReadConfiguration().has_value();
    ULONG code = session.FindAdapter();
    const TARVO_ADAPTER& a = session.Record();
    found.push_back({code, a.BusFound, a.IoBaseAddress, a.DuplexMode, a.BusTimer, configured});
  }
  for (auto& session : sessions) session->ReleaseResources();
  sessions.clear();
  DRIVER_ROUTINE(*machine, TarvoFreePriorityRuleTable)();
  DRIVER_ROUTINE(*machine, TarvoFreeRuleScratchKey)();
  ExpectCleanRun(*machine);
  return found;
}

TEST(Examples, TheNtMachineWithBothRegistryFiles) {
  const auto description = tool::LoadMachineDescription(
      kExamples / "nt4-two-adapters.toml",
      {kExamples / "priority-rules.reg", kExamples / "second-adapter-export.reg"}, false);
  EXPECT_FALSE(description.spec.windows9x);
  ASSERT_EQ(description.adapters.size(), 3u);
  const auto found = Discover(description);
  ASSERT_EQ(found.size(), 3u);
  // Slot 1 (the 5302 board) and slot 2 on PCI, the ISA board at its configured base.
  EXPECT_EQ(found[0].code, 0u);
  EXPECT_EQ(found[0].bus, TARVO_BUS_PCI);
  EXPECT_EQ(found[0].duplex, 0xFFFF);
  EXPECT_EQ(found[1].code, 0u);
  EXPECT_EQ(found[1].bus, TARVO_BUS_PCI);
  // "FDUP" 2 from the first registry file, then 3 from the second: 3 gives 1. "BUSTIMER" 10
  // gives 100. The second file deletes the machine file's network address: the PROM's counts.
  EXPECT_EQ(found[1].duplex, 1);
  EXPECT_EQ(found[1].bus_timer, 100);
  EXPECT_FALSE(found[1].configured_address);
  EXPECT_EQ(found[2].code, 0u);
  EXPECT_EQ(found[2].bus, TARVO_BUS_ISA);
  EXPECT_EQ(found[2].io_base, 0x300u);
}

TEST(Examples, TheNtMachineAloneKeepsItsOwnParameters) {
  const auto found =
      Discover(tool::LoadMachineDescription(kExamples / "nt4-two-adapters.toml", {}, false));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].duplex, 0xFFFF);
  EXPECT_EQ(found[1].bus_timer, 60);
  EXPECT_TRUE(found[1].configured_address);  // "NetworkAddress" "02E800000042"
}

TEST(Examples, TheWindows9xMachine) {
  const auto description =
      tool::LoadMachineDescription(kExamples / "win9x-laptop-dock.toml", {}, false);
  EXPECT_TRUE(description.spec.windows9x);
  EXPECT_TRUE(description.spec.companion_9625);
  ASSERT_TRUE(description.spec.chipset.has_value());
  const auto found = Discover(description);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].code, 0u);
  EXPECT_EQ(found[0].bus, TARVO_BUS_PCI);
  EXPECT_EQ(found[1].code, 0u);
  EXPECT_EQ(found[1].bus, TARVO_BUS_VESA);
  EXPECT_EQ(found[1].io_base, 0x340u);
}

TEST(Examples, ARegistryFileAloneGoesOverTheBuiltinMachine) {
  const auto builtin = tool::BuiltinMachine(false);
  const auto description =
      tool::LoadMachineDescription(std::nullopt, {kExamples / "priority-rules.reg"}, false);
  EXPECT_EQ(description.title, builtin.title);
  ASSERT_EQ(description.adapters.size(), builtin.adapters.size());
  EXPECT_EQ(*description.adapters[0].parameters.Find("Priority8021p"), Dword(1));
  EXPECT_EQ(*description.adapters[1].parameters.Find("FDUP"), Dword(2));
}

}  // namespace
}  // namespace vr::test
