// The receive path and the interrupt handlers as NDIS, the controller and the wire see them:
// frames indicated byte for byte in both descriptor layouts, tags removed when tagging is on
// and kept when it is off, the length limits, batches of at most 16 packets, a frame that
// arrives while the loop acknowledges RINT, the statistics by class and by error kind, the
// media connect that received frames report, send resources owed at the transmit interrupt,
// the error events, a claim only with IENA set, and the restarts of a controller that
// stopped or is not running.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/initialized_adapter.h"
#include "driver/register_tap.h"
#include "wire/endpoint.h"
#include "wire/fcs.h"

namespace vr::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;
using hw::ReceiveOutcome;

constexpr Mac kStation = {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};     // the PCI board's PROM
constexpr Mac kIsaStation = {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60};  // the ISA board's PROM
constexpr Mac kPeer = {0x00, 0xA0, 0xC9, 0x44, 0x55, 0x66};
constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Mac kMulticast = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

constexpr std::uint16_t kTypeIp = 0x0800;
constexpr std::size_t kSlot = 1536;
// Long enough for every frame of a test to cross the 10 Mbit/s wire and be handled, and
// short of the link timer's first period.
constexpr hw::Microseconds kSettle = 100'000;

constexpr std::uint16_t kRint = 0x0400;
constexpr std::uint16_t kTint = 0x0200;

// A frame of `length` bytes from the peer to `destination`, with `type`, and a payload that
// counts up from `seed`.
Bytes Frame(const Mac& destination, std::size_t length, std::uint8_t seed = 0,
            std::uint16_t type = kTypeIp) {
  Bytes frame(length);
  for (std::size_t i = 0; i < length; ++i) frame[i] = static_cast<std::uint8_t>(seed + 3 * i);
  std::copy(destination.begin(), destination.end(), frame.begin());
  std::copy(kPeer.begin(), kPeer.end(), frame.begin() + 6);
  frame[12] = static_cast<std::uint8_t>(type >> 8);
  frame[13] = static_cast<std::uint8_t>(type);
  return frame;
}

// `frame` with the 802.1Q tag 0x81 0x00 `tci_high` 0x00 after its addresses.
Bytes Tagged(const Bytes& frame, std::uint8_t tci_high = 0xA0) {
  Bytes tagged = frame;
  const std::uint8_t tag[] = {0x81, 0x00, tci_high, 0x00};
  tagged.insert(tagged.begin() + 12, std::begin(tag), std::end(tag));
  return tagged;
}

Bytes WithFcs(Bytes frame) {
  hw::AppendFcs(frame);
  return frame;
}

std::uint64_t Value(const TARVO_COUNTER64& counter) {
  return std::uint64_t{counter.High} << 32 | counter.Low;
}

// While one lives the host is inside a driver call, as while a handler runs: an interrupt
// that comes meanwhile waits, and is delivered when it ends.
class Held {
 public:
  explicit Held(Machine& machine) : call_(machine.Ndis(), kernel::Irql::Dispatch) {}

 private:
  ndis::NdisLibrary::DriverCall call_;
};

// ---- A running adapter -----------------------------------------------------------------

class Receive : public testing::Test {
 protected:
  // One PCI controller of `revision` in slot 1, initialized the way NDIS does, with
  // "Priority8021p" as `tagging`, and a peer station on the wire.
  void BringUp(std::uint8_t revision = 0x10, bool tagging = false) {
    machine_ = BootMachine(PciMachine({revision}));
    core_ = &machine_->PciController(0).Core();
    window_ = machine_->PciResources(0).memory_base;
    Start(PciAt(1, {{"Priority8021p", Dword(tagging ? 1 : 0)}}));
    ASSERT_EQ(Record().Priority8021pEnabled, tagging ? 1 : 0);
  }

  // An ISA board at 0x300 on interrupt 10, its window at 0xD8000: the 16-bit layout and
  // the latched interrupt line.
  void BringUpIsa() {
    MachineSpec spec;
    spec.legacy.push_back(hw::LegacyBoard{.kind = hw::LegacyBoardKind::Isa,
                                          .io_base = 0x300,
                                          .interrupt_line = 10,
                                          .memory_base = 0xD8000});
    machine_ = BootMachine(spec);
    core_ = &machine_->LegacyController(0).Core();
    window_ = 0xD8000;
    Start(Parameters({{"BUS_TO_SCAN", Sz("ISA")},
                      {"IOAddress", Dword(0x300)},
                      {"Interrupt", Dword(10)},
                      {"MemoryMappedBaseAddress", Dword(0xD8000)}}));
    ASSERT_TRUE(block_->Interrupt().has_value());
    ASSERT_EQ(block_->Interrupt()->vector, 10u);
    ASSERT_FALSE(block_->Interrupt()->shared);
  }

  void Start(ndis::ParameterSet parameters) {
    block_ = &machine_->AddAdapterInstance("VRNICm41", std::move(parameters));
    ASSERT_EQ(Initialize(*machine_, *block_), NDIS_STATUS_SUCCESS);
    initialized_ = true;
    ASSERT_EQ(Record().AdapterFlags & TARVO_FLAG_STOPPED, 0) << "the controller did not start";
    peer_ = std::make_unique<hw::Endpoint>(machine_->Wire(), "peer");
    init_count_ = Core().InitCount();
    if (Record().BusFound == TARVO_BUS_PCI) tap_ = std::make_unique<RegisterTap>(*machine_, 0);
  }

  void TearDown() override {
    if (machine_ == nullptr) return;
    peer_.reset();
    // What a test's tap action refers to is gone with the test body.
    if (tap_ != nullptr) tap_->OnAccess(nullptr);
    if (initialized_) {
      EXPECT_EQ(Core().Complaints(), std::vector<std::string>{})
          << "the controller saw the driver break a rule";
      TakeDown(*machine_, *block_);
    }
    ExpectCleanRun(*machine_);
  }

  TARVO_ADAPTER& Record() { return RecordOf(*block_); }
  hw::TarvoCore& Core() { return *core_; }
  Machine& Host() { return *machine_; }
  ndis::MiniportBlock& Block() { return *block_; }
  // Initializations the controller completed since bring-up.
  std::uint64_t Initializations() { return Core().InitCount() - init_count_; }
  // Restarts since bring-up: each start clears every flag of CSR0 with 0xFF00, once.
  std::size_t Restarts() {
    const std::vector<std::uint16_t>& writes = Tap().Csr0Writes();
    return static_cast<std::size_t>(std::count(writes.begin(), writes.end(), 0xFF00));
  }

  // The tap on the PCI controller's window, there from bring-up on.
  RegisterTap& Tap() { return *tap_; }

  // Frames from the peer, one after the other on the wire; the clock runs until they all
  // arrived and were handled.
  void FromWire(const std::vector<Bytes>& frames,
                hw::Endpoint::Fcs fcs = hw::Endpoint::Fcs::kAppend) {
    for (const Bytes& frame : frames) peer_->Inject(frame, fcs);
    machine_->Clock().AdvanceBy(kSettle);
  }
  // Frames the controller stores while the interrupt is held off: when this returns they
  // have all been waiting for one interrupt, which has been handled.
  void Waiting(const std::vector<Bytes>& frames) {
    {
      Held held(*machine_);
      for (const Bytes& frame : frames) Core().Receive(WithFcs(frame));
    }
    machine_->Clock().AdvanceBy(kSettle);
  }

  std::vector<ndis::ReceiveIndication> Indications() {
    std::vector<ndis::ReceiveIndication> mine;
    for (const auto& received : machine_->Ndis().Receives()) {
      if (received.adapter == block_->Name()) mine.push_back(received);
    }
    return mine;
  }
  std::vector<Bytes> Indicated() {
    std::vector<Bytes> frames;
    for (const auto& received : Indications()) frames.push_back(received.data);
    return frames;
  }
  std::vector<NDIS_STATUS> StatusIndications() {
    std::vector<NDIS_STATUS> statuses;
    for (const auto& indication : machine_->Ndis().StatusIndications()) {
      statuses.push_back(indication.status);
    }
    return statuses;
  }

  // Receive descriptor `index` as in RAM (16 bytes in the 32-bit layout, 8 in the 16-bit).
  const std::uint8_t* RxDescriptor(std::size_t index) {
    const std::size_t size = Record().BusFound == 1 || Record().BusFound == 3 ? 16 : 8;
    return static_cast<const std::uint8_t*>(Record().RxRing) + index * size;
  }
  std::uint8_t RxStatus(std::size_t index) {
    const bool wide = Record().BusFound == 1 || Record().BusFound == 3;
    return RxDescriptor(index)[wide ? 7 : 3];
  }

  // Every value written to CSR0 between StartTrace and now, read from the bus.
  void StartTrace() { machine_->Bus().StartRecording(); }
  std::vector<std::uint16_t> Csr0Writes() { return Csr0Writes(machine_->Bus().StopRecording()); }
  std::vector<std::uint16_t> Csr0Writes(const std::vector<hw::BusAccess>& trace) {
    std::vector<std::uint16_t> writes;
    std::optional<std::uint32_t> selected;
    for (const hw::BusAccess& access : trace) {
      if (access.kind != hw::BusAccess::Kind::MemoryWrite) continue;
      if (access.address == window_ + 0x12) selected = access.value;
      if (access.address == window_ + 0x10 && selected == 0u) {
        writes.push_back(static_cast<std::uint16_t>(access.value));
      }
    }
    return writes;
  }

 private:
  std::unique_ptr<RegisterTap> tap_;  // outlives the machine, whose bus points at it
  std::unique_ptr<Machine> machine_;
  hw::TarvoCore* core_ = nullptr;
  std::uint64_t window_ = 0;
  ndis::MiniportBlock* block_ = nullptr;
  std::unique_ptr<hw::Endpoint> peer_;
  bool initialized_ = false;
  std::uint64_t init_count_ = 0;
};

// ---- Frames indicated ------------------------------------------------------------------

struct FrameCase {
  std::string name;
  bool isa = false;
  bool tagging = false;
  Bytes wire;       // the frame as it crosses the wire, without its FCS
  Bytes indicated;  // what the protocol must see
  std::uint32_t ok_bytes;
};
void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

class ReceiveFrames : public Receive, public testing::WithParamInterface<FrameCase> {};

TEST_P(ReceiveFrames, AreIndicatedFromTheirSlotWithTheirLengthAndTheSlotGoesBack) {
  const FrameCase& c = GetParam();
  if (c.isa) {
    ASSERT_NO_FATAL_FAILURE(BringUpIsa());
  } else {
    ASSERT_NO_FATAL_FAILURE(BringUp(0x10, c.tagging));
  }
  FromWire({c.wire});

  const auto indications = Indications();
  ASSERT_EQ(indications.size(), 1u);
  EXPECT_EQ(indications[0].data.size(), c.indicated.size());
  EXPECT_EQ(indications[0].data, c.indicated);
  EXPECT_EQ(indications[0].status, NDIS_STATUS_RESOURCES) << "copied during the indication";
  EXPECT_EQ(indications[0].header_size, 14u);

  EXPECT_EQ(RxStatus(0), 0x80) << "the slot is the controller's again, every other bit clear";
  EXPECT_EQ(Record().RxNext, 1);
  EXPECT_EQ(Record().RxActivity, 1);
  EXPECT_EQ(Record().RxOkFrames, 1u);
  EXPECT_EQ(Record().RxErrorFrames, 0u);
  EXPECT_EQ(Value(Record().RxOkBytes), c.ok_bytes);
  EXPECT_EQ(Record().RxDirectedFrames, 1u);
  EXPECT_EQ(Value(Record().RxDirectedBytes), c.ok_bytes) << "counted before the tag comes off";
  EXPECT_EQ(Record().AdapterFlags & (TARVO_FLAG_INTERRUPT_CLAIMED | TARVO_FLAG_STOPPED), 0);
}

const Bytes kShortest = Frame(kStation, 60, 1);
const Bytes kOdd = Frame(kStation, 61, 2);
const Bytes kLongest = Frame(kStation, 1514, 3);
const Bytes kIsaShortest = Frame(kIsaStation, 60, 4);
const Bytes kIsaLongest = Frame(kIsaStation, 1514, 5);
const Bytes kMiddle = Frame(kStation, 1000, 6);
const Bytes kLongestBeforeTag = Frame(kStation, 1514, 7);

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveFrames,
    testing::Values(
        FrameCase{"Shortest", false, false, kShortest, kShortest, 60},
        FrameCase{"OddLength", false, false, kOdd, kOdd, 61},
        FrameCase{"Longest", false, false, kLongest, kLongest, 1514},
        FrameCase{"SixteenBitLayoutShortest", true, false, kIsaShortest, kIsaShortest, 60},
        FrameCase{"SixteenBitLayoutLongest", true, false, kIsaLongest, kIsaLongest, 1514},
        // Tagging on: the tag comes off, the frame is 4 bytes shorter.
        FrameCase{"TaggedWithTaggingOn", false, true, Tagged(kMiddle), kMiddle, 1004},
        FrameCase{"Tagged1518WithTaggingOn", false, true, Tagged(kLongestBeforeTag),
                  kLongestBeforeTag, 1518},
        FrameCase{"UntaggedWithTaggingOn", false, true, kMiddle, kMiddle, 1000},
        // Tagging off: a tagged frame goes up as it came, tag and all, with its true
        // length; nothing of the FCS.
        FrameCase{"TaggedWithTaggingOffKeepsTheTag", false, false, Tagged(kMiddle), Tagged(kMiddle),
                  1004},
        FrameCase{"Tagged1514WithTaggingOffKeepsTheTag", false, false,
                  Tagged(Frame(kStation, 1510, 8)), Tagged(Frame(kStation, 1510, 8)), 1514}),
    CaseName<FrameCase>);

TEST_F(Receive, MessageCount64IndicatesSixtyBytes) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  FromWire({kShortest});
  const std::uint8_t* d = RxDescriptor(0);
  EXPECT_EQ(d[0] | d[1] << 8, 64) << "MCNT counts the FCS";
  ASSERT_EQ(Indicated().size(), 1u);
  EXPECT_EQ(Indicated()[0].size(), 60u);
}

// ---- Frames dropped --------------------------------------------------------------------

struct DroppedCase {
  std::string name;
  bool tagging;
  Bytes wire;
  std::uint32_t ok_frames;    // frames without ERR are good frames, even when dropped
  std::uint16_t descriptors;  // descriptors the frame took
};
void PrintTo(const DroppedCase& c, std::ostream* os) {
  *os << c.name;
}

class DroppedFrames : public Receive, public testing::WithParamInterface<DroppedCase> {};

TEST_P(DroppedFrames, AreCountedAsGoodOnlyAndTheirSlotsGoBackAtOnce) {
  const DroppedCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, c.tagging));
  FromWire({c.wire});
  EXPECT_EQ(Indicated(), std::vector<Bytes>{});
  EXPECT_EQ(Record().RxOkFrames, c.ok_frames);
  EXPECT_EQ(Record().RxErrorFrames, 0u);
  EXPECT_EQ(Value(Record().RxOkBytes), 0u);
  EXPECT_EQ(Record().RxDirectedFrames, 0u);
  EXPECT_EQ(Record().RxNext, c.descriptors);
  for (std::uint16_t i = 0; i < c.descriptors; ++i) EXPECT_EQ(RxStatus(i), 0x80) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DroppedFrames,
    testing::Values(
        // 1518 bytes without the FCS: too long for an adapter that does not tag.
        DroppedCase{"Tagged1518WithTaggingOff", false, Tagged(kLongestBeforeTag), 1, 1},
        DroppedCase{"Untagged1515", false, Frame(kStation, 1515, 9), 1, 1},
        DroppedCase{"Untagged1519WithTaggingOn", true, Frame(kStation, 1519, 10), 1, 1},
        // Longer than a slot: the controller spreads it over two descriptors, the first
        // without ENP and the second without STP; each is dropped.
        DroppedCase{"LongerThanASlot", false, Frame(kStation, 1600, 11), 2, 2}),
    CaseName<DroppedCase>);

// ---- Message counts at the short end ---------------------------------------------------

// No controller stores a frame shorter than 64 bytes, so these counts are written into the
// descriptor in RAM after the controller stored a frame and before the interrupt is handled:
// the receive path's length bounds at their low end, and a count below the FCS length.
struct ShortCountCase {
  std::string name;
  bool tagging;
  bool tagged;            // the stored frame carries an 802.1Q tag after its addresses
  std::uint16_t mcnt;     // the count left in the descriptor, FCS included
  std::size_t indicated;  // bytes that go up; 0: the frame is dropped
};
void PrintTo(const ShortCountCase& c, std::ostream* os) {
  *os << c.name;
}

class ShortCounts : public Receive, public testing::WithParamInterface<ShortCountCase> {};

TEST_P(ShortCounts, GoUpOnlyWithAWholeHeader) {
  const ShortCountCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(0x10, c.tagging));
  const Bytes untagged = Frame(kStation, 60, 12);
  const Bytes stored = c.tagged ? Tagged(untagged) : untagged;
  {
    Held held(Host());
    Core().Receive(WithFcs(stored));
    auto* descriptor = const_cast<std::uint8_t*>(RxDescriptor(0));
    ASSERT_EQ(RxStatus(0) & 0x80, 0) << "the controller stored the frame";
    descriptor[0] = static_cast<std::uint8_t>(c.mcnt);
    descriptor[1] = static_cast<std::uint8_t>((descriptor[1] & 0xF0) | c.mcnt >> 8);
  }
  Host().Clock().AdvanceBy(kSettle);

  EXPECT_EQ(Record().RxOkFrames, 1u);
  EXPECT_EQ(Record().RxErrorFrames, 0u);
  EXPECT_EQ(Record().RxNext, 1);
  EXPECT_EQ(RxStatus(0), 0x80);
  if (c.indicated == 0) {
    EXPECT_EQ(Indicated(), std::vector<Bytes>{});
    EXPECT_EQ(Value(Record().RxOkBytes), 0u);
    EXPECT_EQ(Record().RxDirectedFrames, 0u);
    return;
  }
  // The tag comes off by the move of the addresses: the type that followed it comes next.
  Bytes expected(stored.begin(), stored.begin() + 12);
  const std::size_t rest = c.indicated - 12;
  const std::size_t from = c.tagged && c.tagging ? 16 : 12;
  expected.insert(expected.end(), stored.begin() + from, stored.begin() + from + rest);
  EXPECT_EQ(Indicated(), std::vector<Bytes>{expected});
  EXPECT_EQ(Value(Record().RxOkBytes), c.mcnt - 4u) << "counted before the tag comes off";
  EXPECT_EQ(Record().RxDirectedFrames, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShortCounts,
    testing::Values(ShortCountCase{"NoFcs", false, false, 3, 0},
                    ShortCountCase{"Empty", false, false, 4, 0},
                    ShortCountCase{"OneShortOfAHeader", false, false, 17, 0},
                    ShortCountCase{"AHeader", false, false, 18, 14},
                    ShortCountCase{"NoFcsTaggingOn", true, false, 3, 0},
                    ShortCountCase{"AHeaderTaggingOn", true, false, 18, 14},
                    // Too short to carry a type: taken as untagged, a header too short.
                    ShortCountCase{"TaggedOneShortOfAType", true, true, 17, 0},
                    // A type there, the tag comes off and leaves 10 bytes.
                    ShortCountCase{"TaggedAType", true, true, 18, 0},
                    ShortCountCase{"TaggedOneShortOfAHeaderAfterTheTag", true, true, 21, 0},
                    ShortCountCase{"TaggedAHeaderAfterTheTag", true, true, 22, 14},
                    // Tagging off: a tag is part of the frame.
                    ShortCountCase{"TaggedWithTaggingOff", false, true, 18, 14}),
    CaseName<ShortCountCase>);

// ---- Receive errors --------------------------------------------------------------------

struct ErrorCase {
  std::string name;
  std::optional<ReceiveOutcome> outcome;  // none: the FCS on the wire is wrong
  std::uint32_t crc, framing, buffer;
  std::uint64_t buff_status;
};
void PrintTo(const ErrorCase& c, std::ostream* os) {
  *os << c.name;
}

class ReceiveErrors : public Receive, public testing::WithParamInterface<ErrorCase> {};

TEST_P(ReceiveErrors, AreCountedByTheirFirstKindAndNothingGoesUp) {
  const ErrorCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp());
  if (c.outcome) {
    Core().QueueReceiveOutcome(*c.outcome);
    FromWire({Frame(kStation, 200, 12)});
  } else {
    Bytes bad = WithFcs(Frame(kStation, 200, 12));
    bad.back() ^= 0xFF;
    FromWire({bad}, hw::Endpoint::Fcs::kAsGiven);
  }
  EXPECT_EQ(Indicated(), std::vector<Bytes>{});
  EXPECT_EQ(Record().RxErrorFrames, 1u);
  EXPECT_EQ(Record().RxCrcErrors, c.crc);
  EXPECT_EQ(Record().RxFramingErrors, c.framing);
  EXPECT_EQ(Record().RxBufferErrors, c.buffer);
  EXPECT_EQ(Value(Record().RxBuffStatusFrames), c.buff_status);
  EXPECT_EQ(Record().RxOkFrames, 0u);
  EXPECT_EQ(Value(Record().RxOkBytes), 0u);
  EXPECT_EQ(RxStatus(0), 0x80);
  EXPECT_EQ(Record().RxNext, 1);

  // The ring goes on: the next frame is taken from the next slot.
  FromWire({kShortest});
  EXPECT_EQ(Indicated(), std::vector<Bytes>{kShortest});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveErrors,
    testing::Values(ErrorCase{"BadFcsOnTheWire", std::nullopt, 1, 0, 0, 0},
                    ErrorCase{"Crc", ReceiveOutcome::kCrcError, 1, 0, 0, 0},
                    // The controller reports FRAM with CRC: it counts as a CRC error only.
                    ErrorCase{"FramingWithCrc", ReceiveOutcome::kFramingError, 1, 0, 0, 0},
                    ErrorCase{"Overflow", ReceiveOutcome::kOverflow, 0, 0, 0, 0},
                    ErrorCase{"Buffer", ReceiveOutcome::kBufferError, 0, 0, 1, 1}),
    CaseName<ErrorCase>);

// FRAM without CRC is not something the controller model reports; the descriptor is
// written here as the controller would write it.
TEST_F(Receive, FramingErrorWithoutCrcCountsAsFraming) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  {
    Held held(Host());
    auto* d = static_cast<std::uint8_t*>(Record().RxRing);
    d[0] = 0x40;  // MCNT 64
    d[1] = 0x00;
    d[7] = 0x63;  // ERR, FRAM, STP, ENP; OWN clear
    Core().RaiseCsr0Flags(kRint);
  }
  EXPECT_EQ(Indicated(), std::vector<Bytes>{});
  EXPECT_EQ(Record().RxErrorFrames, 1u);
  EXPECT_EQ(Record().RxFramingErrors, 1u);
  EXPECT_EQ(Record().RxCrcErrors, 0u);
  EXPECT_EQ(RxStatus(0), 0x80);
}

// ---- The ring walk -----------------------------------------------------------------------

TEST_F(Receive, RintWithEveryDescriptorOwnedAcknowledgesAndIndicatesNothing) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const std::uint64_t delivered = Host().Ndis().InterruptsDelivered();
  StartTrace();
  {
    Held held(Host());
    Core().RaiseCsr0Flags(kRint);
  }
  // The claim (IENA off), the acknowledgement of RINT and MISS, the enable.
  EXPECT_EQ(Csr0Writes(), (std::vector<std::uint16_t>{0x0000, 0x1400, 0x0040}));
  EXPECT_EQ(Host().Ndis().InterruptsDelivered(), delivered + 1);
  EXPECT_EQ(Indicated(), std::vector<Bytes>{});
  EXPECT_EQ(Core().Csr(0) & kRint, 0);
  EXPECT_EQ(Record().RxNext, 0);
  EXPECT_EQ(Record().RxOkFrames, 0u);
  EXPECT_EQ(StatusIndications(), std::vector<NDIS_STATUS>{});
  EXPECT_EQ(Record().AdapterFlags & TARVO_FLAG_INTERRUPT_CLAIMED, 0);
}

TEST_F(Receive, FrameArrivingWhileRintIsAcknowledgedGoesUpInTheSameCall) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const Bytes first = Frame(kStation, 100, 20);
  const Bytes second = Frame(kStation, 200, 21);
  bool arrived = false;
  Tap().OnAccess([&](const RegisterTap::Access& access) {
    if (!arrived && access.write && !access.device_level && access.offset == RegisterTap::kRdp &&
        Core().Rap() == 0 && access.value == 0x1400) {
      arrived = true;
      Core().Receive(WithFcs(second));
    }
  });
  const std::uint64_t delivered = Host().Ndis().InterruptsDelivered();
  FromWire({first});

  ASSERT_TRUE(arrived);
  const auto indications = Indications();
  ASSERT_EQ(indications.size(), 2u);
  EXPECT_EQ(indications[0].data, first);
  EXPECT_EQ(indications[1].data, second);
  EXPECT_EQ(indications[0].call, indications[1].call) << "one batch, one indication";
  EXPECT_EQ(Host().Ndis().InterruptsDelivered(), delivered + 1)
      << "the second frame needed no interrupt of its own";
  EXPECT_EQ(Record().RxNext, 2);
  EXPECT_EQ(Core().Csr(0) & kRint, 0);
}

TEST_F(Receive, TwentyWaitingFramesGoUpAsSixteenThenFour) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  std::vector<Bytes> frames;
  for (std::uint8_t i = 0; i < 20; ++i) frames.push_back(Frame(kStation, 60 + 50 * i, i));
  Waiting(frames);

  const auto indications = Indications();
  ASSERT_EQ(indications.size(), 20u);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(indications[i].data, frames[i]) << i;
    EXPECT_EQ(indications[i].call, indications[i < 16 ? 0 : 16].call) << i;
  }
  EXPECT_EQ(indications[16].call, indications[0].call + 1);
  EXPECT_EQ(Record().RxNext, 20);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(RxStatus(i), 0x80) << i;

  // The ring wraps: 20 more go up from slots 20 to 31 and 0 to 7.
  Waiting(frames);
  EXPECT_EQ(Indicated().size(), 40u);
  EXPECT_EQ(Record().RxNext, 8);
  EXPECT_EQ(Record().RxOkFrames, 40u);
}

TEST_F(Receive, AFullRingMissesAFrameAndCountsIt) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  std::vector<Bytes> frames;
  for (std::uint8_t i = 0; i < 33; ++i) frames.push_back(Frame(kStation, 64, i));
  StartTrace();
  Waiting(frames);
  const std::vector<std::uint16_t> writes = Csr0Writes();
  EXPECT_NE(std::find(writes.begin(), writes.end(), 0x7800), writes.end())
      << "BABL, CERR, MISS and MERR acknowledged";
  EXPECT_EQ(Indicated(), std::vector<Bytes>(frames.begin(), frames.begin() + 32));
  EXPECT_EQ(Record().MissedFrames, 1u);
  EXPECT_EQ(Value(Record().ErrorInterrupts), 1u);
  EXPECT_EQ(Core().Csr(0) & 0x9400, 0) << "MISS, ERR and RINT clear";
}

// ---- Statistics by destination class ----------------------------------------------------

struct ClassCase {
  std::string name;
  Mac destination;
  std::uint32_t directed, multicast, broadcast;  // frames; bytes are 100 per frame
};
void PrintTo(const ClassCase& c, std::ostream* os) {
  *os << c.name;
}

class ReceiveClasses : public Receive, public testing::WithParamInterface<ClassCase> {};

TEST_P(ReceiveClasses, CountFramesAndBytesByDestination) {
  const ClassCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp());
  // Every multicast hash bit set, as a multicast list would set them, and the controller
  // restarted to load it.
  {
    Held held(Host());
    std::fill_n(static_cast<std::uint8_t*>(Record().InitBlock) + 12, 8, 0xFF);
    DRIVER_ROUTINE(Host(), TarvoRestart)(&Record(), FALSE);
  }
  const Bytes frame = Frame(c.destination, 100, 30);
  FromWire({frame, frame});
  EXPECT_EQ(Indicated(), (std::vector<Bytes>{frame, frame}));
  EXPECT_EQ(Record().RxOkFrames, 2u);
  EXPECT_EQ(Value(Record().RxOkBytes), 200u);
  EXPECT_EQ(Record().RxDirectedFrames, c.directed);
  EXPECT_EQ(Value(Record().RxDirectedBytes), 100u * c.directed);
  EXPECT_EQ(Record().RxMulticastFrames, c.multicast);
  EXPECT_EQ(Value(Record().RxMulticastBytes), 100u * c.multicast);
  EXPECT_EQ(Record().RxBroadcastFrames, c.broadcast);
  EXPECT_EQ(Value(Record().RxBroadcastBytes), 100u * c.broadcast);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReceiveClasses,
    testing::Values(
        ClassCase{"Directed", kStation, 2, 0, 0}, ClassCase{"Multicast", kMulticast, 0, 2, 0},
        ClassCase{"Broadcast", kBroadcast, 0, 0, 2},
        // The first two bytes decide.
        ClassCase{"BroadcastByItsFirstTwoBytes", {0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}, 0, 0, 2}),
    CaseName<ClassCase>);

// ---- Media connect -------------------------------------------------------------------------

TEST_F(Receive, FramesWhileDisconnectedReportOneMediaConnectAfterTheirIndications) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  Record().MediaDisconnected = 1;

  // An interrupt that brings no frame reports nothing.
  {
    Held held(Host());
    Core().RaiseCsr0Flags(kRint);
  }
  EXPECT_EQ(StatusIndications(), std::vector<NDIS_STATUS>{});
  EXPECT_EQ(Record().MediaDisconnected, 1);

  // 20 frames: at the acknowledgement that ends the walk the first batch has gone up, and
  // the medium has not been reported yet.
  std::optional<std::size_t> receives_at_end, statuses_at_end;
  Tap().OnAccess([&](const RegisterTap::Access& access) {
    if (!receives_at_end && access.write && !access.device_level &&
        access.offset == RegisterTap::kRdp && Core().Rap() == 0 && access.value == 0x1400) {
      receives_at_end = Indicated().size();
      statuses_at_end = StatusIndications().size();
    }
  });
  std::vector<Bytes> frames;
  for (std::uint8_t i = 0; i < 20; ++i) frames.push_back(Frame(kStation, 64, i));
  Waiting(frames);
  EXPECT_EQ(receives_at_end, 16u);
  EXPECT_EQ(statuses_at_end, 0u);
  EXPECT_EQ(Indicated().size(), 20u);
  EXPECT_EQ(StatusIndications(), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT});
  EXPECT_EQ(Record().MediaDisconnected, 0);

  FromWire({kShortest});
  EXPECT_EQ(StatusIndications(), std::vector<NDIS_STATUS>{NDIS_STATUS_MEDIA_CONNECT}) << "once";
}

// ---- Transmit interrupt --------------------------------------------------------------------

TEST_F(Receive, TransmitInterruptGivesSendResourcesBeforeItAcknowledgesTint) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  // The clock stands still while the protocol sends: 128 frames fill the ring and the
  // next is refused.
  Block().Protocol().Send(std::vector<Bytes>(129, Frame(kPeer, 60, 40)));
  ASSERT_EQ(Block().Protocol().Queued(), 1u);
  ASSERT_EQ(Record().AdapterFlags & TARVO_FLAG_TX_RING_FULL, TARVO_FLAG_TX_RING_FULL);

  std::vector<std::uint16_t> tint_writes;
  std::optional<unsigned> resources_at_first_ack;
  Tap().OnAccess([&](const RegisterTap::Access& access) {
    if (access.write && !access.device_level && access.offset == RegisterTap::kRdp &&
        Core().Rap() == 0 && (access.value & kTint) != 0) {
      tint_writes.push_back(static_cast<std::uint16_t>(access.value));
      if (!resources_at_first_ack) resources_at_first_ack = Block().SendResourcesAvailableCount();
    }
  });
  Host().Clock().AdvanceBy(1'000'000);

  ASSERT_TRUE(resources_at_first_ack.has_value());
  EXPECT_EQ(*resources_at_first_ack, 1u) << "send resources came before TINT was acknowledged";
  EXPECT_EQ(Block().Protocol().Queued(), 0u);
  ASSERT_EQ(Block().Protocol().Results().size(), 129u);
  EXPECT_EQ(Block().Protocol().Results().back().status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Block().SendResourcesAvailableCount(), 1u) << "owed once, given once";
  EXPECT_EQ(Record().AdapterFlags & TARVO_FLAG_TX_RING_FULL, 0);
  for (std::uint16_t value : tint_writes) {
    EXPECT_EQ(value & 0x000F, 0) << "INIT, STRT, STOP and TDMD are not written back";
  }
  EXPECT_EQ(Initializations(), 0u) << "acknowledging TINT does not initialize the controller";
  EXPECT_EQ(Restarts(), 0u);
  EXPECT_EQ(Core().FramesTransmitted(), 129u);
  EXPECT_EQ(Core().Csr(0) & kTint, 0);
}

// ---- Error events --------------------------------------------------------------------------

struct ErrorEventCase {
  std::string name;
  std::uint16_t flag;
  std::uint64_t babble, memory;
  std::uint32_t collision;
};
void PrintTo(const ErrorEventCase& c, std::ostream* os) {
  *os << c.name;
}

class ErrorEvents : public Receive, public testing::WithParamInterface<ErrorEventCase> {};

// The masked events (BABL, MERR) wait for the next interrupt; a received frame brings one.
TEST_P(ErrorEvents, AreCountedAndAcknowledgedWithTheNextInterrupt) {
  const ErrorEventCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp());
  StartTrace();
  {
    Held held(Host());
    Core().RaiseCsr0Flags(c.flag);
    Core().Receive(WithFcs(kShortest));
  }
  EXPECT_EQ(Csr0Writes(), (std::vector<std::uint16_t>{0x0000, 0x1400, 0x7800, 0x0040}));
  EXPECT_EQ(Value(Record().ErrorInterrupts), 1u);
  EXPECT_EQ(Value(Record().BabbleErrors), c.babble);
  EXPECT_EQ(Value(Record().MemoryErrors), c.memory);
  EXPECT_EQ(Record().CollisionErrors, c.collision);
  EXPECT_EQ(Record().MissedFrames, 0u);
  EXPECT_EQ(Core().Csr(0) & 0xF800, 0) << "the flag and ERR clear";
  EXPECT_EQ(Indicated(), std::vector<Bytes>{kShortest});
  EXPECT_EQ(Restarts(), 0u) << "only counted";
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorEvents,
                         testing::Values(ErrorEventCase{"Babble", 0x4000, 1, 0, 0},
                                         ErrorEventCase{"Collision", 0x2000, 0, 0, 1},
                                         ErrorEventCase{"Memory", 0x0800, 0, 1, 0}),
                         CaseName<ErrorEventCase>);

// ---- The claim -------------------------------------------------------------------------------

struct ClaimCase {
  std::string name;
  bool iena;
  bool intr;
  bool restarting;
  bool claimed;
};
void PrintTo(const ClaimCase& c, std::ostream* os) {
  *os << c.name;
}

class Claim : public Receive, public testing::WithParamInterface<ClaimCase> {};

TEST_P(Claim, IsMadeOnlyWhenTheControllerRequestsWithInterruptsEnabled) {
  const ClaimCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp());
  Held held(Host());
  // CSR0 written as the test needs it: IENA as the case has it, RINT raised for INTR.
  Core().WindowWrite(0x12, 2, 0);
  Core().WindowWrite(0x10, 2, c.iena ? 0x0040 : 0x0000);
  if (c.intr) Core().RaiseCsr0Flags(kRint);
  ASSERT_EQ((Core().Csr(0) & 0x0080) != 0, c.intr);
  if (c.restarting) Record().AdapterFlags |= TARVO_FLAG_STOPPED;
  const USHORT flags = Record().AdapterFlags;

  StartTrace();
  BOOLEAN recognized = 7, queue = 7;
  {
    kernel::Kernel::IrqlScope device(Host().Kernel(), kernel::Irql::Device);
    DRIVER_ROUTINE(Host(), TarvoIsr)(&recognized, &queue, &Record());
  }
  const std::vector<hw::BusAccess> trace = Host().Bus().StopRecording();
  const std::vector<std::uint16_t> writes = Csr0Writes(trace);
  EXPECT_EQ(recognized, c.claimed ? TRUE : FALSE);
  EXPECT_EQ(queue, c.claimed ? TRUE : FALSE);
  if (c.claimed) {
    EXPECT_EQ(writes, std::vector<std::uint16_t>{0x0000});
    EXPECT_EQ(Record().AdapterFlags, flags | TARVO_FLAG_INTERRUPT_CLAIMED);
    EXPECT_EQ(Core().Csr(0) & 0x0040, 0);
    EXPECT_EQ(Core().Csr(0) & kRint, kRint) << "nothing acknowledged";
  } else {
    EXPECT_EQ(writes, std::vector<std::uint16_t>{});
    EXPECT_EQ(Record().AdapterFlags, flags);
  }
  if (c.restarting) {
    EXPECT_EQ(trace.size(), 0u) << "no register touched while a restart runs";
    Record().AdapterFlags &= ~TARVO_FLAG_STOPPED;
  }
  // Put back what the test took, so the adapter comes down as it runs.
  Record().AdapterFlags &= ~TARVO_FLAG_INTERRUPT_CLAIMED;
  Core().WindowWrite(0x12, 2, 0);
  Core().WindowWrite(0x10, 2, 0x0440);
}

INSTANTIATE_TEST_SUITE_P(Table, Claim,
                         testing::Values(ClaimCase{"IntrAndIena", true, true, false, true},
                                         ClaimCase{"IntrWithoutIena", false, true, false, false},
                                         ClaimCase{"IenaWithoutIntr", true, false, false, false},
                                         ClaimCase{"WhileRestarting", true, true, true, false}),
                         CaseName<ClaimCase>);

TEST_F(Receive, ASharedLineRaisedByAnotherDeviceIsNotClaimed) {
  ASSERT_NO_FATAL_FAILURE(BringUp());
  const std::uint8_t line = static_cast<std::uint8_t>(Block().Interrupt()->vector);
  const std::uint64_t delivered = Host().Ndis().InterruptsDelivered();
  const USHORT flags = Record().AdapterFlags;
  int other_device = 0;
  StartTrace();
  Host().Bus().DriveInterrupt(&other_device, line, true);
  EXPECT_EQ(Host().Ndis().InterruptsDelivered(), delivered + 1) << "the ISR was asked";
  EXPECT_EQ(Csr0Writes(), std::vector<std::uint16_t>{});
  EXPECT_EQ(Record().AdapterFlags, flags);
  EXPECT_EQ(Core().Csr(0) & 0x0040, 0x0040) << "interrupts stay enabled";
  Host().Bus().DriveInterrupt(&other_device, line, false);

  // The adapter's own interrupts are still taken.
  FromWire({kShortest});
  EXPECT_EQ(Indicated(), std::vector<Bytes>{kShortest});
}

TEST_F(Receive, LatchedLineGoesThroughTheDisableHandlerWithoutAClaim) {
  ASSERT_NO_FATAL_FAILURE(BringUpIsa());
  StartTrace();
  FromWire({kIsaShortest});
  // IENA off by the disable handler, the acknowledgement, the enable.
  EXPECT_EQ(Csr0Writes(), (std::vector<std::uint16_t>{0x0000, 0x1400, 0x0040}));
  EXPECT_EQ(Indicated(), std::vector<Bytes>{kIsaShortest});
  EXPECT_EQ(Record().AdapterFlags & TARVO_FLAG_INTERRUPT_CLAIMED, 0);
  EXPECT_EQ(Core().Csr(0) & 0x0040, 0x0040);
}

// ---- Restarts ------------------------------------------------------------------------------

class StoppedController : public Receive, public testing::WithParamInterface<std::uint8_t> {};

TEST_P(StoppedController, IsRestartedAndNothingElseIsDoneInThatCall) {
  ASSERT_NO_FATAL_FAILURE(BringUp(GetParam()));
  FromWire({kShortest, kShortest});
  ASSERT_EQ(Record().RxNext, 2);

  StartTrace();
  Core().StopOnItsOwn(0x2000);  // a collision error, and the controller stops
  const std::vector<std::uint16_t> writes = Csr0Writes();
  Host().Clock().AdvanceBy(kSettle);
  EXPECT_EQ(Restarts(), 1u);
  EXPECT_EQ(writes.front(), 0x0000) << "the claim";
  EXPECT_EQ(writes.back(), 0x0040) << "the enable after the handler";
  EXPECT_EQ(std::find(writes.begin(), writes.end(), 0x7800), writes.end())
      << "no event handled in the restarting call";
  EXPECT_EQ(std::count(writes.begin(), writes.end(), 0x0003), 1)
      << "started with interrupts left off: the claim was not over yet";
  EXPECT_EQ(Value(Record().ErrorInterrupts), 0u);
  EXPECT_EQ(Record().CollisionErrors, 0u);
  EXPECT_EQ(Record().AdapterFlags &
                (TARVO_FLAG_STOPPED | TARVO_FLAG_INTERRUPT_CLAIMED | TARVO_FLAG_RESTART_REQUESTED),
            0);
  EXPECT_EQ(Record().RxNext, 0) << "the rings were reset";
  EXPECT_EQ(Core().Csr(0) & 0x0077, 0x0073) << "running, interrupts on, not stopped";

  const Bytes after = Frame(kStation, 300, 50);
  FromWire({after});
  EXPECT_EQ(Indicated().back(), after);
  EXPECT_EQ(Record().RxNext, 1);
}

INSTANTIATE_TEST_SUITE_P(Variants, StoppedController,
                         testing::Values(std::uint8_t{0x10}, std::uint8_t{0x12}, std::uint8_t{0x16},
                                         std::uint8_t{0x26}),
                         [](const testing::TestParamInfo<std::uint8_t>& param_info) {
                           return "Revision" + std::to_string(param_info.param);
                         });

struct HealthCase {
  std::string name;
  std::uint8_t revision;
  std::uint64_t restarts;
};
void PrintTo(const HealthCase& c, std::ostream* os) {
  *os << c.name;
}

class InterruptHealthCheck : public Receive, public testing::WithParamInterface<HealthCase> {};

// An underflow stops the transmitter of the variants whose CSR3 lets it (4 and 7); the
// interrupt that reports the frame finds the controller not running and restarts it.
TEST_P(InterruptHealthCheck, AfterTheInterruptRestartsAControllerThatIsNotRunning) {
  const HealthCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(BringUp(c.revision));
  Core().QueueTransmitOutcome(hw::TransmitOutcome::kUnderflow);
  Block().Protocol().Send({Frame(kPeer, 60, 60)});
  Host().Clock().AdvanceBy(kSettle);
  EXPECT_EQ(Restarts(), c.restarts);
  EXPECT_EQ(Core().Csr(0) & 0x0033, 0x0033) << "running after the interrupt";
  EXPECT_EQ(Record().AdapterFlags & (TARVO_FLAG_RESTART_REQUESTED | TARVO_FLAG_STOPPED), 0);

  // Frames still go out and come in.
  Block().Protocol().Send({Frame(kPeer, 70, 61)});
  FromWire({kShortest});
  EXPECT_EQ(Indicated(), std::vector<Bytes>{kShortest});
  EXPECT_EQ(Core().TransmitRecords().back().outcome, hw::TransmitOutcome::kOk);
}

INSTANTIATE_TEST_SUITE_P(Table, InterruptHealthCheck,
                         testing::Values(HealthCase{"Variant7", 0x10, 1},
                                         HealthCase{"Variant4", 0x12, 1},
                                         // Its transmitter goes on after an underflow.
                                         HealthCase{"Variant6", 0x26, 0}),
                         CaseName<HealthCase>);

}  // namespace
}  // namespace vr::test
