// The controller's initialization: the block read by DMA in both layouts, the 24-bit rule,
// IDON timing and its fault, bus mastering holding DMA, and what STRT and STOP do.
#include <cstdint>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/legacy_board.h"
#include "controller/tarvo_pci.h"
#include "tarvo_dma_fixture.h"

namespace vr::hw {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::TarvoDmaTest;

// 16-bit layout (24 bytes): MODE 0x8000, PADR 00-00-E8-40-50-60, LADRF 01 02 04 ... 80,
// RDRA 0x123420 with RLEN 5 (0xA0), TDRA 0x123020 with TLEN 7 (0xE0).
const std::vector<std::uint8_t> kBlock16 = {
    0x00, 0x80,                                      // MODE
    0x00, 0x00, 0xE8, 0x40, 0x50, 0x60,              // PADR
    0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80,  // LADRF
    0x20, 0x34, 0x12, 0xA0,                          // RDRA 15-0, 23-16, RLEN
    0x20, 0x30, 0x12, 0xE0,                          // TDRA 15-0, 23-16, TLEN
};

// 32-bit layout (28 bytes): MODE 0x1080, RLEN 5 (0x50), TLEN 7 (0x70), PADR
// 00-00-E8-10-20-30, reserved, LADRF 0x00 ... 0x07 with bit 7 set in byte 6,
// RDRA 0x01200820, TDRA 0x01200020 (above 16 MB).
const std::vector<std::uint8_t> kBlock32 = {
    0x80, 0x10,                                      // MODE
    0x50, 0x70,                                      // RLEN, TLEN
    0x00, 0x00, 0xE8, 0x10, 0x20, 0x30,              // PADR
    0x00, 0x00,                                      // reserved
    0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x86, 0x07,  // LADRF
    0x20, 0x08, 0x20, 0x01,                          // RDRA
    0x20, 0x00, 0x20, 0x01,                          // TDRA
};

class Initialization : public TarvoDmaTest {};

TEST_F(Initialization, TakesTheSixteenBitBlockAsLaidOut) {
  Poke(0x123000, kBlock16);
  PointAtBlock(0x00123000);  // CSR58 keeps its reset value 0: software style 0
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);

  ASSERT_TRUE(core_.LastInitBlock().has_value());
  const LoadedInitBlock& block = *core_.LastInitBlock();
  EXPECT_FALSE(block.wide);
  EXPECT_EQ(block.mode, 0x8000);
  EXPECT_EQ(block.padr, (MacAddress{0x00, 0x00, 0xE8, 0x40, 0x50, 0x60}));
  EXPECT_THAT(block.ladrf, ElementsAre(0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80));
  EXPECT_EQ(block.rdra, 0x123420u);  // the RLEN byte is not part of the address
  EXPECT_EQ(block.rlen, 5u);
  EXPECT_EQ(block.RxRingLength(), 32u);
  EXPECT_EQ(block.tdra, 0x123020u);
  EXPECT_EQ(block.tlen, 7u);
  EXPECT_EQ(block.TxRingLength(), 128u);
  EXPECT_EQ(block.block_address, 0x123000u);
  EXPECT_EQ(core_.InitCount(), 1u);
  EXPECT_TRUE(core_.Initialized());
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_F(Initialization, TakesTheThirtyTwoBitBlockAsLaidOut) {
  Poke(0x01200000, kBlock32);
  WriteCsr(58, 0x0003);
  PointAtBlock(0x01200000);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);

  ASSERT_TRUE(core_.LastInitBlock().has_value());
  const LoadedInitBlock& block = *core_.LastInitBlock();
  EXPECT_TRUE(block.wide);
  EXPECT_EQ(block.mode, 0x1080);
  EXPECT_EQ(block.padr, testing::kStation);
  EXPECT_THAT(block.ladrf, ElementsAre(0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x86, 0x07));
  EXPECT_EQ(block.rdra, 0x01200820u);
  EXPECT_EQ(block.rlen, 5u);
  EXPECT_EQ(block.tdra, 0x01200020u);
  EXPECT_EQ(block.tlen, 7u);
  EXPECT_EQ(block.block_address, 0x01200000u);
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_F(Initialization, SoftwareStyleTwoAlsoReadsTheThirtyTwoBitBlock) {
  Poke(0x01200000, kBlock32);
  WriteCsr(58, 0x0002);
  PointAtBlock(0x01200000);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);
  ASSERT_TRUE(core_.LastInitBlock().has_value());
  EXPECT_TRUE(core_.LastInitBlock()->wide);
  EXPECT_EQ(core_.LastInitBlock()->tdra, 0x01200020u);
}

TEST_F(Initialization, TheSixteenBitLayoutAddressesTwentyFourBits) {
  // The block's address is CSR1 and CSR2 bits 7-0: bits 15-8 of CSR2 are not used. (The
  // variant-7 stop leaves them set while the controller is still in style 0.)
  Poke(0x123000, kBlock16);
  WriteCsr(2, 0xFF12);
  WriteCsr(1, 0x3000);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);
  ASSERT_TRUE(core_.LastInitBlock().has_value());
  EXPECT_EQ(core_.LastInitBlock()->block_address, 0x123000u);
  EXPECT_THAT(core_.Complaints(), IsEmpty());
}

TEST_F(Initialization, TheSixteenBitRingAddressesAreNotSignExtended) {
  std::vector<std::uint8_t> block = kBlock16;
  block[16] = 0x00, block[17] = 0xFF, block[18] = 0xFF;  // RDRA 0xFFFF00, RLEN byte 0xA0
  block[20] = 0x00, block[21] = 0x00, block[22] = 0x80;  // TDRA 0x800000, TLEN byte 0xE0
  Poke(0x4000, block);
  PointAtBlock(0x4000);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);
  ASSERT_TRUE(core_.LastInitBlock().has_value());
  EXPECT_EQ(core_.LastInitBlock()->rdra, 0x00FFFF00u);
  EXPECT_EQ(core_.LastInitBlock()->tdra, 0x00800000u);
}

TEST_F(Initialization, RingLengthCodesAboveNineMeanFiveHundredTwelve) {
  std::vector<std::uint8_t> block = kBlock32;
  block[2] = 0xF0;  // RLEN 15
  block[3] = 0x90;  // TLEN 9
  Poke(0x8000, block);
  WriteCsr(58, 0x0003);
  PointAtBlock(0x8000);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);
  ASSERT_TRUE(core_.LastInitBlock().has_value());
  EXPECT_EQ(core_.LastInitBlock()->rlen, 15u);
  EXPECT_EQ(core_.LastInitBlock()->RxRingLength(), 512u);
  EXPECT_EQ(core_.LastInitBlock()->TxRingLength(), 512u);
}

TEST_F(Initialization, IdonComesAfterTheDelayAndRaisesIntr) {
  Poke(0x123000, kBlock16);
  PointAtBlock(0x123000);
  WriteCsr(0, 0x0041);  // INIT with IENA
  EXPECT_EQ(ReadCsr(0), 0x0041);
  clock_.AdvanceBy(19);
  EXPECT_EQ(ReadCsr(0), 0x0041);
  EXPECT_EQ(core_.InitCount(), 0u);
  EXPECT_FALSE(core_.Initialized());
  clock_.AdvanceBy(1);
  EXPECT_EQ(ReadCsr(0), 0x01C1);  // IDON, INTR
  EXPECT_TRUE(core_.InterruptRequest());
  WriteCsr(0, 0x0140);  // acknowledge IDON
  EXPECT_EQ(ReadCsr(0), 0x0041);
}

TEST_F(Initialization, IdonmKeepsIdonFromRaisingIntr) {
  Poke(0x123000, kBlock16);
  PointAtBlock(0x123000);
  WriteCsr(3, 0x0100);
  WriteCsr(0, 0x0041);
  clock_.AdvanceBy(20);
  EXPECT_EQ(ReadCsr(0), 0x0141);
  EXPECT_FALSE(core_.InterruptRequest());
}

TEST_F(Initialization, TheDelayIsAParameter) {
  core_.SetInitDelay(50);
  Poke(0x123000, kBlock16);
  PointAtBlock(0x123000);
  WriteCsr(0, 0x0001);
  EXPECT_TRUE(clock_.RunUntil([&] { return (core_.Csr(0) & 0x0100) != 0; }, 1000));
  EXPECT_EQ(clock_.Now(), 50u);
}

TEST_F(Initialization, TheDriversPollSeesIdonAfterTwentyMicroseconds) {
  Poke(0x123000, kBlock16);
  PointAtBlock(0x123000);
  WriteCsr(0, 0x0001);
  int polls = 0;
  while (polls < 8192 && (ReadCsr(0) & 0x0100) == 0) {
    ++polls;
    clock_.AdvanceBy(1);  // KeStallExecutionProcessor(1)
  }
  EXPECT_EQ(polls, 20);
}

TEST_F(Initialization, TheNeverIdonFaultLeavesTheInitPending) {
  core_.SetInitNeverCompletes(true);
  Poke(0x123000, kBlock16);
  PointAtBlock(0x123000);
  WriteCsr(0, 0x0003);
  clock_.AdvanceBy(8192);
  EXPECT_EQ(ReadCsr(0), 0x0003);  // INIT and STRT, no IDON, no TXON/RXON
  EXPECT_EQ(core_.InitCount(), 0u);
  EXPECT_FALSE(core_.LastInitBlock().has_value());
  EXPECT_TRUE(core_.InitPending());

  // STOP ends it; with the fault gone the next INIT completes.
  WriteCsr(0, 0x0004);
  EXPECT_FALSE(core_.InitPending());
  core_.SetInitNeverCompletes(false);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);
  EXPECT_EQ(ReadCsr(0), 0x0181);
  EXPECT_EQ(core_.InitCount(), 1u);
}

TEST_F(Initialization, ABlockOutsideRamIsAMemoryError) {
  WriteCsr(58, 0x0003);
  PointAtBlock(0x7FFFFFF0);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(100);
  EXPECT_EQ(ReadCsr(0), 0x8881);  // ERR, MERR, INTR, INIT; no IDON
  EXPECT_EQ(core_.InitCount(), 0u);
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("DMA read of the initialization block at 0x7FFFFFF0 (28 bytes) "
                          "outside RAM: master abort, MERR"));
}

TEST_F(Initialization, AnUnmodelledSoftwareStyleIsAComplaint) {
  WriteCsr(58, 0x0001);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(100);
  EXPECT_EQ(core_.InitCount(), 0u);
  EXPECT_THAT(core_.Complaints(),
              ElementsAre("INIT with software style 1 (CSR58 0x0001): only styles 0, 2 and 3 "
                          "are modelled; the initialization never completes"));
}

TEST_F(Initialization, TheBlockIsReadWhenInitIsWritten) {
  // The block is taken at INIT; a change afterwards is not seen until the next INIT.
  Poke(0x123000, kBlock16);
  PointAtBlock(0x123000);
  WriteCsr(0, 0x0001);
  Poke16(0x123000, 0x0002);  // MODE
  clock_.AdvanceBy(20);
  EXPECT_EQ(core_.LastInitBlock()->mode, 0x8000);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);
  EXPECT_EQ(core_.LastInitBlock()->mode, 0x0002);
  EXPECT_EQ(core_.InitCount(), 2u);
}

TEST_F(Initialization, WithNoBusTheInitWaits) {
  VirtualClock clock;
  TarvoCore bare(clock, BuildAddressProm({}));
  PhysicalMemory ram(4096);
  SimBus bus(ram);
  ram.Write(0x100, kBlock16);
  bare.WindowWrite(TarvoCore::kRap, 2, 1);
  bare.WindowWrite(TarvoCore::kRdp, 2, 0x0100);
  bare.WindowWrite(TarvoCore::kRap, 2, 0);
  bare.WindowWrite(TarvoCore::kRdp, 2, 0x0001);
  clock.AdvanceBy(100);
  EXPECT_EQ(bare.InitCount(), 0u);
  bare.AttachBus(bus);
  clock.AdvanceBy(20);
  EXPECT_EQ(bare.InitCount(), 1u);
  EXPECT_EQ(clock.Now(), 120u);
}

// STRT and STOP.
class RunState : public TarvoDmaTest {
 protected:
  RunState() {
    Poke(0x123000, kBlock16);
    PointAtBlock(0x123000);
    WriteCsr(3, 0x0100);  // IDON does not interrupt
  }
  void Initialize() {
    WriteCsr(0, 0x0001);
    clock_.AdvanceBy(20);
    ASSERT_EQ(ReadCsr(0), 0x0101);
  }
};

TEST_F(RunState, StrtAfterIdonStartsTransmitterAndReceiver) {
  Initialize();
  WriteCsr(0, 0x0002);
  EXPECT_EQ(ReadCsr(0), 0x0133);  // IDON, RXON, TXON, STRT, INIT
}

TEST_F(RunState, StopStopsBoth) {
  Initialize();
  WriteCsr(0, 0x0002);
  WriteCsr(0, 0x0004);
  EXPECT_EQ(ReadCsr(0), 0x0104);  // STOP; IDON stays until acknowledged
  WriteCsr(0, 0xFF04);
  EXPECT_EQ(ReadCsr(0), 0x0004);
}

TEST_F(RunState, InitAndStrtTogetherReadTheBlockFirstThenStart) {
  // The end of the driver's start: INIT, poll IDON, then INIT, STRT and IENA in one write.
  Initialize();
  Poke16(0x123000, 0x0000);  // MODE changed since: the second INIT takes it
  WriteCsr(0, 0x0043);
  EXPECT_EQ(ReadCsr(0), 0x0143);  // not running while the block is read again
  clock_.AdvanceBy(19);
  EXPECT_EQ(ReadCsr(0), 0x0143);
  clock_.AdvanceBy(1);
  EXPECT_EQ(ReadCsr(0), 0x0173);  // INIT, STRT, TXON, RXON: healthy (0x33)
  EXPECT_EQ(core_.InitCount(), 2u);
  EXPECT_EQ(core_.LastInitBlock()->mode, 0x0000);
  EXPECT_FALSE(core_.InterruptRequest());  // IDON masked
}

TEST_F(RunState, InitAndStrtFromResetWork) {
  WriteCsr(0, 0x0003);
  EXPECT_EQ(ReadCsr(0), 0x0003);
  clock_.AdvanceBy(20);
  EXPECT_EQ(ReadCsr(0), 0x0133);
}

TEST_F(RunState, StrtWithNoBlockEverLoadedStartsNothing) {
  WriteCsr(0, 0x0002);
  clock_.AdvanceBy(100);
  EXPECT_EQ(ReadCsr(0), 0x0002);  // STOP cleared, neither TXON nor RXON
}

TEST_F(RunState, StrtAfterStopRunsWithTheBlockInForce) {
  // As the wake-up arming does after the halt's stop.
  Initialize();
  WriteCsr(0, 0xFF04);
  WriteCsr(0, 0x0002);
  EXPECT_EQ(ReadCsr(0), 0x0032);
}

TEST_F(RunState, StrtAfterASoftwareResetStartsNothing) {
  Initialize();
  EXPECT_EQ(core_.WindowRead(TarvoCore::kReset, 2), 0u);
  EXPECT_FALSE(core_.Initialized());
  WriteCsr(0, 0x0002);
  EXPECT_EQ(ReadCsr(0), 0x0002);
  EXPECT_EQ(core_.InitCount(), 1u);  // the record of the earlier load stays
  EXPECT_TRUE(core_.LastInitBlock().has_value());
}

TEST_F(RunState, StopCancelsAPendingInit) {
  WriteCsr(0, 0x0003);
  clock_.AdvanceBy(10);
  WriteCsr(0, 0x0004);
  clock_.AdvanceBy(100);
  EXPECT_EQ(ReadCsr(0), 0x0004);
  EXPECT_EQ(core_.InitCount(), 0u);
  EXPECT_EQ(clock_.PendingEvents(), 0u);
}

TEST_F(RunState, ASoftwareResetCancelsAPendingInit) {
  WriteCsr(0, 0x0003);
  clock_.AdvanceBy(10);
  core_.WindowRead(TarvoCore::kReset, 2);
  clock_.AdvanceBy(100);
  EXPECT_EQ(ReadCsr(0), 0x0004);
  EXPECT_EQ(core_.InitCount(), 0u);
  EXPECT_EQ(clock_.PendingEvents(), 0u);
}

TEST_F(RunState, AnInitWrittenAgainStartsOver) {
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(15);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(15);
  EXPECT_EQ(core_.InitCount(), 0u);
  clock_.AdvanceBy(5);
  EXPECT_EQ(core_.InitCount(), 1u);
}

TEST_F(RunState, ModeDtxAndDrxKeepTheirSideOff) {
  Poke16(0x123000, 0x0002);  // DTX
  WriteCsr(0, 0x0003);
  clock_.AdvanceBy(20);
  EXPECT_EQ(ReadCsr(0), 0x0123);  // RXON, no TXON
  Poke16(0x123000, 0x0001);       // DRX
  WriteCsr(0, 0x0003);
  clock_.AdvanceBy(20);
  EXPECT_EQ(ReadCsr(0), 0x0113);  // TXON, no RXON
}

// The registers the driver programs at a start read back as written, through a whole
// stop, initialization and start.
struct KeptRegister {
  bool bcr;
  std::uint16_t number;
  std::uint16_t value;
};

class RegistersKeptAsWritten : public TarvoDmaTest,
                               public ::testing::WithParamInterface<KeptRegister> {};

TEST_P(RegistersKeptAsWritten, ThroughStopInitAndStart) {
  const KeptRegister& r = GetParam();
  // Bit 15 of an LED register reads the LED's output; without link every LED is dark and
  // the LED registers read exactly what was written.
  core_.SetPortLinkUp(false);
  Poke(0x123000, kBlock32);
  WriteCsr(58, 0x0003);
  if (r.bcr) {
    WriteBcr(r.number, r.value);
  } else {
    WriteCsr(r.number, r.value);
  }
  PointAtBlock(0x123000);
  WriteCsr(0, 0x0004);
  WriteCsr(0, 0xFF00);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(20);
  WriteCsr(0, 0x0043);
  clock_.AdvanceBy(20);
  EXPECT_EQ(r.bcr ? ReadBcr(r.number) : ReadCsr(r.number), r.value);
}

INSTANTIATE_TEST_SUITE_P(
    StartProgramming, RegistersKeptAsWritten,
    ::testing::Values(KeptRegister{false, 3, 0x4940},   // IDONM, BABLM, MERRM, DXSUFLO
                      KeptRegister{false, 3, 0x4900},   // IDONM, BABLM, MERRM
                      KeptRegister{false, 3, 0x0100},   // variant-7 stop
                      KeptRegister{false, 4, 0x5915},   // 0x0115 | 0x1804 | 0x4000
                      KeptRegister{false, 4, 0x291D},   // 0x0115 | 0x0804 | 0x2000
                      KeptRegister{false, 4, 0x4115},   // wake-up arming
                      KeptRegister{false, 15, 0x0180},  // MII port
                      KeptRegister{false, 15, 0x0003},  // wake-up arming
                      KeptRegister{false, 58, 0x0003},  // software style 3
                      KeptRegister{false, 80, 0x1C10},  // 0x1410 | 0x0800
                      KeptRegister{false, 82, 0x00A5},  // bus timer
                      KeptRegister{true, 2, 0x1000},    // 0x1002 | 0x1000, then AND NOT 3
                      KeptRegister{true, 4, 0x00C0}, KeptRegister{true, 5, 0x00B0},
                      KeptRegister{true, 6, 0x0088}, KeptRegister{true, 7, 0x0081},
                      KeptRegister{true, 9, 0x0003},     // FDUP 2
                      KeptRegister{true, 18, 0x9061}));  // 0x9001 | 0x0060

// Bus mastering on PCI.
class PciBusMaster : public ::testing::Test {
 protected:
  static constexpr PciAddress kSlot{0, 5, 0};
  PciBusMaster() : controller_(clock_, TarvoPciBoard{}) {
    bus_.AttachPci(kSlot, controller_);
    controller_.Core().AttachBus(bus_);
    bus_.PciConfigWrite(kSlot, 0x14, 4, 0xF0000000);
    SetCommand(0x0002);  // memory space only: bus mastering off, as the firmware left it
    ram_.Write(0x123000, kBlock16);
  }
  void SetCommand(std::uint16_t command) {
    // The driver's switch: read command and status, write back with the status zero.
    bus_.PciConfigWrite(kSlot, 0x04, 4, command);
  }
  void WriteCsr(std::uint16_t number, std::uint16_t value) {
    bus_.MemoryWrite(0xF0000012, 2, number);
    bus_.MemoryWrite(0xF0000010, 2, value);
  }
  std::uint16_t ReadCsr(std::uint16_t number) {
    bus_.MemoryWrite(0xF0000012, 2, number);
    return static_cast<std::uint16_t>(bus_.MemoryRead(0xF0000010, 2));
  }

  VirtualClock clock_;
  PhysicalMemory ram_{std::size_t{1} << 24};
  SimBus bus_{ram_};
  TarvoPciController controller_;
};

TEST_F(PciBusMaster, AnInitWaitsUntilBusMasteringIsOn) {
  WriteCsr(2, 0x0012);
  WriteCsr(1, 0x3000);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(1000);
  EXPECT_EQ(ReadCsr(0), 0x0001);
  EXPECT_EQ(controller_.Core().InitCount(), 0u);
  SetCommand(0x0006);
  clock_.AdvanceBy(19);
  EXPECT_EQ(ReadCsr(0), 0x0001);
  clock_.AdvanceBy(1);
  EXPECT_EQ(ReadCsr(0), 0x0181);
  EXPECT_EQ(controller_.Core().InitCount(), 1u);
}

TEST_F(PciBusMaster, TheVariantSevenStopCompletesItsInitializationCycle) {
  SetCommand(0x0006);
  WriteCsr(0, 0x0003);
  clock_.AdvanceBy(20);  // running from an earlier start
  // TarvoStopController, variant 7: bus mastering off, STOP, CSR3, CSR2/CSR1, INIT, bus
  // mastering on, poll IDON.
  SetCommand(0x0002);
  WriteCsr(0, 0xFF04);
  WriteCsr(3, 0x0100);
  WriteCsr(2, 0x0012);
  WriteCsr(1, 0x3000);
  WriteCsr(0, 0x0001);
  clock_.AdvanceBy(5);
  EXPECT_EQ(ReadCsr(0), 0x0001);  // held while bus mastering is off
  SetCommand(0x0006);
  int polls = 0;
  while (polls < 1000 && (ReadCsr(0) & 0x0100) == 0) {
    ++polls;
    clock_.AdvanceBy(1);
  }
  EXPECT_EQ(polls, 20);
  WriteCsr(0, 0xFF04);
  EXPECT_EQ(ReadCsr(0), 0x0004);
  EXPECT_EQ(controller_.Core().InitCount(), 2u);
  EXPECT_THAT(controller_.Core().Complaints(), IsEmpty());
}

TEST_F(PciBusMaster, DmaOutsideRamSetsReceivedMasterAbort) {
  SetCommand(0x0006);
  WriteCsr(58, 0x0003);
  WriteCsr(2, 0x7000);
  WriteCsr(1, 0x0000);
  WriteCsr(0, 0x0001);
  EXPECT_EQ(ReadCsr(0) & 0x0800, 0x0800);  // MERR
  EXPECT_EQ(controller_.Status() & 0x2000, 0x2000);
  EXPECT_THAT(controller_.Core().Complaints(), ElementsAre(HasSubstr("outside RAM")));
}

TEST(LegacyBoardDma, NeedsNoBusMasterSwitch) {
  VirtualClock clock;
  PhysicalMemory ram(std::size_t{1} << 24);
  SimBus bus(ram);
  TarvoLegacyController board(clock, LegacyBoard{});
  bus.AttachPorts(0x300, TarvoLegacyController::kPortCount, board);
  board.Core().AttachBus(bus);
  ram.Write(0x123000, kBlock16);
  bus.PortWrite(0x312, 2, 2);
  bus.PortWrite(0x310, 2, 0x0012);
  bus.PortWrite(0x312, 2, 1);
  bus.PortWrite(0x310, 2, 0x3000);
  bus.PortWrite(0x312, 2, 0);
  bus.PortWrite(0x310, 2, 0x0003);
  clock.AdvanceBy(20);
  EXPECT_EQ(bus.PortRead(0x310, 2), 0x01B3u);  // IDON, INTR, RXON, TXON, STRT, INIT
  ASSERT_TRUE(board.Core().LastInitBlock().has_value());
  EXPECT_EQ(board.Core().LastInitBlock()->tdra, 0x123020u);
}

}  // namespace
}  // namespace vr::hw
