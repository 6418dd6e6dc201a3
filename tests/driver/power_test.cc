// Wake-up and power management as a user meets them: an adapter halted or shut down with
// "MPMODE" leaves its controller listening for its wake-up packet and the machine woken
// when that packet arrives; "APMMODE" drives the chipset's power-management registers and,
// on Windows 9x, follows the system's power broadcasts. Observed on the bus (register and
// configuration accesses), in the models' registers and in the machine's wake record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/register_script.h"
#include "initialized_adapter.h"

namespace vr::test {
namespace {

constexpr std::uint8_t kRevisionVariant4 = 0x12;
constexpr std::uint8_t kRevisionVariant5 = 0x16;
constexpr std::uint8_t kRevisionVariant6 = 0x30;
constexpr std::uint8_t kRevisionVariant7 = 0x10;

// The PROM station address and the three words CSR12 to CSR14 must receive from it.
constexpr hw::MacAddress kProm{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// The words take the address bytes in pairs, low byte first: bytes 0x02 and 0x11 give 0x1102,
// bytes 0x44 and 0x55 give 0x5544. If kProm changes, these three must change with it.
constexpr std::uint16_t kPromWord0 = 0x1102;
constexpr std::uint16_t kPromWord1 = 0x3322;
constexpr std::uint16_t kPromWord2 = 0x5544;

// Bit 15 and bit 8 of the 16-bit word at configuration offset 0x44, the word Pmcsr() reads. With
// both set it reads 0x8100.
constexpr std::uint16_t kPmeStatus = 0x8000;
constexpr std::uint16_t kPmeEnable = 0x0100;

constexpr std::uint16_t kChipsetBase = 0x4000;  // what the machine's chipset function holds

// The board sits at PCI device 1, the number the tests then give to PciAt and, in the ISA test, to
// SlotNumber. Moving the board means changing those too.
MachineSpec OneAdapter(std::uint8_t revision, bool windows9x = false, bool chipset = false) {
  MachineSpec spec;
  spec.windows9x = windows9x;
  spec.pci.push_back(
      PciSlot{.device = 1, .board = {.revision = revision, .station_address = kProm}});
  if (chipset) spec.chipset = ChipsetSlot{};
  return spec;
}

// Boot() has to come first in a test, since the other helpers reach the machine through machine_,
// which is null until then. Up() then initializes an adapter and TakeDown halts it, inside Record
// when the halt itself is under test.
class PowerTest : public testing::Test {
 protected:
  void Boot(const MachineSpec& spec) { machine_ = BootMachine(spec); }
  // A failed initialization is reported with EXPECT because the ASSERT macros return without a
  // value and do not compile in a function that returns a reference. The test therefore runs on
  // with the block after a failure.
  ndis::MiniportBlock& Up(ndis::ParameterSet parameters) {
    auto& block = machine_->AddAdapterInstance("VRNICm41", std::move(parameters));
    EXPECT_EQ(Initialize(*machine_, block), NDIS_STATUS_SUCCESS);
    return block;
  }
  hw::TarvoPciController& Controller() { return machine_->PciController(0); }
  hw::PciAddress Function() { return {0, machine_->PciResources(0).device, 0}; }
  // The tests read this word outside Record, so their own reads are not mixed with the driver's in
  // Trace::pm_word.
  std::uint16_t Pmcsr() {
    return static_cast<std::uint16_t>(machine_->Bus().PciConfigRead(Function(), 0x44, 2));
  }

  // The register accesses `action` makes through the window, and the accesses to the
  // power-management word of the controller's configuration space, apart.
  struct Trace {
    // In bus order, reads included. A read-modify-write of a register therefore takes two entries.
    std::vector<RegisterOp> registers;
    // Accesses at configuration offset 0x44 only; those at other offsets end up in neither list.
    std::vector<RegisterOp> pm_word;
  };
  // Runs `action` between the start and the stop of the bus recording and sorts what was decoded.
  // The loop's range is evaluated once, so recording has stopped before the first access is
  // sorted. Accesses made before the call, such as a test's own configuration write, stay out of
  // the trace.
  Trace Record(const std::function<void()>& action) {
    machine_->Bus().StartRecording();
    action();
    Trace trace;
    const std::uint64_t window = machine_->PciResources(0).memory_base;
    for (const RegisterOp& op : DecodeRegisterOps(machine_->Bus().StopRecording(), window)) {
      const bool config =
          op.kind == RegisterOp::Kind::ConfigRead || op.kind == RegisterOp::Kind::ConfigWrite;
      // The window's other registers (the PROM, RESET) are not part of the scripts.
      if (op.kind == RegisterOp::Kind::Stray) continue;
      // The kind must be tested along with the number: 0x44 is a configuration offset here, but
      // the same number on a CSR access means CSR68, which belongs in `registers`.
      if (config && op.number == 0x44) {
        trace.pm_word.push_back(op);
      } else if (!config) {
        trace.registers.push_back(op);
      }
    }
    return trace;
  }

  std::unique_ptr<Machine> machine_;
};

// Looks at writes only, so reading these registers does not count as arming. In the arming script
// CSR12 to CSR14 take the address words and CSR15 takes 0x0003.
bool WritesCsr12To15(const std::vector<RegisterOp>& ops) {
  return std::ranges::any_of(ops, [](const RegisterOp& op) {
    return op.kind == RegisterOp::Kind::CsrWrite && op.number >= 12 && op.number <= 15;
  });
}

// ---- the wake-up packet arming at halt ------------------------------------------------

struct ArmingCase {
  std::string name;
  std::uint8_t revision;
  // The NOSRAM parameter as configured. The values 1 and 7 lead to the same CSR4 value in the
  // cases below, so the driver must take a non-zero value as set and not compare it with 1.
  std::uint32_t no_sram;
  // 0x1115 when NOSRAM is 0 and 0x4115 when it is not: bit 12 gives way to bit 14 and the other
  // bits stay.
  std::uint16_t csr4;
};

class HaltArming : public PowerTest, public testing::WithParamInterface<ArmingCase> {};

TEST_P(HaltArming, LoadsThePromAddressArmsTheWakeUpPacketAndThenThePciWake) {
  const ArmingCase& c = GetParam();
  Boot(OneAdapter(c.revision));
  // Another address is configured: it must not be the one armed.
  auto& block = Up(PciAt(1, {{"MPMODE", Dword(1)},
                             {"NOSRAM", Dword(c.no_sram)},
                             {"NetworkAddress", Sz("02E800000042")}}));
  Trace trace = Record([&] { TakeDown(*machine_, block); });

  // The script falls in two parts. The first nine steps, up to the first write of 0x0002 to CSR0,
  // arm the packet and are the same ones a shutdown runs; the last three add the PCI wake. The
  // trace shows the order of the steps, which the register values read from the model afterwards
  // cannot.
  EXPECT_TRUE(
      FollowsScript(trace.registers,
                    {Csr(0, 0x0004), Csr(12, kPromWord0), Csr(13, kPromWord1), Csr(14, kPromWord2),
                     Csr(15, 0x0003), Bcr(7, 0x0200), Csr(4, c.csr4), Csr(5, 0x0022),
                     Csr(0, 0x0002), CsrOr(5, 0x0026), CsrOr(116, 0x0050), Csr(0, 0x0002)}));
  // One read followed by one write, since the enable bit is still clear when the driver reads the
  // word. The size is asserted because the next lines index both entries.
  ASSERT_EQ(trace.pm_word.size(), 2u);
  EXPECT_EQ(trace.pm_word[0].kind, RegisterOp::Kind::ConfigRead);
  EXPECT_EQ(trace.pm_word[1].kind, RegisterOp::Kind::ConfigWrite);
  EXPECT_EQ(trace.pm_word[1].width, 2u);
  EXPECT_EQ(trace.pm_word[1].value & kPmeEnable, kPmeEnable);

  const hw::TarvoCore& core = Controller().Core();
  EXPECT_EQ(core.Csr(12), kPromWord0);
  EXPECT_EQ(core.Csr(13), kPromWord1);
  EXPECT_EQ(core.Csr(14), kPromWord2);
  // Arming writes 0x0022 and the later OR with 0x0026 adds bit 2. The mask lets other bits be set
  // as well.
  EXPECT_EQ(core.Csr(5) & 0x0026, 0x0026) << "CSR5 ends at 0x0026 or more";
  EXPECT_EQ(core.Csr(116) & 0x0050, 0x0050);
  EXPECT_TRUE(Controller().PmeEnabled());
  ExpectCleanRun(*machine_);
}

// Variant 6 appears with NOSRAM both off and on, so the choice of the CSR4 value is shown to
// follow the parameter and not the revision.
INSTANTIATE_TEST_SUITE_P(Variants, HaltArming,
                         testing::Values(ArmingCase{"Variant4Sram", kRevisionVariant4, 0, 0x1115},
                                         ArmingCase{"Variant5NoSram", kRevisionVariant5, 1, 0x4115},
                                         ArmingCase{"Variant6Sram", kRevisionVariant6, 0, 0x1115},
                                         ArmingCase{"Variant6NoSram", kRevisionVariant6, 7,
                                                    0x4115}),
                         CaseName<ArmingCase>);

TEST_F(PowerTest, Variant7IsNotArmedButStillGetsThePciWakeAtHalt) {
  Boot(OneAdapter(kRevisionVariant7));
  auto& block = Up(PciAt(1, {{"MPMODE", Dword(1)}}));
  Trace trace = Record([&] { TakeDown(*machine_, block); });

  EXPECT_FALSE(WritesCsr12To15(trace.registers));
  // After this variant's own stop, the PCI wake: two read-modify-writes and STRT.
  ASSERT_GE(trace.registers.size(), 5u);
  // The two read-modify-writes are two accesses each and the last write is one, so the final 2 + 2
  // + 1 = 5 entries of the trace match three script steps. What comes before them is not compared,
  // apart from the check above that it writes none of CSR12 to CSR15.
  EXPECT_TRUE(FollowsScript({trace.registers.end() - 5, trace.registers.end()},
                            {CsrOr(5, 0x0026), CsrOr(116, 0x0050), Csr(0, 0x0002)}));
  EXPECT_TRUE(Controller().PmeEnabled());
  ExpectCleanRun(*machine_);
}

TEST_F(PowerTest, APmeEnableAlreadySetAtHaltIsNotWrittenAgain) {
  Boot(OneAdapter(kRevisionVariant4));
  auto& block = Up(PciAt(1, {{"MPMODE", Dword(1)}}));
  // Set before recording starts, so this write is not in the trace. The driver must read the word,
  // find the bit set and leave out its own write, which makes one entry where the ordinary halt
  // has two.
  machine_->Bus().PciConfigWrite(Function(), 0x44, 2, kPmeEnable);
  Trace trace = Record([&] { TakeDown(*machine_, block); });

  ASSERT_EQ(trace.pm_word.size(), 1u);
  EXPECT_EQ(trace.pm_word[0].kind, RegisterOp::Kind::ConfigRead);
  EXPECT_EQ(Pmcsr() & kPmeEnable, kPmeEnable);
}

// ---- shutdown -------------------------------------------------------------------------

TEST_F(PowerTest, ShutdownArmsTheWakeUpPacketAndLeavesThePciWakeAlone) {
  Boot(OneAdapter(kRevisionVariant4));
  auto& block = Up(PciAt(1, {{"MPMODE", Dword(1)}, {"NetworkAddress", Sz("02E800000042")}}));
  Trace trace = Record([&] { machine_->ShutDown(); });

  EXPECT_TRUE(FollowsScript(
      trace.registers,
      {Csr(0, 0x0004), Csr(12, kPromWord0), Csr(13, kPromWord1), Csr(14, kPromWord2),
       Csr(15, 0x0003), Bcr(7, 0x0200), Csr(4, 0x1115), Csr(5, 0x0022), Csr(0, 0x0002)}));
  EXPECT_TRUE(trace.pm_word.empty()) << "PME enable is not touched at shutdown";
  EXPECT_FALSE(Controller().PmeEnabled());
  // The halt has to follow the checks: with MPMODE 1 it sets PME enable itself, so taking the
  // adapter down earlier would make the PmeEnabled check fail.
  TakeDown(*machine_, block);
}

// ---- PME status at initialization ------------------------------------------------------

TEST_F(PowerTest, APmeStatusLeftFromBeforeIsClearedAtInitialization) {
  Boot(OneAdapter(kRevisionVariant4));
  Controller().SignalPme();
  ASSERT_TRUE(Controller().PmeStatus());
  // MPMODE is 0, so the clearing cannot depend on the wake-up mode being on.
  auto& block = Up(PciAt(1, {{"MPMODE", Dword(0)}}));
  EXPECT_FALSE(Controller().PmeStatus());
  TakeDown(*machine_, block);
  ExpectCleanRun(*machine_);
}

// The SlotNumber of an adapter found off PCI names whatever PCI function sits there: the
// driver must not write that function's registers.
TEST_F(PowerTest, AnAdapterFoundOffPciLeavesThePciFunctionAtItsSlotNumberAlone) {
  // Two boards share the machine: the PCI one at device 1 and an ISA one at port 0x300. The driver
  // is started on the ISA board with SlotNumber 1, which is also the device number of the PCI
  // function.
  MachineSpec spec = OneAdapter(kRevisionVariant4);
  spec.legacy.push_back(hw::LegacyBoard{.kind = hw::LegacyBoardKind::Isa,
                                        .io_base = 0x300,
                                        .interrupt_line = 10,
                                        .memory_base = 0xD8000});
  Boot(spec);
  // Raised beforehand so that either unwanted write shows in the final word: clearing the status
  // would leave 0x0000, and setting the enable bit at the MPMODE 1 halt would leave 0x8100 instead
  // of 0x8000.
  Controller().SignalPme();
  auto& block = Up(Parameters({{"BUS_TO_SCAN", Sz("ISA")},
                               {"SlotNumber", Dword(1)},
                               {"IOAddress", Dword(0x300)},
                               {"MemoryMappedBaseAddress", Dword(0xD8000)},
                               {"MPMODE", Dword(1)}}));
  ASSERT_EQ(RecordOf(block).BusFound, TARVO_BUS_ISA);
  TakeDown(*machine_, block);
  EXPECT_EQ(Pmcsr(), kPmeStatus) << "status kept, enable not set";
  ExpectCleanRun(*machine_);
}

// ---- the chipset -----------------------------------------------------------------------

TEST_F(PowerTest, WithApmModeTheChipsetIsFoundAndItsWakeLogicTurnedOffWhileTheAdapterRuns) {
  Boot(OneAdapter(kRevisionVariant4, false, true));
  hw::PmBlock& chipset = machine_->Chipset().Block();
  // The enable and control values hold bits to be kept next to the one to be cleared, so
  // overwriting a register with zero would be noticed: 0x0321 without bit 9 is 0x0121, and 0x0005
  // without bit 0 is 0x0004. The status bits, in contrast, must all go.
  chipset.SetStatusBits(0x0120);
  chipset.PortWrite(hw::PmBlock::kEnable, 2, 0x0321);
  chipset.PortWrite(hw::PmBlock::kControl, 2, 0x0005);

  auto& block = Up(PciAt(1, {{"APMMODE", Dword(1)}}));
  EXPECT_EQ(RecordOf(block).ApmMode, 1u);
  EXPECT_EQ(RecordOf(block).ChipsetPmBase, kChipsetBase);
  EXPECT_EQ(chipset.Status(), 0x0000);
  EXPECT_EQ(chipset.Enable(), 0x0121) << "bit 9 cleared, the others kept";
  EXPECT_EQ(chipset.Control(), 0x0004) << "bit 0 cleared, the others kept";
  EXPECT_TRUE(chipset.Complaints().empty());
  EXPECT_EQ(RecordOf(block).BroadcastHook, 0u) << "a Windows NT host has no shell to hook";
  TakeDown(*machine_, block);
  ExpectCleanRun(*machine_);
}

TEST_F(PowerTest, WithoutTheChipsetFunctionApmModeGoesOffAndNothingIsHooked) {
  // The host is Windows 9x because on Windows NT no hook is installed anyway, and an empty hook
  // list there would say nothing about the missing chipset. The record's ApmMode must drop from
  // the configured 1 to 0.
  Boot(OneAdapter(kRevisionVariant4, true, false));
  auto& block = Up(PciAt(1, {{"APMMODE", Dword(1)}}));
  EXPECT_EQ(RecordOf(block).ApmMode, 0u);
  EXPECT_EQ(RecordOf(block).BroadcastHook, 0u);
  EXPECT_TRUE(machine_->Shell().Hooks().empty());
  TakeDown(*machine_, block);
  ExpectCleanRun(*machine_);
}

// ---- the Windows 9x power broadcasts -----------------------------------------------------

struct BroadcastCase {
  std::string name;
  ULONG message;
  ULONG_PTR wparam;
  // PowerEvent as it stands when the message arrives. It differs from `after` except in the two
  // Other cases, where it must survive unchanged, so a driver that ignored the messages would fail
  // the rest.
  USHORT before;
  USHORT after;
};

class PowerBroadcast : public PowerTest, public testing::WithParamInterface<BroadcastCase> {};

TEST_P(PowerBroadcast, SetsThePowerEventTheMessageNames) {
  const BroadcastCase& c = GetParam();
  Boot(OneAdapter(kRevisionVariant4, true, true));
  auto& block = Up(PciAt(1, {{"APMMODE", Dword(1)}}));
  ASSERT_NE(RecordOf(block).BroadcastHook, 0u);
  ASSERT_EQ(machine_->Shell().Hooks().size(), 1u);
  EXPECT_EQ(machine_->Shell().Hooks()[0].call_order, 0u);

  // Written straight into the driver's record, so a case needs no earlier broadcast to reach its
  // starting value.
  RecordOf(block).PowerEvent = c.before;
  std::vector<BOOLEAN> answers = machine_->Shell().Broadcast(c.message, c.wparam, 0);
  // One hook gives one answer, and it is TRUE even for the messages that leave PowerEvent alone.
  EXPECT_EQ(answers, std::vector<BOOLEAN>{TRUE});
  EXPECT_EQ(RecordOf(block).PowerEvent, c.after);
  // Put back to 0 before the halt, because a halt with a suspend still noted turns on the chipset
  // and PCI wake instead of taking the ordinary path.
  RecordOf(block).PowerEvent = 0;
  TakeDown(*machine_, block);
  EXPECT_TRUE(machine_->Shell().Hooks().empty()) << "the halt removes the hook";
  ExpectCleanRun(*machine_);
}

INSTANTIATE_TEST_SUITE_P(Messages, PowerBroadcast,
                         testing::Values(BroadcastCase{"Suspend", 0x0218, 4, 0, 1},
                                         BroadcastCase{"Standby", 0x0218, 5, 2, 1},
                                         BroadcastCase{"EndSession", 0x0016, 0, 0, 2},
                                         BroadcastCase{"QuerySuspendFailed", 0x0218, 2, 1, 0},
                                         BroadcastCase{"ResumeCritical", 0x0218, 6, 1, 0},
                                         BroadcastCase{"ResumeSuspend", 0x0218, 7, 2, 0},
                                         BroadcastCase{"ResumeStandby", 0x0218, 8, 1, 0},
                                         BroadcastCase{"OtherPowerEvent", 0x0218, 10, 1, 1},
                                         BroadcastCase{"OtherMessage", 0x0011, 4, 2, 2}),
                         CaseName<BroadcastCase>);

TEST_F(PowerTest, AHaltDuringASuspendEnablesTheChipsetWakeAndThePciWake) {
  Boot(OneAdapter(kRevisionVariant4, true, true));
  // MPMODE is 0, so the wake settings checked below come from the suspend, which sets PowerEvent
  // to 1. Enable bit 9 and control bit 0 are the same bits that initialization clears under
  // APMMODE.
  auto& block = Up(PciAt(1, {{"APMMODE", Dword(1)}, {"MPMODE", Dword(0)}}));
  machine_->Shell().Broadcast(0x0218, 4, 0);  // PBT_APMSUSPEND
  TakeDown(*machine_, block);

  const hw::PmBlock& chipset = machine_->Chipset().Block();
  EXPECT_EQ(chipset.Enable() & 0x0200, 0x0200);
  EXPECT_EQ(chipset.Control() & 0x0001, 0x0001);
  EXPECT_TRUE(Controller().PmeEnabled());
  EXPECT_EQ(Controller().Core().Csr(116) & 0x0050, 0x0050);
  ExpectCleanRun(*machine_);
}

// The set-up of the suspend test without its broadcast. The halt must then come down to one write
// of 0x0004 to CSR0, with no access to the word at 0x44, not even a read.
TEST_F(PowerTest, AHaltWithoutASuspendOrWakeUpModeLeavesTheChipsetAndThePciWakeAlone) {
  Boot(OneAdapter(kRevisionVariant4, true, true));
  auto& block = Up(PciAt(1, {{"APMMODE", Dword(1)}, {"MPMODE", Dword(0)}}));
  Trace trace = Record([&] { TakeDown(*machine_, block); });

  const hw::PmBlock& chipset = machine_->Chipset().Block();
  EXPECT_EQ(chipset.Enable(), 0x0000);
  EXPECT_EQ(chipset.Control(), 0x0000);
  EXPECT_TRUE(trace.pm_word.empty());
  EXPECT_TRUE(FollowsScript(trace.registers, {Csr(0, 0x0004)}));
  EXPECT_FALSE(Controller().PmeEnabled());
  ExpectCleanRun(*machine_);
}

// ---- end to end: the machine woken by its adapter ------------------------------------------

class WakeOnLan : public PowerTest {
 protected:
  // Halts an adapter with `mpmode`, then a station on the wire sends a wake-up packet
  // for `address`.
  void HaltThenSendWakePacketFor(std::uint32_t mpmode, const hw::MacAddress& address) {
    Boot(OneAdapter(kRevisionVariant4));
    auto& block = Up(PciAt(1, {{"MPMODE", Dword(mpmode)}}));
    TakeDown(*machine_, block);
    const hw::Segment::PortId station = machine_->Wire().Attach("station", {});
    // The header: broadcast destination, source 02-E8-00-00-00-99, type 0x0842. As the destination
    // is broadcast, `address` appears only in the payload, and that is where the adapter has to
    // match it.
    std::vector<std::uint8_t> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
                                       0xE8, 0x00, 0x00, 0x00, 0x99, 0x08, 0x42};
    frame.insert(frame.end(), 6, 0xFF);
    // Six 0xFF bytes followed by the address 16 times form the wake-up pattern, 6 + 96 bytes. With
    // the 14-byte header and the four closing zeros the frame is 120 bytes long.
    for (int i = 0; i < 16; ++i) frame.insert(frame.end(), address.begin(), address.end());
    frame.insert(frame.end(), 4, 0x00);
    machine_->Wire().Send(station, frame);
    machine_->Clock().RunUntilIdle(10'000);
  }
};

TEST_F(WakeOnLan, AnAdapterHaltedWithMpMode1WakesTheMachineOnItsWakeUpPacket) {
  HaltThenSendWakePacketFor(1, kProm);
  ASSERT_EQ(machine_->WakeEvents().size(), 1u);
  EXPECT_EQ(machine_->WakeEvents()[0].adapter, 0u);
  EXPECT_EQ(machine_->WakeEvents()[0].device, 1);
  // Exactly 0x8100: the halt set the enable bit and the packet raised the status bit.
  EXPECT_EQ(Pmcsr(), kPmeStatus | kPmeEnable);
}

TEST_F(WakeOnLan, APacketForAnotherAddressWakesNothing) {
  // Differs from kProm in the last byte alone, 0x56 for 0x55, so an adapter that matched only the
  // leading bytes would wake the machine and fail here.
  HaltThenSendWakePacketFor(1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x56});
  EXPECT_TRUE(machine_->WakeEvents().empty());
}

TEST_F(WakeOnLan, WithMpMode0NothingWakesTheMachine) {
  // The packet carries the right address, so it is the arming that is missing. The word then reads
  // 0x0000, with neither the enable bit set nor a status raised.
  HaltThenSendWakePacketFor(0, kProm);
  EXPECT_TRUE(machine_->WakeEvents().empty());
  EXPECT_EQ(Pmcsr(), 0x0000);
}

}  // namespace
}  // namespace vr::test
