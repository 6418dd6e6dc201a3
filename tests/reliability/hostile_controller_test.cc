// A hostile controller: while frames flow both ways, the controller of every adapter kind
// hands back descriptors it owns at random, out of ring order, with random statuses, random
// MCNT values from 0 to 0xFFFF and random transmit error words, raises spurious interrupts
// and stops by itself (controller/hostile_controller.h).
//
// The driver must keep to its own memory: every DMA access the controller makes is audited
// on the bus side against the driver's shared memory (inside the descriptor block, or inside
// one slot), so a descriptor the driver filled with a wrong address shows at once. It must
// never indicate more than a slot can hold, never stop returning from its handlers, and once
// the controller behaves again a reset must bring the adapter back to moving every frame
// byte for byte; the verifier then finds nothing wrong and the halt leaves nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "controller/hostile_controller.h"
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
constexpr std::uint64_t kSlotLength = 1536;
constexpr std::size_t kLongestIndication = 1518;  // tagging is on: 1518 bytes pass
constexpr std::size_t kHeaderBytes = 14;
constexpr int kDefaultHostileRounds = 300;
constexpr hw::Microseconds kRoundMicroseconds = 2'000;
constexpr std::uint32_t kRecoveryFrames = 40;

Bytes Frame(const Mac& destination, const Mac& source, std::size_t length, std::uint32_t serial) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(serial + i * 3);
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(source.begin(), source.end(), frame.begin() + 6);
  frame[12] = 0x08;
  frame[13] = 0x00;
  for (int i = 0; i < 4; ++i) frame[14 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  return frame;
}

// Rounds of hostile traffic: VRNIC_HOSTILE_ROUNDS (`make soak` runs more), 300 by default.
int HostileRounds() {
  if (const char* text = std::getenv("VRNIC_HOSTILE_ROUNDS"); text != nullptr && *text) {
    return std::atoi(text);
  }
  return kDefaultHostileRounds;
}

std::size_t LengthOf(std::uint32_t n) {
  static constexpr std::size_t kLengths[] = {60, 64, 100, 256, 700, 1200, 1514};
  return kLengths[n % std::size(kLengths)];
}

// Where the controller may reach: the driver's descriptor block, or one of its slots.
class DmaAudit {
 public:
  explicit DmaAudit(const TARVO_ADAPTER& adapter)
      : descriptors_(adapter.DescriptorBlockPhysical.LowPart),
        descriptors_length_(adapter.DescriptorBlockLength),
        tx_slots_(adapter.TxBufferBasePhysical.LowPart),
        rx_slots_(adapter.RxBufferBasePhysical.LowPart) {}

  void Check(std::uint64_t address, std::size_t length, bool write, const std::string& what) {
    ++accesses_;
    if (!Allowed(address, length)) {
      violations_.push_back(std::string(write ? "write" : "read") + " of " +
                            std::to_string(length) + " bytes at " + std::to_string(address) + " (" +
                            what + ") outside the driver's rings and slots");
    }
  }
  const std::vector<std::string>& Violations() const { return violations_; }
  std::uint64_t Accesses() const { return accesses_; }

 private:
  bool Allowed(std::uint64_t address, std::size_t length) const {
    if (address >= descriptors_ && address + length <= descriptors_ + descriptors_length_) {
      return true;
    }
    for (std::uint64_t base : {tx_slots_, rx_slots_}) {
      const std::uint64_t slots = base == tx_slots_ ? 128 : 32;
      if (address < base || address >= base + slots * kSlotLength) continue;
      const std::uint64_t slot_start = base + (address - base) / kSlotLength * kSlotLength;
      return address + length <= slot_start + kSlotLength;
    }
    return false;
  }

  std::uint64_t descriptors_;
  std::uint64_t descriptors_length_;
  std::uint64_t tx_slots_;
  std::uint64_t rx_slots_;
  std::uint64_t accesses_ = 0;
  std::vector<std::string> violations_;
};

struct HostileCase {
  AdapterKind kind;
  std::uint32_t seed;
  std::string name;
};
void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

std::vector<HostileCase> Cases() {
  std::vector<HostileCase> cases;
  for (const AdapterKind& kind : AdapterKinds()) {
    for (std::uint32_t seed : {7u, 1009u}) {
      cases.push_back({kind, seed, kind.name + "Seed" + std::to_string(seed)});
    }
  }
  return cases;
}

class HostileControllerCampaign : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileControllerCampaign, TheDriverKeepsToItsSlotsAndRingsAndRecovers) {
  const AdapterKind& kind = GetParam().kind;
  auto machine = BootMachine(MachineFor(kind, Host::kNt));
  hw::Endpoint peer(machine->Wire(), "peer");
  hw::TarvoCore& core = CoreOf(*machine, kind);
  auto& block = AddAdapter(*machine, kind);
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  TARVO_ADAPTER& adapter = RecordOf(block);
  Mac station{};
  std::copy_n(adapter.CurrentAddress, 6, station.begin());

  DmaAudit audit(adapter);
  core.OnDma([&audit](std::uint64_t address, std::size_t length, bool write,
                      const std::string& what) { audit.Check(address, length, write, what); });
  hw::HostileController hostile(machine->Clock(), machine->Ram(), core,
                                hw::Hostility{.seed = GetParam().seed});

  std::uint32_t serial = 0;
  hw::Microseconds wire_busy_until = 0;
  auto inject = [&](const Bytes& frame) {
    if (auto arrival = peer.Inject(frame, hw::Endpoint::Fcs::kAppend)) {
      wire_busy_until = std::max(wire_busy_until, *arrival);
    }
  };
  auto traffic = [&](std::uint32_t each_way) {
    std::vector<Bytes> out;
    for (std::uint32_t k = 0; k < each_way; ++k, ++serial) {
      out.push_back(Frame(kPeer, station, LengthOf(serial), serial));
      inject(Frame(station, kPeer, LengthOf(serial + 3), 1'000'000 + serial));
    }
    block.Protocol().Send(out);
    return out;
  };

  hostile.Start();
  const int rounds = HostileRounds();
  for (int round = 0; round < rounds; ++round) {
    traffic(6);
    machine->Clock().AdvanceBy(kRoundMicroseconds);
  }
  hostile.Stop();
  // What is still on its way arrives, and what the protocol still holds is sent.
  machine->Clock().AdvanceTo(std::max(machine->Clock().Now(), wire_busy_until) + 100'000);
  machine->Ndis().ResetMiniport(block);
  machine->Clock().AdvanceBy(2'000'000);

  std::size_t longest = 0, shortest = kLongestIndication;
  for (const auto& received : machine->Ndis().Receives()) {
    longest = std::max(longest, received.data.size());
    shortest = std::min(shortest, received.data.size());
  }
  EXPECT_LE(longest, kLongestIndication) << "an indication longer than a slot can hold";
  EXPECT_GE(shortest, kHeaderBytes) << "an indication without its whole header";
  EXPECT_EQ(audit.Violations(), std::vector<std::string>{});

  // The controller behaves again: a reset, and every frame crosses both ways byte for byte.
  const std::size_t arrivals = peer.Received().size();
  machine->Ndis().ResetMiniport(block);
  machine->Clock().AdvanceBy(10'000);
  ASSERT_EQ(block.Protocol().Queued(), 0u) << "sends held back are offered again after a reset";
  const std::size_t complaints = core.Complaints().size();
  const std::size_t indications = machine->Ndis().Receives().size();
  const std::size_t stale_arrivals = peer.Received().size();
  std::vector<Bytes> injected;
  std::vector<Bytes> sent;
  for (std::uint32_t k = 0; k < kRecoveryFrames; ++k, ++serial) {
    sent.push_back(Frame(kPeer, station, LengthOf(serial), serial));
    injected.push_back(Frame(station, kPeer, LengthOf(serial + 1), 2'000'000 + serial));
    inject(injected.back());
    block.Protocol().Send({sent.back()});
    machine->Clock().AdvanceBy(500);
  }
  machine->Clock().AdvanceBy(100'000);
  std::vector<Bytes> got;
  for (std::size_t i = indications; i < machine->Ndis().Receives().size(); ++i) {
    got.push_back(machine->Ndis().Receives()[i].data);
  }
  EXPECT_TRUE(got == injected) << "after the reset " << got.size() << " of " << injected.size()
                               << " frames indicated as sent";
  std::vector<Bytes> on_wire;
  for (std::size_t i = stale_arrivals; i < peer.Received().size(); ++i) {
    const auto& bytes = peer.Received()[i].bytes;
    on_wire.emplace_back(bytes.begin(), bytes.end() - hw::kFcsBytes);
  }
  EXPECT_TRUE(on_wire == sent) << "after the reset " << on_wire.size() << " of " << sent.size()
                               << " frames on the wire as sent";
  EXPECT_EQ(
      std::vector<std::string>(core.Complaints().begin() + complaints, core.Complaints().end()),
      std::vector<std::string>{})
      << "the driver broke a rule of the controller after the hostility ended";
  EXPECT_EQ(audit.Violations(), std::vector<std::string>{});

  core.OnDma(nullptr);
  TakeDown(*machine, block);
  // The controller's complaints while it was hostile are its own doing; everything the host
  // checks must be clean.
  machine->Ndis().FinalChecks("end of the hostile run");
  EXPECT_TRUE(machine->Checks().Clean()) << machine->Checks().Report();

  const hw::HostileActs& acts = hostile.Acts();
  CampaignReport("hostile controller")
      .Figure(GetParam().name + " receive descriptors scribbled", acts.receive_scribbles)
      .Figure(GetParam().name + " transmit descriptors scribbled", acts.transmit_scribbles)
      .Figure(GetParam().name + " spurious interrupts", acts.spurious_interrupts)
      .Figure(GetParam().name + " stops", acts.stops)
      .Figure(GetParam().name + " DMA accesses audited", audit.Accesses())
      .Figure(GetParam().name + " indications", machine->Ndis().Receives().size())
      .Figure(GetParam().name + " longest indication", longest)
      .Figure(GetParam().name + " shortest indication", shortest)
      .Figure(GetParam().name + " controller initializations", core.InitCount())
      .Figure(GetParam().name + " frames on the wire", peer.Received().size() - arrivals);
  EXPECT_GT(acts.receive_scribbles, 0u);
  EXPECT_GT(acts.transmit_scribbles, 0u);
  EXPECT_GT(acts.stops, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostileControllerCampaign, testing::ValuesIn(Cases()),
                         CaseName<HostileCase>);

}  // namespace
}  // namespace vr::test
