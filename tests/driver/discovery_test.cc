// Finding the controller: the PCI probe with its exact configuration accesses, the variants,
// the legacy probes with their PROM check and warnings, and the resource table that keeps
// two instances off one controller.
#include <gtest/gtest.h>

#include "support/driver_harness.h"
#include "tarvo_hw.h"

namespace vr::test {
namespace {

using Kind = hw::BusAccess::Kind;

// Device numbers start at 1 and follow the order of the list, while the machine's own accessors
// count from 0. With {0x10, 0x12}, revision 0x12 sits in slot 2 and is reached as PciController(1)
// and PciResources(1).
MachineSpec PciMachine(std::initializer_list<std::uint8_t> revisions) {
  MachineSpec spec;
  std::uint8_t device = 1;
  for (std::uint8_t revision : revisions) {
    spec.pci.push_back(PciSlot{.device = device++, .board = {.revision = revision}});
  }
  return spec;
}

// BusType 5 is what lets the driver's PCI probe run. Naming "PCI" as the bus to scan also keeps a
// failed probe from going on to the legacy buses, so a failure comes back as the PCI probe's own
// code.
ndis::ParameterSet PciParameters(ULONG slot, const char* scan = "PCI") {
  return Parameters(
      {{"SlotNumber", Dword(slot)}, {"BusType", Dword(5)}, {"BUS_TO_SCAN", Sz(scan)}});
}

using ResourceTableType = TARVO_RESOURCE_ENTRY[TARVO_MAX_ADAPTERS];
// The reference points into the data of the driver image loaded for this machine, not at a copy,
// so every read sees the table as the driver left it at that moment.
ResourceTableType& Resources(Machine& machine) {
  return machine.Driver().Data<ResourceTableType>("ResourceTable");
}
// An entry counts as taken when its I/O base is nonzero; the interrupt and DMA fields can be 0 in
// a valid claim (a PCI entry has DMA channel 0) and say nothing about that.
std::size_t Claims(Machine& machine) {
  std::size_t taken = 0;
  for (const auto& entry : Resources(machine)) taken += entry.IoBase != 0;
  return taken;
}

// An adapter instance configured, ready for discovery.
struct Instance {
  // Configuration is read here so that no test can call Find before it. Instances sharing one
  // machine are given different names. Nothing here gives a claim back: a test whose Find returned
  // 0 calls ReleaseResources itself.
  Instance(Machine& machine, ndis::ParameterSet parameters, std::string name = "VRNICm41")
      : adapter(machine, machine.AddAdapterInstance(std::move(name), std::move(parameters))) {
    adapter.ReadConfiguration();
  }
  // Returns 0 on success and otherwise the driver's code for what went wrong. The record stays
  // readable after a failure, and several tests look at BusFound then.
  ULONG Find() { return adapter.FindAdapter(); }
  TARVO_ADAPTER& operator*() { return adapter.Record(); }
  TARVO_ADAPTER* operator->() { return &adapter.Record(); }
  AdapterUnderTest adapter;
};

// ---- PCI ------------------------------------------------------------------------------

TEST(PciDiscovery, FindsClaimsAndPreparesTheController) {
  auto machine = BootMachine(PciMachine({0x10}));
  // 0xF900 is bits 8 and 11 to 15 of the PCI status register, which are cleared by writing ones to
  // them. They must be set before Find, or the check for zero further down would pass without the
  // driver doing anything.
  machine->PciController(0).SetStatusBits(0xF900);  // aborts and parity errors seen earlier
  {
    // The inner block ends the instance's life before ExpectCleanRun examines the machine.
    Instance a(*machine, PciParameters(1));
    EXPECT_EQ(a.Find(), 0u);
    EXPECT_EQ(a->BusFound, 1);
    EXPECT_EQ(a->IoBaseAddress, machine->PciResources(0).io_base);
    EXPECT_EQ(a->InterruptLevel, machine->PciResources(0).interrupt_line);
    EXPECT_EQ(a->DmaChannel, 0);
    EXPECT_EQ(a->ChipVariant, 7);
    // The table was empty, so the claim lands in entry 0 and repeats what the adapter record
    // holds.
    const TARVO_RESOURCE_ENTRY& entry = Resources(*machine)[0];
    EXPECT_EQ(entry.IoBase, machine->PciResources(0).io_base);
    EXPECT_EQ(entry.Interrupt, machine->PciResources(0).interrupt_line);
    EXPECT_EQ(entry.DmaChannel, 0);
    EXPECT_TRUE(machine->PciController(0).BusMasterEnabled());
    EXPECT_EQ(machine->PciController(0).Status() & 0xF900, 0) << "every status bit cleared";
    a.adapter.ReleaseResources();
    EXPECT_EQ(Claims(*machine), 0u);
  }
  ExpectCleanRun(*machine);
}

TEST(PciDiscovery, MakesItsConfigurationAccessesInTheirOrderWithBlankWrites) {
  auto machine = BootMachine(PciMachine({0x10}));
  Instance a(*machine, PciParameters(1));
  // Recording starts only after the instance is built, so the list holds what Find does and
  // nothing from booting or reading the configuration.
  machine->Bus().StartRecording();
  ASSERT_EQ(a.Find(), 0u);
  std::vector<std::pair<Kind, std::uint64_t>> accesses;
  for (const auto& access : machine->Bus().StopRecording()) {
    EXPECT_EQ(access.width, 4u) << ToString(access);
    // Only the low byte of the address is kept, because the expected list names registers by their
    // offset in configuration space.
    accesses.emplace_back(access.kind, access.address & 0xFF);
  }
  const auto R = Kind::ConfigRead;
  const auto W = Kind::ConfigWrite;
  // The writes to 0x00 hit the read-only vendor and device ID and so change nothing, but their
  // places are part of the expectation. Offset 0x04 holds command in its low half and status in
  // its high half, which is why both clearing the status and enabling the bus master read it and
  // write it back. The vectors are compared whole, so an added, dropped or swapped access fails
  // the test.
  std::vector<std::pair<Kind, std::uint64_t>> expected = {
      {R, 0x00},                                              // identity
      {W, 0x00}, {R, 0x04}, {W, 0x00}, {R, 0x10}, {W, 0x00},  // I/O base
      {R, 0x3C},                                              // interrupt line
      {W, 0x00}, {R, 0x04}, {W, 0x00}, {W, 0x04},             // clear status
      {W, 0x00}, {R, 0x04}, {W, 0x00}, {W, 0x04},             // bus master
      {W, 0x00}, {R, 0x08}, {W, 0x00},                        // revision
  };
  EXPECT_EQ(accesses, expected);
  a.adapter.ReleaseResources();
}

TEST(PciDiscovery, PciOnlyWithAnotherBusTypeTouchesNoConfigurationSpace) {
  auto machine = BootMachine(PciMachine({0x10}));
  // BusType is left out here, so the PCI probe gives up before it reads even the identity
  // register. As PCI is the only bus to scan, no legacy probe follows and the result is 18.
  Instance a(*machine, Parameters({{"SlotNumber", Dword(1)}, {"BUS_TO_SCAN", Sz("PCI")}}));
  machine->Bus().StartRecording();
  EXPECT_EQ(a.Find(), 18u);
  EXPECT_TRUE(machine->Bus().StopRecording().empty());
  EXPECT_EQ(a->BusFound, 0);
}

// A PCI revision with the ChipVariant and ApmMode that the adapter record should hold after
// discovery.
struct VariantCase {
  std::uint8_t revision;
  UCHAR variant;
  ULONG apm_mode;  // with "APMMODE" 1 configured
};

class Variants : public testing::TestWithParam<VariantCase> {};

TEST_P(Variants, ComeFromTheRevision) {
  auto machine = BootMachine(PciMachine({GetParam().revision}));
  ndis::ParameterSet parameters = PciParameters(1);
  // Each case configures the same value, so where ApmMode ends up 0 it is the revision that made
  // the difference.
  parameters.Set("APMMODE", Dword(1));
  Instance a(*machine, parameters);
  ASSERT_EQ(a.Find(), 0u);
  EXPECT_EQ(a->ChipVariant, GetParam().variant);
  EXPECT_EQ(a->ApmMode, GetParam().apm_mode);
  a.adapter.ReleaseResources();
}

// Revisions 0x12 and 0x16 have variants of their own, and the others tested below 0x20 give 7.
// From 0x20 up the variant is 6, but the configured APM mode is dropped only for the cases from
// 0x20 to 0x2F: 0x1F and 0x31, on either side, keep it.
INSTANTIATE_TEST_SUITE_P(
    Revisions, Variants,
    testing::Values(VariantCase{0x12, 4, 1}, VariantCase{0x16, 5, 1}, VariantCase{0x10, 7, 1},
                    VariantCase{0x1F, 7, 1}, VariantCase{0x20, 6, 0}, VariantCase{0x25, 6, 0},
                    VariantCase{0x2F, 6, 0}, VariantCase{0x31, 6, 1}, VariantCase{0xFF, 6, 1}),
    [](const testing::TestParamInfo<VariantCase>& param_info) {
      // GoogleTest accepts only letters, digits and underscores in these names, so the revision is
      // printed as bare hex digits, as in "Revision1F". That takes 11 bytes with the terminator,
      // which fits the buffer.
      char name[16];
      std::snprintf(name, sizeof name, "Revision%02X", param_info.param.revision);
      return std::string(name);
    });

TEST(PciDiscovery, WhatMakesAFunctionUnusable) {
  // Each spoil function breaks one thing in the configuration space of device 1. The lambdas
  // capture nothing, so they convert to plain function pointers.
  struct Case {
    const char* name;
    void (*spoil)(Machine&);
  };
  const Case cases[] = {
      {"I/O space disabled",
       [](Machine& m) {
         // 0x0002 leaves memory space enabled and clears bit 0, the I/O space enable. The write is
         // two bytes wide so that it stays within the command register and does not touch status.
         m.Bus().PciConfigWrite({0, 1, 0}, 0x04, 2, 0x0002);
       }},
      {"no I/O base",
       [](Machine& m) {
         m.Bus().PciConfigWrite({0, 1, 0}, 0x10, 4, 0);
       }},
      {"no interrupt line",
       [](Machine& m) {
         // One byte only: the interrupt pin register follows directly at 0x3D and keeps its value.
         m.Bus().PciConfigWrite({0, 1, 0}, 0x3C, 1, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case keeps one spoiled register from deciding the next result. The
    // spoiling has to come after the boot and before Find.
    auto machine = BootMachine(PciMachine({0x10}));
    c.spoil(*machine);
    Instance a(*machine, PciParameters(1));
    EXPECT_EQ(a.Find(), 18u);
    EXPECT_EQ(Claims(*machine), 0u);
  }
  auto machine = BootMachine(PciMachine({0x10}));
  // The machine has a board at device 1 only, so slot 7 has nothing to identify.
  Instance empty_slot(*machine, PciParameters(7));
  EXPECT_EQ(empty_slot.Find(), 18u);
}

TEST(PciDiscovery, TheSameSlotTwiceFailsOrFallsThroughToTheLegacyProbes) {
  MachineSpec spec = PciMachine({0x10});
  spec.legacy.push_back(hw::LegacyBoard{.kind = hw::LegacyBoardKind::Isa, .io_base = 0x300});
  auto machine = BootMachine(spec);
  Instance first(*machine, PciParameters(1), "VRNICm41");
  ASSERT_EQ(first.Find(), 0u);

  // The same slot leads to the same I/O base, which the first instance holds in the table. With
  // only PCI to scan, this ends as 18, the same code as for a slot with no usable board.
  Instance pci_only(*machine, PciParameters(1), "VRNICm42");
  EXPECT_EQ(pci_only.Find(), 18u) << "the I/O base is claimed already";

  // Without BUS_TO_SCAN the claimed PCI board is not the end of the search: the driver goes on
  // through the legacy probes and reaches the ISA board at 0x300.
  Instance scan_all(*machine, Parameters({{"SlotNumber", Dword(1)}, {"BusType", Dword(5)}}),
                    "VRNICm43");
  EXPECT_EQ(scan_all.Find(), 0u);
  EXPECT_EQ(scan_all->BusFound, 4) << "the ISA board is found instead";
  EXPECT_EQ(scan_all->IoBaseAddress, 0x300u);
  scan_all.adapter.ReleaseResources();
  first.adapter.ReleaseResources();
}

TEST(PciDiscovery, AFifthAdapterFindsTheTableFull) {
  auto machine = BootMachine(PciMachine({0x10, 0x12, 0x16, 0x25, 0x10}));
  std::vector<std::unique_ptr<Instance>> instances;
  // All five instances are configured before the first Find, so the order of the Find calls alone
  // decides which one comes too late. They are held by pointer so that a growing vector does not
  // move them.
  for (ULONG slot = 1; slot <= 5; ++slot) {
    instances.push_back(std::make_unique<Instance>(*machine, PciParameters(slot),
                                                   "VRNICm4" + std::to_string(slot)));
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(instances[i]->Find(), 0u) << "adapter " << i + 1;
  // The fifth board is sound and its base is unclaimed, so the result is 13 for want of a free
  // entry and not 18 for a missing board.
  EXPECT_EQ(instances[4]->Find(), 13u);
  EXPECT_EQ(Claims(*machine), 4u);
  for (int i = 0; i < 4; ++i) {
    // A count of four would not reveal that the fifth adapter had overwritten somebody's entry, so
    // the bases are compared as well.
    EXPECT_NE(Resources(*machine)[i].IoBase, machine->PciResources(4).io_base);
  }
  for (int i = 0; i < 4; ++i) instances[i]->adapter.ReleaseResources();
  EXPECT_EQ(Claims(*machine), 0u);
}

// ---- The address PROM check -------------------------------------------------------------

TEST(AddressProm, ChecksumAndSignature) {
  // Bytes 0-11 sum to 0x1E2; with the two signature bytes 0x57 the sum is 0x290.
  using Prom = std::array<UCHAR, 16>;
  // The checksum is stored low byte first in bytes 12 and 13: 0x90 and 0x02 make 0x290.
  const Prom good = {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0x00, 0x00,
                     0x0A, 0x00, 0x00, 0x00, 0x90, 0x02, 0x57, 0x57};
  Prom at_8800 = good;  // byte 8 does not count at base 0x8800: 0x290 - 0x0A = 0x286
  at_8800[12] = 0x86;
  Prom bad_signature = good;  // 0x58 also raises the sum by one; the checksum follows
  bad_signature[15] = 0x58;
  bad_signature[12] = 0x91;
  // Only the high byte is changed, so the stored value reads 0x390 against a sum of 0x290. A check
  // that compared low bytes alone would let this PROM pass.
  Prom bad_checksum = good;
  bad_checksum[13] = 0x03;
  struct Case {
    const char* name;
    Prom prom;
    ULONG base;
    bool valid;
  };
  // The good PROM and the one adjusted for 0x8800 are each tried at both bases, and each is valid
  // at exactly one of them. This shows that the base, and not the content alone, selects how the
  // sum is formed.
  const Case cases[] = {
      {"good", good, 0x300, true},
      {"good PROM at 0x8800 counts byte 8 once too often", good, 0x8800, false},
      {"byte 8 left out at 0x8800", at_8800, 0x8800, true},
      {"the same PROM elsewhere", at_8800, 0x300, false},
      {"signature 0x57 0x58", bad_signature, 0x300, false},
      {"wrong checksum", bad_checksum, 0x300, false},
  };
  auto machine = BootMachine({});
  for (const Case& c : cases) {
    // The routine is called directly with the bytes from the table, on a machine that has no
    // boards. Comparing with FALSE turns any nonzero answer into true.
    EXPECT_EQ(DRIVER_ROUTINE(*machine, TarvoCheckAddressProm)(c.prom.data(), c.base) != FALSE,
              c.valid)
        << c.name;
  }
}

TEST(AddressProm, TheModelsBoardsCarryTheDocumentedChecksum) {
  // A legacy board as our machine builds it passes the driver's check at its base.
  MachineSpec spec;
  spec.legacy.push_back(hw::LegacyBoard{.kind = hw::LegacyBoardKind::Vesa, .io_base = 0x320});
  // The machine is built without loading a driver, as only the PROM contents matter: the sum is
  // worked out here from the bytes and compared with the stored one.
  Machine machine(spec);
  const hw::AddressProm& prom = machine.LegacyController(0).Core().Prom();
  unsigned sum = 0;
  for (int i = 0; i < 12; ++i) sum += prom[i];
  EXPECT_EQ(prom[14], 0x57);
  EXPECT_EQ(prom[15], 0x57);
  EXPECT_EQ(prom[9], 0x10);
  EXPECT_EQ(((sum + 0x57 + 0x57) & 0xFFFF), prom[12] | (prom[13] << 8));
}

// ---- Legacy probes ----------------------------------------------------------------------

MachineSpec LegacyMachine(std::initializer_list<hw::LegacyBoard> boards) {
  MachineSpec spec;
  spec.legacy = boards;
  return spec;
}

// The record and table expected after Find. A nonzero code does not imply an empty record: with 11
// and 12 the board found stays in the record but no claim remains. Where bus_found is 0 the base,
// interrupt and DMA values are not compared.
struct LegacyCase {
  const char* name;
  std::vector<hw::LegacyBoard> boards;
  ndis::ParameterSet parameters;
  ULONG code;
  UCHAR bus_found;
  ULONG io_base;
  UCHAR interrupt;
  UCHAR dma;
  std::size_t claims;  // ResourceTable entries afterwards
};

class LegacyProbes : public testing::TestWithParam<LegacyCase> {};

// The resources are compared whenever a bus was found, even if the code is nonzero. ChipVariant
// stays 0 because variants come from a PCI revision. Only code 0 leaves a claim to release.
TEST_P(LegacyProbes, FindTheirBoards) {
  const LegacyCase& c = GetParam();
  MachineSpec spec;
  spec.legacy = c.boards;
  auto machine = BootMachine(spec);
  {
    Instance a(*machine, c.parameters);
    EXPECT_EQ(a.Find(), c.code);
    EXPECT_EQ(a->BusFound, c.bus_found);
    if (c.bus_found != 0) {
      EXPECT_EQ(a->IoBaseAddress, c.io_base);
      EXPECT_EQ(a->InterruptLevel, c.interrupt);
      EXPECT_EQ(a->DmaChannel, c.dma);
      EXPECT_EQ(a->ChipVariant, 0);
    }
    EXPECT_EQ(Claims(*machine), c.claims);
    if (c.code == 0) {
      a.adapter.ReleaseResources();
      EXPECT_EQ(Claims(*machine), 0u);
    }
  }
  ExpectCleanRun(*machine);
}

using hw::LegacyBoardKind;
// The interrupt line given here shows up in the result only for VESA boards. An ISA board built
// with the default 10 still ends with interrupt 3 when none is configured, and a PnP board with 0.
hw::LegacyBoard Board(LegacyBoardKind kind, std::uint16_t base, std::uint8_t irq = 10) {
  return hw::LegacyBoard{.kind = kind, .io_base = base, .interrupt_line = irq};
}

// A configured DMA channel of 3 fails a PnP board with 12, is dropped to 0 for VESA, and an ISA
// board keeps what is configured. An interrupt of 5 against the 10 in a VESA PROM gives 11, with
// the configured 5 left in the record. An ISA board at 0x360 lies past that probe's last base and
// gives 21, while PnP is still found at 0x3E0. A configured base gives 20 when no PROM answers
// there, but 21 when the board is of another kind.
INSTANTIATE_TEST_SUITE_P(
    Table, LegacyProbes,
    testing::Values(
        LegacyCase{"Pnp",
                   {Board(LegacyBoardKind::Pnp, 0x300)},
                   Parameters({{"BUS_TO_SCAN", Sz("PNP")}}),
                   0,
                   2,
                   0x300,
                   0,
                   0,
                   1},
        LegacyCase{"PnpWithConfiguredInterruptWarns11",
                   {Board(LegacyBoardKind::Pnp, 0x300)},
                   Parameters({{"BUS_TO_SCAN", Sz("PNP")}, {"Interrupt", Dword(5)}}),
                   11,
                   2,
                   0x300,
                   5,
                   0,
                   0},
        LegacyCase{"PnpWithConfiguredDmaFails12",
                   {Board(LegacyBoardKind::Pnp, 0x300)},
                   Parameters({{"BUS_TO_SCAN", Sz("PNP")}, {"DmaChannel", Dword(3)}}),
                   12,
                   2,
                   0x300,
                   0,
                   3,
                   0},
        LegacyCase{"VesaTakesThePromInterrupt",
                   {Board(LegacyBoardKind::Vesa, 0x320, 10)},
                   Parameters({{"BUS_TO_SCAN", Sz("VESA")}, {"DmaChannel", Dword(3)}}),
                   0,
                   3,
                   0x320,
                   10,
                   0,
                   1},
        LegacyCase{"VesaWithTheSameInterrupt",
                   {Board(LegacyBoardKind::Vesa, 0x320, 10)},
                   Parameters({{"BUS_TO_SCAN", Sz("VESA")}, {"Interrupt", Dword(10)}}),
                   0,
                   3,
                   0x320,
                   10,
                   0,
                   1},
        LegacyCase{"VesaWithAnotherInterruptWarns11AndKeepsNoClaim",
                   {Board(LegacyBoardKind::Vesa, 0x320, 10)},
                   Parameters({{"BUS_TO_SCAN", Sz("VESA")}, {"Interrupt", Dword(5)}}),
                   11,
                   3,
                   0x320,
                   5,
                   0,
                   0},
        LegacyCase{"IsaDefaults",
                   {Board(LegacyBoardKind::Isa, 0x340)},
                   Parameters({{"BUS_TO_SCAN", Sz("ISA")}}),
                   0,
                   4,
                   0x340,
                   3,
                   5,
                   1},
        LegacyCase{"IsaKeepsConfiguredResources",
                   {Board(LegacyBoardKind::Isa, 0x200)},
                   Parameters({{"BUS_TO_SCAN", Sz("ISA")},
                               {"Interrupt", Dword(7)},
                               {"DmaChannel", Dword(6)}}),
                   0,
                   4,
                   0x200,
                   7,
                   6,
                   1},
        LegacyCase{
            "IsaBoardTypeFF",
            {hw::LegacyBoard{.kind = LegacyBoardKind::Isa, .io_base = 0x280, .board_type = 0xFF}},
            Parameters({{"BUS_TO_SCAN", Sz("ISA")}}),
            0,
            4,
            0x280,
            3,
            5,
            1},
        LegacyCase{"IsaRangeEndsAt340",
                   {Board(LegacyBoardKind::Isa, 0x360)},
                   Parameters({{"BUS_TO_SCAN", Sz("ISA")}}),
                   21,
                   0,
                   0,
                   0,
                   0,
                   0},
        LegacyCase{"PnpRangeReaches3E0",
                   {Board(LegacyBoardKind::Pnp, 0x3E0)},
                   Parameters({{"BUS_TO_SCAN", Sz("PNP")}}),
                   0,
                   2,
                   0x3E0,
                   0,
                   0,
                   1},
        LegacyCase{"ScanAllTriesPnpFirst",
                   {Board(LegacyBoardKind::Isa, 0x200), Board(LegacyBoardKind::Pnp, 0x3C0)},
                   {},
                   0,
                   2,
                   0x3C0,
                   0,
                   0,
                   1},
        LegacyCase{"ScanAllThenVesaThenIsa",
                   {Board(LegacyBoardKind::Isa, 0x200), Board(LegacyBoardKind::Vesa, 0x3C0, 11)},
                   {},
                   0,
                   3,
                   0x3C0,
                   11,
                   0,
                   1},
        LegacyCase{"NothingAnywhere", {}, {}, 21, 0, 0, 0, 0, 0},
        LegacyCase{
            "BadSignatureIsNoBoard",
            {hw::LegacyBoard{.kind = LegacyBoardKind::Isa, .io_base = 0x300, .signature1 = 0x58}},
            Parameters({{"BUS_TO_SCAN", Sz("ISA")}}),
            21,
            0,
            0,
            0,
            0,
            0},
        LegacyCase{
            "BadChecksumIsNoBoard",
            {hw::LegacyBoard{.kind = LegacyBoardKind::Isa, .io_base = 0x300, .checksum_error = 1}},
            Parameters({{"BUS_TO_SCAN", Sz("ISA")}}),
            21,
            0,
            0,
            0,
            0,
            0},
        LegacyCase{"ConfiguredBase",
                   {Board(LegacyBoardKind::Isa, 0x300)},
                   Parameters({{"BUS_TO_SCAN", Sz("ISA")}, {"IOAddress", Dword(0x300)}}),
                   0,
                   4,
                   0x300,
                   3,
                   5,
                   1},
        LegacyCase{"ConfiguredBaseWithoutPromGives20",
                   {Board(LegacyBoardKind::Isa, 0x300)},
                   Parameters({{"BUS_TO_SCAN", Sz("ISA")}, {"IOAddress", Dword(0x280)}}),
                   20,
                   0,
                   0,
                   0,
                   0,
                   0},
        LegacyCase{"ConfiguredBaseOfAnotherKindIsNotFound",
                   {Board(LegacyBoardKind::Pnp, 0x300)},
                   Parameters({{"BUS_TO_SCAN", Sz("ISA")}, {"IOAddress", Dword(0x300)}}),
                   21,
                   0,
                   0,
                   0,
                   0,
                   0}),
    CaseName<LegacyCase>);

TEST(LegacyDiscovery, ASecondInstanceNeverDrivesAClaimedBoard) {
  for (const char* scan : {"PNP", "ISA"}) {
    SCOPED_TRACE(scan);
    LegacyBoardKind kind = std::string(scan) == "PNP" ? LegacyBoardKind::Pnp : LegacyBoardKind::Isa;
    auto machine = BootMachine(LegacyMachine({Board(kind, 0x300)}));
    Instance first(*machine, Parameters({{"BUS_TO_SCAN", Sz(scan)}}), "VRNICm41");
    ASSERT_EQ(first.Find(), 0u);
    Instance scanning(*machine, Parameters({{"BUS_TO_SCAN", Sz(scan)}}), "VRNICm42");
    // A scan passes over a claimed base and carries on, so it ends with the ordinary code for
    // finding nothing.
    EXPECT_EQ(scanning.Find(), 21u) << "the only board is taken";
    Instance configured(
        *machine, Parameters({{"BUS_TO_SCAN", Sz(scan)}, {"IOAddress", Dword(0x300)}}), "VRNICm43");
    // With the base configured there is nowhere else to look, and the claim is reported with a
    // code of its own, 9. The count below shows that neither failure disturbed the first claim.
    EXPECT_EQ(configured.Find(), 9u);
    EXPECT_EQ(Claims(*machine), 1u);
    first.adapter.ReleaseResources();
  }
}

// Both boards end with interrupt 0 and DMA channel 0, and these zeros must not count as a conflict
// between them. The second scan skips the claimed 0x300 and takes 0x340.
TEST(LegacyDiscovery, TwoPnpBoardsWithoutConfiguredInterruptsBothCome) {
  auto machine = BootMachine(
      LegacyMachine({Board(LegacyBoardKind::Pnp, 0x300), Board(LegacyBoardKind::Pnp, 0x340)}));
  Instance first(*machine, Parameters({{"BUS_TO_SCAN", Sz("PNP")}}), "VRNICm41");
  Instance second(*machine, Parameters({{"BUS_TO_SCAN", Sz("PNP")}}), "VRNICm42");
  EXPECT_EQ(first.Find(), 0u);
  EXPECT_EQ(second.Find(), 0u);
  EXPECT_EQ(first->IoBaseAddress, 0x300u);
  EXPECT_EQ(second->IoBaseAddress, 0x340u);
  first.adapter.ReleaseResources();
  second.adapter.ReleaseResources();
}

// The VESA board brings interrupt 7 from its PROM into the table, so an ISA adapter configured for
// 7 is refused with 13, the code a full table gives too. The refusal leaves no claim on 0x300, and
// the next instance can take that board with interrupt 9.
TEST(LegacyDiscovery, AnIsaBoardCannotTakeAnInterruptInUse) {
  auto machine = BootMachine(
      LegacyMachine({Board(LegacyBoardKind::Vesa, 0x220, 7), Board(LegacyBoardKind::Isa, 0x300)}));
  Instance vesa(*machine, Parameters({{"BUS_TO_SCAN", Sz("VESA")}}), "VRNICm41");
  ASSERT_EQ(vesa.Find(), 0u);
  Instance isa(*machine, Parameters({{"BUS_TO_SCAN", Sz("ISA")}, {"Interrupt", Dword(7)}}),
               "VRNICm42");
  EXPECT_EQ(isa.Find(), 13u);
  Instance isa_dma(*machine, Parameters({{"BUS_TO_SCAN", Sz("ISA")}, {"Interrupt", Dword(9)}}),
                   "VRNICm43");
  EXPECT_EQ(isa_dma.Find(), 0u) << "another line is free";
  EXPECT_EQ(Claims(*machine), 2u);
  vesa.adapter.ReleaseResources();
  isa_dma.adapter.ReleaseResources();
}

}  // namespace
}  // namespace vr::test
