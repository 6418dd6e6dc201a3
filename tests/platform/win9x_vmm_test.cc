// The Windows 9x virtual machine manager: device blocks registered with _VMM_Add_DDB and
// their services called by other virtual devices with a register set and the carry flag,
// through the host and through the driver's import; a Windows NT host has none of it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "machine/machine.h"
#include "vmm.h"

namespace vr {
namespace {

// Must differ from 0x9625, which the tests below use as the device that is not loaded.
constexpr USHORT kTestDevice = 0x9624;

// What the test device's procedures saw, the last time each ran.
struct Seen {
  int control_calls = 0;
  ULONG_PTR control_message = 0;
  int service0_calls = 0;
  int service1_calls = 0;
  // A copy taken before the service writes its answer, so tests can check what arrived separately
  // from what went back.
  VXD_REGISTERS service1_entry{};
};
// This is global because a device procedure receives only the register set and has no argument
// through which a test could pass its own record.
Seen seen;

// The control procedure gets its message number in EAX. It clears the carry to report success.
VOID TestControl(PVXD_REGISTERS r) {
  ++seen.control_calls;
  seen.control_message = r->Eax;
  r->Flags &= ~ULONG{VXD_FLAG_CARRY};
}
VOID TestService0(PVXD_REGISTERS r) {
  ++seen.service0_calls;
  r->Flags &= ~ULONG{VXD_FLAG_CARRY};
}
// Answers EAX = ECX + EDX, sets carry when ECX is 0.
VOID TestService1(PVXD_REGISTERS r) {
  ++seen.service1_calls;
  seen.service1_entry = *r;
  // The sum is stored in both cases, so a failing call still answers: with ECX 0 and EDX 5, EAX is
  // 5 and the carry is set.
  r->Eax = r->Ecx + r->Edx;
  if (r->Ecx == 0) {
    r->Flags |= VXD_FLAG_CARRY;
  } else {
    r->Flags &= ~ULONG{VXD_FLAG_CARRY};
  }
}
// The index in this table is the service number, so reordering the entries changes which procedure
// a service identifier reaches.
const PVXD_PROCEDURE kTestServices[2] = {TestService0, TestService1};

// Builds a block that passes every check of _VMM_Add_DDB, so a refusal in a test comes from the
// one field that test changed. Registration links the caller's own block by address, so the
// returned object must outlive its use by the machine.
VxD_Desc_Block TestBlock(USHORT device = kTestDevice) {
  VxD_Desc_Block block{};
  block.DDB_SDK_Version = 0x0400;
  block.DDB_Req_Device_Number = device;
  block.DDB_Dev_Major_Version = 1;
  // The name field is eight characters padded with a space. Copying 8 bytes leaves out the
  // literal's terminator.
  std::memcpy(block.DDB_Name, "TESTDEV ", 8);
  block.DDB_Init_Order = 0x80000000;
  block.DDB_Control_Proc = TestControl;
  block.DDB_Service_Table_Ptr = kTestServices;
  block.DDB_Service_Table_Size = 2;
  // This mark, the size and the three reserved marks below are checked at registration; altering
  // any of them gets the block refused.
  block.DDB_Prev = 0x50726576;
  block.DDB_Size = 0x50;
  block.DDB_Reserved1 = 0x52737631;
  block.DDB_Reserved2 = 0x52737632;
  block.DDB_Reserved3 = 0x52737633;
  return block;
}

MachineSpec Win9x() {
  MachineSpec spec;
  spec.windows9x = true;
  return spec;
}

// A VMMCall of _VMM_Add_DDB as a virtual device makes it: EDI = the block. True when the
// carry came back clear.
bool AddDdb(Machine& machine, VxD_Desc_Block& block) {
  VXD_REGISTERS r{};
  r.Edi = reinterpret_cast<ULONG_PTR>(&block);
  // Starting with the carry set means that a service which never touched the flags would count as
  // a refusal, not as a success.
  r.Flags = VXD_FLAG_CARRY;
  machine.Vmm().Call(0x000100F7, r);
  return (r.Flags & VXD_FLAG_CARRY) == 0;
}

class Win9xVmmTest : public ::testing::Test {
 protected:
  // The record outlives each test, so without this reset the call counts would carry over from one
  // test to the next.
  void SetUp() override { seen = Seen{}; }
  Machine machine{Win9x()};
};

TEST(VmmHeader, ServiceIdentifiersAndTheBlockSize) {
  // The device number goes into the high 16 bits and the service number into the low 16: 0x9624
  // and 1 make 0x96240001.
  EXPECT_EQ(VXD_SERVICE_ID(0x9624, 1), 0x96240001u);
  EXPECT_EQ(_VMM_Add_DDB, 0x000100F7u);
  EXPECT_EQ(SHELL_Hook_System_Broadcast, 0x00170011u);
  EXPECT_EQ(SHELL_Unhook_System_Broadcast, 0x00170012u);
  EXPECT_EQ(VXD_DDB_SIZE, 0x50);
}

TEST_F(Win9xVmmTest, AddDdbLinksTheBlockAndItsServicesAnswer) {
  VxD_Desc_Block block = TestBlock();
  ASSERT_TRUE(AddDdb(machine, block));
  EXPECT_EQ(machine.Vmm().FirstDdb(), &block);
  // The first block registered ends the chain, so its link is null.
  EXPECT_EQ(block.DDB_Next, nullptr);

  // ECX is 40 and EDX is 2, so service 1 answers 42. The other registers hold distinct values to
  // show that they pass through unchanged.
  VXD_REGISTERS r{0x11, 0x22, 40, 2, 0x55, 0x66, 0x77, VXD_FLAG_CARRY};
  machine.Vmm().CallService(kTestDevice, 1, r);
  EXPECT_EQ(seen.service1_calls, 1);
  EXPECT_EQ(seen.service1_entry.Eax, 0x11u);
  EXPECT_EQ(seen.service1_entry.Ecx, 40u);
  EXPECT_EQ(seen.service1_entry.Ebp, 0x77u);
  EXPECT_EQ(r.Eax, 42u);
  EXPECT_EQ(r.Flags & VXD_FLAG_CARRY, 0u);
  EXPECT_EQ(r.Ebx, 0x22u);
  EXPECT_EQ(r.Esi, 0x55u);
  EXPECT_EQ(r.Edi, 0x66u);

  VXD_REGISTERS failing{};
  failing.Edx = 5;
  // Call takes the whole identifier where CallService takes device and service apart; both reach
  // the same procedure.
  machine.Vmm().Call(0x96240001, failing);  // ECX 0: the service sets carry
  EXPECT_EQ(failing.Eax, 5u);
  EXPECT_EQ(failing.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);

  VXD_REGISTERS version{};
  version.Flags = VXD_FLAG_CARRY;
  machine.Vmm().Call(0x96240000, version);
  EXPECT_EQ(seen.service0_calls, 1);
  EXPECT_EQ(version.Flags & VXD_FLAG_CARRY, 0u);

  VXD_REGISTERS control{};
  // SendControl puts the message, here 2, where the control procedure reads it: in EAX.
  machine.Vmm().SendControl(kTestDevice, 0x0002, control);
  EXPECT_EQ(seen.control_calls, 1);
  EXPECT_EQ(seen.control_message, 0x0002u);
  // A service that answers with the carry set has failed, but calling it was legitimate, so the
  // checks stay clean.
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST_F(Win9xVmmTest, BlocksChainThroughDdbNextNewestFirst) {
  VxD_Desc_Block first = TestBlock(0x9624);
  VxD_Desc_Block second = TestBlock(0x7000);
  ASSERT_TRUE(AddDdb(machine, first));
  ASSERT_TRUE(AddDdb(machine, second));
  EXPECT_EQ(machine.Vmm().FirstDdb(), &second);
  // A new block goes to the head and points to the former head: after 0x9624 and then 0x7000, the
  // chain reads 0x7000, 0x9624.
  EXPECT_EQ(second.DDB_Next, &first);
  EXPECT_EQ(machine.Vmm().FindDdb(0x9624), &first);
  EXPECT_EQ(machine.Vmm().FindDdb(0x7000), &second);
  EXPECT_EQ(machine.Vmm().FindDdb(0x9625), nullptr);
}

TEST_F(Win9xVmmTest, GetDdbAnswersTheBlockOrZeroWithCarry) {
  VxD_Desc_Block block = TestBlock();
  ASSERT_TRUE(AddDdb(machine, block));
  VXD_REGISTERS found{};
  found.Eax = 0x9624;
  found.Flags = VXD_FLAG_CARRY;
  machine.Vmm().Call(0x00010146, found);
  EXPECT_EQ(found.Ecx, reinterpret_cast<ULONG_PTR>(&block));
  EXPECT_EQ(found.Flags & VXD_FLAG_CARRY, 0u);
  VXD_REGISTERS missing{};
  missing.Eax = 0x9625;
  // The stale value in ECX shows that a failed lookup writes 0 there instead of leaving the
  // register alone.
  missing.Ecx = 0x1234;
  machine.Vmm().Call(0x00010146, missing);
  EXPECT_EQ(missing.Ecx, 0u);
  EXPECT_EQ(missing.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

// One way to break a good block: spoil changes a single field, and what names the case when its
// expectation fails.
struct RefusedBlockCase {
  const char* what;
  void (*spoil)(VxD_Desc_Block&);
};

// Each refusal must set the carry and leave the chain untouched, without counting as a violation.
TEST_F(Win9xVmmTest, MalformedBlocksAreRefusedWithCarry) {
  const RefusedBlockCase cases[] = {
      {"SDK version 0x030A", [](VxD_Desc_Block& b) { b.DDB_SDK_Version = 0x030A; }},
      {"size 0x4C", [](VxD_Desc_Block& b) { b.DDB_Size = 0x4C; }},
      {"no 'Prev'", [](VxD_Desc_Block& b) { b.DDB_Prev = 0; }},
      {"no 'Rsv1'", [](VxD_Desc_Block& b) { b.DDB_Reserved1 = 0x52737630; }},
      {"no 'Rsv2'", [](VxD_Desc_Block& b) { b.DDB_Reserved2 = 0; }},
      {"no 'Rsv3'", [](VxD_Desc_Block& b) { b.DDB_Reserved3 = 0; }},
      {"services without a table", [](VxD_Desc_Block& b) { b.DDB_Service_Table_Ptr = nullptr; }},
      {"the VMM's identifier", [](VxD_Desc_Block& b) { b.DDB_Req_Device_Number = 1; }},
  };
  for (const RefusedBlockCase& c : cases) {
    // A fresh block for each case keeps one case's damage from being the reason the next is
    // refused.
    VxD_Desc_Block block = TestBlock();
    c.spoil(block);
    EXPECT_FALSE(AddDdb(machine, block)) << c.what;
  }
  EXPECT_EQ(machine.Vmm().FirstDdb(), nullptr);
  // With EDI 0 there is no block at all. The carry starts clear here, so the service itself must
  // set it.
  VXD_REGISTERS null_block{};
  machine.Vmm().Call(0x000100F7, null_block);
  EXPECT_EQ(null_block.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);

  VxD_Desc_Block block = TestBlock();
  VxD_Desc_Block same_id = TestBlock();
  ASSERT_TRUE(AddDdb(machine, block));
  // A second block with a device number already in the chain is refused, and the first one stays
  // at the head with its link unchanged.
  EXPECT_FALSE(AddDdb(machine, same_id));
  EXPECT_EQ(machine.Vmm().FirstDdb(), &block);
  EXPECT_EQ(block.DDB_Next, nullptr);
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST_F(Win9xVmmTest, CallsOfMissingDevicesOrServicesAreViolationsWithCarry) {
  VxD_Desc_Block block = TestBlock();
  ASSERT_TRUE(AddDdb(machine, block));
  VXD_REGISTERS beyond{};
  // The table holds services 0 and 1, so 2 is the first number past its end.
  machine.Vmm().CallService(kTestDevice, 2, beyond);
  VXD_REGISTERS absent{};
  machine.Vmm().Call(0x96250000, absent);
  VXD_REGISTERS vmm{};
  // Device 1 is the VMM itself, so this call fails for its unknown service number and is reported
  // as a VMMCall.
  machine.Vmm().Call(0x00010999, vmm);
  // None of the three calls may end up in a procedure of the test device.
  EXPECT_EQ(seen.service0_calls + seen.service1_calls, 0);
  EXPECT_EQ(beyond.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  EXPECT_EQ(absent.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  EXPECT_EQ(vmm.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  const auto& v = machine.Checks().Violations();
  ASSERT_EQ(v.size(), 3u) << machine.Checks().Report();
  EXPECT_EQ(v[0], "VxDCall 0x96240002: device 0x9624 has 2 services");
  EXPECT_EQ(v[1], "VxDCall 0x96250000: no device 0x9625 is loaded");
  EXPECT_EQ(v[2], "VMMCall 0x00010999: the VMM has no such service");
}

TEST_F(Win9xVmmTest, TheDriverImportReachesTheVmm) {
  VR_IMPORT_TABLE imports = BindImports(machine);
  VxD_Desc_Block block = TestBlock();
  VXD_REGISTERS add{};
  add.Edi = reinterpret_cast<ULONG_PTR>(&block);
  add.Flags = VXD_FLAG_CARRY;
  // The same registration as in AddDdb, but through the driver's import; FindDdb then shows that
  // both ways lead to one device list.
  imports.VxDCall(imports.Context, _VMM_Add_DDB, &add);
  EXPECT_EQ(add.Flags & VXD_FLAG_CARRY, 0u);
  EXPECT_EQ(machine.Vmm().FindDdb(kTestDevice), &block);

  VXD_REGISTERS r{};
  r.Ecx = 7;
  r.Edx = 8;
  imports.VxDCall(imports.Context, VXD_SERVICE_ID(kTestDevice, 1), &r);
  EXPECT_EQ(r.Eax, 15u);
  EXPECT_EQ(seen.service1_calls, 1);
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

TEST(Win9xVmmOnNt, AWindowsNtHostHasNoVmmAndRefusesEveryCall) {
  // A default description is a Windows NT host. HasVmm is the way to ask, since Vmm throws here.
  Machine machine{MachineSpec{}};
  EXPECT_FALSE(machine.HasVmm());
  EXPECT_THROW(machine.Vmm(), std::logic_error);
  VR_IMPORT_TABLE imports = BindImports(machine);
  VxD_Desc_Block block = TestBlock();
  VXD_REGISTERS add{};
  // A nonzero EAX on entry shows that the refusal clears the register; the carry, which starts
  // clear, has to be set by it.
  add.Eax = 0x1234;
  add.Edi = reinterpret_cast<ULONG_PTR>(&block);
  imports.VxDCall(imports.Context, _VMM_Add_DDB, &add);
  EXPECT_EQ(add.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  EXPECT_EQ(add.Eax, 0u);
  // The refused call must not have touched the block it was given.
  EXPECT_EQ(block.DDB_Next, nullptr);
  VXD_REGISTERS hook{};
  imports.VxDCall(imports.Context, SHELL_Hook_System_Broadcast, &hook);
  EXPECT_EQ(hook.Flags & VXD_FLAG_CARRY, VXD_FLAG_CARRY);
  const auto& v = machine.Checks().Violations();
  ASSERT_EQ(v.size(), 2u) << machine.Checks().Report();
  EXPECT_EQ(v[0], "VxDCall 0x000100F7: a Windows NT host has no virtual machine manager");
  // A shell service gets the same answer as a VMM one: the host is refused as a whole, before the
  // device number matters.
  EXPECT_EQ(v[1], "VxDCall 0x00170011: a Windows NT host has no virtual machine manager");
}

}  // namespace
}  // namespace vr
