#include "bus/sim_bus.h"

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus/memory_route.h"
#include "scratch_function.h"

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using testing::ScratchFunction;

constexpr PciAddress kSlot3{0, 3, 0};

// Answers its ports with the offset it was asked for, and keeps what was written.
class EchoPorts final : public PortDevice {
 public:
  std::uint32_t PortRead(std::uint16_t offset, unsigned width) override {
    return offset + 0x100u * width;
  }
  void PortWrite(std::uint16_t offset, unsigned width, std::uint32_t value) override {
    writes.push_back({offset, width, value});
  }
  struct Write {
    std::uint16_t offset;
    unsigned width;
    std::uint32_t value;
    bool operator==(const Write&) const = default;
  };
  std::vector<Write> writes;
};

// Answers its memory range with the offset and width it was asked for.
class EchoMemory final : public MemoryDevice {
 public:
  std::uint32_t MemoryRead(std::uint32_t offset, unsigned width) override {
    return 0xE000u + offset + 0x100u * width;
  }
  void MemoryWrite(std::uint32_t offset, unsigned, std::uint32_t value) override {
    last_write = {offset, value};
  }
  std::pair<std::uint32_t, std::uint32_t> last_write{};
};

class SimBusTest : public ::testing::Test {
 protected:
  SimBusTest() { bus_.AttachPci(kSlot3, function_); }

  // BAR0 (I/O) at 0xC000, BAR1 (memory) at 0xF0000000, both spaces enabled.
  void AssignAndEnable() {
    bus_.PciConfigWrite(kSlot3, 0x10, 4, 0xC000);
    bus_.PciConfigWrite(kSlot3, 0x14, 4, 0xF0000000);
    bus_.PciConfigWrite(kSlot3, 0x04, 2, 0x0003);
  }

  PhysicalMemory ram_{4096};
  SimBus bus_{ram_};
  ScratchFunction function_;
};

TEST_F(SimBusTest, MechanismOneReachesTheSelectedFunction) {
  bus_.PortWrite(0xCF8, 4, 0x80001800);  // bus 0, device 3, function 0, register 0
  EXPECT_EQ(bus_.PortRead(0xCF8, 4), 0x80001800u);
  EXPECT_EQ(bus_.PortRead(0xCFC, 4), 0xBEEF1234u);
  EXPECT_EQ(bus_.PortRead(0xCFE, 2), 0xBEEFu);
  EXPECT_EQ(bus_.PortRead(0xCFD, 1), 0x12u);

  bus_.PortWrite(0xCF8, 4, 0x80001808);
  EXPECT_EQ(bus_.PortRead(0xCFC, 4), 0x0C033007u);  // class 0x0C0330, revision 0x07

  bus_.PortWrite(0xCF8, 4, 0x8000183C);
  bus_.PortWrite(0xCFC, 1, 0x0B);
  EXPECT_EQ(function_.ConfigRead(0x3C, 1), 0x0Bu);
  EXPECT_EQ(bus_.PortRead(0xCFD, 1), 0x02u);  // interrupt pin INTB#
}

TEST_F(SimBusTest, AnEmptySlotReadsAllOnesAndIgnoresWrites) {
  bus_.PortWrite(0xCF8, 4, 0x80002000);  // device 4
  EXPECT_EQ(bus_.PortRead(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_EQ(bus_.PortRead(0xCFC, 2), 0xFFFFu);
  EXPECT_EQ(bus_.PortRead(0xCFF, 1), 0xFFu);
  bus_.PortWrite(0xCFC, 4, 0);
  EXPECT_FALSE(bus_.PciPresent({0, 4, 0}));
  EXPECT_TRUE(bus_.PciPresent(kSlot3));
  EXPECT_EQ(bus_.PciConfigRead({0, 3, 1}, 0x00, 4), 0xFFFFFFFFu);  // function 1 of slot 3
}

TEST_F(SimBusTest, ConfigDataWithoutTheEnableBitIsAnOrdinaryPort) {
  bus_.PortWrite(0xCF8, 4, 0x00001800);
  EXPECT_EQ(bus_.PortRead(0xCFC, 4), 0xFFFFFFFFu);
}

TEST_F(SimBusTest, MemoryAndPortsReachEnabledBarsOnly) {
  bus_.PciConfigWrite(kSlot3, 0x10, 4, 0xC000);
  bus_.PciConfigWrite(kSlot3, 0x14, 4, 0xF0000000);
  function_.registers[0x12] = 0x34;
  function_.registers[0x13] = 0x12;
  EXPECT_EQ(bus_.MemoryRead(0xF0000012, 2), 0xFFFFu);  // spaces not enabled yet
  EXPECT_EQ(bus_.PortRead(0xC002, 1), 0xFFu);

  bus_.PciConfigWrite(kSlot3, 0x04, 2, 0x0003);
  EXPECT_EQ(bus_.MemoryRead(0xF0000012, 2), 0x1234u);
  EXPECT_EQ(function_.last_bar, 1);
  EXPECT_EQ(bus_.PortRead(0xC00F, 1), 0u);
  EXPECT_EQ(function_.last_bar, 0);
  bus_.PortWrite(0xC004, 4, 0xA1B2C3D4);
  EXPECT_EQ(function_.registers[0x04], 0xD4);
  EXPECT_EQ(bus_.MemoryRead(0xF0001000, 4), 0xFFFFFFFFu);  // just past the 4 KiB BAR
  EXPECT_EQ(bus_.PortRead(0xC010, 2), 0xFFFFu);
}

// Every way a BAR or the command register changes is seen by the very next memory access,
// whether it went through the bus, through mechanism #1 or straight to the function.
TEST_F(SimBusTest, MemoryDecodingFollowsEveryBarAndCommandChangeAtTheNextAccess) {
  AssignAndEnable();
  function_.registers[0x12] = 0x34;
  function_.registers[0x13] = 0x12;
  EXPECT_EQ(bus_.MemoryRead(0xF0000012, 2), 0x1234u);

  bus_.PciConfigWrite(kSlot3, 0x14, 4, 0xF0010000);  // BAR1 moved
  EXPECT_EQ(bus_.MemoryRead(0xF0000012, 2), 0xFFFFu);
  EXPECT_EQ(bus_.MemoryRead(0xF0010012, 2), 0x1234u);

  function_.ConfigWrite(0x16, 1, 0x02);  // one byte of BAR1, not through the bus: 0xF0020000
  EXPECT_EQ(bus_.MemoryRead(0xF0010012, 2), 0xFFFFu);
  EXPECT_EQ(bus_.MemoryRead(0xF0020012, 2), 0x1234u);

  function_.ConfigWrite(0x04, 2, 0x0001);  // memory space off, I/O on
  EXPECT_EQ(bus_.MemoryRead(0xF0020012, 2), 0xFFFFu);
  bus_.MemoryWrite(0xF0020012, 2, 0xAAAA);
  EXPECT_EQ(function_.registers[0x12], 0x34) << "a write nothing decodes is dropped";

  bus_.PortWrite(0xCF8, 4, 0x80001804);  // the command register through mechanism #1
  bus_.PortWrite(0xCFC, 2, 0x0003);
  bus_.MemoryWrite(0xF0020012, 2, 0x5678);
  EXPECT_EQ(function_.registers[0x12], 0x78);
  EXPECT_EQ(bus_.MemoryRead(0xF0020012, 2), 0x5678u);

  bus_.PciConfigWrite(kSlot3, 0x14, 4, 0);  // unassigned: decodes nothing, not even at 0
  EXPECT_EQ(bus_.MemoryRead(0xF0020012, 2), 0xFFFFu);
  EXPECT_EQ(bus_.MemoryRead(0x00000012, 2), 0xFFFFu);
}

// Overlapping ranges: a memory device wins over PCI when the access lies wholly inside it,
// then the function first by address, then the lower BAR; attachments made after accesses
// count at once.
TEST_F(SimBusTest, OverlappingMemoryRangesGoToTheDeviceThenTheFirstFunction) {
  AssignAndEnable();
  function_.registers[0x1E] = 0x33;
  function_.registers[0x1F] = 0x33;
  function_.registers[0x20] = 0x33;
  EXPECT_EQ(bus_.MemoryRead(0xF000001E, 2), 0x3333u);

  ScratchFunction lower;  // slot 1 comes before slot 3
  lower.registers[0x1E] = 0x11;
  lower.registers[0x1F] = 0x11;
  lower.registers[0x20] = 0x11;
  bus_.AttachPci({0, 1, 0}, lower);
  EXPECT_EQ(bus_.MemoryRead(0xF000001E, 2), 0x3333u) << "slot 1 has no BAR yet";
  bus_.PciConfigWrite({0, 1, 0}, 0x14, 4, 0xF0100000);  // apart from slot 3's first
  bus_.PciConfigWrite({0, 1, 0}, 0x04, 2, 0x0002);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(bus_.MemoryRead(0xF010001E, 2), 0x1111u);
    EXPECT_EQ(bus_.MemoryRead(0xF000001E, 2), 0x3333u);
  }
  // Slot 1's 16-byte BAR3 inside slot 3's BAR1: slot 3 takes what lies outside it, slot 1
  // what lies inside, in whichever order they come.
  function_.registers[0x04] = 0x44;
  function_.registers[0x05] = 0x44;
  function_.registers[0x12] = 0x33;
  function_.registers[0x13] = 0x33;
  lower.registers[0x02] = 0x22;
  lower.registers[0x03] = 0x22;
  bus_.PciConfigWrite({0, 1, 0}, 0x14, 4, 0);
  bus_.PciConfigWrite({0, 1, 0}, 0x1C, 4, 0xF0000010);
  EXPECT_EQ(bus_.MemoryRead(0xF0000004, 2), 0x4444u);
  EXPECT_EQ(bus_.MemoryRead(0xF0000012, 2), 0x2222u);
  EXPECT_EQ(lower.last_bar, 3);
  EXPECT_EQ(bus_.MemoryRead(0xF0000004, 2), 0x4444u);
  EXPECT_EQ(bus_.MemoryRead(0xF0000012, 2), 0x2222u);

  bus_.PciConfigWrite({0, 1, 0}, 0x04, 2, 0x0000);
  bus_.PciConfigWrite({0, 1, 0}, 0x14, 4, 0xF0000000);
  bus_.PciConfigWrite({0, 1, 0}, 0x1C, 4, 0xF0000010);  // BAR3, 16 bytes, inside BAR1
  EXPECT_EQ(bus_.MemoryRead(0xF000001E, 2), 0x3333u) << "slot 1's memory space is off";
  bus_.PciConfigWrite({0, 1, 0}, 0x04, 2, 0x0002);
  EXPECT_EQ(bus_.MemoryRead(0xF000001E, 2), 0x1111u);
  EXPECT_EQ(lower.last_bar, 1) << "BAR1 before BAR3";

  EchoMemory board;
  bus_.AttachMemory(0xF0000000, 0x20, board);
  EXPECT_EQ(bus_.MemoryRead(0xF000001E, 2), 0xE000u + 0x1E + 0x200);
  bus_.MemoryWrite(0xF0000004, 2, 0xBEEF);
  EXPECT_EQ(board.last_write, std::make_pair(0x4u, 0xBEEFu));
  EXPECT_EQ(bus_.MemoryRead(0xF000001F, 2), 0x1111u) << "not wholly inside the device";
  EXPECT_EQ(bus_.MemoryRead(0xF0000020, 1), 0x11u);
}

TEST(SimBus, AFunctionSitsOnOneBusAtATime) {
  PhysicalMemory ram(4096);
  ScratchFunction function;
  {
    SimBus first(ram);
    first.AttachPci(kSlot3, function);
    SimBus second(ram);
    EXPECT_THROW(second.AttachPci(kSlot3, function), std::invalid_argument);
  }
  SimBus third(ram);
  EXPECT_NO_THROW(third.AttachPci(kSlot3, function)) << "the first bus is gone";
  third.PciConfigWrite(kSlot3, 0x14, 4, 0xF0000000);
  third.PciConfigWrite(kSlot3, 0x04, 2, 0x0002);
  function.registers[0] = 0x5A;
  EXPECT_EQ(third.MemoryRead(0xF0000000, 1), 0x5Au);
}

TEST_F(SimBusTest, PortDevicesSeeOffsetsFromTheirBase) {
  EchoPorts board;
  bus_.AttachPorts(0x300, 0x20, board);
  EXPECT_EQ(bus_.PortRead(0x312, 2), 0x212u);
  bus_.PortWrite(0x31F, 1, 0x5A);
  EXPECT_THAT(board.writes, ElementsAre(EchoPorts::Write{0x1F, 1, 0x5A}));
  EXPECT_EQ(bus_.PortRead(0x320, 1), 0xFFu);
  EXPECT_EQ(bus_.PortRead(0x2FF, 1), 0xFFu);
  bus_.DetachPorts(0x300);
  EXPECT_EQ(bus_.PortRead(0x312, 2), 0xFFFFu);
}

TEST_F(SimBusTest, ConflictingAttachmentsAreRefused) {
  EchoPorts a, b;
  bus_.AttachPorts(0x300, 0x20, a);
  EXPECT_THROW(bus_.AttachPorts(0x31F, 1, b), std::invalid_argument);
  EXPECT_THROW(bus_.AttachPorts(0x2F0, 0x11, b), std::invalid_argument);
  EXPECT_NO_THROW(bus_.AttachPorts(0x320, 0x20, b));
  EXPECT_THROW(bus_.AttachPorts(0xCF0, 0x10, b), std::invalid_argument);
  EXPECT_THROW(bus_.DetachPorts(0x301), std::invalid_argument);
  ScratchFunction other;
  EXPECT_THROW(bus_.AttachPci(kSlot3, other), std::invalid_argument);
  EXPECT_THROW(bus_.AttachPci({0, 32, 0}, other), std::invalid_argument);
}

TEST_F(SimBusTest, BadWidthsAreTheHostsMistake) {
  EXPECT_THROW(bus_.MemoryRead(0xF0000000, 3), std::invalid_argument);
  EXPECT_THROW(bus_.PortWrite(0x300, 8, 0), std::invalid_argument);
  EXPECT_THROW(bus_.PciConfigRead(kSlot3, 0x02, 4), std::invalid_argument);
  EXPECT_THROW(bus_.PciConfigRead({0, 9, 0}, 0x01, 2), std::invalid_argument);  // even if empty
}

TEST_F(SimBusTest, TheRecorderKeepsEveryAccessInOrder) {
  AssignAndEnable();
  function_.registers[0x10] = 0x04;
  bus_.StartRecording();
  bus_.MemoryWrite(0xF0000012, 2, 0x0004);
  bus_.MemoryRead(0xF0000010, 2);
  bus_.PortRead(0x0300, 1);
  bus_.PortWrite(0xCF8, 4, 0x80001800);
  bus_.PortRead(0xCFC, 4);
  bus_.PciConfigWrite(kSlot3, 0x3C, 1, 0x0A);
  const std::vector<BusAccess> trace = bus_.StopRecording();
  bus_.MemoryRead(0xF0000010, 2);  // not recorded any more
  EXPECT_TRUE(bus_.Trace().empty());

  using Kind = BusAccess::Kind;
  EXPECT_THAT(trace, ElementsAre(BusAccess{Kind::MemoryWrite, 0xF0000012, 2, 0x0004},
                                 BusAccess{Kind::MemoryRead, 0xF0000010, 2, 0x0004},
                                 BusAccess{Kind::PortRead, 0x300, 1, 0xFF},
                                 BusAccess{Kind::PortWrite, 0xCF8, 4, 0x80001800},
                                 BusAccess{Kind::ConfigRead, 0x1800, 4, 0xBEEF1234},
                                 BusAccess{Kind::ConfigWrite, 0x183C, 1, 0x0A}));
  std::vector<std::string> text;
  for (const BusAccess& access : trace) text.push_back(ToString(access));
  EXPECT_THAT(text, ElementsAre("mem write 0xF0000012 w2 0x0004", "mem read 0xF0000010 w2 0x0004",
                                "port read 0x0300 w1 0xFF", "port write 0x0CF8 w4 0x80001800",
                                "config read 00:03.0 0x00 w4 0xBEEF1234",
                                "config write 00:03.0 0x3C w1 0x0A"));
}

// A window path makes its accesses on the function itself once the bus has routed it, and
// sees every change of the bus's decoding at the very next access, as the bus does: a BAR
// moved or unassigned, the memory space switched off, a second function's BAR laid over
// it, a memory device attached in front of it. Its accesses are in the bus's trace as the
// bus's own, and the widths the bus refuses are still refused.
TEST_F(SimBusTest, AWindowPathFollowsEveryDecodingChangeAtTheNextAccess) {
  AssignAndEnable();
  function_.registers[0x12] = 0x34;
  function_.registers[0x13] = 0x12;
  MemoryWindowPath path(bus_);
  EXPECT_EQ(path.Read(0xF0000012, 2), 0x1234u);
  ASSERT_EQ(path.Route().size, 4096u) << "routed to BAR1";
  path.Write(0xF0000012, 2, 0x5678);
  EXPECT_EQ(function_.registers[0x12], 0x78);
  EXPECT_EQ(function_.last_bar, 1);

  bus_.PciConfigWrite(kSlot3, 0x14, 4, 0xF0010000);  // BAR1 moved
  EXPECT_EQ(path.Read(0xF0000012, 2), 0xFFFFu);
  path.Write(0xF0000012, 2, 0xAAAA);
  EXPECT_EQ(function_.registers[0x12], 0x78) << "a write nothing decodes is dropped";
  EXPECT_EQ(path.Read(0xF0010012, 2), 0x5678u);

  function_.ConfigWrite(0x04, 2, 0x0001);  // memory space off, straight to the function
  EXPECT_EQ(path.Read(0xF0010012, 2), 0xFFFFu);
  EXPECT_EQ(path.Read(0xF0010012, 4), 0xFFFFFFFFu);
  path.Write(0xF0010012, 2, 0xBBBB);
  EXPECT_EQ(function_.registers[0x12], 0x78);
  bus_.PortWrite(0xCF8, 4, 0x80001804);  // on again through mechanism #1
  bus_.PortWrite(0xCFC, 2, 0x0002);
  EXPECT_EQ(path.Read(0xF0010012, 2), 0x5678u);

  // Another function's BAR over the routed one: the bus decides each access in routing
  // order (slot 1 before slot 3) until they no longer overlap.
  ScratchFunction lower;
  lower.registers[0x02] = 0x22;
  lower.registers[0x03] = 0x22;
  bus_.AttachPci({0, 1, 0}, lower);
  EXPECT_EQ(path.Read(0xF0010012, 2), 0x5678u);
  bus_.PciConfigWrite({0, 1, 0}, 0x1C, 4, 0xF0010010);  // BAR3, 16 bytes
  bus_.PciConfigWrite({0, 1, 0}, 0x04, 2, 0x0002);
  EXPECT_EQ(path.Read(0xF0010004, 1), 0x00u);
  EXPECT_EQ(function_.last_bar, 1);
  EXPECT_EQ(path.Read(0xF0010012, 2), 0x2222u);
  EXPECT_EQ(lower.last_bar, 3);
  bus_.PciConfigWrite({0, 1, 0}, 0x1C, 4, 0xF0100010);
  EXPECT_EQ(path.Read(0xF0010012, 2), 0x5678u);

  // A memory device in front of the BAR takes what lies wholly inside it.
  EchoMemory board;
  bus_.AttachMemory(0xF0010010, 0x10, board);
  EXPECT_EQ(path.Read(0xF0010012, 2), 0xE000u + 0x02 + 0x200);
  path.Write(0xF0010014, 2, 0xBEEF);
  EXPECT_EQ(board.last_write, std::make_pair(0x4u, 0xBEEFu));
  EXPECT_EQ(path.Read(0xF001001F, 2), 0x0000u) << "not wholly inside the device";

  // The same trace as the bus's own accesses; the widths it refuses, refused.
  bus_.PciConfigWrite(kSlot3, 0x14, 4, 0xF0000000);
  bus_.StartRecording();
  path.Write(0xF0000012, 2, 0x0004);
  EXPECT_EQ(path.Read(0xF0000012, 2), 0x0004u);
  path.Read(0xF0010012, 2);
  const std::vector<BusAccess> trace = bus_.StopRecording();
  using Kind = BusAccess::Kind;
  EXPECT_THAT(trace, ElementsAre(BusAccess{Kind::MemoryWrite, 0xF0000012, 2, 0x0004},
                                 BusAccess{Kind::MemoryRead, 0xF0000012, 2, 0x0004},
                                 BusAccess{Kind::MemoryRead, 0xF0010012, 2, 0xE202}));
  EXPECT_THROW(path.Read(0xF0000012, 3), std::invalid_argument);
  EXPECT_THROW(path.Write(0xF0000012, 8, 0), std::invalid_argument);
}

// A path made for a window goes straight to the function only while its route covers the
// whole window and the bus does not record: the bus's trace, a BAR moved, the memory space
// switched off each take it off at the very next access, and the accesses are the same
// whichever way they go.
TEST_F(SimBusTest, AWindowPathGoesStraightToTheFunctionOnlyWhileNothingElseNeedsToKnow) {
  AssignAndEnable();
  MemoryWindowPath path(bus_, 0xF0000010, 0x20);
  EXPECT_FALSE(path.DirectNow()) << "no route made yet";
  path.WriteInWindow(0x2, 2, 0x1234);
  EXPECT_EQ(function_.registers[0x12], 0x34);
  EXPECT_EQ(function_.registers[0x13], 0x12);
  EXPECT_TRUE(path.DirectNow());
  EXPECT_EQ(path.ReadInWindow(0x2, 2), 0x1234u);
  EXPECT_EQ(path.ReadInWindow(0x3, 1), 0x12u);

  bus_.StartRecording();
  EXPECT_FALSE(path.DirectNow());
  EXPECT_EQ(path.ReadInWindow(0x2, 2), 0x1234u);
  path.WriteInWindow(0x1C, 4, 0xA1B2C3D4);
  EXPECT_FALSE(path.DirectNow()) << "every access is told to the bus while it records";
  const std::vector<BusAccess> trace = bus_.StopRecording();
  using Kind = BusAccess::Kind;
  EXPECT_THAT(trace, ElementsAre(BusAccess{Kind::MemoryRead, 0xF0000012, 2, 0x1234},
                                 BusAccess{Kind::MemoryWrite, 0xF000002C, 4, 0xA1B2C3D4}));
  EXPECT_FALSE(path.DirectNow());
  EXPECT_EQ(path.ReadInWindow(0x1C, 4), 0xA1B2C3D4u);
  EXPECT_TRUE(path.DirectNow());
  EXPECT_TRUE(bus_.Trace().empty()) << "nothing recorded after the stop";

  bus_.PciConfigWrite(kSlot3, 0x14, 4, 0xF0010000);  // BAR1 moved
  EXPECT_EQ(path.ReadInWindow(0x2, 2), 0xFFFFu);
  path.WriteInWindow(0x2, 2, 0xAAAA);
  EXPECT_EQ(function_.registers[0x12], 0x34) << "a write nothing decodes is dropped";
  EXPECT_FALSE(path.DirectNow());
  bus_.PciConfigWrite(kSlot3, 0x14, 4, 0xF0000000);  // back
  EXPECT_EQ(path.ReadInWindow(0x2, 2), 0x1234u);
  EXPECT_TRUE(path.DirectNow());

  function_.ConfigWrite(0x04, 2, 0x0001);  // memory space off, straight to the function
  EXPECT_EQ(path.ReadInWindow(0x2, 2), 0xFFFFu);
  EXPECT_FALSE(path.DirectNow());
  function_.ConfigWrite(0x04, 2, 0x0003);
  EXPECT_EQ(path.ReadInWindow(0x2, 2), 0x1234u);
  EXPECT_TRUE(path.DirectNow());

  // A window that runs past the BAR's end is never direct; what lies inside the BAR is
  // still the function's, what lies past it nobody's.
  function_.registers[0xFF2] = 0x77;
  MemoryWindowPath straddling(bus_, 0xF0000FF0, 0x20);
  EXPECT_EQ(straddling.ReadInWindow(0x2, 1), 0x77u);
  EXPECT_EQ(straddling.ReadInWindow(0x12, 2), 0xFFFFu);
  EXPECT_FALSE(straddling.DirectNow());
  MemoryWindowPath fitting(bus_, 0xF0000FE0, 0x20);
  EXPECT_EQ(fitting.ReadInWindow(0x12, 1), 0x77u);
  EXPECT_TRUE(fitting.DirectNow()) << "a window ending at the BAR's end is inside it";
}

TEST(ConfigAddress, UsesTheMechanismOneLayout) {
  EXPECT_EQ(ConfigAddress({2, 31, 7}, 0xFC), 0x2FFFCu);
  EXPECT_EQ(ToString(BusAccess{BusAccess::Kind::ConfigRead, 0x2FFFC, 2, 0x1}),
            "config read 02:1f.7 0xFC w2 0x0001");
}

TEST_F(SimBusTest, InterruptLinesAreAWiredOrOfTheirSources) {
  std::vector<std::pair<int, bool>> changes;
  bus_.OnInterruptChange(
      [&](std::uint8_t line, bool asserted) { changes.emplace_back(line, asserted); });
  int a = 0, b = 0;
  bus_.DriveInterrupt(&a, 10, true);
  bus_.DriveInterrupt(&b, 10, true);
  bus_.DriveInterrupt(&a, 10, true);
  bus_.DriveInterrupt(&a, 10, false);
  EXPECT_TRUE(bus_.InterruptAsserted(10));
  bus_.DriveInterrupt(&b, 10, false);
  bus_.DriveInterrupt(&b, 10, false);
  bus_.DriveInterrupt(&a, 11, true);
  EXPECT_FALSE(bus_.InterruptAsserted(10));
  EXPECT_THAT(changes, ElementsAre(Pair(10, true), Pair(10, false), Pair(11, true)));
  EXPECT_THROW(bus_.DriveInterrupt(&a, 16, true), std::invalid_argument);
}

TEST_F(SimBusTest, ALineStaysUpUntilTheLastOfSeveralSourcesLetsGo) {
  std::vector<std::pair<int, bool>> changes;
  bus_.OnInterruptChange(
      [&](std::uint8_t line, bool asserted) { changes.emplace_back(line, asserted); });
  int a = 0, b = 0, c = 0;
  for (int* source : {&a, &b, &c}) bus_.DriveInterrupt(source, 5, true);
  bus_.DriveInterrupt(&b, 5, false);  // one between the others
  bus_.DriveInterrupt(&b, 5, false);  // no longer asserting: nothing
  bus_.DriveInterrupt(&c, 5, false);
  EXPECT_TRUE(bus_.InterruptAsserted(5));
  bus_.DriveInterrupt(&b, 5, true);
  bus_.DriveInterrupt(&a, 5, false);  // the first: b is left
  EXPECT_TRUE(bus_.InterruptAsserted(5));
  bus_.DriveInterrupt(&a, 5, false);
  bus_.DriveInterrupt(&b, 5, false);
  EXPECT_FALSE(bus_.InterruptAsserted(5));
  bus_.DriveInterrupt(&c, 5, true);
  EXPECT_THAT(changes, ElementsAre(Pair(5, true), Pair(5, false), Pair(5, true)));
}

}  // namespace
}  // namespace vr::hw
