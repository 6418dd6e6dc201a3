// The driver's Windows 9x device block as other virtual devices meet it: registered with the
// VMM at the first initialization on a Windows 9x host, never on Windows NT; its service 0
// and its control procedure; service 1 reaching the private request of the adapter in slot
// 0, with the caller's buffer checked against the record's length; service 1 kept out of
// an adapter being taken down; the companion device 0x9625 told at every halt.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "initialized_adapter.h"
#include "win9x/companion_device.h"
#include "win9x/private_service.h"

namespace vr::test {
namespace {

constexpr ULONG kPrivateRequestOid = 0xFF010200;
constexpr ULONG kSignatureOid = 0xFF0102FF;
constexpr ULONG kLinkSpeedOid = 0x00010107;
constexpr ULONG_PTR kNotSupported = 0xC00000BB;
constexpr ULONG_PTR kInvalidLength = 0xC0010014;

constexpr hw::MacAddress kFirst{0x00, 0x00, 0xE8, 0x51, 0x52, 0x53};
constexpr hw::MacAddress kSecond{0x00, 0x00, 0xE8, 0x61, 0x62, 0x63};

MachineSpec Win9xMachine(bool companion = true) {
  MachineSpec spec;
  spec.windows9x = true;
  spec.companion_9625 = companion;
  spec.pci.push_back(PciSlot{.device = 1, .board = {.revision = 0x12, .station_address = kFirst}});
  spec.pci.push_back(PciSlot{.device = 2, .board = {.revision = 0x12, .station_address = kSecond}});
  return spec;
}

// A private-request record of `length` bytes with `code`, the rest a recognizable filler.
std::vector<std::uint8_t> Record(std::uint16_t code, std::size_t length = 24) {
  std::vector<std::uint8_t> record(length, 0xA5);
  record[0] = static_cast<std::uint8_t>(code);
  record[1] = static_cast<std::uint8_t>(code >> 8);
  return record;
}

class DeviceBlockTest : public testing::Test {
 protected:
  void Boot(bool companion = true) { machine_ = BootMachine(Win9xMachine(companion)); }
  ndis::MiniportBlock& Up(
      ULONG slot, const std::string& name,
      std::initializer_list<std::pair<const std::string, ndis::RegistryValue>> more = {}) {
    auto& block = machine_->AddAdapterInstance(name, PciAt(slot, more));
    EXPECT_EQ(Initialize(*machine_, block), NDIS_STATUS_SUCCESS);
    return block;
  }
  win9x::PrivateServiceAnswer Service1(ULONG oid, std::vector<std::uint8_t> buffer,
                                       std::optional<std::uint32_t> length = std::nullopt) {
    return win9x::CallPrivateService(
        machine_->Vmm(), {.oid = oid, .buffer = std::move(buffer), .buffer_length = length});
  }
  const VxD_Desc_Block* Block() { return machine_->Vmm().FindDdb(0x9624); }

  std::unique_ptr<Machine> machine_;
};

// ---- the block and its registration -----------------------------------------------------

TEST_F(DeviceBlockTest, TheFirstInitializationOnWindows9xRegistersTheBlockAsDescribed) {
  Boot();
  EXPECT_EQ(Block(), nullptr);
  auto& first = Up(1, "VRNICm41");
  const VxD_Desc_Block* block = Block();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->DDB_SDK_Version, 0x0400);
  EXPECT_EQ(block->DDB_Req_Device_Number, 0x9624);
  EXPECT_EQ(block->DDB_Dev_Major_Version, 1);
  EXPECT_EQ(block->DDB_Dev_Minor_Version, 0);
  EXPECT_EQ(block->DDB_Flags, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(block->DDB_Name), 8), "KVRAN4M ");
  EXPECT_EQ(block->DDB_Init_Order, 0x80000000u);
  EXPECT_NE(block->DDB_Control_Proc, nullptr);
  EXPECT_EQ(block->DDB_V86_API_Proc, nullptr);
  EXPECT_EQ(block->DDB_PM_API_Proc, nullptr);
  EXPECT_EQ(block->DDB_V86_API_CSIP, 0u);
  EXPECT_EQ(block->DDB_PM_API_CSIP, 0u);
  EXPECT_EQ(block->DDB_Reference_Data, nullptr);
  EXPECT_EQ(block->DDB_Service_Table_Size, 2u);
  EXPECT_EQ(block->DDB_Win32_Service_Table, nullptr);
  EXPECT_EQ(block->DDB_Prev, 0x50726576u);
  EXPECT_EQ(block->DDB_Size, 0x50u);
  EXPECT_EQ(block->DDB_Reserved1, 0x52737631u);
  EXPECT_EQ(block->DDB_Reserved2, 0x52737632u);
  EXPECT_EQ(block->DDB_Reserved3, 0x52737633u);

  // A later adapter does not look for "Windows" again, nor registers anything.
  machine_->StartRecordingCalls();
  auto& second = Up(2, "VRNICm42");
  for (const HostCall& call : machine_->StopRecordingCalls()) {
    EXPECT_NE(call.service, "VxDCall");
  }
  EXPECT_EQ(machine_->Vmm().FirstDdb(), block);
  TakeDown(*machine_, second);
  TakeDown(*machine_, first);
  ExpectCleanRun(*machine_);
}

TEST_F(DeviceBlockTest, AWindowsNtHostNeverSeesAServiceCall) {
  MachineSpec spec = Win9xMachine(false);
  spec.windows9x = false;
  machine_ = BootMachine(spec);
  auto& block = Up(1, "VRNICm41");
  EXPECT_FALSE(machine_->HasVmm());
  TakeDown(*machine_, block);
  ExpectCleanRun(*machine_);  // a VxDCall on Windows NT is a violation
}

TEST_F(DeviceBlockTest, Service0AndTheControlProcedureSucceedAndChangeNoRegister) {
  Boot();
  auto& adapter = Up(1, "VRNICm41");
  const VXD_REGISTERS entry{.Eax = 0x11111111,
                            .Ebx = 0x22222222,
                            .Ecx = 0x33333333,
                            .Edx = 0x44444444,
                            .Esi = 0x55555555,
                            .Edi = 0x66666666,
                            .Ebp = 0x77777777,
                            .Flags = VXD_FLAG_CARRY};
  VXD_REGISTERS registers = entry;
  machine_->Vmm().CallService(0x9624, 0, registers);
  EXPECT_EQ(registers.Flags & VXD_FLAG_CARRY, 0u);
  // Field by field: the record's padding after Flags holds whatever the copies left there.
  const auto fields = [](const VXD_REGISTERS& r) {
    return std::array<ULONG_PTR, 7>{r.Eax, r.Ebx, r.Ecx, r.Edx, r.Esi, r.Edi, r.Ebp};
  };
  EXPECT_EQ(fields(registers), fields(entry));
  EXPECT_EQ(registers.Flags & ~ULONG{VXD_FLAG_CARRY}, entry.Flags & ~ULONG{VXD_FLAG_CARRY});

  VXD_REGISTERS control{};
  control.Flags = VXD_FLAG_CARRY;
  machine_->Vmm().SendControl(0x9624, 0x0000001B, control);
  EXPECT_EQ(control.Flags & VXD_FLAG_CARRY, 0u);
  TakeDown(*machine_, adapter);
  ExpectCleanRun(*machine_);
}

// ---- service 1 ----------------------------------------------------------------------------

TEST_F(DeviceBlockTest, Service1RunsThePrivateRequestOfTheAdapterInSlot0) {
  Boot();
  auto& first = Up(1, "VRNICm41");
  auto& second = Up(2, "VRNICm42");
  win9x::PrivateServiceAnswer answer = Service1(kPrivateRequestOid, Record(1));
  EXPECT_EQ(answer.eax, 0u);
  EXPECT_FALSE(answer.carry);
  EXPECT_EQ(answer.count, 24u);
  EXPECT_EQ(std::vector<std::uint8_t>(answer.buffer.begin() + 4, answer.buffer.begin() + 10),
            std::vector<std::uint8_t>(kFirst.begin(), kFirst.end()))
      << "the permanent address of the adapter in slot 0";
  // EBX, ESI, EDI and EBP come back as they were passed.
  EXPECT_EQ(answer.exit.Ebx, answer.entry.Ebx);
  EXPECT_EQ(answer.exit.Esi, answer.entry.Esi);
  EXPECT_EQ(answer.exit.Edi, answer.entry.Edi);
  EXPECT_EQ(answer.exit.Ebp, answer.entry.Ebp);
  TakeDown(*machine_, second);
  TakeDown(*machine_, first);
  ExpectCleanRun(*machine_);
}

TEST_F(DeviceBlockTest, Service1AnswersTheSignatureInsideTheRecord) {
  Boot();
  auto& adapter = Up(1, "VRNICm41");
  win9x::PrivateServiceAnswer answer = Service1(kSignatureOid, Record(0x1234));
  EXPECT_EQ(answer.eax, 0u);
  EXPECT_EQ(answer.count, 24u);
  std::vector<std::uint8_t> expected = Record(0x1234);
  expected[2] = 0x00;  // Status 0
  expected[3] = 0x00;
  expected[4] = 0x44;
  expected[5] = 0x4D;
  expected[6] = 0x49;
  expected[7] = 0x10;
  EXPECT_EQ(answer.buffer, expected) << "Code kept, the rest untouched";
  TakeDown(*machine_, adapter);
  ExpectCleanRun(*machine_);
}

struct RefusedCase {
  std::string name;
  ULONG oid;
  std::vector<std::uint8_t> buffer;
  std::uint32_t buffer_length;
  ULONG_PTR status;
  std::uint32_t count;  // 0xFFFFFFFF: left as the caller set it
};

class Service1Refuses : public DeviceBlockTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(Service1Refuses, WritesOnlyWhatTheCaseAllows) {
  const RefusedCase& c = GetParam();
  Boot();
  auto& adapter = Up(1, "VRNICm41");
  win9x::PrivateServiceAnswer answer = Service1(c.oid, c.buffer, c.buffer_length);
  EXPECT_EQ(answer.eax, c.status);
  EXPECT_FALSE(answer.carry);
  EXPECT_EQ(answer.count, c.count);
  EXPECT_EQ(answer.buffer, c.buffer) << "the caller's buffer is not written";
  TakeDown(*machine_, adapter);
  ExpectCleanRun(*machine_);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Service1Refuses,
    testing::Values(RefusedCase{"AnotherOid", kLinkSpeedOid, Record(1), 24, kNotSupported, 0},
                    RefusedCase{"SignatureInThreeBytes", kSignatureOid, Record(1, 3), 3,
                                kInvalidLength, 0xFFFFFFFF},
                    // The answer would be written up to byte 7, and the record is 24 bytes.
                    RefusedCase{"SignatureShorterThanTheRecord", kSignatureOid, Record(1, 23), 23,
                                kInvalidLength, 0xFFFFFFFF},
                    RefusedCase{"RequestShorterThanTheRecord", kPrivateRequestOid, Record(1, 23),
                                23, kInvalidLength, 0xFFFFFFFF},
                    // A rule code (clear every rule) needs the 52-byte rule record.
                    RefusedCase{"RuleCodeInTheQueryRecord", kPrivateRequestOid, Record(63, 24), 24,
                                kInvalidLength, 0xFFFFFFFF},
                    RefusedCase{"LengthClaimsLessThanTheBuffer", kPrivateRequestOid, Record(1, 24),
                                20, kInvalidLength, 0xFFFFFFFF}),
    CaseName<RefusedCase>);

TEST_F(DeviceBlockTest, Service1TakesARuleCodeInTheRuleRecord) {
  Boot();
  auto& adapter = Up(1, "VRNICm41", {{"Priority8021p", Dword(1)}});
  std::vector<std::uint8_t> record = Record(63, 52);  // add a rule, or clear them
  record[50] = 1;                                     // clear every rule
  record[51] = 0;
  win9x::PrivateServiceAnswer answer = Service1(kPrivateRequestOid, record);
  EXPECT_EQ(answer.eax, 0u);
  EXPECT_EQ(answer.count, 24u);
  EXPECT_EQ(answer.buffer[2] | answer.buffer[3] << 8, 0x0000) << "the record's Status";
  TakeDown(*machine_, adapter);
  ExpectCleanRun(*machine_);
}

TEST_F(DeviceBlockTest, Service1FindsNoAdapterOnceTheSlot0AdapterIsHalted) {
  Boot();
  auto& first = Up(1, "VRNICm41");
  auto& second = Up(2, "VRNICm42");
  TakeDown(*machine_, first);
  ASSERT_EQ(AdapterTableOf(*machine_)[0], nullptr);
  win9x::PrivateServiceAnswer answer = Service1(kPrivateRequestOid, Record(1));
  EXPECT_EQ(answer.eax, kNotSupported);
  EXPECT_EQ(answer.count, 0xFFFFFFFFu) << "nothing written";
  EXPECT_EQ(answer.buffer, Record(1));
  TakeDown(*machine_, second);
  ExpectCleanRun(*machine_);
}

TEST_F(DeviceBlockTest, Service1FindsNoAdapterWhileTheFirstIsStillBeingInitialized) {
  Boot();
  auto& block = machine_->AddAdapterInstance("VRNICm41", PciAt(1));
  std::vector<ULONG_PTR> answers;
  // Another virtual device calls in while the initialization starts the link timer: the
  // block is registered by then, the adapter not yet whole.
  machine_->OnHostCall([&](const char* service) {
    if (std::string(service) != "NdisMSetPeriodicTimer") return;
    answers.push_back(Service1(kPrivateRequestOid, Record(1)).eax);
  });
  ASSERT_EQ(Initialize(*machine_, block), NDIS_STATUS_SUCCESS);
  machine_->OnHostCall({});
  EXPECT_EQ(answers, std::vector<ULONG_PTR>{kNotSupported});
  EXPECT_EQ(Service1(kPrivateRequestOid, Record(1)).eax, 0u) << "and once it is up";
  TakeDown(*machine_, block);
  ExpectCleanRun(*machine_);
}

TEST_F(DeviceBlockTest, Service1CalledDuringTheHaltNeverReachesTheAdapterBeingTakenDown) {
  Boot();
  auto& block = Up(1, "VRNICm41");
  std::vector<ULONG_PTR> answers;
  // Another virtual device calls in at each step of the halt that gives something back
  // (the service's own calls are none of these).
  machine_->OnHostCall([&](const char* service) {
    const std::string name = service;
    if (name != "NdisMDeregisterAdapterShutdownHandler" && name != "NdisMDeregisterInterrupt" &&
        name != "NdisMFreeSharedMemory" && name != "NdisFreeMemory") {
      return;
    }
    answers.push_back(Service1(kPrivateRequestOid, Record(1)).eax);
  });
  TakeDown(*machine_, block);
  machine_->OnHostCall({});
  ASSERT_FALSE(answers.empty());
  for (ULONG_PTR status : answers) EXPECT_EQ(status, kNotSupported);
  ExpectCleanRun(*machine_);
}

// ---- the companion device -----------------------------------------------------------------

TEST_F(DeviceBlockTest, EveryHaltCallsService0OfTheCompanionDevice) {
  Boot(true);
  auto& first = Up(1, "VRNICm41");
  auto& second = Up(2, "VRNICm42");
  TakeDown(*machine_, second);
  TakeDown(*machine_, first);
  const auto& calls = machine_->Companion()->Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.service, 0);
    EXPECT_EQ(call.entry.Ebx, 0u) << "no register is set up for the call";
    EXPECT_EQ(call.entry.Ecx, 0u);
  }
  ExpectCleanRun(*machine_);
}

TEST_F(DeviceBlockTest, WithoutTheCompanionDeviceTheHaltCallsNothing) {
  Boot(false);
  auto& block = Up(1, "VRNICm41");
  TakeDown(*machine_, block);
  EXPECT_EQ(machine_->Companion(), nullptr);
  ExpectCleanRun(*machine_);  // a call of a device that is not loaded is a violation
}

}  // namespace
}  // namespace vr::test
