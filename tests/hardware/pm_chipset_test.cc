// The south bridge's power-management function and its I/O block, reached directly.
#include <cstdint>

#include <gtest/gtest.h>

#include "chipset/pm_block.h"
#include "chipset/pm_function.h"

namespace vr::hw {
namespace {

TEST(PmFunction, IdentifiesAs8086Device7113) {
  PmFunction function;
  // The device ID sits in the high half and the vendor ID in the low half. The next check shifts
  // out the revision byte and compares only the class code.
  EXPECT_EQ(function.ConfigRead(0x00, 4), 0x71138086u);
  EXPECT_EQ(function.ConfigRead(0x08, 4) >> 8, 0x068000u);
  EXPECT_EQ(function.ConfigRead(0x10, 4), 0x00000000u);  // no BARs
}

TEST(PmFunction, BaseDwordKeepsBits15To6AndReadsTheIoIndicator) {
  struct Case {
    std::uint32_t written;
    std::uint32_t read;
  };
  for (const Case& c :
       {Case{0x00000000, 0x00000001}, Case{0x00004000, 0x00004001}, Case{0xFFFFFFFF, 0x0000FFC1},
        Case{0x0000E03F, 0x0000E001}, Case{0x12345678, 0x00005641}}) {
    // A fresh function for each case keeps bits from an earlier write out of the result. For
    // 0x12345678, bits 15 to 6 leave 0x5640, and the fixed bit 0 makes it 0x5641. The base address
    // excludes that bit.
    PmFunction function;
    function.ConfigWrite(0x40, 4, c.written);
    EXPECT_EQ(function.ConfigRead(0x40, 4), c.read) << std::hex << c.written;
    EXPECT_EQ(function.PmBaseAddress(), c.read & 0xFFC0u) << std::hex << c.written;
  }
}

TEST(PmFunction, BaseDwordTakesByteWrites) {
  PmFunction function;
  function.ConfigWrite(0x41, 1, 0x80);
  // Only bits 7 and 6 of this byte are writable, giving 0xC0, and bit 0 reads 1, hence 0xC1. The
  // 0x80 written above must survive.
  function.ConfigWrite(0x40, 1, 0xFF);
  EXPECT_EQ(function.ConfigRead(0x40, 4), 0x000080C1u);
  EXPECT_EQ(function.ConfigRead(0x40, 2), 0x80C1u);
}

TEST(PmBlock, ControlAndEnableHoldWhatIsWritten) {
  PmBlock block;
  block.PortWrite(0x04, 2, 0x0001);
  block.PortWrite(0x0E, 2, 0x0200);
  EXPECT_EQ(block.PortRead(0x04, 2), 0x0001u);
  EXPECT_EQ(block.PortRead(0x0E, 2), 0x0200u);
  // Replaces the high byte of enable only, so 0x0200 becomes 0x8100. An odd offset is fine for a
  // single byte and raises no complaint.
  block.PortWrite(0x0F, 1, 0x81);
  EXPECT_EQ(block.PortRead(0x0E, 2), 0x8100u);
  EXPECT_EQ(block.PortRead(0x0F, 1), 0x81u);
  EXPECT_EQ(block.Enable(), 0x8100);
  EXPECT_EQ(block.Control(), 0x0001);
  EXPECT_TRUE(block.Complaints().empty());
}

TEST(PmBlock, StatusBitsClearOnlyWhenWrittenAsOne) {
  struct Case {
    std::uint16_t set;
    std::uint16_t written;
    std::uint16_t left;
  };
  for (const Case& c :
       {Case{0x0921, 0x0000, 0x0921}, Case{0x0921, 0x0001, 0x0920}, Case{0x0921, 0x0921, 0x0000},
        Case{0x0921, 0xFFFF, 0x0000}, Case{0x8000, 0x7FFF, 0x8000}}) {
    PmBlock block;
    block.SetStatusBits(c.set);
    EXPECT_EQ(block.PortRead(0x0C, 2), c.set);
    block.PortWrite(0x0C, 2, c.written);
    // What is left is the set bits without the written ones: 0x0921 written with 0x0001 leaves
    // 0x0920, and bit 15 survives 0x7FFF.
    EXPECT_EQ(block.PortRead(0x0C, 2), c.left) << std::hex << c.set << " " << c.written;
  }
}

TEST(PmBlock, WritingTheStatusBackAsReadClearsIt) {
  PmBlock block;
  block.SetStatusBits(0x0100);
  // Adds to the pending bits instead of replacing them, so the read gives 0x0101.
  block.SetStatusBits(0x0001);
  const std::uint32_t read = block.PortRead(0x0C, 2);
  EXPECT_EQ(read, 0x0101u);
  block.PortWrite(0x0C, 2, read);
  EXPECT_EQ(block.PortRead(0x0C, 2), 0x0000u);
}

TEST(PmBlock, UnmodelledPortsReadZeroAndKeepNothing) {
  PmBlock block;
  block.PortWrite(0x00, 2, 0xFFFF);
  block.PortWrite(0x3E, 2, 0xFFFF);
  EXPECT_EQ(block.PortRead(0x00, 2), 0x0000u);
  EXPECT_EQ(block.PortRead(0x3E, 2), 0x0000u);
  // The ignored writes must not spill into the registers that do exist.
  EXPECT_EQ(block.Status(), 0x0000);
  EXPECT_EQ(block.Enable(), 0x0000);
  EXPECT_EQ(block.Control(), 0x0000);
}

TEST(PmBlock, ComplainsOfDwordAndMisalignedAccesses) {
  PmBlock block;
  EXPECT_EQ(block.PortRead(0x0C, 4), 0xFFFFFFFFu);
  // This word would straddle the high byte of status and the low byte of enable. It is refused
  // whole, so enable stays zero, while a refused read returns all ones.
  block.PortWrite(0x0D, 2, 0xFFFF);
  EXPECT_EQ(block.Enable(), 0x0000);
  // Stops here on a wrong count, since the checks below index both entries, in the order of the
  // accesses.
  ASSERT_EQ(block.Complaints().size(), 2u);
  EXPECT_EQ(block.Complaints()[0],
            "power-management block: read at +0x0C with width 4: the registers take aligned "
            "1- or 2-byte accesses");
  EXPECT_EQ(block.Complaints()[1],
            "power-management block: write at +0x0D with width 2: the registers take aligned "
            "1- or 2-byte accesses");
}

}  // namespace
}  // namespace vr::hw
