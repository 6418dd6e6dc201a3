// Halt, reset and shutdown through the host, as NDIS and the system run them: a halt gives
// back exactly what initialization took (also after resets, and over many cycles), in its
// order, and leaves AdapterTable and the driver's 802.1p rule table as they must be; a reset
// restarts the controller in place, also one whose start never completed; a shutdown only
// quiets the controller; without wake-up packet mode nothing of the arming is written.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/register_script.h"
#include "initialized_adapter.h"

namespace vr::test {
namespace {

// Each test boots a simulated machine, brings one or two adapters up and watches them from three
// sides: the host's bookkeeping (claims, memory, interrupt), the recorded calls and bus accesses,
// and the state of the simulated controller. The fixture owns the machine, so Boot has to run
// before Up, Core or Ops, which all dereference it. A test ends by halting what it brought up and
// then calling ExpectCleanRun. References to an adapter record hold only until TakeDown, because
// the halt frees the record.
constexpr std::uint8_t kRevisionVariant4 = 0x12;

// CSR0 bits as the controller shows them.
constexpr std::uint16_t kStop = 0x0004;
// The sum of 0x0002, 0x0010 and 0x0020. A test for a running controller masks CSR0 with kRunning |
// kStop and compares with kRunning, so all three bits must be set and STOP clear. A test for a
// quiet one wants none of the three.
constexpr std::uint16_t kRunning = 0x0032;  // STRT, TXON and RXON
constexpr std::uint16_t kIena = 0x0040;

// Wake-up packet mode and APM mode off, as the setup writes them.
ndis::ParameterSet NoWakeUp(ULONG slot = 1) {
  // Both values are given as explicit zeros, so the tests do not depend on what the driver assumes
  // when they are absent. Slots count from 1: slot 1 holds the controller with index 0.
  return PciAt(slot, {{"MPMODE", Dword(0)}, {"APMMODE", Dword(0)}});
}

class HaltTest : public testing::Test {
 protected:
  // One revision byte per PCI controller: {0x12, 0x12} gives two, in slots 1 and 2. A second call
  // would replace the machine and leave references into the first one dangling.
  void Boot(std::initializer_list<std::uint8_t> revisions) {
    machine_ = BootMachine(PciMachine(revisions));
  }
  // The status is checked with EXPECT because gtest's ASSERT macros need a function that returns
  // void. After a failed initialization the calling test therefore goes on with the returned
  // block.
  ndis::MiniportBlock& Up(ndis::ParameterSet parameters, const std::string& name = "VRNICm41") {
    auto& block = machine_->AddAdapterInstance(name, std::move(parameters));
    EXPECT_EQ(Initialize(*machine_, block), NDIS_STATUS_SUCCESS);
    return block;
  }
  hw::TarvoCore& Core(std::size_t index = 0) { return machine_->PciController(index).Core(); }
  // The initialization block the start's INIT and STRT reload, and the start after it.
  void LetTheStartComplete() { machine_->Clock().AdvanceBy(4 * Core().InitDelay()); }

  // The register accesses `action` makes to the first controller's window.
  std::vector<RegisterOp> Ops(const std::function<void()>& action) {
    // Recording starts right before the action and stops right after it, so register accesses of
    // the setup never reach the result.
    machine_->Bus().StartRecording();
    action();
    return DecodeRegisterOps(machine_->Bus().StopRecording(),
                             machine_->PciResources(0).memory_base);
  }

  // Null until Boot. gtest builds a new fixture for each test, so clocks, counters and driver data
  // never carry over from one test to the next.
  std::unique_ptr<Machine> machine_;
};

// Both ends of the range count, and reads do not. An empty list gives false, which is why the
// callers also check that the action did something to the controller.
bool WritesCsr12To15(const std::vector<RegisterOp>& ops) {
  for (const RegisterOp& op : ops) {
    if (op.kind == RegisterOp::Kind::CsrWrite && op.number >= 12 && op.number <= 15) return true;
  }
  return false;
}

// ---- halt gives back exactly what initialization took --------------------------------

TEST_F(HaltTest, LeavesNothingBehindAfterAnInitialization) {
  Boot({kRevisionVariant4});
  auto& block = Up(NoWakeUp());
  TakeDown(*machine_, block);
  EXPECT_EQ(Claims(*machine_), 0u);
  EXPECT_EQ(AdaptersEntered(*machine_), 0u);
  EXPECT_EQ(machine_->Ndis().Memory().Outstanding(), 0u);
  EXPECT_FALSE(block.Interrupt().has_value());
  EXPECT_FALSE(block.ShutdownHandlerRegistered());
  ExpectCleanRun(*machine_);
}

// The second reset is followed by the halt with no clock time in between, so the halt is also
// tried on a controller that was restarted only just before.
TEST_F(HaltTest, LeavesNothingBehindAfterResets) {
  Boot({kRevisionVariant4});
  auto& block = Up(NoWakeUp());
  ASSERT_EQ(machine_->Ndis().ResetMiniport(block), NDIS_STATUS_SUCCESS);
  LetTheStartComplete();
  ASSERT_EQ(machine_->Ndis().ResetMiniport(block), NDIS_STATUS_SUCCESS);
  TakeDown(*machine_, block);
  EXPECT_EQ(Claims(*machine_), 0u);
  EXPECT_EQ(machine_->Ndis().Memory().Outstanding(), 0u);
  ExpectCleanRun(*machine_);
}

// The same instance is used in all cycles, so whatever one halt leaves in the block or in the
// driver's tables meets the next initialization. The ASSERTs stop at the first bad cycle and name
// it.
TEST_F(HaltTest, AHundredInitializeHaltCyclesLeaveNothingBehind) {
  Boot({kRevisionVariant4});
  auto& block = machine_->AddAdapterInstance("VRNICm41", NoWakeUp());
  for (int cycle = 0; cycle < 100; ++cycle) {
    ASSERT_EQ(Initialize(*machine_, block), NDIS_STATUS_SUCCESS) << "cycle " << cycle;
    ASSERT_EQ(Claims(*machine_), 1u) << "cycle " << cycle;
    // The clock counts microseconds, so this is 5,000 ms. The halt then has to cancel a periodic
    // timer that has already fired and is waiting for its next turn.
    machine_->Clock().AdvanceBy(5000 * 1000);  // one tick of the link timer
    TakeDown(*machine_, block);
    ASSERT_EQ(Claims(*machine_), 0u) << "cycle " << cycle;
    ASSERT_EQ(machine_->Ndis().Memory().Outstanding(), 0u) << "cycle " << cycle;
    ASSERT_TRUE(machine_->Checks().Clean()) << "cycle " << cycle << "\n"
                                            << machine_->Checks().Report();
  }
  ExpectCleanRun(*machine_);
}

// ---- halt order ------------------------------------------------------------------------

// What a platform call belongs to: the freeing of the receive packets and of the shared
// memory are several calls each; every other call stands for itself.
std::string HaltStep(const std::string& service) {
  // The order of calls within this group is left open; only its place among the other steps is
  // checked.
  if (service == "NdisFreeBuffer" || service == "NdisFreePacket" ||
      service == "NdisFreePacketPool" || service == "NdisFreeBufferPool") {
    return "receive packets";
  }
  if (service == "NdisMFreeSharedMemory" || service == "NdisMFreeMapRegisters") {
    return "shared memory";
  }
  // Under the lock the Windows 9x service takes, before anything is taken down.
  if (service == "NdisAcquireSpinLock" || service == "NdisReleaseSpinLock") {
    return "leaves AdapterTable";
  }
  return service;
}

// Two recordings run side by side. Each host call carries bus_position, the number of bus accesses
// recorded before it, and this places the calls within the register trace.
TEST_F(HaltTest, TakesTheAdapterDownInOrderAndTouchesTheControllerOnlyBeforeTheInterruptGoes) {
  Boot({kRevisionVariant4});
  auto& block = Up(NoWakeUp());
  machine_->Bus().StartRecording();
  machine_->StartRecordingCalls();
  TakeDown(*machine_, block);
  std::vector<HostCall> calls = machine_->StopRecordingCalls();
  std::vector<hw::BusAccess> trace = machine_->Bus().StopRecording();

  std::vector<std::string> steps;
  std::vector<HostCall> ndis;
  for (const HostCall& call : calls) {
    // rfind with position 0 is a prefix test. Calls such as KeStallExecutionProcessor drop out of
    // the steps here and are counted further down from the unfiltered list.
    if (call.service.rfind("Ndis", 0) != 0) continue;
    ndis.push_back(call);
    std::string step = HaltStep(call.service);
    // Neighbours with the same step fold into one: NdisFreeBuffer, NdisFreePacket, NdisFreeBuffer
    // become a single "receive packets". A step that returns after a different one is listed again
    // and fails the comparison.
    if (steps.empty() || steps.back() != step) steps.push_back(step);
  }
  EXPECT_EQ(steps, (std::vector<std::string>{
                       "leaves AdapterTable", "NdisMDeregisterAdapterShutdownHandler",
                       "NdisMCancelTimer", "NdisMDeregisterInterrupt", "NdisMUnmapIoSpace",
                       "receive packets", "shared memory", "NdisFreeMemory"}));
  ASSERT_FALSE(ndis.empty());
  EXPECT_EQ(ndis.back().service, "NdisFreeMemory") << "the record is freed last";
  // This counter also covers the initialization. With one allocation in the whole run, the
  // NdisFreeMemory seen last can only belong to the record.
  EXPECT_EQ(machine_->Faults().Calls("NdisAllocateMemory"), 1u) << "the record only";

  // The controller is stopped between the timer's cancellation and the interrupt's
  // deregistration, and is not touched before or after.
  auto position = [&](const std::string& service) {
    // Finds the first call of the service. If there is none, the failure is noted and 0 returned,
    // so the test can go on. The 0 is written as std::size_t because all returns of the lambda
    // must deduce the same type.
    for (const HostCall& call : ndis) {
      if (call.service == service) return call.bus_position;
    }
    ADD_FAILURE() << service << " was not called";
    return std::size_t{0};
  };
  const std::size_t cancel = position("NdisMCancelTimer");
  const std::size_t disconnect = position("NdisMDeregisterInterrupt");
  EXPECT_EQ(position("NdisMDeregisterAdapterShutdownHandler"), 0u) << "no access before";
  EXPECT_EQ(AdaptersEntered(*machine_), 0u);
  EXPECT_EQ(disconnect, trace.size()) << "no access after the interrupt went";
  const std::uint64_t window = machine_->PciResources(0).memory_base;
  // The trace is cut at the two calls. What lies below `cancel` must decode to no register
  // operation, and the part up to `disconnect` is held against a script with one entry, 0x0004 for
  // CSR0. As `disconnect` equals the trace's size, no access escapes both checks.
  EXPECT_TRUE(DecodeRegisterOps({trace.begin(), trace.begin() + cancel}, window).empty());
  EXPECT_TRUE(
      FollowsScript(DecodeRegisterOps({trace.begin() + cancel, trace.begin() + disconnect}, window),
                    {Csr(0, 0x0004)}));

  int stalls = 0;
  // Each comparison adds 0 or 1, so the sum is the number of stalls.
  for (const HostCall& call : calls) stalls += call.service == "KeStallExecutionProcessor";
  EXPECT_EQ(stalls, 5) << "the stop's five 1-microsecond waits";
  ExpectCleanRun(*machine_);
}

// ---- AdapterTable and the rule table --------------------------------------------------

TEST_F(HaltTest, OfTheAdapterInSlot0EmptiesSlot0AndKeepsTheOther) {
  Boot({kRevisionVariant4, kRevisionVariant4});
  auto& first = Up(NoWakeUp(1), "VRNICm41");
  auto& second = Up(NoWakeUp(2), "VRNICm42");
  ASSERT_EQ(AdapterTableOf(*machine_)[0], &RecordOf(first));
  ASSERT_EQ(AdapterTableOf(*machine_)[1], &RecordOf(second));
  PTARVO_ADAPTER kept = &RecordOf(second);

  TakeDown(*machine_, first);
  // The table is not closed up: the second adapter stays at index 1 while index 0 is empty.
  EXPECT_EQ(AdapterTableOf(*machine_)[0], nullptr);
  EXPECT_EQ(AdapterTableOf(*machine_)[1], kept);
  EXPECT_EQ(Claims(*machine_), 1u);

  TakeDown(*machine_, second);
  EXPECT_EQ(AdaptersEntered(*machine_), 0u);
  ExpectCleanRun(*machine_);
}

TEST_F(HaltTest, FreesTheRuleTableAtTheHaltOfTheLastAdapterOnly) {
  Boot({kRevisionVariant4, kRevisionVariant4});
  auto& first = Up(NoWakeUp(1), "VRNICm41");
  auto& second = Up(NoWakeUp(2), "VRNICm42");
  ASSERT_EQ(DRIVER_ROUTINE(*machine_, TarvoCreatePriorityRuleTable)(), NDIS_STATUS_SUCCESS);
  // The braces zero every field that is not set below, so the key has no indeterminate bytes.
  PRIORITY_KEY key{};
  key.DestinationAddress[0] = 0x01;
  key.EtherType = 0x0800;
  key.Priority = 5;
  ASSERT_NE(DRIVER_ROUTINE(*machine_, TarvoAddPriorityRule)(&key, 0, TARVO_RULE_KIND_ADDRESS),
            nullptr);
  // A reference to the driver's own variable, so the checks after each halt read its current value
  // and not a copy from before.
  PPRIORITY_RULE*& table = machine_->Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable");
  // Four blocks here. The first halt must bring them to three, and the second frees the remaining
  // record, the table and its rule together.
  const std::size_t blocks = machine_->Ndis().Memory().Outstanding();  // 2 records, table, rule

  TakeDown(*machine_, first);
  EXPECT_NE(table, nullptr) << "the other adapter still classifies its frames";
  EXPECT_EQ(machine_->Ndis().Memory().Outstanding(), blocks - 1) << "the first record only";

  TakeDown(*machine_, second);
  EXPECT_EQ(table, nullptr);
  EXPECT_EQ(machine_->Ndis().Memory().Outstanding(), 0u);
  ExpectCleanRun(*machine_);
}

// ---- reset -----------------------------------------------------------------------------

TEST_F(HaltTest, TwoResetsCountTwoAndLeaveTheControllerRunning) {
  Boot({kRevisionVariant4});
  auto& block = Up(NoWakeUp());
  LetTheStartComplete();
  TARVO_ADAPTER& adapter = RecordOf(block);
  // The counts are read first and compared as differences, so only the two resets below matter and
  // not what the initialization did to them.
  const ULONG resets = adapter.ResetCount.Low;
  const std::uint64_t inits = Core().InitCount();
  const unsigned available = block.SendResourcesAvailableCount();

  for (int i = 0; i < 2; ++i) {
    BOOLEAN addressing = FALSE;
    EXPECT_EQ(machine_->Ndis().ResetMiniport(block, &addressing), NDIS_STATUS_SUCCESS);
    // FALSE tells NDIS that it need not send the packet filter and multicast addresses down again
    // after the reset.
    EXPECT_EQ(addressing, FALSE);
    LetTheStartComplete();
  }
  EXPECT_EQ(adapter.ResetCount.Low, resets + 2);
  EXPECT_EQ(adapter.ResetCount.High, 0u);
  // Each reset signals once that send resources are available, hence two more for two resets.
  EXPECT_EQ(block.SendResourcesAvailableCount(), available + 2);
  EXPECT_GT(Core().InitCount(), inits) << "the block was loaded again";
  EXPECT_EQ(adapter.AdapterFlags & TARVO_FLAG_STOPPED, 0);
  EXPECT_EQ(Core().Csr(0) & (kRunning | kStop), kRunning);
  EXPECT_EQ(Core().Csr(0) & kIena, kIena);

  TakeDown(*machine_, block);
  ExpectCleanRun(*machine_);
}

TEST_F(HaltTest, ResetBringsBackAnAdapterWhoseStartTimedOut) {
  Boot({kRevisionVariant4});
  // Has to come before Up, because the initialization already starts the controller.
  Core().SetInitNeverCompletes(true);
  auto& block = Up(NoWakeUp());
  TARVO_ADAPTER& adapter = RecordOf(block);
  // The time-out does not fail the initialization: Up still expects NDIS_STATUS_SUCCESS. The flag
  // in the record is what shows it, and the reset below has to clear it.
  ASSERT_EQ(adapter.AdapterFlags & TARVO_FLAG_STOPPED, TARVO_FLAG_STOPPED) << "start timed out";
  ASSERT_EQ(Core().Csr(0) & kRunning, 0);

  Core().SetInitNeverCompletes(false);
  EXPECT_EQ(machine_->Ndis().ResetMiniport(block), NDIS_STATUS_SUCCESS);
  LetTheStartComplete();
  EXPECT_EQ(adapter.AdapterFlags & TARVO_FLAG_STOPPED, 0);
  EXPECT_EQ(Core().Csr(0) & (kRunning | kStop), kRunning);
  EXPECT_EQ(adapter.ResetCount.Low, 1u);

  TakeDown(*machine_, block);
  ExpectCleanRun(*machine_);
}

// ---- shutdown, and no arming without wake-up packet mode -------------------------------

TEST_F(HaltTest, HaltWithoutWakeUpLeavesTheControllerStoppedAndCsr12To15Unwritten) {
  Boot({kRevisionVariant4});
  auto& block = Up(NoWakeUp());
  LetTheStartComplete();
  std::vector<RegisterOp> ops = Ops([&] { TakeDown(*machine_, block); });
  EXPECT_FALSE(WritesCsr12To15(ops));
  EXPECT_TRUE(FollowsScript(ops, {Csr(0, 0x0004)}));
  // STOP must be set and all three running bits clear, after a start that had run to its end.
  EXPECT_EQ(Core().Csr(0) & (kRunning | kStop), kStop);
  ExpectCleanRun(*machine_);
}

TEST_F(HaltTest, ShutdownWithoutWakeUpStopsAndResetsTheControllerAndFreesNothing) {
  Boot({kRevisionVariant4});
  auto& block = Up(NoWakeUp());
  LetTheStartComplete();
  const std::size_t blocks = machine_->Ndis().Memory().Outstanding();
  const std::size_t shared = machine_->Ndis().SharedMemory().Outstanding(&block);
  // The controller's own count of hardware resets, not the ResetCount of the adapter record, which
  // counts resets asked for by NDIS.
  const std::uint64_t resets = Core().ResetCount();

  machine_->StartRecordingCalls();
  std::vector<RegisterOp> ops = Ops([&] { machine_->ShutDown(); });
  std::vector<HostCall> calls = machine_->StopRecordingCalls();

  for (const HostCall& call : calls) {
    // The result must not be 0, so no service whose name begins with "Ndis" may be called. NDIS
    // can run a shutdown handler at any IRQL, for example during a bug check, where most of its
    // services are off limits.
    EXPECT_NE(call.service.rfind("Ndis", 0), 0u) << "called " << call.service;
  }
  EXPECT_FALSE(WritesCsr12To15(ops));
  EXPECT_EQ(Core().ResetCount(), resets + 1) << "one read of the reset register";
  EXPECT_EQ(Core().Csr(0) & kRunning, 0);
  EXPECT_EQ(Core().Csr(0) & kStop, kStop);

  // Everything is still held, and still given back by the halt.
  EXPECT_EQ(machine_->Ndis().Memory().Outstanding(), blocks);
  EXPECT_EQ(machine_->Ndis().SharedMemory().Outstanding(&block), shared);
  EXPECT_TRUE(block.ShutdownHandlerRegistered());
  EXPECT_TRUE(block.Interrupt().has_value());
  EXPECT_EQ(Claims(*machine_), 1u);
  EXPECT_EQ(AdapterTableOf(*machine_)[0], &RecordOf(block));

  TakeDown(*machine_, block);
  ExpectCleanRun(*machine_);
}

}  // namespace
}  // namespace vr::test
