// Adapter initialization through the host, as NDIS runs it: the medium chosen, what the
// adapter registers with NDIS (attributes, interrupt, shutdown handler, timer), the station
// address and initialization block in RAM, the variant-6 MAC setting, the AdapterTable, and
// every failure point: its status, its event-log entry, nothing left behind, and a second
// initialization of the same slot that succeeds.
//
// Adapters that come up are taken down by the halt handler, through TakeDown
// (initialized_adapter.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "initialized_adapter.h"
#include "tarvo_hw.h"

namespace vr::test {
namespace {

// Runs adapter initialization on a simulated machine and compares the outcome with exact values
// from the miniport block, the adapter record, the controller and the event log. A typical test
// boots a machine, adds an instance with its configuration parameters, calls Initialize and reads
// the record through RecordOf. Adapters that came up are halted before ExpectCleanRun, and the
// record is gone after that. The failure tests instead check that no claim or table entry stays
// behind. Parameterized suites take their rows from the tables below them, and gtest names each
// row after its `name`.
constexpr std::uint8_t kRevisionVariant4 = 0x12;
// The PROM address of the controller in slot 1. StationAddress expects it as the permanent address
// even when the configuration names another one.
const std::array<std::uint8_t, 6> kPciPromAddress{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};

// Only the code and the values of a log entry. The adapter name and the time are left out, so a
// table row can state its expected entries in full; the defaulted comparison then lets whole
// vectors be compared.
struct Logged {
  NDIS_ERROR_CODE code;
  std::vector<ULONG> values;
  bool operator==(const Logged&) const = default;
};

// Copies the entries in the order they were logged. The log keeps growing over a machine's life,
// so a test with two initializations sees the entries of both.
std::vector<Logged> EventLog(Machine& machine) {
  std::vector<Logged> entries;
  for (const auto& entry : machine.Ndis().EventLog()) {
    entries.push_back(Logged{entry.code, entry.values});
  }
  return entries;
}

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Logged. The
// hex setting sticks to the stream, which is why each value switches back to decimal: an entry
// prints as 0xc0001389 { 0 10 }.
void PrintTo(const Logged& entry, std::ostream* os) {
  *os << std::hex << "0x" << entry.code << " {";
  for (ULONG value : entry.values) *os << " " << std::dec << value;
  *os << " }";
}

// ---- medium ---------------------------------------------------------------------------

struct MediumCase {
  std::string name;
  // The order matters, as it is the list the driver searches.
  std::vector<NDIS_MEDIUM> media;
  // Zero-based index into `media`.
  UINT selected;
};
void PrintTo(const MediumCase& c, std::ostream* os) {
  *os << c.name;
}

class MediumSelection : public testing::TestWithParam<MediumCase> {};

TEST_P(MediumSelection, TakesTheLast8023Entry) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4}));
  auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  // No list here has an index 99, so a selection that was never written cannot pass for a right
  // one.
  UINT selected = 99;
  ASSERT_EQ(Initialize(*machine, block, GetParam().media, &selected), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(selected, GetParam().selected);
  TakeDown(*machine, block);
  ExpectCleanRun(*machine);
}

// In the last row 802.3 stands at 0 and 2 and the expected index is 2. That entry is not the end
// of the list, so taking the final element would fail as well as taking the first match.
INSTANTIATE_TEST_SUITE_P(
    Table, MediumSelection,
    testing::Values(MediumCase{"Only8023", {NdisMedium802_3}, 0},
                    MediumCase{
                        "AfterOthers", {NdisMedium802_5, NdisMediumFddi, NdisMedium802_3}, 2},
                    MediumCase{"TwiceTheLaterWins",
                               {NdisMedium802_3, NdisMediumWan, NdisMedium802_3, NdisMediumFddi},
                               2}),
    CaseName<MediumCase>);

TEST(MediumSelection, Without8023IsRefusedBeforeAnythingIsAllocated) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4}));
  auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  UINT selected = 99;
  EXPECT_EQ(
      Initialize(*machine, block, {NdisMedium802_5, NdisMediumFddi, NdisMediumWan}, &selected),
      static_cast<NDIS_STATUS>(0xC0010019));
  // -1 converts to the largest UINT, which is an index of no list; the 99 set above does not
  // survive the failed call.
  EXPECT_EQ(selected, static_cast<UINT>(-1)) << "no index is stored";
  // No allocation and no configuration read: the medium is settled before either, so this failure
  // has nothing to undo.
  EXPECT_EQ(machine->Faults().Calls("NdisAllocateMemory"), 0u);
  EXPECT_TRUE(block.ConfigurationReads().empty());
  EXPECT_TRUE(machine->Ndis().EventLog().empty());
  ExpectCleanRun(*machine);
}

// ---- what a successful initialization registers --------------------------------------

TEST(Initialize, RegistersABusMasterWithTheInterfaceOfItsBusAndNoHangCheck) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4}));
  auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(block);

  ASSERT_TRUE(block.Attributes().has_value());
  // The context is the record itself. NDIS hands it back to the driver's handlers, so it has to
  // stay valid until the halt.
  EXPECT_EQ(block.Attributes()->context, &adapter);
  EXPECT_EQ(block.Attributes()->check_for_hang_seconds, 0u);
  // Compared as a whole, so any further attribute bit would fail the test.
  EXPECT_EQ(block.Attributes()->flags, 0x00000008u) << "NDIS_ATTRIBUTE_BUS_MASTER only";
  EXPECT_EQ(block.Attributes()->interface_type, NdisInterfacePci);

  EXPECT_EQ(adapter.MiniportAdapterHandle, block.Handle());
  EXPECT_EQ(adapter.BusFound, 1);
  EXPECT_EQ(adapter.ChipVariant, 4);
  // The port base is recorded although the registers are also mapped into memory, as the non-null
  // RegisterBase shows.
  EXPECT_EQ(adapter.IoBaseAddress, machine->PciResources(0).io_base);
  EXPECT_NE(adapter.RegisterBase, nullptr);
  EXPECT_EQ(adapter.RegisterWindowLength, 0x20u);
  // Only this bit is masked out; the other flags are not judged here.
  EXPECT_EQ(adapter.AdapterFlags & 0x0020, 0x0020) << "adapter initialized";
  EXPECT_EQ(adapter.RxActivity, 1);
  EXPECT_EQ(adapter.MediaDisconnected, 0);
  EXPECT_TRUE(machine->Ndis().EventLog().empty());

  TakeDown(*machine, block);
  ExpectCleanRun(*machine);
}

TEST(Initialize, ConnectsASharedLevelSensitiveInterruptOnItsPciLine) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4}));
  auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(block);

  const auto& interrupt = block.Interrupt();
  ASSERT_TRUE(interrupt.has_value());
  const UINT line = machine->PciResources(0).interrupt_line;
  // Without an assigned line the comparisons below would merely hold 0 against 0.
  ASSERT_NE(line, 0u);
  // The interrupt object is embedded in the record, so the interrupt has to be deregistered before
  // the record is freed.
  EXPECT_EQ(interrupt->object, &adapter.Interrupt);
  EXPECT_EQ(interrupt->vector, line);
  // Vector and level are both the line number itself, with no translation between them.
  EXPECT_EQ(interrupt->level, line);
  EXPECT_FALSE(interrupt->request_isr);
  EXPECT_TRUE(interrupt->shared);
  EXPECT_EQ(interrupt->mode, NdisInterruptLevelSensitive);
  EXPECT_EQ(adapter.InterruptLevel, line);

  TakeDown(*machine, block);
  ExpectCleanRun(*machine);
}

TEST(Initialize, RegistersItsShutdownHandlerAndEntersTheAdapterTable) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4, kRevisionVariant4}));
  auto& first = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  auto& second = machine->AddAdapterInstance("VRNICm42", PciAt(2));
  ASSERT_EQ(Initialize(*machine, first), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(Initialize(*machine, second), NDIS_STATUS_SUCCESS);

  for (auto* block : {&first, &second}) {
    EXPECT_TRUE(block->ShutdownHandlerRegistered());
    // The shutdown handler gets the record as its context and so finds its own adapter without
    // searching the table.
    EXPECT_EQ(block->ShutdownContext(), &RecordOf(*block));
    // Both sides are cast to void* so that plain addresses are compared, whatever the declared
    // function types are.
    EXPECT_EQ(reinterpret_cast<void*>(block->ShutdownHandler()),
              reinterpret_cast<void*>(DRIVER_ROUTINE(*machine, TarvoShutdown)));
  }
  AdapterTableType& table = AdapterTableOf(*machine);
  EXPECT_EQ(table[0], &RecordOf(first));
  EXPECT_EQ(table[1], &RecordOf(second));
  // Entries are filled from index 0 in the order of initialization, and unused ones are null.
  EXPECT_EQ(table[2], nullptr);
  EXPECT_EQ(table[3], nullptr);

  // Halted in reverse order, so here the higher entry leaves the table first.
  TakeDown(*machine, second);
  TakeDown(*machine, first);
  ExpectCleanRun(*machine);
}

TEST(Initialize, StartsThePeriodicLinkTimerOf5000Milliseconds) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4}));
  auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(block);

  EXPECT_EQ(reinterpret_cast<void*>(adapter.LinkTimer.MiniportTimerFunction),
            reinterpret_cast<void*>(DRIVER_ROUTINE(*machine, TarvoLinkTimer)));
  // The timer is part of the record and has the record as its context, so one left running after
  // the halt would work on freed memory.
  EXPECT_EQ(adapter.LinkTimer.MiniportTimerContext, &adapter);
  EXPECT_EQ(adapter.LinkTimer.Miniport, block.Handle());

  // Once the controller's own events are over (they take microseconds), the timer is all
  // that waits on the clock, and it comes back every 5 s.
  hw::VirtualClock& clock = machine->Clock();
  // The clock has moved on by the protocol bind time since the timer was set, so that time is
  // taken off again. If the timer was set at S, it fires at S + 5,000,000, S + 10,000,000 and so
  // on.
  const hw::Microseconds started = clock.Now() - ndis::kProtocolBindMicroseconds;
  clock.AdvanceBy(1'000'000);
  EXPECT_EQ(clock.NextEventTime(), started + 5'000'000);
  // Five seconds have now passed since `started` plus the bind time, so the first tick has run and
  // the next event must be the second one.
  clock.AdvanceBy(4'000'000);
  EXPECT_EQ(clock.NextEventTime(), started + 10'000'000) << "periodic";
  clock.AdvanceBy(5'000'000);
  EXPECT_EQ(clock.NextEventTime(), started + 15'000'000);

  TakeDown(*machine, block);
  // The halt cancelled the timer, and nothing else waits on the clock.
  EXPECT_EQ(clock.PendingEvents(), 0u);
  ExpectCleanRun(*machine);
}

TEST(Initialize, StartsTheControllerFromItsInitializationBlock) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4}));
  auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(block);
  hw::TarvoCore& core = machine->PciController(0).Core();

  // INIT, STRT, TXON, RXON and IENA; not stopped, and no interrupt waiting.
  EXPECT_EQ(core.Csr(0) & 0x00FF, 0x0073);
  EXPECT_EQ(adapter.AdapterFlags & 0x0001, 0) << "the start saw IDON";
  // ASSERT, because the next line dereferences the optional, which is empty if the controller
  // never loaded a block.
  ASSERT_TRUE(core.LastInitBlock().has_value());
  const hw::LoadedInitBlock& loaded = *core.LastInitBlock();
  EXPECT_TRUE(loaded.wide);
  // The controller works with physical addresses, so the block and both rings are compared with
  // the record's physical ones. The values are those the controller loaded, not those the driver
  // meant to write.
  EXPECT_EQ(loaded.block_address, adapter.InitBlockPhysical.LowPart);
  EXPECT_EQ(loaded.padr, (hw::MacAddress{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30}));
  EXPECT_EQ(loaded.rlen, 5u);
  EXPECT_EQ(loaded.tlen, 7u);
  EXPECT_EQ(loaded.rdra, adapter.RxRingPhysical.LowPart);
  EXPECT_EQ(loaded.tdra, adapter.TxRingPhysical.LowPart);

  TakeDown(*machine, block);
  ExpectCleanRun(*machine);
}

// ---- station address and initialization block -----------------------------------------

struct AddressCase {
  std::string name;
  // nullopt means that the parameter is not set at all, which is a different case from a string of
  // zeros.
  std::optional<std::string> configured;  // "NetworkAddress"
  // Also the expected CurrentAddress; the permanent address is the PROM's in every row.
  std::array<std::uint8_t, 6> in_block;   // PADR
};
void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

class StationAddress : public testing::TestWithParam<AddressCase> {};

TEST_P(StationAddress, GoesIntoTheInitializationBlockAndThePromAddressIsPermanent) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4}));
  ndis::ParameterSet parameters = PciAt(1);
  // The row without a configured address leaves the parameter set exactly as PciAt made it.
  if (GetParam().configured) parameters.Set("NetworkAddress", Sz(*GetParam().configured));
  auto& block = machine->AddAdapterInstance("VRNICm41", parameters);
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(block);

  EXPECT_TRUE(std::equal(kPciPromAddress.begin(), kPciPromAddress.end(), adapter.PermanentAddress));
  EXPECT_TRUE(
      std::equal(GetParam().in_block.begin(), GetParam().in_block.end(), adapter.CurrentAddress));

  // The 32-bit layout, as the controller reads it from RAM.
  const std::uint32_t rx = adapter.RxRingPhysical.LowPart;
  const std::uint32_t tx = adapter.TxRingPhysical.LowPart;
  // Built by hand as bytes, without the driver's structure, so a change in that structure's layout
  // shows. The length codes sit in the upper four bits of their bytes: 5 gives 0x50 and 7 gives
  // 0x70.
  std::vector<std::uint8_t> expected = {
      0x00, 0x00,  // MODE
      0x50, 0x70,  // RLEN 5, TLEN 7
  };
  expected.insert(expected.end(), GetParam().in_block.begin(), GetParam().in_block.end());
  expected.insert(expected.end(), {0x00, 0x00});                                      // reserved
  expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});  // LADRF
  // The block names the receive ring first, although the transmit ring has the lower address. Each
  // address goes out low byte first: 0x00123820 becomes 20 38 12 00.
  for (std::uint32_t ring : {rx, tx}) {
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(ring >> (8 * i)));
  }
  // 28 bytes: 2 for MODE, 2 for the lengths, 6 for the address, 2 reserved, 8 for LADRF and 4 for
  // each ring address.
  EXPECT_EQ(RamBytes(*machine, adapter.InitBlockPhysical.LowPart, 28), expected);
  EXPECT_EQ(rx, adapter.InitBlockPhysical.LowPart + 0x820);
  // The block ends at 0x1C and the transmit ring begins at 0x20, so the two do not overlap. From
  // there to the receive ring it is 0x800 bytes.
  EXPECT_EQ(tx, adapter.InitBlockPhysical.LowPart + 0x20);

  TakeDown(*machine, block);
  ExpectCleanRun(*machine);
}

// The group address row starts with 0x03, whose lowest bit is set, and is still taken as
// configured. The all-zero string counts as no address, and the PROM's is used in its place.
INSTANTIATE_TEST_SUITE_P(
    Table, StationAddress,
    testing::Values(
        AddressCase{"FromTheProm", std::nullopt, {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30}},
        AddressCase{"Configured", "02AABBCCDDEE", {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
        AddressCase{"ConfiguredGroupAddress", "0300C0FFEE01", {0x03, 0x00, 0xC0, 0xFF, 0xEE, 0x01}},
        AddressCase{"AllZeroIsNoAddress", "000000000000", {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30}}),
    CaseName<AddressCase>);

// ---- CSR125 ---------------------------------------------------------------------------

struct Csr125Case {
  std::string name;
  std::uint8_t revision;
  // The whole register as expected after the initialization, not only the byte that changes.
  std::uint16_t csr125;
};
void PrintTo(const Csr125Case& c, std::ostream* os) {
  *os << c.name;
}

class MacConfiguration : public testing::TestWithParam<Csr125Case> {};

// On variant 6 the reset value 0x3C60 becomes 0x5C60: 0x3C is replaced by 0x5C, and 0x60 stays. On
// the other variants the register must still hold 0x3C60.
TEST_P(MacConfiguration, Variant6GetsUpperByte5CAndKeepsTheLowerByte) {
  auto machine = BootMachine(PciMachine({GetParam().revision}));
  auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  // The reset value of CSR125 is 0x3C60.
  EXPECT_EQ(machine->PciController(0).Core().Csr(125), GetParam().csr125);
  TakeDown(*machine, block);
  ExpectCleanRun(*machine);
}

// Revisions 0x20 and 0x31 both count as variant 6, so the setting must not hang on one exact
// revision.
INSTANTIATE_TEST_SUITE_P(Table, MacConfiguration,
                         testing::Values(Csr125Case{"Variant6", 0x20, 0x5C60},
                                         Csr125Case{"Variant6FromRevision31", 0x31, 0x5C60},
                                         Csr125Case{"Variant4", 0x12, 0x3C60},
                                         Csr125Case{"Variant5", 0x16, 0x3C60}),
                         CaseName<Csr125Case>);

// ---- failures after discovery ---------------------------------------------------------

struct FailureCase {
  std::string name;
  // Called after the instance is added and before Initialize. It gets the machine for faults in
  // host services, and the instance for a resource withheld from that adapter alone.
  std::function<void(Machine&, ndis::MiniportBlock&)> inject;
  // NoMemoryResource has no service fault to clear, because what it withholds concerns only the
  // failing instance; the second initialization uses a new one.
  const char* service;  // whose fault is cleared before the second initialization
  NDIS_STATUS status;
  std::vector<Logged> logged;
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// `nth` counts from 1, so 1 fails the first call. A zero-based slot is therefore one less: failing
// buffer call 11 hits slot 10, when ten buffers have already been allocated and must be freed
// again.
void FailNth(Machine& machine, const char* service, unsigned nth) {
  machine.Faults().FailCall(service, nth);
}

class InitializationFailure : public testing::TestWithParam<FailureCase> {};

// The failed attempt is checked completely before the second one starts, so nothing the second
// does can hide something the first left behind.
TEST_P(InitializationFailure, LogsLeavesNothingAndTheSlotComesUpAgain) {
  auto machine = BootMachine(PciMachine({kRevisionVariant4}));
  auto& failing = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  GetParam().inject(*machine, failing);

  EXPECT_EQ(Initialize(*machine, failing), GetParam().status);
  EXPECT_EQ(EventLog(*machine), GetParam().logged);
  EXPECT_EQ(Claims(*machine), 0u) << "the claim is given back";
  EXPECT_EQ(AdaptersEntered(*machine), 0u);
  // Memory, pools, map registers, shared memory, the window, the interrupt: all given back.
  machine->FinalChecks("after the failed initialization");
  EXPECT_TRUE(machine->Checks().Clean()) << machine->Checks().Report();

  // A second instance of the same slot finds the controller again and comes up.
  machine->Faults().Clear(GetParam().service);
  // The new instance names the same PCI slot, so it can only succeed if the failed one gave up its
  // claim.
  auto& again = machine->AddAdapterInstance("VRNICm42", PciAt(1));
  ASSERT_EQ(Initialize(*machine, again), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Claims(*machine), 1u);
  // The first table entry is free for the new record, as the failed adapter never kept it.
  EXPECT_EQ(AdapterTableOf(*machine)[0], &RecordOf(again));
  // The log still holds the entries of the failure, so an equal size means that the second
  // initialization added none.
  EXPECT_EQ(EventLog(*machine).size(), GetParam().logged.size()) << "nothing more logged";
  TakeDown(*machine, again);
  ExpectCleanRun(*machine);
}

const NDIS_STATUS kResources = static_cast<NDIS_STATUS>(0xC000009A);
// The code the event log shows for NDIS_ERROR_CODE_OUT_OF_RESOURCES. It is shared by several
// failure points, which differ in their second value.
const NDIS_ERROR_CODE kOutOfResources = 0xC0001389;
const NDIS_ERROR_CODE kInterruptConnect = 0xC000138C;

// The first three rows fail without a log entry. After them the second value tells the stage: 10
// for the register window, 3 for map registers and shared memory, 12 for receive packets, buffers
// and their pools. The later a row fails, the more must be undone: BufferBlock already holds the
// descriptor block, and LastPacket already has 31 packets. The interrupt row has its own code,
// with the value 1.
INSTANTIATE_TEST_SUITE_P(
    Table, InitializationFailure,
    testing::Values(
        FailureCase{"Record",
                    [](Machine& m, auto&) { FailNth(m, "NdisAllocateMemory", 1); },
                    "NdisAllocateMemory",
                    kResources,
                    {}},
        FailureCase{"Configuration",
                    [](Machine& m, auto&) { FailNth(m, "NdisOpenConfiguration", 1); },
                    "NdisOpenConfiguration",
                    kResources,
                    {}},
        FailureCase{"PciResources",
                    [](Machine& m, auto&) { FailNth(m, "NdisMPciAssignResources", 1); },
                    "NdisMPciAssignResources",
                    kResources,
                    {}},
        FailureCase{
            "NoMemoryResource",
            [](Machine&, ndis::MiniportBlock& b) { b.WithholdPciResource(CmResourceTypeMemory); },
            "",
            kResources,
            {{kOutOfResources, {0, 10}}}},
        FailureCase{"Mapping",
                    [](Machine& m, auto&) { FailNth(m, "NdisMMapIoSpace", 1); },
                    "NdisMMapIoSpace",
                    kResources,
                    {{kOutOfResources, {0, 10}}}},
        FailureCase{"MapRegisters",
                    [](Machine& m, auto&) { m.Faults().FailAlways("NdisMAllocateMapRegisters"); },
                    "NdisMAllocateMapRegisters",
                    kResources,
                    {{kOutOfResources, {0, 3}}}},
        FailureCase{"DescriptorBlock",
                    [](Machine& m, auto&) { FailNth(m, "NdisMAllocateSharedMemory", 1); },
                    "NdisMAllocateSharedMemory",
                    kResources,
                    {{kOutOfResources, {0, 3}}}},
        FailureCase{"BufferBlock",
                    [](Machine& m, auto&) { FailNth(m, "NdisMAllocateSharedMemory", 2); },
                    "NdisMAllocateSharedMemory",
                    kResources,
                    {{kOutOfResources, {0, 3}}}},
        FailureCase{"PacketPool",
                    [](Machine& m, auto&) { FailNth(m, "NdisAllocatePacketPool", 1); },
                    "NdisAllocatePacketPool",
                    kResources,
                    {{kOutOfResources, {0, 12}}}},
        FailureCase{"BufferPool",
                    [](Machine& m, auto&) { FailNth(m, "NdisAllocateBufferPool", 1); },
                    "NdisAllocateBufferPool",
                    kResources,
                    {{kOutOfResources, {0, 12}}}},
        FailureCase{"FirstPacket",
                    [](Machine& m, auto&) { FailNth(m, "NdisAllocatePacket", 1); },
                    "NdisAllocatePacket",
                    kResources,
                    {{kOutOfResources, {0, 12}}}},
        FailureCase{"LastPacket",
                    [](Machine& m, auto&) { FailNth(m, "NdisAllocatePacket", 32); },
                    "NdisAllocatePacket",
                    kResources,
                    {{kOutOfResources, {0, 12}}}},
        FailureCase{"BufferOfSlot10",
                    [](Machine& m, auto&) { FailNth(m, "NdisAllocateBuffer", 11); },
                    "NdisAllocateBuffer",
                    kResources,
                    {{kOutOfResources, {0, 12}}}},
        FailureCase{"Interrupt",
                    [](Machine& m, auto&) { FailNth(m, "NdisMRegisterInterrupt", 1); },
                    "NdisMRegisterInterrupt",
                    kResources,
                    {{kInterruptConnect, {0, 1}}}}),
    CaseName<FailureCase>);

// ---- discovery failures -----------------------------------------------------------------

struct DiscoveryCase {
  std::string name;
  // Boards added beside the PCI controller that the test always puts in slot 1.
  std::vector<hw::LegacyBoard> boards;
  ndis::ParameterSet parameters;
  NDIS_ERROR_CODE logged;
};
void PrintTo(const DiscoveryCase& c, std::ostream* os) {
  *os << c.name;
}

class DiscoveryFailure : public testing::TestWithParam<DiscoveryCase> {};

TEST_P(DiscoveryFailure, IsLoggedWithoutValuesAndFails) {
  // The PCI controller is there in every row, so a search fails because of what the configuration
  // asks for and not because the machine is empty.
  MachineSpec spec = PciMachine({kRevisionVariant4});
  spec.legacy = GetParam().boards;
  auto machine = BootMachine(spec);
  auto& block = machine->AddAdapterInstance("VRNICm41", GetParam().parameters);

  // A different status from the one in the failures after discovery, so the two stages can be told
  // apart by the status alone.
  EXPECT_EQ(Initialize(*machine, block), static_cast<NDIS_STATUS>(0xC0000001));
  EXPECT_EQ(EventLog(*machine), (std::vector<Logged>{{GetParam().logged, {}}}));
  EXPECT_EQ(Claims(*machine), 0u);
  EXPECT_EQ(AdaptersEntered(*machine), 0u);
  ExpectCleanRun(*machine);
}

// Members not named here keep their defaults. That includes memory_base, which the tests of
// adapters that come up on a legacy bus set themselves.
hw::LegacyBoard Board(hw::LegacyBoardKind kind, std::uint8_t interrupt_line = 10) {
  return hw::LegacyBoard{.kind = kind, .io_base = 0x300, .interrupt_line = interrupt_line};
}

INSTANTIATE_TEST_SUITE_P(
    Table, DiscoveryFailure,
    testing::Values(
        // 18: PCI asked for without BusType 5.
        DiscoveryCase{"PciWithoutBusType",
                      {},
                      Parameters({{"SlotNumber", Dword(1)}, {"BUS_TO_SCAN", Sz("PCI")}}),
                      0xC000138B},
        // 18: nothing usable at the slot.
        DiscoveryCase{"PciSlotEmpty", {}, PciAt(7), 0xC000138B},
        // 21: no board on the one bus tried.
        DiscoveryCase{"NoIsaBoard", {}, Parameters({{"BUS_TO_SCAN", Sz("ISA")}}), 0xC000138B},
        // 20: no valid PROM at the configured base.
        DiscoveryCase{"NoPromAtTheConfiguredBase",
                      {},
                      Parameters({{"BUS_TO_SCAN", Sz("ISA")}, {"IOAddress", Dword(0x320)}}),
                      0xC0001394},
        // 12: a PnP board with "DmaChannel" configured.
        DiscoveryCase{"PnpBoardWithDmaChannel",
                      {Board(hw::LegacyBoardKind::Pnp)},
                      Parameters({{"BUS_TO_SCAN", Sz("PNP")}, {"DmaChannel", Dword(5)}}),
                      0xC000138D},
        // 11: a VESA board whose interrupt is not the configured one; its claim is gone.
        DiscoveryCase{"VesaInterruptDiffers",
                      {Board(hw::LegacyBoardKind::Vesa, 10)},
                      Parameters({{"BUS_TO_SCAN", Sz("VESA")}, {"Interrupt", Dword(11)}}),
                      0xC000138D}),
    CaseName<DiscoveryCase>);

TEST(DiscoveryFailure, OfAnInstanceWhoseBaseIsTakenLeavesTheOwnersClaimAlone) {
  MachineSpec spec;
  spec.legacy.push_back(Board(hw::LegacyBoardKind::Vesa));
  auto machine = BootMachine(spec);
  ndis::ParameterSet parameters =
      Parameters({{"BUS_TO_SCAN", Sz("VESA")}, {"IOAddress", Dword(0x300)}});

  {
    // The owner: its discovery claimed the board (a debugger session stands in for its
    // initialization, which needs the board's memory window).
    AdapterUnderTest owner(*machine, machine->AddAdapterInstance("VRNICm41", parameters));
    // The owner goes through these two steps by hand, configuration first and then discovery;
    // FindAdapter returns 0 when it succeeds.
    owner.ReadConfiguration();
    ASSERT_EQ(owner.FindAdapter(), 0u);
    ASSERT_EQ(Claims(*machine), 1u);

    auto& second = machine->AddAdapterInstance("VRNICm42", parameters);
    EXPECT_EQ(Initialize(*machine, second), static_cast<NDIS_STATUS>(0xC0000001));
    EXPECT_EQ(EventLog(*machine), (std::vector<Logged>{{0xC0001388, {}}})) << "code 9";
    ASSERT_EQ(Claims(*machine), 1u) << "the owner's claim is still there";
    // The entry is still the owner's. If the second instance's failure path released by base
    // address, it would remove this claim, because both instances name 0x300.
    EXPECT_EQ(ResourceTableOf(*machine)[0].IoBase, 0x300u);
    // No halt runs for the owner, so its claim has to be released by hand. The scope also ends the
    // owner's session before ExpectCleanRun looks at the machine.
    owner.ReleaseResources();
  }
  ExpectCleanRun(*machine);
}

// AdapterTable has four entries, and the adapters in slots 1 to 4 fill them. The fifth must be
// turned away without displacing any of them.
TEST(DiscoveryFailure, AFifthPciAdapterIsAResourceConflictAndNeverEntersTheAdapterTable) {
  const std::uint8_t r = kRevisionVariant4;
  auto machine = BootMachine(PciMachine({r, r, r, r, r}));
  std::vector<ndis::MiniportBlock*> running;
  for (ULONG slot = 1; slot <= 4; ++slot) {
    auto& block = machine->AddAdapterInstance("VRNICm4" + std::to_string(slot), PciAt(slot));
    ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
    running.push_back(&block);
  }
  ASSERT_EQ(AdaptersEntered(*machine), 4u);
  AdapterTableType before;
  // A copy, because AdapterTableOf refers to the live table and comparing that with itself would
  // prove nothing. It is copied element by element, since arrays cannot be assigned.
  std::copy(std::begin(AdapterTableOf(*machine)), std::end(AdapterTableOf(*machine)), before);

  auto& fifth = machine->AddAdapterInstance("VRNICm45", PciAt(5));
  EXPECT_EQ(Initialize(*machine, fifth), static_cast<NDIS_STATUS>(0xC0000001));
  // The same log code as for a base that is already taken, although the messages in the two tests
  // give different driver codes, 9 and 13.
  EXPECT_EQ(EventLog(*machine), (std::vector<Logged>{{0xC0001388, {}}})) << "code 13";
  EXPECT_TRUE(std::equal(std::begin(before), std::end(before), AdapterTableOf(*machine)));
  EXPECT_EQ(Claims(*machine), 4u);
  EXPECT_TRUE(machine->Checks().Clean()) << machine->Checks().Report();

  // In reverse, so the table empties from its last entry to its first.
  for (auto it = running.rbegin(); it != running.rend(); ++it) TakeDown(*machine, **it);
  EXPECT_EQ(Claims(*machine), 0u);
  ExpectCleanRun(*machine);
}

// ---- adapters off PCI -------------------------------------------------------------------

struct LegacyCase {
  std::string name;
  hw::LegacyBoardKind kind;
  // The text given as "BUS_TO_SCAN", which limits discovery to this one bus.
  const char* bus;
};
void PrintTo(const LegacyCase& c, std::ostream* os) {
  *os << c.name;
}

class LegacyWithoutWindow : public testing::TestWithParam<LegacyCase> {};

TEST_P(LegacyWithoutWindow, FailsWithTheOutOfResourcesEntryAndGivesBackItsClaim) {
  MachineSpec spec;
  spec.legacy.push_back(Board(GetParam().kind));
  auto machine = BootMachine(spec);
  // No "MemoryMappedBaseAddress": NDIS lists no memory resource for the adapter.
  auto& block = machine->AddAdapterInstance(
      "VRNICm41", Parameters({{"BUS_TO_SCAN", Sz(GetParam().bus)}, {"IOAddress", Dword(0x300)}}));

  // kResources, and not the 0xC0000001 of a failed discovery: the board was found, and the
  // initialization stopped at its register window. The log entry equals that of a PCI adapter
  // without a memory resource.
  EXPECT_EQ(Initialize(*machine, block), kResources);
  EXPECT_EQ(EventLog(*machine), (std::vector<Logged>{{kOutOfResources, {0, 10}}}));
  EXPECT_EQ(Claims(*machine), 0u);
  EXPECT_EQ(AdaptersEntered(*machine), 0u);
  ExpectCleanRun(*machine);
}

INSTANTIATE_TEST_SUITE_P(Table, LegacyWithoutWindow,
                         testing::Values(LegacyCase{"Pnp", hw::LegacyBoardKind::Pnp, "PNP"},
                                         LegacyCase{"Vesa", hw::LegacyBoardKind::Vesa, "VESA"},
                                         LegacyCase{"Isa", hw::LegacyBoardKind::Isa, "ISA"}),
                         CaseName<LegacyCase>);

// A legacy board found at 0x300 whose register window the configuration places at 0xD8000.
constexpr std::uint32_t kLegacyWindow = 0xD8000;

// Builds one entry of the resource list NDIS gives an adapter. The braces zero everything the
// switch does not set. For an interrupt, `start` is the line, used as both level and vector, and
// `length` is ignored. The default length of 0x20 equals the register window length the tests
// expect.
CM_PARTIAL_RESOURCE_DESCRIPTOR Listed(UCHAR type, ULONG start, ULONG length = 0x20) {
  CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
  d.Type = type;
  switch (type) {
    case CmResourceTypePort:
      d.Flags = CM_RESOURCE_PORT_IO;
      d.u.Port.Start.QuadPart = start;
      d.u.Port.Length = length;
      break;
    case CmResourceTypeInterrupt:
      d.Flags = CM_RESOURCE_INTERRUPT_LATCHED;
      d.u.Interrupt.Level = start;
      d.u.Interrupt.Vector = start;
      break;
    case CmResourceTypeMemory:
      d.u.Memory.Start.QuadPart = start;
      d.u.Memory.Length = length;
      break;
  }
  return d;
}

struct LegacyUpCase {
  std::string name;
  hw::LegacyBoardKind kind;
  ndis::ParameterSet parameters;
  std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> listed;  // none: what the configuration names
  // The driver's number for the bus: the rows use 2 for PnP, 3 for VESA and 4 for ISA, while a PCI
  // adapter has 1.
  UCHAR bus_found;
  NDIS_INTERFACE_TYPE interface_type;
  // Expected as both the vector and the level.
  UINT interrupt;
  bool shared;
  NDIS_INTERRUPT_MODE mode;
};
void PrintTo(const LegacyUpCase& c, std::ostream* os) {
  *os << c.name;
}

class LegacyAdapter : public testing::TestWithParam<LegacyUpCase> {};

TEST_P(LegacyAdapter, MapsTheWindowNdisListsAndComesUpInTheLayoutOfItsBus) {
  const LegacyUpCase& c = GetParam();
  MachineSpec spec;
  hw::LegacyBoard board = Board(c.kind);
  // The board must answer where the driver will map its window. Without this the PROM and register
  // accesses through memory would not reach it.
  board.memory_base = kLegacyWindow;
  spec.legacy.push_back(board);
  auto machine = BootMachine(spec);
  auto& block = machine->AddAdapterInstance("VRNICm41", c.parameters);
  // An explicit list takes the place of what the configuration names. The PnP row depends on it
  // for its interrupt and its window.
  if (!c.listed.empty()) block.SetAdapterResources(c.listed);

  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(block);
  EXPECT_TRUE(machine->Ndis().EventLog().empty());
  EXPECT_EQ(adapter.BusFound, c.bus_found);
  // 0 for all legacy boards; the PCI tests show variants from 4 to 6.
  EXPECT_EQ(adapter.ChipVariant, 0);
  EXPECT_EQ(adapter.RegisterWindowLength, 0x20u);
  EXPECT_EQ(block.Attributes()->interface_type, c.interface_type);
  EXPECT_EQ(block.Attributes()->flags, 0x00000008u);
  ASSERT_TRUE(block.Interrupt().has_value());
  EXPECT_EQ(block.Interrupt()->vector, c.interrupt);
  EXPECT_EQ(block.Interrupt()->level, c.interrupt);
  EXPECT_FALSE(block.Interrupt()->request_isr);
  EXPECT_EQ(block.Interrupt()->shared, c.shared);
  EXPECT_EQ(block.Interrupt()->mode, c.mode);
  if (c.bus_found == 3) {
    ASSERT_EQ(Claims(*machine), 1u) << "a VESA board is claimed by its base";
    EXPECT_EQ(ResourceTableOf(*machine)[0].IoBase, 0x300u);
  }
  EXPECT_EQ(AdapterTableOf(*machine)[0], &adapter);

  // The PROM read through the memory window: the board's address.
  const std::array<std::uint8_t, 6> address{0x00, 0x00, 0xE8, 0x40, 0x50, 0x60};
  EXPECT_TRUE(std::equal(address.begin(), address.end(), adapter.PermanentAddress));

  const std::uint32_t at = adapter.InitBlockPhysical.LowPart;
  const std::uint32_t rx = adapter.RxRingPhysical.LowPart;
  const std::uint32_t tx = adapter.TxRingPhysical.LowPart;
  std::vector<std::uint8_t> expected;
  // Only VESA uses the 32-bit layout here, 28 bytes long as on PCI. PnP and ISA use the 16-bit
  // one, with 2 bytes for MODE, 6 for the address, 8 of zeros and 4 for each ring, 24 in all.
  if (c.bus_found == 3) {
    EXPECT_EQ(rx, at + 0x820);
    expected = {0x00, 0x00, 0x50, 0x70, 0x00, 0x00, 0xE8, 0x40, 0x50, 0x60,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (std::uint32_t ring : {rx, tx}) {
      for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(ring >> (8 * i)));
    }
  } else {
    // The 16-bit layout: 24-bit ring addresses, the length codes in the top bits.
    EXPECT_EQ(rx, at + 0x420);
    // 0x01000000 is the first address that needs a fourth byte. The 16-bit layout has room for
    // three, so a higher ring address would be cut short.
    ASSERT_LT(tx, 0x01000000u) << "ISA shared memory lies below 16 MB";
    expected = {0x00, 0x00, 0x00, 0x00, 0xE8, 0x40, 0x50, 0x60,
                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // The same length codes as in the wide layout, here in the top three bits: 5 * 32 is 0xA0 and
    // 7 * 32 is 0xE0. A receive ring at 0x00123420 gives 20 34 12 A0.
    for (auto [ring, length] : {std::pair{rx, 0xA0}, std::pair{tx, 0xE0}}) {
      for (int i = 0; i < 3; ++i) expected.push_back(static_cast<std::uint8_t>(ring >> (8 * i)));
      expected.push_back(static_cast<std::uint8_t>(length));
    }
  }
  EXPECT_EQ(RamBytes(*machine, at, expected.size()), expected);

  // The controller took the block and runs.
  hw::TarvoCore& core = machine->LegacyController(0).Core();
  EXPECT_EQ(core.Csr(0) & 0x00FF, 0x0073);
  EXPECT_EQ(adapter.AdapterFlags & 0x0001, 0);
  ASSERT_TRUE(core.LastInitBlock().has_value());
  // The block was read from the very address whose bytes were compared above, so that RAM is what
  // the controller works from.
  EXPECT_EQ(core.LastInitBlock()->block_address, at);
  EXPECT_EQ(core.LastInitBlock()->padr, (hw::MacAddress{0x00, 0x00, 0xE8, 0x40, 0x50, 0x60}));

  TakeDown(*machine, block);
  EXPECT_EQ(Claims(*machine), 0u);
  ExpectCleanRun(*machine);
}

// `window` decides whether the configuration itself places the register window. The PnP row passes
// false and gets its window from the listed resources. `more` holds extra parameters such as a
// configured interrupt.
ndis::ParameterSet LegacyParameters(
    const char* bus, bool window,
    std::initializer_list<std::pair<const std::string, ndis::RegistryValue>> more = {}) {
  ndis::ParameterSet parameters = Parameters(more);
  parameters.Set("BUS_TO_SCAN", Sz(bus));
  parameters.Set("IOAddress", Dword(0x300));
  if (window) parameters.Set("MemoryMappedBaseAddress", Dword(kLegacyWindow));
  return parameters;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LegacyAdapter,
    testing::Values(
        // The ISA probe's default interrupt 3 stands: the configuration names none.
        LegacyUpCase{"Isa",
                     hw::LegacyBoardKind::Isa,
                     LegacyParameters("ISA", true),
                     {},
                     4,
                     NdisInterfaceIsa,
                     3,
                     false,
                     NdisInterruptLatched},
        LegacyUpCase{"IsaWithConfiguredInterrupt",
                     hw::LegacyBoardKind::Isa,
                     LegacyParameters("ISA", true, {{"Interrupt", Dword(9)}}),
                     {},
                     4,
                     NdisInterfaceIsa,
                     9,
                     false,
                     NdisInterruptLatched},
        // VESA: the interrupt of PROM byte 8, a shared line, the 32-bit layout.
        LegacyUpCase{"Vesa",
                     hw::LegacyBoardKind::Vesa,
                     LegacyParameters("VESA", true),
                     {},
                     3,
                     NdisInterfaceEisa,
                     10,
                     true,
                     NdisInterruptLevelSensitive},
        // PnP: the interrupt comes from the resources the system assigned the board.
        LegacyUpCase{"PnpWithAssignedResources",
                     hw::LegacyBoardKind::Pnp,
                     LegacyParameters("PNP", false),
                     {Listed(CmResourceTypePort, 0x300), Listed(CmResourceTypeInterrupt, 5),
                      Listed(CmResourceTypeMemory, kLegacyWindow)},
                     2,
                     NdisInterfaceIsa,
                     5,
                     false,
                     NdisInterruptLatched}),
    CaseName<LegacyUpCase>);

}  // namespace
}  // namespace vr::test
