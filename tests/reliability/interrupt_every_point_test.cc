// Interrupts at every point: a busy adapter of every kind, with its interrupt service routine
// (or, on the latched line of a PnP or ISA board, its disable handler) delivered between
// every pair of register accesses the driver makes, or at seeded random ones, through its
// whole life: the end of initialization, sends, receives, information requests, the
// restarts of packet-filter and multicast changes and of a reset, and the halt. At every
// register selection of interruptible code a frame arrives at the controller, so the line
// rises right between the selection and the access that uses it.
//
// Nothing may go astray: no data-port access reaches another register than the one its code
// selected; every frame sent reaches the wire byte for byte, in order; every frame the
// controller stored is indicated byte for byte, in order, except the frames still waiting in
// the receive ring when a restart gave the ring back to the controller or the halt came,
// which can only be the last ones stored before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"
#include "driver/register_tap.h"
#include "reliability/adapter_kinds.h"
#include "reliability/campaign_report.h"
#include "wire/endpoint.h"
#include "wire/fcs.h"

namespace vr::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

constexpr Mac kInjector = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
constexpr Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr std::size_t kMostInjected = 20'000;
constexpr std::uint16_t kCsr0Iena = 0x0040;
// With the adapter's interrupts masked, frames arrive at most this often, so that the
// traffic lasts through every phase.
constexpr hw::Microseconds kMaskedArrivalGap = 40;
constexpr hw::Microseconds kDrainMicroseconds = 200'000;
constexpr std::size_t kReceiveRing = 32;

Bytes Frame(const Mac& destination, const Mac& source, std::size_t length, std::uint32_t seed) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) {
    frame[i] = static_cast<std::uint8_t>(seed * 13 + i * 7 + (seed >> 8));
  }
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(source.begin(), source.end(), frame.begin() + 6);
  frame[12] = 0x08;
  frame[13] = 0x00;
  // The frame's serial where its payload begins, so that a mix-up is seen.
  for (int i = 0; i < 4; ++i) frame[14 + i] = static_cast<std::uint8_t>(seed >> (8 * i));
  return frame;
}

std::size_t LengthOf(std::uint32_t n) {
  static constexpr std::size_t kLengths[] = {60, 64, 97, 128, 333, 512, 1000, 1499, 1514};
  return kLengths[n % std::size(kLengths)];
}

struct DeliveryCase {
  AdapterKind kind;
  ndis::InterruptDelivery delivery;
  std::string name;
};
void PrintTo(const DeliveryCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<DeliveryCase> Cases() {
  std::vector<DeliveryCase> cases;
  for (const AdapterKind& kind : AdapterKinds()) {
    cases.push_back({kind, {.at_every_access = true}, kind.name + "AtEveryAccess"});
    cases.push_back(
        {kind, {.at_every_access = false, .seed = 1234, .chance = 0.3}, kind.name + "Seeded"});
  }
  return cases;
}

class InterruptAtEveryPoint : public testing::TestWithParam<DeliveryCase> {
 protected:
  void SetUp() override {
    const AdapterKind& kind = GetParam().kind;
    MachineSpec spec = MachineFor(kind, Host::kNt);
    // A legacy board's memory window is decoded by the tap alone.
    for (hw::LegacyBoard& board : spec.legacy) board.memory_base = 0;
    machine_ = BootMachine(spec);
    core_ = &CoreOf(*machine_, kind);
    tap_ = kind.pci ? std::make_unique<RegisterTap>(*machine_, 0)
                    : std::make_unique<RegisterTap>(*machine_, *core_, kCampaignLegacyWindow);
    peer_ = std::make_unique<hw::Endpoint>(machine_->Wire(), "peer");
    machine_->Ndis().SetInterruptDelivery(GetParam().delivery);
    tap_->OnAccess([this](const RegisterTap::Access& access) { MaybeInject(access); });
  }

  // At every RAP write of interruptible code with the adapter's interrupts enabled a frame
  // arrives and its interrupt rises right there. With them masked (inside the deferred
  // handler, or a restart) frames keep arriving, less often: the receive loop finds them,
  // or they raise the interrupt once it is enabled again. The epoch is the controller's count of
  // initializations: a restart starts a new one and gives the ring back.
  void MaybeInject(const RegisterTap::Access& access) {
    if (!access.write || access.device_level || access.offset != RegisterTap::kRap) return;
    if (station_ == Mac{} || injected_ >= kMostInjected) return;
    const hw::Microseconds now = machine_->Clock().Now();
    if ((core_->Csr(0) & kCsr0Iena) == 0) {
      if (now < last_masked_arrival_ + kMaskedArrivalGap) return;
      last_masked_arrival_ = now;
    }
    Bytes frame = Frame(station_, kInjector, LengthOf(injected_), 50'000 + injected_);
    ++injected_;
    Bytes with_fcs = frame;
    hw::AppendFcs(with_fcs);
    core_->Receive(with_fcs);
    if (core_->ReceiveRecords().back().result == hw::ReceiveResult::kStored) {
      stored_.push_back({frame, core_->InitCount()});
    }
  }

  void Send(std::uint32_t count) {
    std::vector<Bytes> frames;
    for (std::uint32_t k = 0; k < count; ++k) {
      const auto serial = static_cast<std::uint32_t>(sent_.size() + k);
      frames.push_back(Frame(kPeer, station_, LengthOf(serial), serial));
    }
    block_->Protocol().Send(frames);
    sent_.insert(sent_.end(), frames.begin(), frames.end());
  }
  // Lets the transmit ring empty, so that a restart loses nothing it held.
  void Drain() { machine_->Clock().AdvanceBy(kDrainMicroseconds); }

  struct Stored {
    Bytes frame;
    std::uint64_t epoch;
  };

  std::unique_ptr<RegisterTap> tap_;  // outlives the machine's bus
  std::unique_ptr<Machine> machine_;
  std::unique_ptr<hw::Endpoint> peer_;
  hw::TarvoCore* core_ = nullptr;
  ndis::MiniportBlock* block_ = nullptr;
  Mac station_{};
  std::uint32_t injected_ = 0;
  hw::Microseconds last_masked_arrival_ = 0;
  std::vector<Stored> stored_;
  std::vector<Bytes> sent_;
};

TEST_P(InterruptAtEveryPoint, NoRegisterSequenceIsSplitAndNoFrameGoesAstray) {
  const AdapterKind& kind = GetParam().kind;
  block_ = &AddAdapter(*machine_, kind);
  // The adapter's station is known from the PROM before initialization ends, so frames come
  // from the first register access with interrupts enabled (the end of the start, the PHY
  // setup, the timer) on.
  const MachineSpec& spec = machine_->Spec();
  const hw::MacAddress& prom =
      kind.pci ? spec.pci[0].board.station_address : spec.legacy[0].station_address;
  std::copy(prom.begin(), prom.end(), station_.begin());
  ASSERT_EQ(Initialize(*machine_, *block_), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(*block_);
  ASSERT_TRUE(std::equal(station_.begin(), station_.end(), adapter.CurrentAddress));

  for (int round = 0; round < 30; ++round) {
    Send(12);
    machine_->Clock().AdvanceBy(3'000);
  }
  Drain();

  // Requests: queries are answered in place, every accepted filter or list change restarts.
  for (NDIS_OID oid : {OID_GEN_XMIT_OK, OID_GEN_RCV_OK, OID_GEN_RCV_NO_BUFFER,
                       OID_GEN_MEDIA_CONNECT_STATUS, OID_802_3_RCV_ERROR_ALIGNMENT}) {
    EXPECT_EQ(machine_->Ndis().QueryInformation(*block_, oid, Bytes(4)).status,
              NDIS_STATUS_SUCCESS);
  }
  const Bytes filter = {0x0B, 0x00, 0x00, 0x00};  // directed, multicast, broadcast
  EXPECT_EQ(machine_->Ndis().SetInformation(*block_, OID_GEN_CURRENT_PACKET_FILTER, filter).status,
            NDIS_STATUS_SUCCESS);
  Send(20);
  Drain();
  const Bytes multicast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(machine_->Ndis().SetInformation(*block_, OID_802_3_MULTICAST_LIST, multicast).status,
            NDIS_STATUS_SUCCESS);
  Send(20);
  Drain();
  EXPECT_EQ(machine_->Ndis().ResetMiniport(*block_), NDIS_STATUS_SUCCESS);
  machine_->Clock().AdvanceBy(1'000);
  for (int round = 0; round < 4; ++round) {
    Send(10);
    machine_->Clock().AdvanceBy(2'000);
  }
  // Quiet periods: the link timer tests the link with interrupts enabled.
  machine_->Clock().AdvanceBy(11'000'000);
  Send(10);
  Drain();
  EXPECT_EQ(core_->Complaints(), std::vector<std::string>{});
  const std::uint32_t rx_ok = adapter.RxOkFrames;
  TakeDown(*machine_, *block_);
  ExpectCleanRun(*machine_);

  EXPECT_EQ(tap_->SplitSelections(), std::vector<std::string>{});

  // Sent: all of them completed, all on the wire, in order and byte for byte.
  ASSERT_EQ(block_->Initialized(), false);
  std::vector<Bytes> on_wire;
  for (const auto& arrival : peer_->Received()) {
    Bytes frame(arrival.bytes.begin(), arrival.bytes.end() - hw::kFcsBytes);
    if (std::equal(station_.begin(), station_.end(), frame.begin() + 6)) on_wire.push_back(frame);
  }
  EXPECT_EQ(on_wire.size(), sent_.size());
  EXPECT_TRUE(on_wire == sent_) << "frames on the wire differ from the frames sent";

  // Received: within each epoch, what was indicated is the stored frames from the first on;
  // what is missing is that epoch's last frames, still in the ring when it ended.
  std::vector<Bytes> indicated;
  for (const auto& received : machine_->Ndis().Receives()) {
    if (std::equal(kInjector.begin(), kInjector.end(), received.data.begin() + 6)) {
      indicated.push_back(received.data);
    }
  }
  std::size_t next = 0, lost = 0;
  for (std::size_t i = 0; i < stored_.size();) {
    std::size_t end = i;
    while (end < stored_.size() && stored_[end].epoch == stored_[i].epoch) ++end;
    std::size_t taken = i;
    while (taken < end && next < indicated.size() && indicated[next] == stored_[taken].frame) {
      ++taken;
      ++next;
    }
    EXPECT_LE(end - taken, kReceiveRing) << "more lost than the ring holds";
    lost += end - taken;
    i = end;
  }
  EXPECT_EQ(next, indicated.size()) << "a frame was indicated that is not the next one stored";
  EXPECT_EQ(rx_ok, indicated.size());
  EXPECT_GT(indicated.size(), 0u);

  CampaignReport("interrupt at every point")
      .Figure(GetParam().name + " interrupts delivered", machine_->Ndis().InterruptsDelivered())
      .Figure(GetParam().name + " selections interrupted", tap_->InterruptedSelections())
      .Figure(GetParam().name + " of registers other than CSR0",
              tap_->InterruptedNonZeroSelections())
      .Figure(GetParam().name + " frames sent", sent_.size())
      .Figure(GetParam().name + " frames stored", stored_.size())
      .Figure(GetParam().name + " frames indicated", indicated.size())
      .Figure(GetParam().name + " frames left in the ring at a restart or the halt", lost);
  EXPECT_GT(tap_->InterruptedSelections(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, InterruptAtEveryPoint, testing::ValuesIn(Cases()),
                         CaseName<DeliveryCase>);

}  // namespace
}  // namespace vr::test
