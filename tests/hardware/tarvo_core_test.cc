#include "controller/tarvo_core.h"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr MacAddress kMac{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : core_(clock_, BuildAddressProm({.station_address = kMac})) {}

  // The driver's access sequences: RAP first, then the data port.
  void WriteCsr(std::uint16_t number, std::uint16_t value) {
    // RAP keeps this number after the helper returns, so a later bare data port access reaches the
    // same register number.
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    core_.WindowWrite(TarvoCore::kRdp, 2, value);
  }
  std::uint32_t ReadCsr(std::uint16_t number) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    return core_.WindowRead(TarvoCore::kRdp, 2);
  }
  void WriteBcr(std::uint16_t number, std::uint16_t value) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    core_.WindowWrite(TarvoCore::kBdp, 2, value);
  }
  std::uint32_t ReadBcr(std::uint16_t number) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    return core_.WindowRead(TarvoCore::kBdp, 2);
  }

  // Must stay declared before core_: members are constructed in declaration order, and core_
  // receives the clock in its constructor. No test here advances it.
  VirtualClock clock_;
  TarvoCore core_;
};

// CSR0 writes from three starting points, with every flag of bits 8-14 raised:
enum class Start {
  kStopped,        // 0xFF84: STOP, INTR, all flags, ERR
  kRunning,        // 0xFF83: INIT, STRT, INTR, all flags, ERR; IENA off
  kRunningEnabled  // 0xFFC3: as kRunning with IENA
};

// Both numbers are whole CSR0 words: what is written, and what must read back afterwards,
// including the bits the core derives itself.
struct Csr0Case {
  Start start;
  std::uint16_t write;
  std::uint16_t expected;
};

class Csr0Write : public CoreTest, public ::testing::WithParamInterface<Csr0Case> {};

// Brings CSR0 to the chosen start, applies one write and compares the whole register, so a side
// effect on an unrelated bit also fails the case.
TEST_P(Csr0Write, FollowsTheDocumentedBitSemantics) {
  const Csr0Case& c = GetParam();
  if (c.start != Start::kStopped) {
    WriteCsr(0, c.start == Start::kRunningEnabled ? 0x0043 : 0x0003);
  }
  // Only bits 8-14 are raised; the core adds ERR (0x8000) and INTR (0x0080) itself. From 0x0003
  // that gives 0x0003 + 0x7F00 + 0x8080 = 0xFF83. CSR3 is still 0 here, so no flag is masked.
  core_.RaiseCsr0Flags(0x7F00);
  const std::uint16_t before = c.start == Start::kStopped   ? 0xFF84
                               : c.start == Start::kRunning ? 0xFF83
                                                            : 0xFFC3;
  // Stops the case if the starting point is wrong, so that a later mismatch can only concern the
  // write under test.
  ASSERT_EQ(ReadCsr(0), before);
  WriteCsr(0, c.write);
  EXPECT_EQ(ReadCsr(0), c.expected);
  EXPECT_EQ(core_.Csr(0), c.expected);
}

// ERR and INTR are recomputed from the flags that remain. Writing 0x7800 to 0xFF83 leaves flags
// 0x0700: none of them feeds ERR, but they still hold INTR, hence 0x0783. Writing 0x1400 leaves
// BABL, CERR and MERR set, so ERR stays and the result is 0xEB83.
INSTANTIATE_TEST_SUITE_P(
    Cases, Csr0Write,
    ::testing::Values(
        // 0xFF00 clears every flag and leaves INIT, STRT and STOP (IENA off, as at a start).
        Csr0Case{Start::kRunning, 0xFF00, 0x0003}, Csr0Case{Start::kStopped, 0xFF00, 0x0004},
        // IENA is read/write: 0x0000 turns it off and changes nothing else, 0x0040 on.
        Csr0Case{Start::kRunningEnabled, 0x0000, 0xFF83}, Csr0Case{Start::kRunning, 0x0040, 0xFFC3},
        // ... so a flag acknowledgement without bit 6 also turns it off.
        Csr0Case{Start::kRunningEnabled, 0xFF00, 0x0003},
        // 0x7800 clears BABL, CERR, MISS and MERR only; ERR follows.
        Csr0Case{Start::kRunning, 0x7800, 0x0783},
        // 0x1400 clears RINT and MISS.
        Csr0Case{Start::kRunning, 0x1400, 0xEB83},
        // STOP clears INIT, STRT, TXON and RXON but keeps the flags.
        Csr0Case{Start::kRunningEnabled, 0x0004, 0xFF84},
        Csr0Case{Start::kRunningEnabled, 0xFF04, 0x0004},
        // STOP wins over INIT and STRT written with it.
        Csr0Case{Start::kRunning, 0x0007, 0xFF84},
        // INIT and STRT leave the stopped state.
        Csr0Case{Start::kStopped, 0x0043, 0xFFC3}, Csr0Case{Start::kStopped, 0x0002, 0xFF82},
        // TDMD with IENA as read: TDMD reads back 0.
        Csr0Case{Start::kRunningEnabled, 0x0048, 0xFFC3},
        // TXON, RXON, INTR and ERR are read only.
        Csr0Case{Start::kStopped, 0x80B0, 0xFF84}));

TEST_F(CoreTest, ResetStateIsStopped) {
  EXPECT_EQ(ReadCsr(0), 0x0004u);
  // Writing zeros does not leave the stopped state; the INIT bit written below does, and it clears
  // STOP as it sets itself.
  WriteCsr(0, 0x0000);
  EXPECT_EQ(ReadCsr(0), 0x0004u);
  WriteCsr(0, 0x0001);
  EXPECT_EQ(ReadCsr(0), 0x0001u);  // no IDON until the block is read
}

// Each case begins at the reset value 0x0004, so the expected word is STOP plus the flag, plus ERR
// and INTR where they apply.
struct MaskCase {
  std::uint16_t flag;
  std::uint16_t csr3;
  std::uint16_t expected_csr0;
};

class Csr3Mask : public CoreTest, public ::testing::WithParamInterface<MaskCase> {};

// A mask bit in CSR3 holds back INTR only; the flag itself is still set and still feeds ERR. MERR
// masked gives 0x0004 + 0x0800 + 0x8000 = 0x8804, without 0x0080. CERR has no mask bit, so even
// 0x7F00 in CSR3 leaves INTR set.
TEST_P(Csr3Mask, DecidesWhetherAFlagSetsIntr) {
  WriteCsr(3, GetParam().csr3);
  core_.RaiseCsr0Flags(GetParam().flag);
  EXPECT_EQ(ReadCsr(0), GetParam().expected_csr0);
}

INSTANTIATE_TEST_SUITE_P(Cases, Csr3Mask,
                         ::testing::Values(MaskCase{0x0100, 0x0000, 0x0184},  // IDON
                                           MaskCase{0x0100, 0x0100, 0x0104},  // IDONM
                                           MaskCase{0x0200, 0x0200, 0x0204},  // TINTM
                                           MaskCase{0x0200, 0x0100, 0x0284},  // other mask
                                           MaskCase{0x0400, 0x0400, 0x0404},  // RINTM
                                           MaskCase{0x0800, 0x0800, 0x8804},  // MERRM, ERR
                                           MaskCase{0x1000, 0x1000, 0x9004},  // MISSM
                                           MaskCase{0x4000, 0x4000, 0xC004},  // BABLM
                                           MaskCase{0x2000, 0x7F00, 0xA084}   // CERR: none
                                           ));

// INTR is not latched when a flag is raised: it follows the flags and masks as they stand. The
// TINT flag stays set throughout while INTR goes away and comes back.
TEST_F(CoreTest, WritingCsr3UpdatesIntrAtOnce) {
  core_.RaiseCsr0Flags(0x0200);
  EXPECT_EQ(ReadCsr(0), 0x0284u);
  WriteCsr(3, 0x0200);
  EXPECT_EQ(ReadCsr(0), 0x0204u);
  WriteCsr(3, 0x0000);
  EXPECT_EQ(ReadCsr(0), 0x0284u);
}

// The request is INTR and IENA together, and the callback hears changes only. RINT with IENA off
// reports nothing; enabling gives true, acknowledging gives false, TINT gives true, and turning
// IENA off gives the last false although TINT is still set.
TEST_F(CoreTest, InterruptRequestFollowsIntrAndIena) {
  std::vector<bool> changes;
  core_.OnInterruptRequestChange([&](bool asserted) { changes.push_back(asserted); });
  core_.RaiseCsr0Flags(0x0400);
  EXPECT_FALSE(core_.InterruptRequest());
  WriteCsr(0, 0x0040);
  EXPECT_TRUE(core_.InterruptRequest());
  WriteCsr(0, 0x0440);  // acknowledge RINT, IENA stays
  EXPECT_FALSE(core_.InterruptRequest());
  core_.RaiseCsr0Flags(0x0200);
  WriteCsr(0, 0x0000);
  EXPECT_THAT(changes, ElementsAre(true, false, true, false));
  // 0x0080 is INTR, a derived bit, so it cannot be raised as a flag.
  EXPECT_THROW(core_.RaiseCsr0Flags(0x0080), std::invalid_argument);
}

// A CSR0 write that clears no flag and leaves IENA as it is (the transmit demand's) keeps
// INTR and the request as they are; one that changes IENA, or a CSR3 mask, moves them.
TEST_F(CoreTest, ACsr0WriteThatChangesNoFlagNorIenaKeepsIntrAndTheRequest) {
  std::vector<bool> changes;
  core_.OnInterruptRequestChange([&](bool asserted) { changes.push_back(asserted); });
  core_.RaiseCsr0Flags(0x0400);
  WriteCsr(0, 0x0040);
  EXPECT_EQ(ReadCsr(0), 0x04C4u);
  WriteCsr(0, 0x0040);
  WriteCsr(0, 0x0048);  // a demand while stopped: kept, nothing else moves
  EXPECT_EQ(ReadCsr(0), 0x04C4u);
  EXPECT_TRUE(core_.InterruptRequest());
  WriteCsr(0, 0x0000);
  EXPECT_EQ(ReadCsr(0), 0x0484u);
  WriteCsr(0, 0x0008);
  EXPECT_FALSE(core_.InterruptRequest());
  WriteCsr(3, 0x0400);  // RINT masked: INTR drops
  EXPECT_EQ(ReadCsr(0), 0x0404u);
  WriteCsr(0, 0x0040);
  EXPECT_EQ(ReadCsr(0), 0x0444u);
  EXPECT_FALSE(core_.InterruptRequest());
  WriteCsr(3, 0x0000);
  EXPECT_TRUE(core_.InterruptRequest());
  EXPECT_THAT(changes, ElementsAre(true, false, true));
}

// A single RAP write selects register 2 in both banks, yet the two data ports keep separate values
// there.
TEST_F(CoreTest, OneRapServesBothBanks) {
  core_.WindowWrite(TarvoCore::kRap, 2, 2);
  core_.WindowWrite(TarvoCore::kRdp, 2, 0x1111);
  core_.WindowWrite(TarvoCore::kBdp, 2, 0x2222);
  EXPECT_EQ(core_.Csr(2), 0x1111);
  EXPECT_EQ(core_.Bcr(2), 0x2222);
  EXPECT_EQ(core_.WindowRead(TarvoCore::kRap, 2), 2u);
}

// The high byte is reached at the port's odd address: 0x0115 reads as 0x15 at RDP and 0x01 one
// byte further. Byte reads draw no complaint, unlike byte writes to RDP.
TEST_F(CoreTest, ByteReadsOfTheDataPortsGiveTheLowByte) {
  WriteBcr(9, 0x0001);
  core_.WindowWrite(TarvoCore::kRap, 2, 9);
  EXPECT_EQ(core_.WindowRead(TarvoCore::kBdp, 1), 0x01u);
  EXPECT_EQ(core_.WindowRead(TarvoCore::kRap, 1), 0x09u);
  core_.WindowWrite(TarvoCore::kRap, 2, 4);
  EXPECT_EQ(core_.WindowRead(TarvoCore::kRdp, 1), 0x15u);  // CSR4 resets to 0x0115
  EXPECT_EQ(core_.WindowRead(TarvoCore::kRdp + 1, 1), 0x01u);
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

// Stands in for the PHYs: it logs every call in order and answers any read with one fixed value.
// Reads are logged with 0 as their third element so that both logs share a tuple type.
class FakeMii final : public MiiManagement {
 public:
  std::uint16_t MiiRead(std::uint8_t phy, std::uint8_t reg) override {
    reads.emplace_back(phy, reg, 0);
    return 0x782D;
  }
  void MiiWrite(std::uint8_t phy, std::uint8_t reg, std::uint16_t value) override {
    writes.emplace_back(phy, reg, value);
  }
  bool MiiLinkUp(std::uint8_t /*phy*/) const override { return false; }
  std::vector<std::tuple<int, int, int>> reads, writes;
};

TEST_F(CoreTest, Bcr34ReadsAllOnesWithNoPhy) {
  WriteBcr(33, 0x0021);  // PHY 1, register 1
  EXPECT_EQ(ReadBcr(34), 0xFFFFu);
  WriteBcr(34, 0x1234);  // goes nowhere
  EXPECT_EQ(ReadBcr(34), 0xFFFFu);
}

TEST_F(CoreTest, Bcr33SelectsThePhyRegisterThatBcr34Reaches) {
  FakeMii mii;
  core_.AttachMii(&mii);
  // The register number sits in bits 0-4 and the PHY number in bits 5-9: 0xFC41 keeps 0x0041,
  // which is 2 * 32 + 1.
  WriteBcr(33, 0xFC41);  // PHY 2, register 1; bits 15-10 do not exist
  EXPECT_EQ(ReadBcr(33), 0x0041u);
  EXPECT_EQ(ReadBcr(34), 0x782Du);
  core_.WindowWrite(TarvoCore::kRap, 2, 34);
  EXPECT_EQ(core_.WindowRead(TarvoCore::kBdp, 1), 0x2Du);
  WriteBcr(33, 0x0020);
  WriteBcr(34, 0x1200);
  using T = std::tuple<int, int, int>;
  // Two entries, because the word read and the byte read of BCR34 each made one MII read;
  // selecting through BCR33 made none.
  EXPECT_THAT(mii.reads, ElementsAre(T{2, 1, 0}, T{2, 1, 0}));
  EXPECT_THAT(mii.writes, ElementsAre(T{1, 0, 0x1200}));
}

struct ResetValueCase {
  bool bcr;
  std::uint16_t number;
  std::uint16_t value;
};

// The documented reset values; every register not listed resets to 0.
constexpr ResetValueCase kResetValues[] = {
    {false, 0, 0x0004},   {false, 3, 0x0000},  {false, 4, 0x0115},  {false, 15, 0x0000},
    {false, 58, 0x0000},  {false, 80, 0x1410}, {false, 82, 0x0000}, {false, 116, 0x0000},
    {false, 125, 0x3C60}, {true, 2, 0x0002},   {true, 4, 0x00C0},   {true, 5, 0x0084},
    {true, 6, 0x0088},    {true, 7, 0x0090},   {true, 9, 0x0000},   {true, 18, 0x9001},
    {true, 24, 0x0000},   {true, 25, 0x0017},  {true, 32, 0x0000},  {true, 33, 0x0000},
};

std::uint16_t Expected(bool bcr, unsigned number) {
  for (const ResetValueCase& c : kResetValues) {
    if (c.bcr == bcr && c.number == number) return c.value;
  }
  return 0;
}

// Uses the direct accessors, since going through the window would overwrite RAP, whose own reset
// value is checked last.
void ExpectResetValues(const TarvoCore& core) {
  for (unsigned n = 0; n < TarvoCore::kCsrCount; ++n) {
    EXPECT_EQ(core.Csr(n), Expected(false, n)) << "CSR" << n;
  }
  for (unsigned n = 0; n < TarvoCore::kBcrCount; ++n) {
    if (n == 34) continue;  // read through the MII
    EXPECT_EQ(core.Bcr(n), Expected(true, n)) << "BCR" << n;
  }
  EXPECT_EQ(core.Rap(), 0);
}

TEST_F(CoreTest, StartsWithTheResetValues) {
  ExpectResetValues(core_);
  EXPECT_EQ(core_.ResetCount(), 0u);
}

TEST_F(CoreTest, ReadingResetRestoresTheResetValues) {
  // Begins at 1 because CSR0 takes commands: 0x5A5A has STRT and IENA among its bits. It gets a
  // deliberate start value below.
  for (std::uint16_t n = 1; n < TarvoCore::kCsrCount; ++n) WriteCsr(n, 0x5A5A);
  for (std::uint16_t n = 0; n < TarvoCore::kBcrCount; ++n) WriteBcr(n, 0x5A5A);
  WriteCsr(0, 0x0043);
  core_.RaiseCsr0Flags(0x0200);
  ASSERT_EQ(core_.Csr(4), 0x5A5A);
  // Leaves RAP nonzero, so that its return to 0 shows the reset covers it as well.
  core_.WindowWrite(TarvoCore::kRap, 2, 88);

  EXPECT_EQ(core_.WindowRead(TarvoCore::kReset, 2), 0u);
  ExpectResetValues(core_);
  EXPECT_EQ(core_.ResetCount(), 1u);
  EXPECT_FALSE(core_.InterruptRequest());
}

// Bytes 12 and 13 hold the sum of the other fourteen, low byte first: 0xE8 + 0x10 + 0x20 + 0x30 +
// 0x57 + 0x57 = 0x01F6. Word reads are little-endian too, so 0xE8, 0x10 at offset 2 read as
// 0x10E8.
TEST_F(CoreTest, ThePromIsReadableByBytesAndWords) {
  const std::uint8_t expected[16] = {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30, 0,    0,
                                     0,    0,    0,    0,    0xF6, 0x01, 0x57, 0x57};
  for (std::uint32_t i = 0; i < 16; ++i) EXPECT_EQ(core_.WindowRead(i, 1), expected[i]) << i;
  EXPECT_EQ(core_.WindowRead(0x00, 2), 0x0000u);
  EXPECT_EQ(core_.WindowRead(0x02, 2), 0x10E8u);
  EXPECT_EQ(core_.WindowRead(0x04, 2), 0x3020u);
  EXPECT_EQ(core_.WindowRead(0x0E, 2), 0x5757u);
}

struct ComplaintCase {
  bool write;
  std::uint32_t offset;
  unsigned width;
  std::uint32_t value;
  std::uint32_t read_result;  // for reads
  const char* complaint;
};

class WindowComplaint : public CoreTest, public ::testing::WithParamInterface<ComplaintCase> {};

// The setup makes stray effects visible: IENA turns CSR0 into 0x0044, which a reset would undo,
// and RAP points at CSR4, so a refused write that still reached RDP would alter 0x0115. Exactly
// one complaint is expected, so the setup itself must cause none.
TEST_P(WindowComplaint, IsRecordedAndChangesNothing) {
  const ComplaintCase& c = GetParam();
  WriteCsr(0, 0x0040);
  core_.WindowWrite(TarvoCore::kRap, 2, 4);
  const AddressProm prom = core_.Prom();
  if (c.write) {
    core_.WindowWrite(c.offset, c.width, c.value);
  } else {
    EXPECT_EQ(core_.WindowRead(c.offset, c.width), c.read_result);
  }
  EXPECT_THAT(core_.Complaints(), ElementsAre(c.complaint));
  EXPECT_EQ(core_.Prom(), prom);
  EXPECT_EQ(core_.Csr(0), 0x0044);
  EXPECT_EQ(core_.Csr(4), 0x0115);
  EXPECT_EQ(core_.ResetCount(), 0u);
}

// Refused reads return all ones in their own width, except the byte read of RESET, which returns
// 0. The window ends at 0x20: two bytes at 0x1E still fit and are reported as reserved, while two
// at 0x1F run past the end and are reported as that, not as odd.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowComplaint,
    ::testing::Values(
        ComplaintCase{true, 0x03, 1, 0xAA, 0, "write to address PROM offset 0x03"},
        ComplaintCase{true, 0x00, 2, 0xAAAA, 0, "write to address PROM offset 0x00"},
        ComplaintCase{true, 0x14, 2, 0, 0, "write to RESET (a reset is a read)"},
        ComplaintCase{true, 0x10, 4, 0, 0, "32-bit write at window offset 0x10"},
        ComplaintCase{false, 0x10, 4, 0, 0xFFFFFFFF, "32-bit read at window offset 0x10"},
        ComplaintCase{true, 0x10, 1, 0x0F, 0,
                      "8-bit write at window offset 0x10 (RDP is written 16 bits wide)"},
        ComplaintCase{false, 0x14, 1, 0, 0,
                      "8-bit read of RESET (a reset is a 16-bit read); "
                      "no reset done"},
        ComplaintCase{false, 0x11, 2, 0, 0xFFFF, "16-bit read at odd window offset 0x11"},
        ComplaintCase{false, 0x18, 2, 0, 0xFFFF, "read of reserved window offset 0x18"},
        ComplaintCase{true, 0x1E, 2, 0, 0, "write to reserved window offset 0x1E"},
        ComplaintCase{false, 0x1F, 2, 0, 0xFFFF, "read beyond the window at offset 0x1F"}));

// Unlike the refused accesses above, this write takes effect as well as being complained of:
// 0x0084 & 0x7F = 0x04.
TEST_F(CoreTest, RapKeepsSevenBitsAndComplainsOfMore) {
  core_.WindowWrite(TarvoCore::kRap, 2, 0x0084);
  EXPECT_EQ(core_.Rap(), 0x0004);
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("RAP written with 0x0084: register numbers stop at 127"));
}

}  // namespace
}  // namespace vr::hw
