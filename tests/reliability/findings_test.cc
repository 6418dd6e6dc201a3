// Regression cases for what the reliability campaigns found, each as a user meets it.
#include <gtest/gtest.h>

#include <vector>

#include "driver/initialized_adapter.h"
#include "reliability/adapter_kinds.h"
#include "wire/endpoint.h"

namespace vr::test {
namespace {

const NDIS_STATUS kFailure = static_cast<NDIS_STATUS>(0xC0000001);
const NDIS_ERROR_CODE kAdapterNotFound = 0xC000138B;
constexpr std::uint16_t kCommandBusMaster = 0x0004;

// Found by the initialization fault sweep: with the configuration write that switches bus
// mastering on refused, initialization used to succeed with a controller that could never
// read its initialization block, and no reset could bring it up. Such a controller is not
// usable: the PCI probe does not take it.
TEST(BusMastering, AControllerWhoseBusMasteringCannotBeSwitchedOnIsNotTaken) {
  for (std::uint8_t revision :
       {std::uint8_t{0x12}, std::uint8_t{0x16}, std::uint8_t{0x20}, std::uint8_t{0x10}}) {
    SCOPED_TRACE(testing::Message() << "revision 0x" << std::hex << int(revision));
    auto machine = BootMachine(PciMachine({revision}));
    auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
    machine->Faults().FailAlways("NdisWritePciSlotInformation");
    EXPECT_EQ(Initialize(*machine, block), kFailure);
    ASSERT_EQ(machine->Ndis().EventLog().size(), 1u);
    EXPECT_EQ(machine->Ndis().EventLog()[0].code, kAdapterNotFound);
    EXPECT_TRUE(machine->Ndis().EventLog()[0].values.empty());
    EXPECT_EQ(machine->Bus().PciConfigRead({0, 1, 0}, 0x04, 2) & kCommandBusMaster, 0);
    EXPECT_EQ(Claims(*machine), 0u);

    machine->Faults().Clear("NdisWritePciSlotInformation");
    auto& again = machine->AddAdapterInstance("VRNICm42", PciAt(1));
    ASSERT_EQ(Initialize(*machine, again), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(machine->PciController(0).Core().Csr(0) & 0x0033, 0x0033) << "running";
    TakeDown(*machine, again);
    ExpectCleanRun(*machine);
  }
}

// Found by the interrupts-at-every-point campaign: right after a restart the controller
// loads its initialization block again (the start ends with INIT, STRT and IENA written
// together), and for that while its transmitter and receiver are off. The health check of
// variants 4 and 7 took that for a stopped controller and restarted it at each send, so
// every send right after a packet-filter change threw away the frames the sends before it
// had queued. A controller that is starting is left to start.
TEST(HealthCheck, SendsRightAfterARestartAllReachTheWire) {
  for (std::uint8_t revision : {std::uint8_t{0x12}, std::uint8_t{0x10}}) {
    SCOPED_TRACE(testing::Message() << "revision 0x" << std::hex << int(revision));
    auto machine = BootMachine(PciMachine({revision}));
    hw::Endpoint peer(machine->Wire(), "peer");
    auto& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
    ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
    const std::vector<std::uint8_t> filter = {0x0B, 0x00, 0x00, 0x00};
    ASSERT_EQ(machine->Ndis().SetInformation(block, 0x0001010E, filter).status,
              NDIS_STATUS_SUCCESS);
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::uint8_t n = 0; n < 20; ++n) {
      std::vector<std::uint8_t> frame(100, n);
      for (int i = 0; i < 6; ++i) frame[static_cast<std::size_t>(i)] = 0x02;
      frames.push_back(frame);
    }
    block.Protocol().Send(frames);
    machine->Clock().AdvanceBy(100'000);
    EXPECT_EQ(peer.Received().size(), frames.size()) << "every frame sent is on the wire";
    TakeDown(*machine, block);
    ExpectCleanRun(*machine);
  }
}

// Found by the hostile controller: a receive descriptor handed back with a count that leaves
// fewer than the 14 header bytes (a frame of 10 to 13 bytes, or a tagged one of 14 to 17
// whose tag comes off) was indicated, although every packet goes up with a header size of
// 14. Such a frame is dropped, as an over-long one is: counted as received, not indicated,
// its slot given back at once.
struct ShortCase {
  std::string name;
  bool tagging;
  std::uint16_t mcnt;     // the frame's length with its FCS
  bool tagged;            // bytes 12-13 read 0x8100
  std::size_t indicated;  // 0: dropped
};
void PrintTo(const ShortCase& c, std::ostream* os) {
  *os << c.name;
}

class ShortFrames : public testing::TestWithParam<ShortCase> {};

TEST_P(ShortFrames, AreIndicatedOnlyWithTheirWholeHeader) {
  auto machine = BootMachine(PciMachine({0x10}));
  auto& block = machine->AddAdapterInstance(
      "VRNICm41", PciAt(1, {{"Priority8021p", Dword(GetParam().tagging ? 1 : 0)}}));
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(block);
  {
    ndis::NdisLibrary::DriverCall held(machine->Ndis(), kernel::Irql::Dispatch);
    std::uint8_t* slot = adapter.RxBufferBase;
    for (int i = 0; i < 64; ++i) slot[i] = static_cast<std::uint8_t>(0x10 + i);
    slot[0] = 0x00;  // directed
    slot[12] = GetParam().tagged ? 0x81 : 0x08;
    slot[13] = 0x00;
    auto* descriptor = static_cast<std::uint8_t*>(adapter.RxRing);  // 32-bit layout
    descriptor[0] = static_cast<std::uint8_t>(GetParam().mcnt);
    descriptor[1] = static_cast<std::uint8_t>(GetParam().mcnt >> 8);
    descriptor[7] = 0x03;  // STP, ENP; OWN clear
    machine->PciController(0).Core().RaiseCsr0Flags(0x0400);
  }
  const auto& receives = machine->Ndis().Receives();
  if (GetParam().indicated == 0) {
    EXPECT_TRUE(receives.empty());
  } else {
    ASSERT_EQ(receives.size(), 1u);
    EXPECT_EQ(receives[0].data.size(), GetParam().indicated);
  }
  EXPECT_EQ(adapter.RxOkFrames, 1u);
  EXPECT_EQ(static_cast<std::uint8_t*>(adapter.RxRing)[7], 0x80) << "the slot is given back";
  TakeDown(*machine, block);
  ExpectCleanRun(*machine);
}

INSTANTIATE_TEST_SUITE_P(Table, ShortFrames,
                         testing::Values(ShortCase{"ThirteenBytes", false, 17, false, 0},
                                         ShortCase{"FourteenBytes", false, 18, false, 14},
                                         ShortCase{"TaggedSeventeenBytes", true, 21, true, 0},
                                         ShortCase{"TaggedEighteenBytes", true, 22, true, 14},
                                         ShortCase{"TaggedSeventeenBytesTaggingOff", false, 21,
                                                   true, 17}),
                         CaseName<ShortCase>);

}  // namespace
}  // namespace vr::test
