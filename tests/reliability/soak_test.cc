// The soak: frames both ways through one adapter, in bursts, with a seeded random mix of
// events between bursts: the cable pulled and put back (long enough for the link timer to
// see it), resets, packet-filter and multicast-list changes, and transmit and receive errors
// injected into the controller's outcomes. Every frame is accounted for, burst by burst:
//   - each frame from the peer reaches the controller, which records what became of it:
//     stored without error (then it is indicated byte for byte, in order), stored with an
//     error (then it is counted in the driver's error counters of its kind), missed (then
//     the driver counts a missed-frame event), or arrived while the receiver was off;
//   - each frame the adapter sends is completed, and is on the wire byte for byte, in order,
//     unless its outcome was an error that keeps it off the wire, or its cable was out;
//   - the driver's receive counters move exactly as the controller's records say, and its
//     transmit error counters never count more than was injected;
// and at the end the halt leaves nothing behind.
//
// The bounded run in `make test` moves VRNIC_SOAK_FRAMES frames (default 50 000) over three
// adapter kinds; `make soak` runs a million and more.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <array>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"
#include "reliability/adapter_kinds.h"
#include "reliability/campaign_report.h"
#include "wire/endpoint.h"
#include "wire/fcs.h"

namespace vr::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

constexpr Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr std::uint64_t kDefaultFrames = 50'000;
constexpr std::uint32_t kMostPerBurst = 48;
constexpr hw::Microseconds kLinkTimerPeriod = 5'000'000;
constexpr hw::Microseconds kSettleMicroseconds = 1'000;

// A PCI variant with the health check, the variant with its MII PHY on a Windows 9x host,
// and an ISA board with the 16-bit layout.
std::vector<KindOnHost> KindsOnHostsForSoak() {
  std::vector<KindOnHost> cases;
  for (const KindOnHost& c : KindsOnHosts()) {
    if (c.name == "Pci4OnNt" || c.name == "Pci6OnWin9x" || c.name == "IsaOnNt") cases.push_back(c);
  }
  return cases;
}

std::uint64_t FramesToMove() {
  if (const char* text = std::getenv("VRNIC_SOAK_FRAMES"); text != nullptr && *text) {
    return std::strtoull(text, nullptr, 10);
  }
  return kDefaultFrames;
}

struct SoakTotals {
  std::uint64_t frames_in = 0;   // from the peer
  std::uint64_t frames_out = 0;  // sent by the adapter
  std::uint64_t indicated = 0;
  std::uint64_t rx_errors_injected = 0;
  std::uint64_t rx_missed = 0;
  std::uint64_t rx_receiver_off = 0;  // arrived while the controller was (re)starting
  std::uint64_t tx_errors_injected = 0;
  std::uint64_t tx_retries_injected = 0;   // ONE, MORE: on the wire all the same
  std::uint64_t tx_deferred_injected = 0;  // DEF: on the wire, counted with the errors
  std::uint64_t sent_with_cable_out = 0;
  std::uint64_t flaps = 0, resets = 0, filters = 0, multicast_lists = 0;
};

class Soak : public testing::TestWithParam<KindOnHost> {
 protected:
  void SetUp() override {
    const AdapterKind& kind = GetParam().kind;
    MachineSpec spec = MachineFor(kind, GetParam().host);
    spec.wire_mbps = 100;
    machine_ = BootMachine(spec);
    machine_->Wire().RecordCrossings(false);
    machine_->Ndis().RecordReceives(false);
    machine_->Ndis().OnReceive(
        [this](const ndis::ReceiveIndication& received) { indicated_.push_back(received.data); });
    peer_ = std::make_unique<hw::Endpoint>(machine_->Wire(), "peer");
    core_ = &CoreOf(*machine_, kind);
    block_ = &AddAdapter(*machine_, kind);
    random_.seed(static_cast<std::uint32_t>(std::hash<std::string>{}(GetParam().name)));
    ASSERT_EQ(Initialize(*machine_, *block_), NDIS_STATUS_SUCCESS);
    std::copy_n(RecordOf(*block_).CurrentAddress, 6, station_.begin());
  }

  hw::Cable& Cable() {
    return GetParam().kind.pci ? machine_->PciCable(0) : machine_->LegacyCable(0);
  }

  Bytes RandomFrame(const Mac& destination, const Mac& source) {
    const std::size_t length = 60 + random_() % (1514 - 60 + 1);
    Bytes frame(length);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random_());
    std::copy(destination.begin(), destination.end(), frame.begin());
    std::copy(source.begin(), source.end(), frame.begin() + 6);
    frame[12] = 0x08;  // IPv4: never taken for a tagged frame
    frame[13] = 0x00;
    for (int i = 0; i < 8; ++i) frame[14 + i] = static_cast<std::uint8_t>(serial_ >> (8 * i));
    ++serial_;
    return frame;
  }
  bool Chance(unsigned percent) { return random_() % 100 < percent; }

  // Lets everything on its way arrive and everything queued go out.
  void Drain() {
    for (int i = 0; i < 1000; ++i) {
      machine_->Clock().AdvanceBy(2'000);
      if (machine_->Wire().FramesInFlight() == 0 && block_->Protocol().Queued() == 0 &&
          !core_->TransmitInFlight()) {
        machine_->Clock().AdvanceBy(2'000);
        return;
      }
    }
    ADD_FAILURE() << "the adapter did not drain";
  }

  void Between() {
    TARVO_ADAPTER& adapter = RecordOf(*block_);
    if (Chance(2)) {
      ++totals_.resets;
      EXPECT_EQ(machine_->Ndis().ResetMiniport(*block_), NDIS_STATUS_SUCCESS);
      machine_->Clock().AdvanceBy(1'000);
    }
    if (Chance(2)) {
      ++totals_.filters;
      // Directed and broadcast always; multicast, all-multicast or promiscuous at random.
      static constexpr std::uint32_t kFilters[] = {0x09, 0x0B, 0x0D, 0x29, 0x8B};
      const std::uint32_t filter = kFilters[random_() % std::size(kFilters)];
      Bytes buffer(4);
      for (int i = 0; i < 4; ++i) buffer[i] = static_cast<std::uint8_t>(filter >> (8 * i));
      EXPECT_EQ(
          machine_->Ndis().SetInformation(*block_, OID_GEN_CURRENT_PACKET_FILTER, buffer).status,
          NDIS_STATUS_SUCCESS);
      EXPECT_EQ(adapter.PacketFilter, filter);
    }
    if (Chance(2)) {
      ++totals_.multicast_lists;
      Bytes list(6 * (random_() % 33));
      for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = static_cast<std::uint8_t>(i % 6 == 0 ? 0x01 : random_());
      }
      EXPECT_EQ(machine_->Ndis().SetInformation(*block_, OID_802_3_MULTICAST_LIST, list).status,
                NDIS_STATUS_SUCCESS);
    }
    if (Chance(1)) Flap();
    // A restart has the controller load its block again; it receives once it has.
    machine_->Clock().AdvanceBy(kSettleMicroseconds);
  }

  // The cable out for longer than the link timer's period, a few frames sent meanwhile
  // (they go nowhere), and back in.
  void Flap() {
    ++totals_.flaps;
    const std::size_t indications = machine_->Ndis().StatusIndications().size();
    Cable().Pull();
    machine_->Clock().AdvanceBy(2 * kLinkTimerPeriod + 1'000'000);
    std::vector<Bytes> lost;
    for (int k = 0; k < 3; ++k) lost.push_back(RandomFrame(kPeer, station_));
    block_->Protocol().Send(lost);
    totals_.frames_out += lost.size();
    totals_.sent_with_cable_out += lost.size();
    Drain();
    Cable().Plug();
    machine_->Clock().AdvanceBy(2 * kLinkTimerPeriod + 1'000'000);
    const auto& status = machine_->Ndis().StatusIndications();
    ASSERT_GE(status.size(), indications + 2) << "the link timer saw the cable go and come";
    EXPECT_EQ(status[indications].status, NDIS_STATUS_MEDIA_DISCONNECT);
    EXPECT_EQ(status.back().status, NDIS_STATUS_MEDIA_CONNECT);
    peer_->ClearReceived();
    core_->ClearReceiveRecords();
    indicated_.clear();
  }

  // One burst each way; everything is checked once it has drained.
  void Burst() {
    TARVO_ADAPTER& adapter = RecordOf(*block_);
    const auto in = static_cast<std::uint32_t>(1 + random_() % kMostPerBurst);
    const auto out = static_cast<std::uint32_t>(1 + random_() % kMostPerBurst);
    core_->ClearReceiveRecords();
    peer_->ClearReceived();
    indicated_.clear();
    const std::uint32_t ok_before = adapter.RxOkFrames;
    const std::uint32_t errors_before = adapter.RxErrorFrames;
    const std::uint32_t crc_before = adapter.RxCrcErrors;
    const std::uint32_t buff_before = adapter.RxBufferErrors;
    const std::uint32_t missed_before = adapter.MissedFrames;

    // Outcomes for every frame of the burst, so that each maps to its own frame.
    std::vector<Bytes> from_peer;
    std::vector<hw::ReceiveOutcome> rx_outcomes;
    for (std::uint32_t k = 0; k < in; ++k) {
      from_peer.push_back(RandomFrame(Chance(5) ? kBroadcast : station_, kPeer));
      hw::ReceiveOutcome outcome = hw::ReceiveOutcome::kOk;
      if (Chance(2)) {
        static constexpr hw::ReceiveOutcome kErrors[] = {
            hw::ReceiveOutcome::kCrcError, hw::ReceiveOutcome::kFramingError,
            hw::ReceiveOutcome::kOverflow, hw::ReceiveOutcome::kBufferError};
        outcome = kErrors[random_() % std::size(kErrors)];
      }
      rx_outcomes.push_back(outcome);
      core_->QueueReceiveOutcome(outcome);
    }
    std::vector<Bytes> to_peer;
    std::vector<bool> reaches_wire;
    for (std::uint32_t k = 0; k < out; ++k) {
      to_peer.push_back(RandomFrame(kPeer, station_));
      hw::TransmitOutcome outcome = hw::TransmitOutcome::kOk;
      if (Chance(3)) {
        // Errors that leave the transmitter running; underflow and buffer errors, which
        // stop it and cost the frames queued behind them, are left to their own tests.
        static constexpr hw::TransmitOutcome kOutcomes[] = {
            hw::TransmitOutcome::kOneRetry,    hw::TransmitOutcome::kMoreRetries,
            hw::TransmitOutcome::kDeferred,    hw::TransmitOutcome::kLateCollision,
            hw::TransmitOutcome::kLostCarrier, hw::TransmitOutcome::kRetryError};
        outcome = kOutcomes[random_() % std::size(kOutcomes)];
      }
      const bool on_wire =
          outcome == hw::TransmitOutcome::kOk || outcome == hw::TransmitOutcome::kOneRetry ||
          outcome == hw::TransmitOutcome::kMoreRetries || outcome == hw::TransmitOutcome::kDeferred;
      totals_.tx_errors_injected += on_wire ? 0 : 1;
      totals_.tx_deferred_injected += outcome == hw::TransmitOutcome::kDeferred ? 1 : 0;
      totals_.tx_retries_injected +=
          outcome == hw::TransmitOutcome::kOneRetry || outcome == hw::TransmitOutcome::kMoreRetries
              ? 1
              : 0;
      reaches_wire.push_back(on_wire);
      core_->QueueTransmitOutcome(outcome);
    }

    for (const Bytes& frame : from_peer) peer_->Inject(frame, hw::Endpoint::Fcs::kAppend);
    block_->Protocol().Send(to_peer);
    Drain();
    totals_.frames_in += in;
    totals_.frames_out += out;

    // Receive: the controller's records say what became of each frame of the peer.
    const auto& records = core_->ReceiveRecords();
    ASSERT_EQ(records.size(), from_peer.size()) << "every frame reached the controller";
    std::vector<Bytes> expected;
    std::uint32_t stored_ok = 0, errors = 0, crc = 0, buff = 0, missed = 0;
    std::size_t outcome = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const hw::ReceiveRecord& record = records[i];
      if (record.result == hw::ReceiveResult::kMissed) {
        ++missed;
        continue;
      }
      if (record.result == hw::ReceiveResult::kReceiverOff) {
        ++totals_.rx_receiver_off;
        continue;
      }
      ASSERT_EQ(record.result, hw::ReceiveResult::kStored) << "frame " << i << " of the burst";
      // Outcomes are taken by stored frames only.
      EXPECT_EQ(record.outcome, rx_outcomes[outcome++]);
      switch (record.outcome) {
        case hw::ReceiveOutcome::kOk:
          ++stored_ok;
          expected.push_back(from_peer[i]);
          break;
        case hw::ReceiveOutcome::kCrcError:
        case hw::ReceiveOutcome::kFramingError:  // FRAM comes with CRC: a CRC error
          ++errors;
          ++crc;
          break;
        case hw::ReceiveOutcome::kBufferError:
          ++errors;
          ++buff;
          break;
        case hw::ReceiveOutcome::kOverflow:
          ++errors;
          break;
      }
    }
    // Outcomes not taken because frames were missed would stay queued for the next burst.
    core_->ClearReceiveOutcomes();
    EXPECT_TRUE(indicated_ == expected)
        << "burst of " << in << ": " << indicated_.size() << " indicated, " << expected.size()
        << " stored without error";
    EXPECT_EQ(adapter.RxOkFrames - ok_before, stored_ok);
    EXPECT_EQ(adapter.RxErrorFrames - errors_before, errors);
    EXPECT_EQ(adapter.RxCrcErrors - crc_before, crc);
    EXPECT_EQ(adapter.RxBufferErrors - buff_before, buff);
    if (missed > 0) {
      EXPECT_GT(adapter.MissedFrames, missed_before);
    }
    totals_.indicated += indicated_.size();
    totals_.rx_errors_injected += errors;
    totals_.rx_missed += missed;

    // Transmit: every frame completed; those whose outcome keeps them on the wire are there.
    std::vector<Bytes> wire_expected;
    for (std::size_t i = 0; i < to_peer.size(); ++i) {
      if (reaches_wire[i]) wire_expected.push_back(to_peer[i]);
    }
    std::vector<Bytes> on_wire;
    for (const auto& arrival : peer_->Received()) {
      on_wire.emplace_back(arrival.bytes.begin(), arrival.bytes.end() - hw::kFcsBytes);
    }
    EXPECT_TRUE(on_wire == wire_expected)
        << "burst of " << out << ": " << on_wire.size() << " on the wire, " << wire_expected.size()
        << " expected";
    EXPECT_EQ(core_->QueuedTransmitOutcomes(), 0u);
  }

  std::unique_ptr<Machine> machine_;
  std::unique_ptr<hw::Endpoint> peer_;
  hw::TarvoCore* core_ = nullptr;
  ndis::MiniportBlock* block_ = nullptr;
  Mac station_{};
  std::mt19937 random_{20261218u};
  std::uint64_t serial_ = 0;
  std::vector<Bytes> indicated_;
  SoakTotals totals_;
};

TEST_P(Soak, EveryFrameIsAccountedForAndNothingLeaks) {
  ASSERT_FALSE(HasFailure());
  const std::uint64_t target = FramesToMove() / KindsOnHostsForSoak().size();
  while (totals_.frames_in + totals_.frames_out < target) {
    Between();
    Burst();
    if (HasFailure()) break;
  }

  TARVO_ADAPTER& adapter = RecordOf(*block_);
  const std::uint64_t sent = block_->Protocol().Results().size();
  EXPECT_EQ(sent, totals_.frames_out);
  for (const ndis::SendResult& result : block_->Protocol().Results()) {
    if (result.status != NDIS_STATUS_SUCCESS) {
      ADD_FAILURE() << "send " << result.id << " ended with 0x" << std::hex << result.status;
      break;
    }
  }
  // A slot's status is counted when the slot is used again, and a ring reset marks every
  // slot as sent: the transmit error counters can lag, never exceed what was injected.
  EXPECT_LE(adapter.TxErrorFrames, totals_.tx_errors_injected + totals_.tx_deferred_injected);
  EXPECT_LE(adapter.TxDeferredFrames, totals_.tx_deferred_injected);
  EXPECT_LE(adapter.TxOneRetryFrames + adapter.TxMoreRetryFrames, totals_.tx_retries_injected);
  EXPECT_LE(adapter.TxLateCollisions + adapter.TxLostCarrier + adapter.TxRetryErrors,
            totals_.tx_errors_injected);
  EXPECT_EQ(core_->Complaints(), std::vector<std::string>{});
  TakeDown(*machine_, *block_);
  ExpectCleanRun(*machine_);

  const std::string& name = GetParam().name;
  CampaignReport("soak")
      .Figure(name + " frames in", totals_.frames_in)
      .Figure(name + " frames out", totals_.frames_out)
      .Figure(name + " frames indicated", totals_.indicated)
      .Figure(name + " receive errors injected", totals_.rx_errors_injected)
      .Figure(name + " frames missed", totals_.rx_missed)
      .Figure(name + " frames arriving while the receiver was off", totals_.rx_receiver_off)
      .Figure(name + " transmit errors injected", totals_.tx_errors_injected)
      .Figure(name + " retries injected", totals_.tx_retries_injected)
      .Figure(name + " deferrals injected", totals_.tx_deferred_injected)
      .Figure(name + " frames sent with the cable out", totals_.sent_with_cable_out)
      .Figure(name + " link flaps", totals_.flaps)
      .Figure(name + " resets", totals_.resets)
      .Figure(name + " packet filters set", totals_.filters)
      .Figure(name + " multicast lists set", totals_.multicast_lists);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Soak, testing::ValuesIn(KindsOnHostsForSoak()),
                         CaseName<KindOnHost>);

}  // namespace
}  // namespace vr::test
