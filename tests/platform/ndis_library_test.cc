// The NDIS library's own checks: PCI slot access, the memory verifier, fault injection and
// the Windows 9x configuration keyword.
#include <gtest/gtest.h>

#include <cstring>

#include "machine/machine.h"

namespace vr {
namespace {

MachineSpec OnePciAdapter() {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{.device = 3, .board = {.revision = 0x10}});
  return spec;
}

NDIS_PHYSICAL_ADDRESS Highest() {
  NDIS_PHYSICAL_ADDRESS highest;
  highest.QuadPart = -1;
  return highest;
}

TEST(PciSlotAccess, AnEmptySlotMovesNoBytes) {
  Machine machine(OnePciAdapter());
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  ULONG value = 0x12345678;
  EXPECT_EQ(machine.Ndis().ReadPciSlot(block.Handle(), 4, 0x00, &value, 4), 0u);
  EXPECT_EQ(value, 0x12345678u) << "nothing is written for an empty slot";
  EXPECT_EQ(machine.Ndis().ReadPciSlot(block.Handle(), 3, 0x00, &value, 4), 4u);
  EXPECT_EQ(value, 0x20001022u);
  EXPECT_EQ(machine.Ndis().WritePciSlot(block.Handle(), 4, 0x04, &value, 4), 0u);
}

TEST(PciSlotAccess, AReadIsClippedAtTheEndOfConfigurationSpace) {
  Machine machine(OnePciAdapter());
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  std::uint8_t bytes[8] = {};
  EXPECT_EQ(machine.Ndis().ReadPciSlot(block.Handle(), 3, 0xFC, bytes, 8), 4u);
  EXPECT_EQ(machine.Ndis().ReadPciSlot(block.Handle(), 3, 0x100, bytes, 4), 0u);
}

TEST(PciSlotAccess, AnUnknownAdapterHandleIsAViolation) {
  Machine machine(OnePciAdapter());
  ULONG value = 0;
  int not_a_handle = 0;
  EXPECT_EQ(machine.Ndis().ReadPciSlot(&not_a_handle, 3, 0, &value, 4), 0u);
  ASSERT_EQ(machine.Checks().Violations().size(), 1u);
  EXPECT_NE(machine.Checks().Violations()[0].find("not a miniport adapter handle"),
            std::string::npos);
}

TEST(MemoryVerifier, ChecksEveryFreeAgainstItsAllocation) {
  Machine machine(MachineSpec{});
  auto& ndis = machine.Ndis();
  PVOID block = nullptr;
  ASSERT_EQ(ndis.AllocateMemory(&block, 64, 0, Highest()), NDIS_STATUS_SUCCESS);
  ndis.FreeMemory(block, 32, 0);
  ASSERT_EQ(machine.Checks().Violations().size(), 1u);
  EXPECT_NE(machine.Checks().Violations()[0].find("allocated with 64 bytes"), std::string::npos);

  static_cast<std::uint8_t*>(block)[64] = 0;  // one byte past the end
  ndis.FreeMemory(block, 64, 0);
  ASSERT_EQ(machine.Checks().Violations().size(), 2u);
  EXPECT_NE(machine.Checks().Violations()[1].find("outside its bounds"), std::string::npos);

  ndis.FreeMemory(block, 64, 0);
  ASSERT_EQ(machine.Checks().Violations().size(), 3u);
  EXPECT_NE(machine.Checks().Violations()[2].find("freed already"), std::string::npos);
}

TEST(MemoryVerifier, ReportsWhatWasNeverFreed) {
  Machine machine(MachineSpec{});
  PVOID block = nullptr;
  ASSERT_EQ(machine.Ndis().AllocateMemory(&block, 100, 0, Highest()), NDIS_STATUS_SUCCESS);
  machine.FinalChecks("halt");
  ASSERT_EQ(machine.Checks().Violations().size(), 1u);
  EXPECT_NE(machine.Checks().Violations()[0].find("100 bytes was never freed"), std::string::npos);
  machine.Ndis().FreeMemory(block, 100, 0);
}

TEST(FaultInjection, FailsExactlyTheChosenCall) {
  Machine machine(MachineSpec{});
  machine.Faults().FailCall("NdisAllocateMemory", 2);
  PVOID blocks[3] = {};
  NDIS_STATUS results[3];
  for (int i = 0; i < 3; ++i)
    results[i] = machine.Ndis().AllocateMemory(&blocks[i], 8, 0, Highest());
  EXPECT_EQ(results[0], NDIS_STATUS_SUCCESS);
  EXPECT_EQ(results[1], NDIS_STATUS_FAILURE);
  EXPECT_EQ(blocks[1], nullptr);
  EXPECT_EQ(results[2], NDIS_STATUS_SUCCESS);
  machine.Ndis().FreeMemory(blocks[0], 8, 0);
  machine.Ndis().FreeMemory(blocks[2], 8, 0);
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

bool ReadsWindowsKeyword(bool windows9x) {
  MachineSpec spec;
  spec.windows9x = windows9x;
  Machine machine(spec);
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE handle = nullptr;
  machine.Ndis().OpenConfiguration(&status, &handle, block.ConfigurationContext());
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  NDIS_STRING keyword = NDIS_STRING_CONST("Windows");
  PNDIS_CONFIGURATION_PARAMETER value = nullptr;
  machine.Ndis().ReadConfiguration(&status, &value, handle, &keyword, NdisParameterHexInteger);
  machine.Ndis().CloseConfiguration(handle);
  machine.FinalChecks();
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
  return status == NDIS_STATUS_SUCCESS;
}

TEST(Configuration, OnlyAWindows9xHostAnswersTheWindowsKeyword) {
  EXPECT_TRUE(ReadsWindowsKeyword(true));
  EXPECT_FALSE(ReadsWindowsKeyword(false));
}

TEST(Configuration, AHandleLeftOpenIsReported) {
  Machine machine(MachineSpec{});
  auto& block = machine.AddAdapterInstance("VRNICm41", {});
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  NDIS_HANDLE handle = nullptr;
  machine.Ndis().OpenConfiguration(&status, &handle, block.ConfigurationContext());
  machine.FinalChecks();
  ASSERT_EQ(machine.Checks().Violations().size(), 1u);
  EXPECT_NE(machine.Checks().Violations()[0].find("never closed"), std::string::npos);
  machine.Ndis().CloseConfiguration(handle);
  machine.Ndis().CloseConfiguration(handle);
  EXPECT_EQ(machine.Checks().Violations().size(), 2u) << "a second close is a violation";
}

}  // namespace
}  // namespace vr
