// Random interrupt delivery inside a handler: the seeded coin is drawn at every register
// access the handler makes, whether a line is up then or not, so that where the interrupt
// comes depends only on the seed and the handler's accesses. Checked against the coin drawn
// by hand from the same seed.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "driver/initialized_adapter.h"

namespace vr::test {
namespace {

constexpr std::uint16_t kRint = 0x0400;

// The coin as the delivery draws it: xorshift32 from the seed, heads below `chance`.
class Coin {
 public:
  explicit Coin(std::uint32_t seed) : state_(seed == 0 ? 1 : seed) {}
  bool Heads(double chance) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return static_cast<double>(state_) / 4294967296.0 < chance;
  }

 private:
  std::uint32_t state_;
};

bool IsRegisterRoutine(const char* service) {
  return std::strncmp(service, "READ_REGISTER_", 14) == 0 ||
         std::strncmp(service, "WRITE_REGISTER_", 15) == 0;
}

TEST(RandomDelivery, TheCoinIsDrawnAtEveryAccessOfAHandlerWithALineUpOrNot) {
  constexpr std::uint32_t kSeed = 7;
  constexpr double kChance = 0.25;
  constexpr int kQuietReads = 5;  // CSR reads of the handler before the line rises
  std::unique_ptr<Machine> machine = BootMachine(PciMachine({0x10}));
  ndis::MiniportBlock& block = machine->AddAdapterInstance("VRNICm41", PciAt(1));
  ASSERT_EQ(Initialize(*machine, block), NDIS_STATUS_SUCCESS);
  machine->Ndis().SetInterruptDelivery(
      {.at_every_access = false, .seed = kSeed, .chance = kChance});
  TARVO_ADAPTER* adapter = &RecordOf(block);
  hw::TarvoCore& core = machine->PciController(0).Core();

  // The handler's register accesses in order, until the first of the ISR's.
  unsigned handler_accesses = 0;
  bool isr_seen = false;
  machine->OnHostCall([&](const char* service) {
    if (isr_seen || !IsRegisterRoutine(service)) return;
    if (machine->Kernel().CurrentIrql() >= kernel::Irql::Device) {
      isr_seen = true;
    } else {
      ++handler_accesses;
    }
  });
  const std::uint64_t delivered = machine->Ndis().InterruptsDelivered();
  unsigned quiet_accesses = 0;
  {
    ndis::NdisLibrary::DriverCall call(machine->Ndis(), kernel::Irql::Dispatch);
    for (int i = 0; i < kQuietReads; ++i) DRIVER_ROUTINE(*machine, TarvoReadCsr)(adapter, 4);
    EXPECT_EQ(machine->Ndis().InterruptsDelivered(), delivered) << "no line was up";
    quiet_accesses = handler_accesses;
    core.RaiseCsr0Flags(kRint);
    for (int i = 0; i < 100 && !isr_seen; ++i) DRIVER_ROUTINE(*machine, TarvoReadCsr)(adapter, 4);
    EXPECT_EQ(machine->Ndis().InterruptsDelivered(), delivered + 1);
  }
  machine->OnHostCall({});
  ASSERT_TRUE(isr_seen);
  ASSERT_GT(quiet_accesses, 0u);

  // One coin per access from the first; the interrupt comes after the first access with the
  // line up whose coin is heads.
  Coin coin(kSeed);
  unsigned expected = 0;
  for (unsigned access = 1; expected == 0; ++access) {
    if (coin.Heads(kChance) && access > quiet_accesses) expected = access;
  }
  EXPECT_EQ(handler_accesses, expected) << quiet_accesses << " accesses before the line rose";

  TakeDown(*machine, block);
  ExpectCleanRun(*machine);
}

}  // namespace
}  // namespace vr::test
