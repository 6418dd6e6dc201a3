// Two adapters of the built-in machine on one wire, sending to each other through their
// bound protocols: every frame arrives byte for byte; with tagging on the frames cross the
// wire with their 802.1p tags and arrive without them, at their true length. And the same
// exchange while interrupts come at every register access the adapters make: frames arrive
// at the moment of the accesses, the interrupt service routine comes between register
// selections and the accesses that follow them, and neither a frame nor a register access
// goes astray.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"
#include "driver/register_tap.h"
#include "vrnic/builtin_machine.h"
#include "wire/fcs.h"

namespace vr::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

constexpr std::uint16_t kTypeIp = 0x0800;
constexpr std::uint16_t kTypeArp = 0x0806;
// A station that is not on the wire: frames "from" it are made to arrive at a controller
// at the moment of one of its register accesses.
constexpr Mac kInjector = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};
constexpr std::size_t kAdapters = 2;

Bytes Frame(const Mac& destination, const Mac& source, std::size_t length, std::uint32_t seed,
            std::uint16_t type = kTypeIp) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed * 7 + i);
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(source.begin(), source.end(), frame.begin() + 6);
  frame[12] = static_cast<std::uint8_t>(type >> 8);
  frame[13] = static_cast<std::uint8_t>(type);
  return frame;
}

// Lengths from the shortest frame to the longest, odd ones among them.
std::size_t LengthOf(std::uint32_t n) {
  static constexpr std::size_t kLengths[] = {60, 61, 64, 99, 128, 255, 512, 777, 1000, 1513, 1514};
  return kLengths[n % std::size(kLengths)];
}

class Exchange : public testing::Test {
 protected:
  // The built-in machine's two PCI adapters, up through their initialize handler, with
  // "Priority8021p" as `tagging`, and the interrupts delivered as `delivery` says.
  void BringUp(bool tagging, ndis::InterruptDelivery delivery = {}) {
    const tool::MachineDescription description = tool::BuiltinMachine(false);
    machine_ = BootMachine(description.spec);
    machine_->Ndis().SetInterruptDelivery(delivery);
    for (std::size_t i = 0; i < kAdapters; ++i) {
      ndis::ParameterSet parameters = description.adapters[i].parameters;
      parameters.Set("Priority8021p", Dword(tagging ? 1 : 0));
      blocks_[i] = &machine_->AddAdapterInstance(description.adapters[i].name, parameters);
      ASSERT_EQ(Initialize(*machine_, *blocks_[i]), NDIS_STATUS_SUCCESS);
      std::copy_n(RecordOf(*blocks_[i]).CurrentAddress, 6, stations_[i].begin());
      taps_[i] = std::make_unique<RegisterTap>(*machine_, i);
    }
    ASSERT_NE(stations_[0], stations_[1]);
  }

  void TearDown() override {
    if (machine_ == nullptr) return;
    for (std::size_t i = kAdapters; i-- > 0;) {
      if (taps_[i] != nullptr) taps_[i]->OnAccess(nullptr);
      EXPECT_EQ(machine_->PciController(i).Core().Complaints(), std::vector<std::string>{})
          << "controller " << i << " saw the driver break a rule";
      if (blocks_[i] != nullptr && blocks_[i]->Initialized()) TakeDown(*machine_, *blocks_[i]);
    }
    ExpectCleanRun(*machine_);
  }

  ndis::ProtocolBinding& Protocol(std::size_t i) { return blocks_[i]->Protocol(); }
  TARVO_ADAPTER& Record(std::size_t i) { return RecordOf(*blocks_[i]); }
  hw::TarvoCore& Core(std::size_t i) { return machine_->PciController(i).Core(); }
  const Mac& Station(std::size_t i) const { return stations_[i]; }
  RegisterTap& Tap(std::size_t i) { return *taps_[i]; }

  // What adapter i indicated, in order; those "from" `source` only when one is given.
  std::vector<Bytes> Indicated(std::size_t i, const Mac* source = nullptr) {
    std::vector<Bytes> frames;
    for (const auto& received : machine_->Ndis().Receives()) {
      if (received.adapter != blocks_[i]->Name()) continue;
      if (source != nullptr &&
          !std::equal(source->begin(), source->end(), received.data.begin() + 6)) {
        continue;
      }
      frames.push_back(received.data);
    }
    return frames;
  }
  // What adapter i put on the wire, in order, without the FCS.
  std::vector<Bytes> OnWire(std::size_t i) {
    const std::string port = "slot " + std::to_string(i + 1);
    std::vector<Bytes> frames;
    for (const hw::Crossing& crossing : machine_->Wire().Crossings()) {
      if (crossing.source == port) {
        frames.emplace_back(crossing.bytes.begin(), crossing.bytes.end() - hw::kFcsBytes);
      }
    }
    return frames;
  }
  void ExpectAllSent(std::size_t i, std::size_t count) {
    EXPECT_EQ(Protocol(i).Queued(), 0u);
    ASSERT_EQ(Protocol(i).Results().size(), count);
    for (const ndis::SendResult& result : Protocol(i).Results()) {
      EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    }
  }

  // A priority rule for frames to `destination` of `type`.
  void AddRule(const Mac& destination, std::uint16_t type, USHORT priority) {
    auto& table = machine_->Driver().Data<PPRIORITY_RULE*>("PriorityRuleTable");
    if (table == nullptr) {
      ASSERT_EQ(DRIVER_ROUTINE(*machine_, TarvoCreatePriorityRuleTable)(), NDIS_STATUS_SUCCESS);
    }
    PRIORITY_KEY key{};
    std::copy(destination.begin(), destination.end(), key.DestinationAddress);
    key.EtherType = type;
    key.Priority = priority;
    ASSERT_NE(DRIVER_ROUTINE(*machine_, TarvoAddPriorityRule)(&key, 0, TARVO_RULE_KIND_ADDRESS),
              nullptr);
  }

  Machine& Host() { return *machine_; }

 private:
  std::array<std::unique_ptr<RegisterTap>, kAdapters> taps_;  // outlive the machine's bus
  std::unique_ptr<Machine> machine_;
  std::array<ndis::MiniportBlock*, kAdapters> blocks_{};
  std::array<Mac, kAdapters> stations_{};
};

TEST_F(Exchange, FramesCrossBothWaysByteForByte) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  std::vector<Bytes> to_second, to_first;
  for (std::uint32_t round = 0; round < 8; ++round) {
    std::vector<Bytes> a, b;
    for (std::uint32_t k = 0; k < 6; ++k) {
      const std::uint32_t n = round * 6 + k;
      a.push_back(Frame(Station(1), Station(0), LengthOf(n), n));
      b.push_back(Frame(Station(0), Station(1), LengthOf(n + 3), 500 + n));
    }
    Protocol(0).Send(a);
    Protocol(1).Send(b);
    to_second.insert(to_second.end(), a.begin(), a.end());
    to_first.insert(to_first.end(), b.begin(), b.end());
    Host().Clock().AdvanceBy(3'000);
  }
  Host().Clock().AdvanceBy(500'000);

  ExpectAllSent(0, to_second.size());
  ExpectAllSent(1, to_first.size());
  EXPECT_EQ(OnWire(0), to_second);
  EXPECT_EQ(OnWire(1), to_first);
  EXPECT_EQ(Indicated(1), to_second);
  EXPECT_EQ(Indicated(0), to_first);
  EXPECT_EQ(Record(1).RxOkFrames, to_second.size());
  EXPECT_EQ(Record(0).RxOkFrames, to_first.size());
}

TEST_F(Exchange, TaggedFramesCrossWithTheirTagAndArriveWithoutItAtTheirTrueLength) {
  ASSERT_NO_FATAL_FAILURE(BringUp(true));
  ASSERT_NO_FATAL_FAILURE(AddRule(Station(1), kTypeIp, 5));
  ASSERT_NO_FATAL_FAILURE(AddRule(Station(0), kTypeIp, 3));

  std::vector<Bytes> to_second, to_first, wire_second, wire_first;
  auto tagged = [](Bytes frame, std::uint8_t tci_high) {
    const std::uint8_t tag[] = {0x81, 0x00, tci_high, 0x00};
    frame.insert(frame.begin() + 12, std::begin(tag), std::end(tag));
    return frame;
  };
  for (std::uint32_t n = 0; n < 24; ++n) {
    // Every third frame to the second adapter is ARP, which no rule matches: it goes
    // untagged.
    const bool arp = n % 3 == 2;
    Bytes a = Frame(Station(1), Station(0), LengthOf(n), n, arp ? kTypeArp : kTypeIp);
    Bytes b = Frame(Station(0), Station(1), LengthOf(n + 5), 700 + n);
    wire_second.push_back(arp ? a : tagged(a, 0xA0));  // priority 5
    wire_first.push_back(tagged(b, 0x60));             // priority 3
    to_second.push_back(std::move(a));
    to_first.push_back(std::move(b));
  }
  Protocol(0).Send(to_second);
  Protocol(1).Send(to_first);
  Host().Clock().AdvanceBy(500'000);

  ExpectAllSent(0, to_second.size());
  ExpectAllSent(1, to_first.size());
  EXPECT_EQ(OnWire(0), wire_second);
  EXPECT_EQ(OnWire(1), wire_first);
  EXPECT_EQ(Indicated(1), to_second) << "without the tag, at the length sent";
  EXPECT_EQ(Indicated(0), to_first) << "without the tag, at the length sent";
  std::uint64_t wire_bytes = 0;
  for (const Bytes& frame : wire_first) wire_bytes += frame.size();
  EXPECT_EQ(std::uint64_t{Record(0).RxOkBytes.High} << 32 | Record(0).RxOkBytes.Low, wire_bytes)
      << "the bytes counted are those received, tags included";
}

TEST_F(Exchange, AReceiveListenerHearsEachFrameAsItGoesUpAndRecordingCanBeTurnedOff) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false));
  struct Heard {
    std::string adapter;
    Bytes data;
    hw::Microseconds time;
  };
  std::vector<Heard> heard;
  Host().Ndis().OnReceive([&](const ndis::ReceiveIndication& received) {
    heard.push_back({received.adapter, received.data, received.time});
  });
  Host().Ndis().RecordReceives(false);
  const std::size_t recorded = Host().Ndis().Receives().size();
  std::vector<Bytes> frames = {Frame(Station(1), Station(0), 60, 1),
                               Frame(Station(1), Station(0), 1514, 2)};
  Protocol(0).Send(frames);
  Host().Clock().AdvanceBy(50'000);

  ASSERT_EQ(heard.size(), 2u);
  for (std::size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].adapter, "VRNICm42");
    EXPECT_EQ(heard[i].data, frames[i]);
    EXPECT_GT(heard[i].time, 0u);
  }
  EXPECT_LT(heard[0].time, heard[1].time);
  EXPECT_EQ(Host().Ndis().Receives().size(), recorded) << "nothing recorded while turned off";
}

// ---- Interrupts at every register access ----------------------------------------------

struct BusyCase {
  std::string name;
  ndis::InterruptDelivery delivery;
};
void PrintTo(const BusyCase& c, std::ostream* os) {
  *os << c.name;
}

class BusyExchange : public Exchange, public testing::WithParamInterface<BusyCase> {};

TEST_P(BusyExchange, NoFrameAndNoRegisterAccessGoesAstray) {
  ASSERT_NO_FATAL_FAILURE(BringUp(false, GetParam().delivery));
  // At every RAP write of interruptible code while the adapter's interrupts are enabled, a
  // frame arrives at its controller: its interrupt rises right there, between the
  // selection and the access that uses it.
  constexpr std::size_t kMostInjected = 400;
  std::array<std::vector<Bytes>, kAdapters> injected;
  std::uint32_t serial = 0;
  for (std::size_t i = 0; i < kAdapters; ++i) {
    Tap(i).OnAccess([&, i](const RegisterTap::Access& access) {
      if (!access.write || access.device_level || access.offset != RegisterTap::kRap) return;
      if ((Core(i).Csr(0) & 0x0040) == 0 || injected[i].size() >= kMostInjected) return;
      Bytes frame = Frame(Station(i), kInjector, LengthOf(serial), 9000 + serial);
      ++serial;
      injected[i].push_back(frame);
      hw::AppendFcs(frame);
      Core(i).Receive(frame);
    });
  }

  std::vector<Bytes> to_second, to_first;
  auto rounds = [&](std::uint32_t count, std::uint32_t seed) {
    for (std::uint32_t round = 0; round < count; ++round) {
      std::vector<Bytes> a, b;
      for (std::uint32_t k = 0; k < 5; ++k) {
        const std::uint32_t n = seed + round * 5 + k;
        a.push_back(Frame(Station(1), Station(0), LengthOf(n), n));
        b.push_back(Frame(Station(0), Station(1), LengthOf(n + 4), 3000 + n));
      }
      Protocol(0).Send(a);
      Protocol(1).Send(b);
      to_second.insert(to_second.end(), a.begin(), a.end());
      to_first.insert(to_first.end(), b.begin(), b.end());
      Host().Clock().AdvanceBy(2'000);
    }
  };
  rounds(20, 0);
  // Quiet: the link timers find periods without traffic and test the link, through the
  // LED and duplex registers, with interrupts enabled.
  Host().Clock().AdvanceBy(20'000'000);
  rounds(20, 1000);
  Host().Clock().AdvanceBy(1'000'000);

  ExpectAllSent(0, to_second.size());
  ExpectAllSent(1, to_first.size());
  EXPECT_EQ(Indicated(1, &Station(0)), to_second);
  EXPECT_EQ(Indicated(0, &Station(1)), to_first);
  unsigned interrupted = 0, interrupted_nonzero = 0;
  for (std::size_t i = 0; i < kAdapters; ++i) {
    EXPECT_FALSE(injected[i].empty());
    EXPECT_EQ(Indicated(i, &kInjector), injected[i]) << "adapter " << i;
    EXPECT_EQ(Indicated(i).size(), injected[i].size() + (i == 0 ? to_first : to_second).size());
    EXPECT_EQ(Tap(i).SplitSelections(), std::vector<std::string>{}) << "adapter " << i;
    EXPECT_EQ(Record(i).RxErrorFrames, 0u);
    EXPECT_EQ(Record(i).MissedFrames, 0u);
    interrupted += Tap(i).InterruptedSelections();
    interrupted_nonzero += Tap(i).InterruptedNonZeroSelections();
  }
  EXPECT_GT(interrupted, 0u) << "the ISR came between selections and their accesses";
  EXPECT_GT(interrupted_nonzero, 0u) << "also inside sequences of registers other than CSR0";
  for (const auto& indication : Host().Ndis().StatusIndications()) {
    ADD_FAILURE() << indication.adapter << " reported media status 0x" << std::hex
                  << indication.status << " on a link that never went down";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, BusyExchange,
    testing::Values(BusyCase{"AtEveryAccess", {.at_every_access = true}},
                    BusyCase{"AtRandomAccessesSeed1", {.at_every_access = false, .seed = 1}},
                    BusyCase{"AtRandomAccessesSeed97", {.at_every_access = false, .seed = 97}}),
    CaseName<BusyCase>);

}  // namespace
}  // namespace vr::test
