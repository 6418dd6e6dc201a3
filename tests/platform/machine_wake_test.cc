// The machine woken by a controller's wake-up packet: the arming done through the bus as a
// driver does it, the packet sent by another station on the wire.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "machine/machine.h"

namespace vr {
namespace {

constexpr hw::MacAddress kFirst{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};
constexpr hw::MacAddress kSecond{0x00, 0x00, 0xE8, 0x10, 0x20, 0x44};

MachineSpec TwoAdapters() {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{.device = 3, .board = {.station_address = kFirst}});
  spec.pci.push_back(PciSlot{.device = 4, .board = {.station_address = kSecond}});
  return spec;
}

class MachineWakeTest : public ::testing::Test {
 protected:
  MachineWakeTest() : machine_(TwoAdapters()) { station_ = machine_.Wire().Attach("station", {}); }

  // Through the controller's I/O window: the PROM words into CSR12 to CSR14, CSR15, BCR7,
  // CSR4, CSR5 = 0x0022, STRT alone; then PME_En in the PCI power-management register.
  void Arm(std::size_t adapter, bool pme) {
    const std::uint16_t io = machine_.PciResources(adapter).io_base;
    hw::SimBus& bus = machine_.Bus();
    const auto port = [io](unsigned offset) { return static_cast<std::uint16_t>(io + offset); };
    const auto csr = [&](unsigned number, std::uint32_t value) {
      bus.PortWrite(port(0x12), 2, number);
      bus.PortWrite(port(0x10), 2, value);
    };
    csr(0, 0x0004);
    for (unsigned word = 0; word < 3; ++word) csr(12 + word, bus.PortRead(port(2 * word), 2));
    csr(15, 0x0003);
    bus.PortWrite(port(0x12), 2, 7);
    bus.PortWrite(port(0x16), 2, 0x0200);
    csr(4, 0x1115);
    csr(5, 0x0022);
    csr(0, 0x0002);
    if (pme) {
      const hw::PciAddress address{0, machine_.PciResources(adapter).device, 0};
      bus.PciConfigWrite(address, 0x44, 2, bus.PciConfigRead(address, 0x44, 2) | 0x0100);
    }
  }

  void SendWakePacketFor(const hw::MacAddress& address) {
    std::vector<std::uint8_t> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00,
                                       0x00, 0xE8, 0x99, 0x99, 0x99, 0x08, 0x42};
    frame.insert(frame.end(), 6, 0xFF);
    for (int i = 0; i < 16; ++i) frame.insert(frame.end(), address.begin(), address.end());
    frame.insert(frame.end(), {0x00, 0x00, 0x00, 0x00});
    machine_.Wire().Send(station_, frame);
    machine_.Clock().RunUntilIdle(10'000);
  }

  std::uint32_t Pmcsr(std::size_t adapter) {
    return machine_.Bus().PciConfigRead({0, machine_.PciResources(adapter).device, 0}, 0x44, 2);
  }

  Machine machine_;
  hw::Segment::PortId station_;
};

TEST_F(MachineWakeTest, ItsWakeUpPacketWakesTheMachineByThatAdapter) {
  Arm(0, true);
  Arm(1, true);
  SendWakePacketFor(kSecond);
  ASSERT_EQ(machine_.WakeEvents().size(), 1u);
  EXPECT_EQ(machine_.WakeEvents()[0].adapter, 1u);
  EXPECT_EQ(machine_.WakeEvents()[0].device, 4);
  EXPECT_GT(machine_.WakeEvents()[0].time, 0u);
  EXPECT_EQ(Pmcsr(0), 0x0100u);
  EXPECT_EQ(Pmcsr(1), 0x8100u);
  machine_.FinalChecks("test");
  EXPECT_TRUE(machine_.Checks().Clean()) << machine_.Checks().Report();
}

TEST_F(MachineWakeTest, APacketForAnotherAddressWakesNothing) {
  Arm(0, true);
  SendWakePacketFor(kSecond);  // adapter 1 is not armed
  SendWakePacketFor({0x00, 0x00, 0xE8, 0x10, 0x20, 0x31});
  EXPECT_TRUE(machine_.WakeEvents().empty());
  EXPECT_EQ(Pmcsr(0), 0x0100u);
  EXPECT_EQ(Pmcsr(1), 0x0000u);
}

TEST_F(MachineWakeTest, WithPmeDisabledNothingIsRecorded) {
  Arm(0, false);
  SendWakePacketFor(kFirst);
  EXPECT_TRUE(machine_.WakeEvents().empty());
  EXPECT_EQ(Pmcsr(0), 0x8000u);  // the status is set all the same
}

}  // namespace
}  // namespace vr
