// Starting, stopping and (re)programming the controller, as the bus and the controller see
// it: the whole register script of a restart per bus and variant, the variant-7 stop with
// its bus-master switch, the LED defaults, duplex and the forced port, the value that ends
// a start, a restart that must not touch the controller, a start whose IDON never comes,
// and the initialization block the controller loads in both layouts.
#include <gtest/gtest.h>

#include <functional>

#include "driver/bring_up.h"
#include "driver/register_script.h"
#include "tarvo_hw.h"

namespace vr::test {
namespace {

// A board on bus `bus` (TARVO_BUS_*): the PCI function of `revision` in slot 1, or a legacy
// board of that kind at I/O base 0x300 with its register window at memory 0xD8000.
MachineSpec BoardOn(UCHAR bus, std::uint8_t revision) {
  MachineSpec spec;
  if (bus == TARVO_BUS_PCI) {
    spec.pci.push_back(PciSlot{.device = 1, .board = {.revision = revision}});
    return spec;
  }
  // A bus other than PCI, PnP and VESA falls through to ISA. The revision is used just for PCI; a
  // legacy board is built without it.
  const hw::LegacyBoardKind kind = bus == TARVO_BUS_PNP    ? hw::LegacyBoardKind::Pnp
                                   : bus == TARVO_BUS_VESA ? hw::LegacyBoardKind::Vesa
                                                           : hw::LegacyBoardKind::Isa;
  // The I/O base is also the key by which BroughtUpAdapter finds the board again: it compares it
  // with the address discovery stored and takes the memory base of the match as the register
  // window.
  spec.legacy.push_back(hw::LegacyBoard{.kind = kind, .io_base = 0x300, .memory_base = 0xD8000});
  return spec;
}

// The configuration that makes discovery find that board, and `more`.
ndis::ParameterSet ConfigurationFor(UCHAR bus, const ParameterList& more) {
  if (bus == TARVO_BUS_PCI) return PciAt(1, more);
  ndis::ParameterSet parameters;
  // Neither slot nor I/O address is given here, so discovery has to find the board at 0x300 from
  // the bus name.
  parameters.Set("BUS_TO_SCAN", Sz(bus == TARVO_BUS_PNP    ? "PNP"
                                   : bus == TARVO_BUS_VESA ? "VESA"
                                                           : "ISA"));
  for (const auto& [name, value] : more) parameters.Set(name, value);
  return parameters;
}

// An adapter with its shared memory and a complete initialization block, ready for the
// controller routines.
struct Started {
  // The checks are EXPECT because gtest's ASSERT macros return from the function and can't be used
  // in a constructor. The shared memory must be allocated before WriteInitBlock, which writes
  // through the record's InitBlock pointer and stores the ring addresses.
  Started(UCHAR bus, std::uint8_t revision, const ParameterList& parameters = {})
      : machine(BootMachine(BoardOn(bus, revision))),
        adapter(std::make_unique<BroughtUpAdapter>(*machine, ConfigurationFor(bus, parameters))) {
    EXPECT_EQ(adapter->DiscoveryCode(), 0u);
    EXPECT_EQ(adapter->Record().BusFound, bus);
    EXPECT_TRUE(adapter->AllocateSharedMemory());
    adapter->WriteInitBlock(Station());
  }
  ~Started() {
    // The adapter goes first: its destructor still calls driver routines on the machine, and it
    // frees the shared memory and resources before the run is checked.
    adapter.reset();
    ExpectCleanRun(*machine);
  }

  TARVO_ADAPTER& Record() { return adapter->Record(); }
  hw::TarvoCore& Core() {
    return machine->Spec().pci.empty() ? machine->LegacyController(0).Core()
                                       : machine->PciController(0).Core();
  }
  hw::MacAddress Station() {
    return machine->Spec().pci.empty() ? machine->Spec().legacy[0].station_address
                                       : machine->Spec().pci[0].board.station_address;
  }
  // Upper half of the block's physical address, the value for CSR2; InitLow gives the lower half
  // for CSR1. An address of 0x01234560 splits into 0x0123 and 0x4560.
  std::uint16_t InitHigh() const {
    return static_cast<std::uint16_t>(adapter->Record().InitBlockPhysical.LowPart >> 16);
  }
  std::uint16_t InitLow() const {
    return static_cast<std::uint16_t>(adapter->Record().InitBlockPhysical.LowPart);
  }

  // The register and configuration accesses `action` makes.
  std::vector<RegisterOp> Ops(const std::function<void()>& action) {
    // Recording starts after bring-up, so the accesses made by discovery and the setup do not show
    // up in the result.
    machine->Bus().StartRecording();
    action();
    return DecodeRegisterOps(machine->Bus().StopRecording(), adapter->Window());
  }
  std::vector<RegisterOp> Restart(bool program_media) {
    return Ops([&] { adapter->Restart(program_media); });
  }
  // The start's last write has INIT with STRT: the controller loads the block once more
  // and starts when that IDON comes.
  void LetTheStartComplete() { machine->Clock().AdvanceBy(4 * Core().InitDelay()); }

  // Has to stay declared before the adapter: members are constructed in this order, and the
  // adapter's constructor is given the machine.
  std::unique_ptr<Machine> machine;
  std::unique_ptr<BroughtUpAdapter> adapter;
};

constexpr UCHAR kPci = TARVO_BUS_PCI;
constexpr UCHAR kPnp = TARVO_BUS_PNP;
constexpr UCHAR kVesa = TARVO_BUS_VESA;
constexpr UCHAR kIsa = TARVO_BUS_ISA;

// The bus-master switch: command read, blank write, command written back, blank write.
std::vector<ScriptStep> BusMaster(bool on) {
  return {ConfigRead(0x04), ConfigWrite(0x00, 0), CommandWrite(on), ConfigWrite(0x00, 0)};
}

// The variant-7 stop when the first initialization cycle completes.
std::vector<ScriptStep> Variant7Stop(std::uint16_t high, std::uint16_t low) {
  // INIT (0x0001) is written while bus mastering is off, and the address in CSR2 and CSR1 has to
  // be in place before it. Bus mastering returns before the poll, since the controller must read
  // the block from memory before IDON can come. The final write carries the stop bit 0x0004.
  std::vector<ScriptStep> script = BusMaster(false);
  Append(script, {Csr(0, 0xFF04), Csr(3, 0x0100), Csr(2, high), Csr(1, low), Csr(0, 0x0001)});
  Append(script, BusMaster(true));
  Append(script, {PollUntilIdon(), Csr(0, 0xFF04)});
  return script;
}

std::vector<ScriptStep> StartEndingWith(std::uint16_t csr0) {
  // The tail shared by the restart scripts. The parameter is the last CSR0 write: 0x0043 starts
  // with interrupts enabled, 0x0003 without the enable bit 0x0040. It comes after the poll, so a
  // start without IDON does not get that far.
  return {CsrOr(3, 0x0100), Csr(0, 0xFF00), Csr(0, 0x0001), PollUntilIdon(), Csr(0, csr0)};
}

// ---- The whole restart ------------------------------------------------------------------

struct RestartCase {
  std::string name;
  UCHAR bus;
  std::uint8_t revision;  // on PCI
  ParameterList parameters;
  bool program_media;
  // A function and not a finished list, because the table is built before the machine exists and
  // the block's physical address is known only once shared memory is allocated.
  std::function<std::vector<ScriptStep>(std::uint16_t high, std::uint16_t low)> script;
};

class Restarts : public testing::TestWithParam<RestartCase> {};

TEST_P(Restarts, FollowTheirRegisterScript) {
  const RestartCase& c = GetParam();
  Started s(c.bus, c.revision, c.parameters);
  auto ops = s.Restart(c.program_media);
  EXPECT_TRUE(FollowsScript(ops, c.script(s.InitHigh(), s.InitLow())));
  // Bit 0x0001 is set while a restart runs and stays set when IDON does not come, so finding it
  // clear shows that the start got to its end.
  EXPECT_EQ(s.Record().AdapterFlags & 0x0001, 0);
  EXPECT_TRUE(s.Core().Initialized());
}

INSTANTIATE_TEST_SUITE_P(
    BusesAndVariants, Restarts,
    testing::Values(
        RestartCase{"PciVariant4WithMedia",
                    kPci,
                    0x12,
                    {{"FDUP", Dword(2)}, {"TP", Dword(1)}, {"LED2", Dword(0x00A5)}},
                    true,
                    [](std::uint16_t high, std::uint16_t low) {
                      // The keywords arrive here already mapped: FDUP 2 is stored as 3 and goes to
                      // BCR9. The CSR58 step keeps the high byte and puts 3 in the low one, so
                      // 0x12FF, say, would become 0x1203. Stop comes before the layout change, and
                      // the block address before INIT.
                      std::vector<ScriptStep> script = {
                          Csr(0, 0x0000),
                          Csr(0, 0xFF04),
                          Csr(0, 0x0004),                // off, stop
                          CsrAndOr(58, 0xFF03, 0x0003),  // 32-bit layout
                          CsrOr(4, 0x1804),
                          BcrOr(18, 0x0060),
                          CsrOr(4, 0x4000),
                          CsrOr(3, 0x4800),
                          Bcr(6, 0x00A5),  // the configured LED2 only
                          Bcr(9, 0x0003),
                          BcrAndNot(2, 0x0003),  // duplex, forced port
                          Csr(2, high),
                          Csr(1, low)};
                      Append(script, StartEndingWith(0x0043));
                      return script;
                    }},
        RestartCase{"PciVariant5WithoutMedia",
                    kPci,
                    0x16,
                    {{"FDUP", Dword(2)}, {"TP", Dword(1)}, {"LED0", Dword(0x0011)}},
                    false,
                    [](std::uint16_t, std::uint16_t) {
                      // FDUP, TP and LED0 are configured, yet BCR9, BCR2 and BCR4 are not in the
                      // script: they belong to media programming, as do CSR2 and CSR1, which is
                      // why the address halves go unused.
                      std::vector<ScriptStep> script = {
                          Csr(0, 0x0000),   Csr(0, 0xFF04),
                          Csr(0, 0x0004),   CsrAndOr(58, 0xFF03, 0x0003),
                          CsrOr(4, 0x1804), BcrOr(18, 0x0060),
                          CsrOr(4, 0x4000), CsrOr(3, 0x4940)};
                      Append(script, StartEndingWith(0x0043));
                      return script;
                    }},
        RestartCase{
            "PciVariant6WithMediaAndNoSram",
            kPci,
            0x25,
            {{"TP", Dword(1)}, {"NOSRAM", Dword(1)}},
            true,
            [](std::uint16_t high, std::uint16_t low) {
              // TP is configured but variant 6 drops it, so the one BCR2 write is bit 12 and no
              // port is forced. CSR4 gets 0x0804, without the bit 0x1000 that the other variants'
              // scripts set.
              std::vector<ScriptStep> script = {
                  Csr(0, 0x0000),   Csr(0, 0xFF04),
                  Csr(0, 0x0004),   CsrAndOr(58, 0xFF03, 0x0003),
                  CsrOr(4, 0x0804), BcrOr(18, 0x0060),
                  CsrOr(4, 0x4000), CsrOr(80, 0x0800),
                  CsrOr(3, 0x4940), BcrOr(2, 0x1000),  // before any LED register; none is written
                  Csr(2, high),     Csr(1, low)};
              Append(script, StartEndingWith(0x0043));
              return script;
            }},
        RestartCase{"PciVariant7WithMedia",
                    kPci,
                    0x10,
                    {},
                    true,
                    [](std::uint16_t high, std::uint16_t low) {
                      // CSR2 and CSR1 are written twice: the stop needs them for its own
                      // initialization cycle, and media programming writes them again. With no LED
                      // configured, LEDs 0, 1 and 3 get defaults and BCR6 is left alone.
                      std::vector<ScriptStep> script = {Csr(0, 0x0000), Csr(0, 0xFF04)};
                      Append(script, Variant7Stop(high, low));
                      Append(script, {CsrAndOr(58, 0xFF03, 0x0003), CsrOr(4, 0x1804),
                                      CsrOr(3, 0x4800), Bcr(4, 0x00C0), Bcr(5, 0x00B0),
                                      Bcr(7, 0x0081), Csr(2, high), Csr(1, low)});
                      Append(script, StartEndingWith(0x0043));
                      return script;
                    }},
        RestartCase{
            "PciVariant7WithoutMedia",
            kPci,
            0x10,
            {{"FDUP", Dword(3)}},
            false,
            [](std::uint16_t high, std::uint16_t low) {
              // The stop gives CSR1 and CSR2 their address; the preparation does not.
              std::vector<ScriptStep> script = {Csr(0, 0x0000), Csr(0, 0xFF04)};
              Append(script, Variant7Stop(high, low));
              Append(script, {CsrAndOr(58, 0xFF03, 0x0003), CsrOr(4, 0x1804), CsrOr(3, 0x4800)});
              Append(script, StartEndingWith(0x0043));
              return script;
            }},
        RestartCase{"IsaWithMedia",
                    kIsa,
                    0x10,
                    {{"BUSTIMER", Dword(9)}, {"FDUP", Dword(4)}, {"TP", Dword(1)}},
                    true,
                    [](std::uint16_t high, std::uint16_t low) {
                      // BUSTIMER 9 is stored as 90, which is the 0x5A written to CSR82. CSR2 takes
                      // only the low byte of the high half, as ISA addresses have 24 bits, and
                      // FDUP 4 goes to BCR9 as it is.
                      std::vector<ScriptStep> script = {
                          Csr(0, 0x0000),        Csr(0, 0xFF04),   Csr(0, 0x0004),  // no CSR58
                          CsrOr(4, 0x1804),      CsrOr(3, 0x4800), CsrOr(4, 0x2000),
                          Csr(82, 0x005A),  // bus timer 9 us
                          Bcr(5, 0x0090),        Bcr(6, 0x0088),   Bcr(7, 0x0081),  // LED0 unset
                          Bcr(9, 0x0004),  // variant 0: the port is not forced
                          Csr(2, high & 0x00FF), Csr(1, low)};
                      Append(script, StartEndingWith(0x0043));
                      return script;
                    }},
        RestartCase{"PnpWithMedia",
                    kPnp,
                    0x10,
                    {},
                    true,
                    [](std::uint16_t high, std::uint16_t low) {
                      std::vector<ScriptStep> script = {
                          Csr(0, 0x0000),        Csr(0, 0xFF04),   Csr(0, 0x0004),
                          CsrOr(4, 0x1804),      CsrOr(3, 0x4800), CsrOr(4, 0x2000),
                          Csr(82, 0x003C),                      // the default bus timer, 6 us
                          Csr(2, high & 0x00FF), Csr(1, low)};  // no LED default on PnP
                      Append(script, StartEndingWith(0x0043));
                      return script;
                    }},
        RestartCase{
            "VesaWithMedia",
            kVesa,
            0x10,
            {{"LED1", Dword(0x0099)}},
            true,
            [](std::uint16_t high, std::uint16_t low) {
              // LED1's configured 0x0099 takes the place of the VESA default 0x00B0, while the
              // other three get their defaults. There is no CSR82 step, which in these scripts
              // comes with ISA and PnP, and CSR2 takes the whole high half.
              std::vector<ScriptStep> script = {
                  Csr(0, 0x0000),   Csr(0, 0xFF04),
                  Csr(0, 0x0004),   CsrAndOr(58, 0xFF03, 0x0003),  // VESA has the 32-bit layout
                  CsrOr(4, 0x1804), CsrOr(3, 0x4800),
                  Bcr(4, 0x00C0),   Bcr(5, 0x0099),
                  Bcr(6, 0x0088),   Bcr(7, 0x0081),
                  Csr(2, high),     Csr(1, low)};
              Append(script, StartEndingWith(0x0043));
              return script;
            }}),
    CaseName<RestartCase>);

// ---- LEDs -------------------------------------------------------------------------------

struct LedCase {
  std::string name;
  UCHAR bus;
  std::uint8_t revision;                                // on PCI
  std::array<ULONG, 4> configured;                      // 0xFFFFFFFF: not configured
  std::array<std::optional<std::uint16_t>, 4> written;  // BCR4 to BCR7; nullopt: not written
  // A default is stored back once written, so these differ from the configured values wherever a
  // default applied. A configured value is kept whole, although just its low 16 bits go to the
  // register: 0x12345 is written as 0x2345.
  std::array<ULONG, 4> kept;                            // LedSettings afterwards
  bool bcr2_bit12;
};

constexpr ULONG kUnset = 0xFFFFFFFF;

class LedDefaults : public testing::TestWithParam<LedCase> {};

TEST_P(LedDefaults, PerBusAndVariant) {
  const LedCase& c = GetParam();
  Started s(c.bus, c.revision);
  // The settings go straight into the record, in place of what configuration reading left there,
  // and the LED routine is then called on its own.
  for (int i = 0; i < 4; ++i) s.Record().LedSettings[i] = c.configured[i];
  // Read before the routine runs, since bit 12 may already be set on boards where the routine does
  // not touch it.
  const std::uint16_t bcr2_before = s.Core().Bcr(2);
  // The second pass finds the defaults of the first in the record as if they were configured, and
  // must write the same values in the same order.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first media programming" : "the next one");
    auto ops = s.Ops([&] { DRIVER_ROUTINE(*s.machine, TarvoProgramLeds)(&s.Record()); });
    std::vector<ScriptStep> script;
    if (c.bcr2_bit12) script.push_back(BcrOr(2, 0x1000));
    for (unsigned i = 0; i < 4; ++i) {
      if (c.written[i]) script.push_back(Bcr(4 + i, *c.written[i]));
    }
    EXPECT_TRUE(FollowsScript(ops, script));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.Record().LedSettings[i], c.kept[i]) << "LED" << i;
  }
  EXPECT_EQ((s.Core().Bcr(2) & 0x1000) != 0, c.bcr2_bit12 || (bcr2_before & 0x1000) != 0);
}

// Defaults depend on bus and variant: VESA has one for each LED, ISA for all but LED0, PCI variant
// 7 for all but LED2, and PnP and PCI variants 4 to 6 have none. LED1's default is 0x0090 on ISA
// and 0x00B0 on VESA and variant 7.
INSTANTIATE_TEST_SUITE_P(
    Table, LedDefaults,
    testing::Values(LedCase{"PciVariant7Unset",
                            kPci,
                            0x10,
                            {kUnset, kUnset, kUnset, kUnset},
                            {0x00C0, 0x00B0, std::nullopt, 0x0081},
                            {0x00C0, 0x00B0, kUnset, 0x0081},
                            false},
                    LedCase{"PciVariant7Configured",
                            kPci,
                            0x10,
                            {0x0001, kUnset, 0x12345, kUnset},
                            {0x0001, 0x00B0, 0x2345, 0x0081},
                            {0x0001, 0x00B0, 0x12345, 0x0081},
                            false},
                    LedCase{"PciVariant6Unset",
                            kPci,
                            0x20,
                            {kUnset, kUnset, kUnset, kUnset},
                            {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                            {kUnset, kUnset, kUnset, kUnset},
                            true},
                    LedCase{"PciVariant6Configured",
                            kPci,
                            0x20,
                            {kUnset, 0x0042, kUnset, kUnset},
                            {std::nullopt, 0x0042, std::nullopt, std::nullopt},
                            {kUnset, 0x0042, kUnset, kUnset},
                            true},
                    LedCase{"PciVariant4Unset",
                            kPci,
                            0x12,
                            {kUnset, kUnset, kUnset, kUnset},
                            {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                            {kUnset, kUnset, kUnset, kUnset},
                            false},
                    LedCase{"PciVariant5Configured",
                            kPci,
                            0x16,
                            {0x0007, kUnset, kUnset, 0x0008},
                            {0x0007, std::nullopt, std::nullopt, 0x0008},
                            {0x0007, kUnset, kUnset, 0x0008},
                            false},
                    LedCase{"PnpUnset",
                            kPnp,
                            0x10,
                            {kUnset, kUnset, kUnset, kUnset},
                            {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                            {kUnset, kUnset, kUnset, kUnset},
                            false},
                    LedCase{"VesaUnset",
                            kVesa,
                            0x10,
                            {kUnset, kUnset, kUnset, kUnset},
                            {0x00C0, 0x00B0, 0x0088, 0x0081},
                            {0x00C0, 0x00B0, 0x0088, 0x0081},
                            false},
                    LedCase{"IsaUnset",
                            kIsa,
                            0x10,
                            {kUnset, kUnset, kUnset, kUnset},
                            {std::nullopt, 0x0090, 0x0088, 0x0081},
                            {kUnset, 0x0090, 0x0088, 0x0081},
                            false}),
    CaseName<LedCase>);

// ---- Duplex and the forced twisted-pair port --------------------------------------------

struct DuplexCase {
  std::string name;
  std::uint8_t revision;
  ParameterList parameters;
  // An empty value and 0x0000 differ: FDUP 1 is stored as 0 and still has to be written.
  std::optional<std::uint16_t> bcr9;  // written at every media programming, or never
  ULONG tp_mode_after;
  unsigned bcr2_writes;  // per restart: bit 12 on variant 6, the forced port
  std::uint16_t mode;    // MODE word of the initialization block afterwards
};

class Duplex : public testing::TestWithParam<DuplexCase> {};

TEST_P(Duplex, Bcr9AndThePortPerVariant) {
  const DuplexCase& c = GetParam();
  Started s(kPci, c.revision, c.parameters);
  // Both port-selection bits set beforehand, so that clearing either one shows.
  DRIVER_ROUTINE(*s.machine, TarvoWriteBcr)(&s.Record(), BCR2, 0x0003);
  const std::uint16_t bcr2_before = s.Core().Bcr(2);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first restart" : "second restart");
    // Repeated because a setting must not be used up: the second restart has to write the same
    // BCR9 value and force the port again.
    auto ops = s.Restart(true);
    std::vector<std::uint32_t> bcr9_writes;
    unsigned bcr2_writes = 0;
    for (const RegisterOp& op : ops) {
      if (op.kind == RegisterOp::Kind::BcrWrite && op.number == 9) bcr9_writes.push_back(op.value);
      if (op.kind == RegisterOp::Kind::BcrWrite && op.number == 2) ++bcr2_writes;
    }
    if (c.bcr9) {
      EXPECT_EQ(bcr9_writes, std::vector<std::uint32_t>{*c.bcr9});
    } else {
      EXPECT_TRUE(bcr9_writes.empty());
    }
    EXPECT_EQ(s.Record().TpMode, c.tp_mode_after);
    EXPECT_EQ(bcr2_writes, c.bcr2_writes);
  }
  const auto* mode = static_cast<const std::uint8_t*>(s.Record().InitBlock);
  // The MODE word is at the start of the block in both layouts, low byte first. The shift binds
  // tighter than the OR, so bytes 0x80 and 0x10 give 0x1080.
  EXPECT_EQ(mode[0] | mode[1] << 8, c.mode);
  ASSERT_TRUE(s.Core().LastInitBlock().has_value());
  EXPECT_EQ(s.Core().LastInitBlock()->mode, c.mode) << "the controller took the MODE bits";
  if (c.tp_mode_after != 0) {
    EXPECT_EQ(s.Core().Bcr(2) & 0x0003, 0) << "automatic port selection off";
  } else {
    // Without a forced port both bits must keep the 3 written above. On variant 6 this holds
    // although BCR2 is written, because that write adds bit 12 alone.
    EXPECT_EQ(s.Core().Bcr(2) & 0x0003, bcr2_before & 0x0003);
  }
}

// TP need not be 1: one variant 7 row is given 5, forces the port and keeps the 5. Variant 6
// clears TP, and its MODE word stays 0.
INSTANTIATE_TEST_SUITE_P(
    Variants, Duplex,
    testing::Values(
        DuplexCase{
            "Variant4Fdup2Tp", 0x12, {{"FDUP", Dword(2)}, {"TP", Dword(1)}}, 0x0003, 1, 1, 0x1080},
        DuplexCase{"Variant5Tp", 0x16, {{"TP", Dword(1)}}, std::nullopt, 1, 1, 0x1080},
        DuplexCase{"Variant6TpIsDropped",
                   0x20,
                   {{"TP", Dword(1)}, {"FDUP", Dword(1)}},
                   0x0000,
                   0,
                   1,
                   0x0000},
        DuplexCase{
            "Variant7Fdup3Tp", 0x10, {{"FDUP", Dword(3)}, {"TP", Dword(5)}}, 0x0001, 5, 1, 0x1080},
        DuplexCase{"Variant7NothingForced", 0x10, {}, std::nullopt, 0, 0, 0x0000}),
    CaseName<DuplexCase>);

TEST(ControllerPreparation, Csr2TakesOnlyBits23To16OffPciAndVesa) {
  struct Case {
    const char* name;
    UCHAR bus;
    std::uint16_t csr2;
  };
  // The high half of 0x01234560 is 0x0123; off PCI and VESA its upper byte is masked, leaving
  // 0x0023. The revision passed below matters for PCI alone.
  for (const Case& c : {Case{"PCI", kPci, 0x0123}, Case{"VESA", kVesa, 0x0123},
                        Case{"ISA", kIsa, 0x0023}, Case{"PnP", kPnp, 0x0023}}) {
    SCOPED_TRACE(c.name);
    Started s(c.bus, 0x12);
    // As if the block lay at 0x01234560, which no 24-bit bus master is ever given: only the
    // preparation runs, no INIT reads it.
    s.Record().InitBlockPhysical.LowPart = 0x01234560;
    auto ops = s.Ops([&] {
      DRIVER_ROUTINE(*s.machine, TarvoPrepareController)
      (&s.Record(), TRUE);
    });
    // Stops the test when there are fewer than two accesses, as the iterator two before the end
    // would then be invalid.
    ASSERT_GE(ops.size(), 2u);
    std::vector<RegisterOp> last(ops.end() - 2, ops.end());
    EXPECT_TRUE(FollowsScript(last, {Csr(2, c.csr2), Csr(1, 0x4560)}));
  }
}

// ---- The end of a start -----------------------------------------------------------------

TEST(ControllerStart, EndsWith0043Or0003WhileTheIsrOwnsAnInterrupt) {
  struct Case {
    USHORT flags_before;
    std::uint16_t csr0_written;
    bool interrupts_enabled;
  };
  // Flag 0x0002 stands for an interrupt the ISR still owns. The start must then leave bit 0x0040
  // out of its last write, 0x0043 less 0x0040 being 0x0003, so interrupts stay disabled although
  // the controller runs.
  for (const Case& c : {Case{0x0000, 0x0043, true}, Case{0x0002, 0x0003, false}}) {
    SCOPED_TRACE(c.csr0_written);
    Started s(kPci, 0x12);
    s.Record().AdapterFlags = c.flags_before;
    auto ops = s.Restart(false);
    ASSERT_FALSE(ops.empty());
    EXPECT_EQ(ToString(ops.back()),
              ToString(RegisterOp{RegisterOp::Kind::CsrWrite, 0, c.csr0_written, 2}));
    EXPECT_EQ(s.Record().AdapterFlags, c.flags_before) << "only the restart bit came and went";
    // The clock is moved on before CSR0 is read, because TXON and RXON are expected once the load
    // begun by the last write has finished.
    s.LetTheStartComplete();
    const std::uint16_t csr0 = s.Core().Csr(0);
    EXPECT_EQ(csr0 & 0x0033, 0x0033) << "INIT, STRT, TXON and RXON";
    EXPECT_EQ((csr0 & 0x0040) != 0, c.interrupts_enabled);
  }
}

// ---- Restarts that must not start -------------------------------------------------------

TEST(ControllerStart, ARestartWhileRestartingWritesNothing) {
  for (bool program_media : {true, false}) {
    SCOPED_TRACE(program_media);
    Started s(kPci, 0x10);
    // 0x0409 contains bit 0x0001, restart in progress, and two more bits, so the later comparison
    // also shows that no other flag is lost.
    s.Record().AdapterFlags = 0x0409;
    s.Record().TxNext = 9;
    s.machine->Bus().StartRecording();
    s.adapter->Restart(program_media);
    EXPECT_TRUE(s.machine->Bus().StopRecording().empty());
    EXPECT_EQ(s.Record().AdapterFlags, 0x0409);
    EXPECT_EQ(s.Record().TxNext, 9) << "the rings were not reset";
    EXPECT_FALSE(s.Core().Initialized());
  }
}

TEST(ControllerStart, AnIdonThatNeverComesLeavesTheAdapterInert) {
  // Variant 4 stops without polling, so the polls counted below belong to the start alone; variant
  // 7's stop would already wait for an IDON.
  Started s(kPci, 0x12);
  s.Core().SetInitNeverCompletes(true);
  const hw::Microseconds before = s.machine->Clock().Now();
  auto ops = s.Restart(true);
  // 8193 is the INIT write plus 8192 polls; the check also keeps the iterator arithmetic below
  // inside the list.
  ASSERT_GE(ops.size(), 8193u);
  // After INIT, exactly 8192 polls, a microsecond apart, and nothing more.
  std::vector<RegisterOp> tail(ops.end() - 8193, ops.end());
  EXPECT_TRUE(FollowsScript(tail, {Csr(0, 0x0001), PollNoIdon(8192)}));
  EXPECT_GE(s.machine->Clock().Now() - before, 8192u);
  // The restart bit stays set after the failed poll, and it is this bit that keeps the next
  // restart from touching the controller.
  EXPECT_EQ(s.Record().AdapterFlags & 0x0001, 0x0001);
  EXPECT_EQ(s.Core().Csr(0) & 0x0002, 0) << "never started";

  s.machine->Bus().StartRecording();
  s.adapter->Restart(true);
  EXPECT_TRUE(s.machine->Bus().StopRecording().empty()) << "the next restart does nothing";

  // What the reset does: the bit cleared from outside, and the next restart starts.
  s.Core().SetInitNeverCompletes(false);
  s.Record().AdapterFlags &= static_cast<USHORT>(~0x0001);
  s.adapter->Restart(true);
  EXPECT_EQ(s.Record().AdapterFlags & 0x0001, 0);
  s.LetTheStartComplete();
  // 0x0073 is the 0x0033 of a running controller, INIT, STRT, TXON and RXON, plus the interrupt
  // enable 0x0040.
  EXPECT_EQ(s.Core().Csr(0) & 0x0073, 0x0073);
}

TEST(ControllerStart, ALinkCheckInProgressStillLetsTheRestartRun) {
  // Against the same restart without a link check, the one with it waits one microsecond
  // more and writes nothing more.
  std::vector<std::pair<hw::Microseconds, std::vector<std::string>>> runs;
  for (USHORT flags : {USHORT{0x0000}, USHORT{0x0800}}) {
    // A new machine for each run gives both the same starting state, so the elapsed times can be
    // compared exactly.
    Started s(kPci, 0x12);
    s.Record().AdapterFlags = flags;
    const hw::Microseconds before = s.machine->Clock().Now();
    std::vector<std::string> ops;
    for (const RegisterOp& op : s.Restart(false)) ops.push_back(ToString(op));
    runs.emplace_back(s.machine->Clock().Now() - before, ops);
    EXPECT_EQ(s.Record().AdapterFlags, flags);
    s.LetTheStartComplete();
    EXPECT_EQ(s.Core().Csr(0) & 0x0073, 0x0073);
  }
  EXPECT_EQ(runs[1].first, runs[0].first + 1);
  EXPECT_EQ(runs[1].second, runs[0].second);
}

// ---- The bus-master switch --------------------------------------------------------------

TEST(BusMaster, SwitchKeepsTheCommandAndWritesNoStatus) {
  Started s(kPci, 0x10);
  hw::TarvoPciController& function = s.machine->PciController(0);
  // In PCI configuration space the status register shares a dword with the command register, and
  // its error bits are cleared by writing ones. Setting them first shows whether the switch writes
  // the status half back as read, which would clear them.
  function.SetStatusBits(0xF900);
  const std::uint16_t command = function.Command();
  ASSERT_TRUE(function.BusMasterEnabled());

  auto off = s.Ops([&] { DRIVER_ROUTINE(*s.machine, TarvoDisableBusMaster)(&s.Record()); });
  EXPECT_TRUE(FollowsScript(off, BusMaster(false)));
  EXPECT_FALSE(function.BusMasterEnabled());
  EXPECT_EQ(function.Command(), command & ~0x0004);
  EXPECT_EQ(function.Status() & 0xF900, 0xF900) << "the status half was written as zero";

  auto on = s.Ops([&] { DRIVER_ROUTINE(*s.machine, TarvoEnableBusMaster)(&s.Record()); });
  EXPECT_TRUE(FollowsScript(on, BusMaster(true)));
  EXPECT_EQ(function.Command(), command);
}

TEST(BusMaster, AFailedReadLeavesBusMasteringAsItWas) {
  Started s(kPci, 0x10);
  s.machine->Faults().FailCall("NdisReadPciSlotInformation");
  auto ops = s.Ops([&] { DRIVER_ROUTINE(*s.machine, TarvoDisableBusMaster)(&s.Record()); });
  // Not even the blank writes are made. Without a command value there is nothing correct to write
  // back, so the routine has to give up before its first write.
  EXPECT_TRUE(ops.empty());
  EXPECT_TRUE(s.machine->PciController(0).BusMasterEnabled());
}

TEST(ControllerStop, OtherVariantsStopWithStopAndFiveMicroseconds) {
  for (std::uint8_t revision : {std::uint8_t{0x12}, std::uint8_t{0x16}, std::uint8_t{0x20}}) {
    SCOPED_TRACE(revision);
    Started s(kPci, revision);
    const hw::Microseconds before = s.machine->Clock().Now();
    auto ops = s.Ops([&] { DRIVER_ROUTINE(*s.machine, TarvoStopController)(&s.Record()); });
    EXPECT_TRUE(FollowsScript(ops, {Csr(0, 0x0004)}));
    EXPECT_EQ(s.machine->Clock().Now() - before, 5u);
    EXPECT_NE(s.Core().Csr(0) & 0x0004, 0);
  }
}

TEST(ControllerStop, Variant7RunsAnInitializationCycleWithBusMasteringOff) {
  Started s(kPci, 0x10);
  auto ops = s.Ops([&] { DRIVER_ROUTINE(*s.machine, TarvoStopController)(&s.Record()); });
  EXPECT_TRUE(FollowsScript(ops, Variant7Stop(s.InitHigh(), s.InitLow())));
  EXPECT_TRUE(s.machine->PciController(0).BusMasterEnabled());
  EXPECT_NE(s.Core().Csr(0) & 0x0004, 0) << "stopped";
  // Exactly 0x0100, because the stop writes CSR3 outright instead of ORing into the old value as
  // the start does.
  EXPECT_EQ(s.Core().Csr(3), 0x0100);
  EXPECT_EQ(s.Core().InitCount(), 1u);
}

// ---- What the controller loaded ---------------------------------------------------------

TEST(InitializationBlock, TheControllerLoadsWhatTheDriverMeantInBothLayouts) {
  struct Case {
    const char* name;
    UCHAR bus;
    bool wide;
  };
  for (const Case& c : {Case{"PCI", kPci, true}, Case{"VESA", kVesa, true},
                        Case{"ISA", kIsa, false}, Case{"PnP", kPnp, false}}) {
    SCOPED_TRACE(c.name);
    Started s(c.bus, 0x12, {{"TP", Dword(1)}});
    s.adapter->Restart(true);
    // The style matches the layout value put in CSR58: 3 for the 32-bit layout, and 0 for the
    // 16-bit one, where CSR58 is not written.
    EXPECT_EQ(s.Record().DescriptorStyle, c.wide ? 3 : 0);
    const auto& loaded = s.Core().LastInitBlock();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->wide, c.wide);
    EXPECT_EQ(loaded->block_address, s.Record().InitBlockPhysical.LowPart);
    EXPECT_EQ(loaded->padr, s.Station());
    // The variant is 0 off PCI: the port is forced only on the variant-4 PCI function.
    EXPECT_EQ(loaded->mode, c.bus == kPci ? 0x1080 : 0x0000);
    EXPECT_EQ(loaded->ladrf, (std::array<std::uint8_t, 8>{}));
    // The narrow block keeps three address bytes per ring, because the fourth holds the length:
    // WriteInitBlock puts 0xA0 there for RLEN 5 and 0xE0 for TLEN 7, each code shifted left by 5.
    const std::uint32_t mask = c.wide ? 0xFFFFFFFF : 0x00FFFFFF;
    EXPECT_EQ(loaded->rdra, s.Record().RxRingPhysical.LowPart & mask);
    EXPECT_EQ(loaded->tdra, s.Record().TxRingPhysical.LowPart & mask);
    // The codes are powers of two: 1 << 5 is 32 receive descriptors and 1 << 7 is 128 transmit
    // descriptors.
    EXPECT_EQ(loaded->rlen, 5u);
    EXPECT_EQ(loaded->tlen, 7u);
    EXPECT_EQ(loaded->RxRingLength(), 32u);
    EXPECT_EQ(loaded->TxRingLength(), 128u);
  }
}

}  // namespace
}  // namespace vr::test
