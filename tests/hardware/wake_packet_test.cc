// The wake-up packet: found in frames directly, and watched for by an armed controller that
// then sets PME status.
#include "controller/wake_packet.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus/sim_bus.h"
#include "controller/tarvo_pci.h"

namespace vr::hw {
namespace {

// Builds wake-up packets byte by byte and uses them in two ways. The first test passes them
// straight to ContainsWakePacket; the others hand them as received frames to a simulated
// controller. In those, register writes through the I/O window arm the core, Receive delivers a
// frame, and the outcome is read back from the core's counters and records and from the power
// management word at configuration offset 0x44. The two addresses differ only in their last byte,
// so a comparison that stopped early would confuse them.
constexpr MacAddress kStation{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};
constexpr MacAddress kOther{0x00, 0x00, 0xE8, 0x10, 0x20, 0x31};

// The defaults give 6 + 16 * 6 = 102 bytes; other counts make packets that are too short or longer
// than needed.
std::vector<std::uint8_t> WakePacket(const MacAddress& address, std::size_t repeats = 16,
                                     std::size_t sync = 6) {
  std::vector<std::uint8_t> bytes(sync, 0xFF);
  for (std::size_t i = 0; i < repeats; ++i)
    bytes.insert(bytes.end(), address.begin(), address.end());
  return bytes;
}

// A broadcast frame with `payload` after the 14-byte header, padded, with 4 FCS bytes.
std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& payload, std::size_t lead = 0) {
  // The broadcast destination is itself six 0xFF bytes, and the source begins 00 00 E8 just as
  // kStation does. A search must therefore go on after this near match at the very start of the
  // frame.
  std::vector<std::uint8_t> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                     0x00, 0xE8, 0x99, 0x99, 0x99, 0x08, 0x42};
  frame.insert(frame.end(), lead, 0x5A);
  frame.insert(frame.end(), payload.begin(), payload.end());
  // Sixty bytes before the FCS make the 64-byte Ethernet minimum. A full wake-up packet is already
  // longer (14 + 102 = 116), so it gets no padding.
  if (frame.size() < 60) frame.resize(60, 0x00);
  frame.insert(frame.end(), {0x12, 0x34, 0x56, 0x78});
  return frame;
}

TEST(WakePacket, IsSixFfBytesAndSixteenCopiesOfTheAddressAnywhere) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> frame;
    bool found;
  };
  std::vector<std::uint8_t> one_wrong = WakePacket(kStation);
  // The index is 6 + 90 + 5 = 101, the final byte of the packet, so only a comparison of the whole
  // length notices the change.
  one_wrong[6 + 15 * 6 + 5] = 0x31;  // the last byte of the sixteenth copy
  std::vector<std::uint8_t> short_sync = WakePacket(kStation, 16, 5);
  std::vector<std::uint8_t> cut = WakePacket(kStation);
  cut.pop_back();
  const std::vector<Case> cases = {
      {"alone, 102 bytes", WakePacket(kStation), true},
      {"after the header", Frame(WakePacket(kStation)), true},
      {"deep in the payload", Frame(WakePacket(kStation), 301), true},
      {"after seven 0xFF", Frame(WakePacket(kStation, 16, 7)), true},
      {"seventeen copies", Frame(WakePacket(kStation, 17)), true},
      {"fifteen copies", Frame(WakePacket(kStation, 15)), false},
      {"five 0xFF", short_sync, false},
      {"a byte wrong", Frame(one_wrong), false},
      {"another address", Frame(WakePacket(kOther)), false},
      {"101 bytes of it", cut, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ContainsWakePacket(c.frame, kStation), c.found) << c.name;
  }
  EXPECT_EQ(kWakePacketBytes, 102u);
}

class ArmedControllerTest : public ::testing::Test {
 protected:
  // The callback is set in the constructor body, when pme_assertions_ already holds its initial 0.
  // It counts assertions, not packets.
  ArmedControllerTest() : controller_(clock_, TarvoPciBoard{.station_address = kStation}) {
    controller_.OnPme([this] { ++pme_assertions_; });
  }

  // Offset 0x12 selects the register and offset 0x10 carries its value, so the order of the two
  // writes matters. Bcr shares the same selector but passes the value through 0x16.
  void Csr(std::uint16_t number, std::uint16_t value) {
    core().WindowWrite(0x12, 2, number);
    core().WindowWrite(0x10, 2, value);
  }
  void Bcr(std::uint16_t number, std::uint16_t value) {
    core().WindowWrite(0x12, 2, number);
    core().WindowWrite(0x16, 2, value);
  }
  // The arming as the driver does it: the controller stopped, the PROM words into CSR12 to
  // CSR14, CSR15, BCR7, CSR4, CSR5, then STRT alone.
  void Arm(std::uint16_t csr4 = 0x1115) {
    Csr(0, 0x0004);
    // The station address is read from window offsets 0, 2 and 4 as little-endian words. For
    // kStation they are 0x0000, 0x10E8 and 0x3020, the values that NotArmedNoWatch writes by hand.
    for (std::uint16_t word = 0; word < 3; ++word) {
      Csr(static_cast<std::uint16_t>(12 + word),
          static_cast<std::uint16_t>(core().WindowRead(2 * word, 2)));
    }
    Csr(15, 0x0003);
    Bcr(7, 0x0200);
    Csr(4, csr4);
    Csr(5, 0x0022);
    Csr(0, 0x0002);
  }
  // Bit 8 is the PME enable and bit 15 the PME status, which is cleared by writing 1. Writing
  // 0x0100 therefore leaves a pending status alone.
  void EnablePme() { controller_.ConfigWrite(0x44, 2, 0x0100); }
  TarvoCore& core() { return controller_.Core(); }
  std::uint16_t Pmcsr() { return static_cast<std::uint16_t>(controller_.ConfigRead(0x44, 2)); }

  VirtualClock clock_;
  TarvoPciController controller_;
  int pme_assertions_ = 0;
};

TEST_F(ArmedControllerTest, ItsWakeUpPacketSetsPmeStatus) {
  Arm();
  EnablePme();
  ASSERT_TRUE(core().WakePacketMode());
  EXPECT_EQ(core().WakeAddress(), kStation);
  core().Receive(Frame(WakePacket(kStation)));
  EXPECT_EQ(core().WakePacketsSeen(), 1u);
  // 0x8100 is the status bit 0x8000 together with the enable bit 0x0100.
  EXPECT_EQ(Pmcsr(), 0x8100);
  EXPECT_TRUE(controller_.PmeAsserted());
  EXPECT_EQ(pme_assertions_, 1);
  ASSERT_EQ(core().ReceiveRecords().size(), 1u);
  EXPECT_EQ(core().ReceiveRecords().back().result, ReceiveResult::kWatched);
  EXPECT_TRUE(core().Complaints().empty());
}

TEST_F(ArmedControllerTest, AWakeUpPacketForAnotherAddressDoesNothing) {
  Arm();
  EnablePme();
  core().Receive(Frame(WakePacket(kOther)));
  core().Receive(Frame(WakePacket(kStation, 15)));
  EXPECT_EQ(core().WakePacketsSeen(), 0u);
  EXPECT_EQ(Pmcsr(), 0x0100);
  EXPECT_EQ(pme_assertions_, 0);
}

TEST_F(ArmedControllerTest, TheArmedAddressIsWhatCsr12To14HoldNotThePromAlone) {
  Arm();
  // The address is changed with the controller stopped, then STRT resumes the watch. CSR5 is not
  // written again, so its setting has to survive the stop.
  Csr(0, 0x0004);
  Csr(14, 0x3120);  // last two bytes 0x20, 0x31
  Csr(0, 0x0002);
  EXPECT_EQ(core().WakeAddress(), kOther);
  core().Receive(Frame(WakePacket(kStation)));
  EXPECT_EQ(core().WakePacketsSeen(), 0u);
  core().Receive(Frame(WakePacket(kOther)));
  EXPECT_EQ(core().WakePacketsSeen(), 1u);
}

TEST_F(ArmedControllerTest, WithPmeDisabledTheStatusIsSetButNothingIsAsserted) {
  Arm();
  core().Receive(Frame(WakePacket(kStation)));
  EXPECT_EQ(Pmcsr(), 0x8000);
  EXPECT_FALSE(controller_.PmeAsserted());
  EXPECT_EQ(pme_assertions_, 0);
  // Enabling PME over the pending status asserts it; clearing the status releases it.
  EnablePme();
  EXPECT_EQ(pme_assertions_, 1);
  // Writing 1 to bit 15 clears the status, and keeping bit 8 set leaves PME enabled for the next
  // packet.
  controller_.ConfigWrite(0x44, 2, 0x8100);
  EXPECT_EQ(Pmcsr(), 0x0100);
  EXPECT_FALSE(controller_.PmeAsserted());
  core().Receive(Frame(WakePacket(kStation)));
  // The count rises again only because the status was cleared in between, which released the
  // assertion.
  EXPECT_EQ(pme_assertions_, 2);
}

TEST_F(ArmedControllerTest, NotArmedNoWatch) {
  struct Case {
    std::string name;
    std::uint16_t csr5;
    std::uint16_t csr0_last;
  };
  for (const Case& c : {Case{"CSR5 without bit 1", 0x0020, 0x0002},
                        Case{"stopped after the arming", 0x0022, 0x0004}}) {
    // Each case gets a new controller, so no register value carries over from the case before.
    TarvoPciController controller(clock_, TarvoPciBoard{.station_address = kStation});
    controller.ConfigWrite(0x44, 2, 0x0100);
    TarvoCore& core = controller.Core();
    const auto csr = [&core](std::uint16_t number, std::uint16_t value) {
      core.WindowWrite(0x12, 2, number);
      core.WindowWrite(0x10, 2, value);
    };
    csr(0, 0x0004);
    csr(12, 0x0000);
    csr(13, 0x10E8);
    csr(14, 0x3020);
    csr(5, c.csr5);
    csr(0, 0x0002);
    // The first case merely repeats STRT here; the second one stops a controller that was fully
    // armed a moment earlier.
    csr(0, c.csr0_last);
    EXPECT_FALSE(core.WakePacketMode()) << c.name;
    core.Receive(Frame(WakePacket(kStation)));
    EXPECT_EQ(core.WakePacketsSeen(), 0u) << c.name;
    EXPECT_EQ(controller.ConfigRead(0x44, 2), 0x0100u) << c.name;
    ASSERT_EQ(core.ReceiveRecords().size(), 1u) << c.name;
    // The frame is still recorded, with the reason it was not taken.
    EXPECT_EQ(core.ReceiveRecords().back().result, ReceiveResult::kReceiverOff) << c.name;
  }
}

TEST_F(ArmedControllerTest, AResetEndsTheWatch) {
  Arm();
  EnablePme();
  // The read itself triggers the reset, so its value is dropped. The PME enable in configuration
  // space outlives it, as the final 0x0100 shows.
  core().WindowRead(0x14, 2);  // software reset
  EXPECT_FALSE(core().WakePacketMode());
  core().Receive(Frame(WakePacket(kStation)));
  EXPECT_EQ(core().WakePacketsSeen(), 0u);
  EXPECT_EQ(Pmcsr(), 0x0100);
}

}  // namespace
}  // namespace vr::hw
