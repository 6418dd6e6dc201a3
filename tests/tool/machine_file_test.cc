// Machine files: what each key puts into the machine, the mistakes each told as one line with
// its place, and machines from files booted with the driver finding their adapters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "phy/mii_registers.h"
#include "support/driver_harness.h"
#include "vrnic/input_file.h"
#include "vrnic/machine_file.h"

namespace vr::test {
namespace {

using tool::MachineDescription;
using tool::ParseMachineFile;

// Sets the keys in one file and reads them back. The second board and the legacy board leave some
// keys out, which shows the values derived for them.
TEST(MachineFile, EveryKeyReachesTheDescription) {
  const MachineDescription d = ParseMachineFile(R"(
title = "a Windows 9x machine"
host = "win9x"
ram_mib = 16
wire_mbps = 100
companion_9625 = true

[chipset]
device = 9
function = 2

[[pci]]
device = 4
revision = 0x12
station_address = "02:00:00:00:00:04"
board_id = 0x1234
wire = 0
[[pci.phy]]
address = 3
identifier1 = 0x0022
identifier2 = 0x5521
technologies = ["10half", "100full"]
vendor_reset = 0x0004
autonegotiation_delay_us = 1000
forced_link_delay_us = 0
partner = ["10full", "100full", "pause"]

[[pci]]
device = 5
model = "5302"
[[pci.phy]]
address = 1
partner = "none"

[[legacy]]
kind = "vesa"
io_base = 0x8800
interrupt = 11
memory_base = 0xD8000
board_type = 0x11
signature = [0x57, 0x58]
checksum_error = 1

[[adapter]]
name = "VRNICm41"
parameters = { SlotNumber = 4, BUS_TO_SCAN = "PCI", Blob = [0, 160, 201] }
)",
                                                "m.toml", false);
  EXPECT_EQ(d.title, "a Windows 9x machine");
  EXPECT_TRUE(d.spec.windows9x);
  EXPECT_EQ(d.spec.ram_bytes, std::size_t{16} << 20);
  EXPECT_EQ(d.spec.wire_mbps, 100u);
  EXPECT_TRUE(d.spec.companion_9625);
  ASSERT_TRUE(d.spec.chipset.has_value());
  EXPECT_EQ(d.spec.chipset->device, 9);
  EXPECT_EQ(d.spec.chipset->function, 2);

  ASSERT_EQ(d.spec.pci.size(), 2u);
  const PciSlot& first = d.spec.pci[0];
  EXPECT_EQ(first.device, 4);
  EXPECT_EQ(first.board.revision, 0x12);
  EXPECT_EQ(first.board.station_address, (hw::MacAddress{0x02, 0, 0, 0, 0, 0x04}));
  EXPECT_EQ(first.board.board_id, 0x1234);
  ASSERT_EQ(first.board.phys.size(), 1u);
  const hw::PhySpec& phy = first.board.phys[0];
  EXPECT_EQ(phy.address, 3);
  EXPECT_EQ(phy.identifier1, 0x0022);
  EXPECT_EQ(phy.identifier2, 0x5521);
  // Each name is a bit as in the MII advertisement register: 10half is 0x0020 and 100full 0x0100,
  // together 0x0120.
  EXPECT_EQ(phy.technologies, 0x0020 | 0x0100);
  EXPECT_EQ(phy.vendor_reset, 0x0004);
  EXPECT_EQ(phy.autonegotiation_delay, 1000u);
  EXPECT_EQ(phy.forced_link_delay, 0u);
  ASSERT_TRUE(phy.partner.has_value());
  // 10full 0x0040, 100full 0x0100 and pause 0x0400, 0x0540 in all. A partner may have pause, which
  // is refused among the PHY's own technologies.
  EXPECT_EQ(phy.partner->abilities, 0x0040 | 0x0100 | 0x0400);

  // The 5302 board: identification word 0x5302, revision 0x20, its PHY at address 1 (0x7810),
  // here changed to have nobody at the far end; the station address follows the slot.
  const PciSlot& second = d.spec.pci[1];
  EXPECT_EQ(second.board.revision, 0x20);
  EXPECT_EQ(second.board.board_id, 0x5302);
  // The file gives no address here; the last byte is the device number, 5.
  EXPECT_EQ(second.board.station_address, (hw::MacAddress{0x00, 0x00, 0xE8, 0x00, 0x00, 0x05}));
  // Still one PHY: an entry at an address the model already uses changes that PHY and adds none,
  // so the identifier and the vendor reset bit keep the board's values.
  ASSERT_EQ(second.board.phys.size(), 1u);
  EXPECT_EQ(second.board.phys[0].identifier1, 0x7810);
  EXPECT_EQ(second.board.phys[0].vendor_reset, 0x0004);
  // The word none leaves the partner without a value, rather than with an empty set of abilities.
  EXPECT_FALSE(second.board.phys[0].partner.has_value());

  ASSERT_EQ(d.spec.legacy.size(), 1u);
  const hw::LegacyBoard& board = d.spec.legacy[0];
  EXPECT_EQ(board.kind, hw::LegacyBoardKind::Vesa);
  EXPECT_EQ(board.io_base, 0x8800);
  EXPECT_EQ(board.interrupt_line, 11);
  EXPECT_EQ(board.memory_base, 0xD8000u);
  EXPECT_EQ(board.board_type, 0x11);
  EXPECT_EQ(board.signature0, 0x57);
  EXPECT_EQ(board.signature1, 0x58);
  EXPECT_EQ(board.checksum_error, 1);
  // Made from the I/O base when the file gives no address: 0x8800 supplies the last two bytes,
  // 0x88 and 0x00.
  EXPECT_EQ(board.station_address, (hw::MacAddress{0x00, 0x00, 0xE8, 0x40, 0x88, 0x00}));

  ASSERT_EQ(d.adapters.size(), 1u);
  EXPECT_EQ(d.adapters[0].name, "VRNICm41");
  const auto& p = d.adapters[0].parameters;
  // The TOML type chooses the registry type: an integer becomes a REG_DWORD, a string a REG_SZ and
  // a list of bytes a REG_BINARY, here 0, 160, 201 as 00 A0 C9.
  EXPECT_EQ(*p.Find("SlotNumber"), Dword(4));
  EXPECT_EQ(*p.Find("BUS_TO_SCAN"), Sz("PCI"));
  EXPECT_EQ(*p.Find("Blob"), ndis::RegistryValue::Binary({0x00, 0xA0, 0xC9}));
}

// A board without a wire key goes on wire 0, and a [[wire]] without mbps runs at 10 Mbit/s. The
// legacy boards lie side by side without overlapping: each answers 32 ports, so the first ends at
// 0x31F and the second starts at 0x320.
TEST(MachineFile, WiresAndTheBoardsOnThem) {
  const MachineDescription d = ParseMachineFile(R"(
[[wire]]
mbps = 100
[[wire]]
[[pci]]
device = 1
[[pci]]
device = 2
wire = 1
[[legacy]]
kind = "isa"
io_base = 0x300
wire = 1
[[legacy]]
kind = "pnp"
io_base = 0x320
)",
                                                "w.toml", false);
  ASSERT_EQ(d.spec.wires.size(), 2u);
  EXPECT_EQ(d.spec.wires[0].mbps, 100u);
  EXPECT_EQ(d.spec.wires[1].mbps, 10u);
  EXPECT_EQ(d.spec.pci[0].wire, 0u);
  EXPECT_EQ(d.spec.pci[1].wire, 1u);
  // Legacy boards have their wires in a list beside spec.legacy, in the same order, while a PCI
  // slot carries its own. The ISA board is on wire 1, the PnP board on wire 0.
  EXPECT_EQ(d.spec.legacy_wires, (std::vector<std::size_t>{1, 0}));
}

TEST(MachineFile, AnEmptyFileIsAnEmptyMachineOnTheDefaultHost) {
  // The last argument chooses the host when the file has no host key: false gives NT, true gives
  // Windows 9x.
  const MachineDescription nt = ParseMachineFile("", "empty.toml", false);
  EXPECT_FALSE(nt.spec.windows9x);
  EXPECT_EQ(nt.title, "machine of empty.toml");
  EXPECT_TRUE(nt.spec.pci.empty());
  EXPECT_FALSE(nt.spec.chipset.has_value());
  EXPECT_TRUE(ParseMachineFile("", "empty.toml", true).spec.windows9x);
  // The file's own host key wins over the default.
  EXPECT_FALSE(ParseMachineFile("host = \"nt4\"", "nt.toml", true).spec.windows9x);
}

// A message starts with file, line and column, both counted from 1. An unknown key is placed at
// the key, a wrong value at the value and a missing key at the header of its section. In host =
// "nt5" the value starts after seven characters, so the place is 1:8; a [[pci]] on the first line
// without its device is told at 1:1.
TEST(MachineFile, MistakesAreOneLineWithTheirPlace) {
  struct Case {
    const char* file;
    // Only the beginning of the message, so a case can leave out wording that follows, as the
    // first one does.
    const char* message;
  };
  // The overlap cases rest on each board taking 32 ports. From 0x300 it reaches 0x31F, so 0x310
  // collides; from 0xCE0 it reaches 0xCFF and covers 0xCF8. The highest base is 0xFFE0, which ends
  // at 0xFFFF, so 0xFFF0 is out of range. Memory windows are 32 bytes: one at 0xD8000 reaches
  // 0xD801F and collides with 0xD8010. A collision is told at the later entry, and names of
  // adapters and of their parameters collide without regard to case.
  const Case cases[] = {
      {"host = ", "m.toml:1:8: "},  // the TOML reader's own words follow
      {"hots = \"nt4\"", "m.toml:1:1: unknown key hots"},
      {"host = \"nt5\"", "m.toml:1:8: host: \"nt5\" is not \"nt4\" or \"win9x\""},
      {"host = 4", "m.toml:1:8: host: expected a string, not an integer"},
      {"ram_mib = 0", "m.toml:1:11: ram_mib: 0 is out of range (1 to 1024)"},
      {"wire_mbps = 54", "m.toml:1:13: wire_mbps: 54 is not 10 or 100"},
      {"companion_9625 = true",
       "m.toml:1:18: companion_9625: the companion virtual device 0x9625 needs host = \"win9x\""},
      {"chipset = 1", "m.toml:1:11: chipset: expected a table, not an integer"},
      {"[chipset]\nfunction = 8", "m.toml:2:12: chipset.function: 8 is out of range (0 to 7)"},
      {"pci = 1", "m.toml:1:7: pci: expected [[pci]] sections, not an integer"},
      {"[[pci]]\nrevision = 0x10", "m.toml:1:1: pci: a [[pci]] entry needs its device number"},
      {"[[pci]]\ndevice = 32", "m.toml:2:10: pci.device: 32 is out of range (0 to 31)"},
      {"[[pci]]\ndevice = 1\nrevision = 0x100",
       "m.toml:3:12: pci.revision: 0x100 is out of range (0x0 to 0xFF)"},
      {"[[pci]]\ndevice = 1\nrevison = 0x10", "m.toml:3:1: unknown key pci.revison"},
      {"[[pci]]\ndevice = 1\n[[pci]]\ndevice = 1",
       "m.toml:4:10: pci.device: a second controller in PCI slot 1"},
      {"[chipset]\ndevice = 2\nfunction = 0\n[[pci]]\ndevice = 2",
       "m.toml:5:10: pci.device: PCI slot 2 function 0 holds the chipset function"},
      {"[[pci]]\ndevice = 1\nstation_address = \"00-00-E8-01-02\"",
       "m.toml:3:19: pci.station_address: \"00-00-E8-01-02\" is not six hexadecimal bytes"},
      {"[[pci]]\ndevice = 1\nmodel = \"5303\"",
       "m.toml:3:9: pci.model: \"5303\" is not a known board; known: \"5302\""},
      {"[[pci]]\ndevice = 1\nwire = 1", "m.toml:3:8: pci.wire: 1 is out of range (0 to 0)"},
      {"[[wire]]\n[[wire]]\n[[legacy]]\nkind = \"isa\"\nio_base = 0x300\nwire = 2",
       "m.toml:6:8: legacy.wire: 2 is out of range (0 to 1)"},
      {"[[wire]]\nmbps = 54", "m.toml:2:8: wire.mbps: 54 is not 10 or 100"},
      {"[[wire]]\nspeed = 100", "m.toml:2:1: unknown key wire.speed"},
      {"wire_mbps = 100\n[[wire]]",
       "m.toml:2:1: wire: give the speed of every wire in its [[wire]] entry, not in wire_mbps"},
      {"[[pci]]\ndevice = 1\n[[pci.phy]]\nidentifier1 = 1",
       "m.toml:3:1: pci.phy: a [[pci.phy]] entry needs its address"},
      {"[[pci]]\ndevice = 1\n[[pci.phy]]\naddress = 1\n[[pci.phy]]\naddress = 1",
       "m.toml:6:11: pci.phy.address: a second PHY at address 1"},
      {"[[pci]]\ndevice = 1\n[[pci.phy]]\naddress = 1\ntechnologies = [\"pause\"]",
       "m.toml:5:17: pci.phy.technologies: \"pause\" is not one of 10half, 10full, 100half, "
       "100full, 100t4"},
      {"[[pci]]\ndevice = 1\n[[pci.phy]]\naddress = 1\npartner = [\"1000full\"]",
       "m.toml:5:12: pci.phy.partner: \"1000full\" is not one of"},
      {"[[pci]]\ndevice = 1\n[[pci.phy]]\naddress = 1\npartner = \"nobody\"",
       "m.toml:5:11: pci.phy.partner: \"nobody\": expected \"none\" or a list of abilities"},
      {"[[pci]]\ndevice = 1\n[[pci.phy]]\naddress = 1\nadress = 2",
       "m.toml:5:1: unknown key pci.phy.adress"},
      {"[[legacy]]\nio_base = 0x300", "m.toml:1:1: legacy: a [[legacy]] entry needs its kind"},
      {"[[legacy]]\nkind = \"eisa\"\nio_base = 0x300",
       "m.toml:2:8: legacy.kind: \"eisa\" is not \"pnp\", \"vesa\" or \"isa\""},
      {"[[legacy]]\nkind = \"isa\"", "m.toml:1:1: legacy: a [[legacy]] entry needs its io_base"},
      {"[[legacy]]\nkind = \"isa\"\nio_base = 0xFFF0",
       "m.toml:3:11: legacy.io_base: 0xFFF0 is out of range (0x1 to 0xFFE0)"},
      {"[[legacy]]\nkind = \"isa\"\nio_base = 0x300\ninterrupt = 16",
       "m.toml:4:13: legacy.interrupt: 16 is out of range (0 to 15)"},
      {"[[legacy]]\nkind = \"isa\"\nio_base = 0x300\nmemory_base = 0x8000",
       "m.toml:4:15: legacy.memory_base: 0x8000 is below the adapter memory hole"},
      {"[[legacy]]\nkind = \"isa\"\nio_base = 0x300\nsignature = [0x57]",
       "m.toml:4:13: legacy.signature: expected the two signature bytes"},
      {"[[legacy]]\nkind = \"isa\"\nio_base = 0x300\n[[legacy]]\nkind = \"pnp\"\nio_base = 0x310",
       "m.toml:6:11: legacy.io_base: 0x310 overlaps the board at 0x300 (each board answers 32 "
       "ports)"},
      {"[[legacy]]\nkind = \"isa\"\nio_base = 0x300\nmemory_base = 0xD8000\n[[legacy]]\nkind = "
       "\"vesa\"\nio_base = 0x340\nmemory_base = 0xD8010",
       "m.toml:8:15: legacy.memory_base: 0xD8010 overlaps the window of the board at 0x300 (each "
       "window is 32 bytes)"},
      {"[[legacy]]\nkind = \"isa\"\nio_base = 0xCE0",
       "m.toml:3:11: legacy.io_base: 0xCE0 overlaps the PCI configuration ports at 0xCF8"},
      {"[[pci]]\ndevice = 2\n[[legacy]]\nkind = \"isa\"\nio_base = 0x1210",
       "m.toml:5:11: legacy.io_base: 0x1210 overlaps the I/O window of PCI slot 2 at 0x1200"},
      {"[chipset]\n[[legacy]]\nkind = \"isa\"\nio_base = 0x4020",
       "m.toml:4:11: legacy.io_base: 0x4020 overlaps the chipset's block at 0x4000"},
      {"host = \"nt4\"\n[[wire]]\n[[pci]]\ndevice = 1\n[[legacy]]\nkind = \"isa\"\nio_base = "
       "0x300\nmemory_base = 0xFFFE0\n[[legacy]]\nkind = \"isa\"\nio_base = 0x320\nmemory_base = "
       "0xFFFE0",
       "m.toml:12:15: legacy.memory_base: 0xFFFE0 overlaps the window"},
      {"[[adapter]]\nparameters = {}", "m.toml:1:1: adapter: an [[adapter]] entry needs its name"},
      {"[[adapter]]\nname = \"A\"\n[[adapter]]\nname = \"a\"",
       "m.toml:4:8: adapter.name: a second adapter instance named a"},
      {"[[adapter]]\nname = \"A\"\nparameters = { FDUP = -1 }",
       "m.toml:3:23: adapter.parameters.FDUP: -1 does not fit a REG_DWORD (0 to 0xFFFFFFFF)"},
      {"[[adapter]]\nname = \"A\"\nparameters = { FDUP = 1, fdup = 2 }",
       "m.toml:3:33: adapter.parameters.fdup: given twice (value names ignore case)"},
      {"[[adapter]]\nname = \"A\"\nparameters = { TP = true }",
       "m.toml:3:21: adapter.parameters.TP: expected an integer (REG_DWORD), a string (REG_SZ) "
       "or a list of bytes (REG_BINARY), not a boolean"},
      {"[[adapter]]\nname = \"A\"\nparameters = { B = [256] }",
       "m.toml:3:21: adapter.parameters.B: a REG_BINARY value is a list of bytes (0 to 0xFF)"},
      {"[[adapter]]\nname = \"A\"\nparamters = {}", "m.toml:3:1: unknown key adapter.paramters"},
  };
  // Only InputFileError is caught; another type of exception fails the test and leaves the
  // remaining cases untried.
  for (const Case& c : cases) {
    try {
      ParseMachineFile(c.file, "m.toml", false);
      ADD_FAILURE() << "accepted: " << c.file;
    } catch (const tool::InputFileError& error) {
      const std::string message = error.what();
      EXPECT_EQ(message.substr(0, std::string(c.message).size()), c.message) << c.file;
      // This holds for the first case too, where the words come from the TOML reader.
      EXPECT_EQ(message.find('\n'), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace vr::test

namespace vr::test {
namespace {

// The link partner a machine file gives the 5302 board's PHY decides the speed the driver
// reports once the adapter is up, and its absence the media state.
TEST(MachineFile, ThePhysLinkPartnerReachesTheDriver) {
  // For each partner, boots a fresh machine, brings its one adapter up through NDIS, lets
  // negotiation finish in virtual time and asks the driver for speed and media state.
  struct Case {
    const char* partner;
    ULONG speed;  // OID_GEN_LINK_SPEED, in 100 bit/s
    ULONG media;  // OID_GEN_MEDIA_CONNECT_STATUS: 0 connected, 1 disconnected
  };
  // In units of 100 bit/s, 1000000 is 100 Mbit/s and 100000 is 10 Mbit/s. The empty line keeps the
  // model's own partner, which gives 100; a partner limited to 10 brings the speed down; with
  // nobody there the driver reports 10 and disconnected.
  const Case cases[] = {
      {"", 1000000, 0},
      {"partner = [\"10half\", \"10full\"]", 100000, 0},
      {"partner = [\"100half\"]", 1000000, 0},
      {"partner = \"none\"", 100000, 1},
  };
  for (const Case& c : cases) {
    // The partner line is pasted in right after the PHY's address because a TOML key belongs to
    // the last header above it; after [[adapter]] it would no longer be a key of the PHY.
    const tool::MachineDescription d = ParseMachineFile(std::string(R"(
wire_mbps = 100
[[pci]]
device = 1
model = "5302"
[[pci.phy]]
address = 1
)") + c.partner + R"(
[[adapter]]
name = "VRNICm41"
parameters = { SlotNumber = 1, BusType = 5 }
)",
                                                        "phy.toml", false);
    auto machine = BootMachine(d.spec);
    auto& block = machine->AddAdapterInstance(d.adapters[0].name, d.adapters[0].parameters);
    ASSERT_EQ(machine->Ndis().InitializeMiniport(block, {NdisMedium802_3}), NDIS_STATUS_SUCCESS);
    machine->Clock().AdvanceBy(6'000'000);  // past negotiation and a link timer tick
    auto query = [&](NDIS_OID oid) {
      const std::uint8_t room[sizeof(ULONG)] = {};
      ndis::InformationRequest r = machine->Ndis().QueryInformation(block, oid, room);
      // EXPECT, since the lambda returns a value and ASSERT would not compile in it.
      EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
      ULONG value = 0;
      // Copies no more than both sides hold: a shorter answer leaves the rest of value at 0, and a
      // longer one cannot write past it.
      std::memcpy(&value, r.buffer.data(), std::min(r.buffer.size(), sizeof value));
      return value;
    };
    EXPECT_EQ(query(OID_GEN_LINK_SPEED), c.speed) << c.partner;
    EXPECT_EQ(query(OID_GEN_MEDIA_CONNECT_STATUS), c.media) << c.partner;
    // Halted before the end-of-run checks, so that they look at a machine whose adapter has been
    // shut down.
    machine->Ndis().HaltMiniport(block);
    ExpectCleanRun(*machine);
  }
}

}  // namespace
}  // namespace vr::test
