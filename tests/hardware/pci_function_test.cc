/*
 * Checks the configuration space of a PCI function through a small concrete subclass with known
 * identity values and BARs. The tests write registers at several widths and read them back, which
 * shows the bits that hold, ignore or clear on a write. The subclass counts command-change
 * callbacks, so side effects are checked along with the stored values. Each test builds its own
 * function, so no register state carries over.
 */
#include "pci/pci_function.h"

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "scratch_function.h"

namespace vr::hw {
namespace {

using testing::ScratchFunction;

TEST(PciFunction, IdentityRegistersAreReadOnly) {
  ScratchFunction function;
  for (const std::uint16_t offset :
       std::initializer_list<std::uint16_t>{0x00, 0x08, 0x0C, 0x2C, 0x34, 0x3C}) {
    function.ConfigWrite(offset, 4, 0xFFFFFFFF);
  }
  EXPECT_EQ(function.ConfigRead(0x00, 4), 0xBEEF1234u);
  EXPECT_EQ(function.ConfigRead(0x08, 4), 0x0C033007u);
  // Cache line size and latency timer take writes; header type and BIST do not.
  EXPECT_EQ(function.ConfigRead(0x0C, 4), 0x0000FFFFu);
  EXPECT_EQ(function.ConfigRead(0x2C, 4), 0x66665555u);
  EXPECT_EQ(function.ConfigRead(0x34, 4), 0x00000000u);
  // Interrupt line takes writes; pin, minimum grant and maximum latency do not.
  EXPECT_EQ(function.ConfigRead(0x3C, 4), 0x000002FFu);
}

TEST(PciFunction, CommandKeepsOnlyItsWritableBits) {
  ScratchFunction function;
  function.ConfigWrite(PciFunction::kCommand, 2, 0xFFFF);
  // The writable bits are 0, 1, 2, 6 and 8, which make 0x0147. Bit 2 is the bus master enable. The
  // byte write that follows clears only the low half, so bit 8 stays and 0x0100 is left.
  EXPECT_EQ(function.Command(), 0x0147);
  EXPECT_TRUE(function.BusMasterEnabled());
  function.ConfigWrite(PciFunction::kCommand, 1, 0x00);
  EXPECT_EQ(function.Command(), 0x0100);
  EXPECT_EQ(function.command_changes, 2);
  function.ConfigWrite(PciFunction::kInterruptLine, 1, 5);
  EXPECT_EQ(function.command_changes, 2);
}

TEST(PciFunction, StatusEventBitsClearWhenWrittenAsOne) {
  ScratchFunction function;
  function.SetStatusBits(0xF900);
  EXPECT_EQ(function.Status(), 0xF900);
  function.ConfigWrite(PciFunction::kStatus, 2, 0x0000);
  EXPECT_EQ(function.Status(), 0xF900);
  function.ConfigWrite(PciFunction::kStatus, 2, 0x2000);
  EXPECT_EQ(function.Status(), 0xD900);
  // The high status byte holds bits 8 to 15, so 0x01 written there clears bit 8: 0xD900 becomes
  // 0xD800.
  function.ConfigWrite(PciFunction::kStatus + 1, 1, 0x01);
  EXPECT_EQ(function.Status(), 0xD800);
  EXPECT_THROW(function.SetStatusBits(0x0010), std::invalid_argument);
}

TEST(PciFunction, ADoublewordAtFourWritesCommandAndClearsStatus) {
  ScratchFunction function;
  function.SetStatusBits(0x2000);
  // The low half sets command to 0x0005, while the ones in the high half clear the pending 0x2000.
  // The callback must still run just once.
  function.ConfigWrite(PciFunction::kCommand, 4, 0xFFFF0005);
  EXPECT_EQ(function.ConfigRead(PciFunction::kCommand, 4), 0x00000005u);
  EXPECT_EQ(function.command_changes, 1);
}

struct BarCase {
  std::uint16_t offset;
  std::uint32_t sizing_readback;  // after writing all ones
  std::uint32_t written, readback;
};

class BarSizing : public ::testing::TestWithParam<BarCase> {};

TEST_P(BarSizing, AllOnesReadsTheSizeMaskAndAddressesKeepTheirAlignment) {
  const BarCase& c = GetParam();
  ScratchFunction function;
  function.ConfigWrite(c.offset, 4, 0xFFFFFFFF);
  EXPECT_EQ(function.ConfigRead(c.offset, 4), c.sizing_readback);
  function.ConfigWrite(c.offset, 4, c.written);
  EXPECT_EQ(function.ConfigRead(c.offset, 4), c.readback);
}

// Sizing works because address bits below the BAR's size are fixed. For 16 ports the low four bits
// ignore writes and bit 0 reads 1 to mark I/O, so 0xC123 reads back as 0xC121. An absent BAR reads
// zero whatever is written.
INSTANTIATE_TEST_SUITE_P(
    ScratchBars, BarSizing,
    ::testing::Values(BarCase{0x10, 0xFFFFFFF1, 0x0000C123, 0x0000C121},    // I/O, 16 ports
                      BarCase{0x14, 0xFFFFF000, 0xFEDC1234, 0xFEDC1000},    // memory, 4 KiB
                      BarCase{0x18, 0x00000000, 0x12345678, 0x00000000},    // none
                      BarCase{0x1C, 0xFFFFFFF0, 0xFEDC123F, 0xFEDC1230}));  // memory, 16 B

TEST(PciFunction, BarBytesCanBeWrittenOneAtATime) {
  ScratchFunction function;
  // Offset 0x15 covers bits 8 to 15 of the 4 KiB BAR, whose low 12 bits are fixed, so only the 0xA
  // of 0xAB is kept.
  function.ConfigWrite(0x15, 1, 0xAB);
  function.ConfigWrite(0x17, 1, 0xF0);
  EXPECT_EQ(function.ConfigRead(0x14, 4), 0xF000A000u);
  EXPECT_EQ(function.BarAddress(1), 0xF000A000u);
  EXPECT_EQ(function.BarAddress(0), 0u);
}

TEST(PciFunction, DeviceSpecificSpaceIsPlainStorageByDefault) {
  ScratchFunction function;
  function.ConfigWrite(0x80, 4, 0x12345678);
  function.ConfigWrite(0xFF, 1, 0x9A);
  // Bytes are little-endian: 0x80 holds 0x78, 0x81 holds 0x56, and the word at 0x82 is 0x1234.
  EXPECT_EQ(function.ConfigRead(0x81, 1), 0x56u);
  EXPECT_EQ(function.ConfigRead(0x82, 2), 0x1234u);
  EXPECT_EQ(function.ConfigRead(0xFC, 4), 0x9A000000u);
}

TEST(PciFunction, BadAccessesThrowNamingOffsetAndWidth) {
  ScratchFunction function;
  try {
    function.ConfigRead(0x05, 2);
    // Fails the test when the misaligned read returns normally; otherwise the message checks would
    // be skipped unnoticed.
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    const std::string text = error.what();
    EXPECT_NE(text.find("offset 0x05"), std::string::npos) << text;
    EXPECT_NE(text.find("width 2"), std::string::npos) << text;
  }
  EXPECT_THROW(function.ConfigRead(0x00, 3), std::invalid_argument);
  EXPECT_THROW(function.ConfigWrite(0x06, 4, 0), std::invalid_argument);
  EXPECT_THROW(function.ConfigRead(0x100, 1), std::invalid_argument);
}

}  // namespace
}  // namespace vr::hw
