// The stand-in for the companion virtual device 0x9625: loaded only when the machine
// description asks for it, found with Get_DDB, and recording the calls of its service 0.
#include <gtest/gtest.h>

#include <stdexcept>

#include "machine/machine.h"
#include "vmm.h"

namespace vr {
namespace {

// The companion needs windows9x set as well; a description that asks for it on a Windows NT host
// makes the Machine constructor throw.
MachineSpec Win9x(bool companion) {
  MachineSpec spec;
  spec.windows9x = true;
  spec.companion_9625 = companion;
  return spec;
}

// Get_DDB of device 0x9625, as the driver would ask before calling it.
ULONG_PTR CompanionBlock(VR_IMPORT_TABLE& imports) {
  VXD_REGISTERS r{};
  r.Eax = 0x9625;
  imports.VxDCall(imports.Context, Get_DDB, &r);
  // ECX carries the address of the device's descriptor block, or 0 when no such device is loaded,
  // so callers test it before casting.
  return r.Ecx;
}

TEST(Win9xCompanion, ALoadedCompanionRecordsEachCallOfService0) {
  Machine machine{Win9x(true)};
  VR_IMPORT_TABLE imports = BindImports(machine);
  ASSERT_NE(machine.Companion(), nullptr);
  const auto* block = reinterpret_cast<const VxD_Desc_Block*>(CompanionBlock(imports));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->DDB_Req_Device_Number, 0x9625);
  EXPECT_EQ(block->DDB_Service_Table_Size, 1u);

  // Each register gets its own value, so a swapped or clobbered one shows up. The carry starts
  // set, which makes a clear carry afterwards the work of the service.
  VXD_REGISTERS r{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, VXD_FLAG_CARRY};
  imports.VxDCall(imports.Context, VXD_SERVICE_ID(0x9625, 0), &r);
  EXPECT_EQ(r.Eax, 0u);
  EXPECT_EQ(r.Flags & VXD_FLAG_CARRY, 0u);
  // Service 0 answers in EAX and the carry; these registers must come back as they went in.
  EXPECT_EQ(r.Ebx, 0x22u);
  EXPECT_EQ(r.Esi, 0x55u);
  EXPECT_EQ(r.Edi, 0x66u);
  VXD_REGISTERS again{};
  // This is the same service as above with its identifier written out: device 0x9625 in the high
  // 16 bits, service 0 in the low 16.
  imports.VxDCall(imports.Context, 0x96250000, &again);

  const auto& calls = machine.Companion()->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, 0u);
  // The record holds the registers as they were on entry, so it shows 0x11 although EAX came back
  // as 0.
  EXPECT_EQ(calls[0].entry.Eax, 0x11u);
  EXPECT_EQ(calls[0].entry.Ecx, 0x33u);
  EXPECT_EQ(calls[0].entry.Ebp, 0x77u);
  EXPECT_EQ(calls[1].entry.Eax, 0u);
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST(Win9xCompanion, ServicesPastService0AreViolationsAndNotRecorded) {
  Machine machine{Win9x(true)};
  VXD_REGISTERS r{};
  // The table has one service, number 0, so number 1 is the first past its end. The call goes
  // straight to the VMM here, without the import table.
  machine.Vmm().CallService(0x9625, 1, r);
  EXPECT_EQ(r.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  EXPECT_TRUE(machine.Companion()->Calls().empty());
  const auto& v = machine.Checks().Violations();
  ASSERT_EQ(v.size(), 1u) << machine.Checks().Report();
  EXPECT_EQ(v[0], "VxDCall 0x96250001: device 0x9625 has 1 services");
}

TEST(Win9xCompanion, WithoutItGetDdbAnswersZeroAndACallIsAViolation) {
  Machine machine{Win9x(false)};
  VR_IMPORT_TABLE imports = BindImports(machine);
  EXPECT_EQ(machine.Companion(), nullptr);
  // A lookup that finds nothing is a legitimate question and adds no violation; the single one
  // counted below comes from the service call.
  EXPECT_EQ(CompanionBlock(imports), 0u);
  VXD_REGISTERS r{};
  imports.VxDCall(imports.Context, 0x96250000, &r);
  EXPECT_EQ(r.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  const auto& v = machine.Checks().Violations();
  ASSERT_EQ(v.size(), 1u) << machine.Checks().Report();
  EXPECT_EQ(v[0], "VxDCall 0x96250000: no device 0x9625 is loaded");
}

TEST(Win9xCompanion, AWindowsNtDescriptionWithTheCompanionIsRefused) {
  MachineSpec spec;
  spec.companion_9625 = true;
  // The throw comes from the constructor, so no half-built machine is left to examine.
  EXPECT_THROW(Machine{spec}, std::invalid_argument);
}

}  // namespace
}  // namespace vr
