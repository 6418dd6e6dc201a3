// Register windows as the kernel maps them: a host that maps and unmaps windows for a long
// time (an adapter initialized and halted thousands of times) never runs out of the
// reserved range, and a window mapped anew never overlaps one still mapped.
#include <gtest/gtest.h>

#include <cstdint>

#include "machine/machine.h"

namespace vr {
namespace {

TEST(RegisterWindow, MappingAndUnmappingThousandsOfTimesNeverRunsOut) {
  Machine machine(MachineSpec{});
  kernel::Kernel& k = machine.Kernel();
  constexpr std::uint64_t kWindow = 0xFEB01000;
  constexpr std::uint32_t kLength = 0x20;
  void* held = k.MapIoSpace(0xFEB02000, kLength);
  ASSERT_NE(held, nullptr);
  const auto held_at = reinterpret_cast<std::uintptr_t>(held);
  for (int cycle = 0; cycle < 5000; ++cycle) {
    void* window = k.MapIoSpace(kWindow, kLength);
    ASSERT_NE(window, nullptr) << "mapping " << cycle << " failed";
    const auto at = reinterpret_cast<std::uintptr_t>(window);
    ASSERT_TRUE(at + kLength <= held_at || at >= held_at + kLength)
        << "mapping " << cycle << " overlaps the window still mapped";
    ASSERT_TRUE(k.UnmapIoSpace(window, kLength, "NdisMUnmapIoSpace"));
  }
  EXPECT_EQ(k.Mappings(), 1u);
  EXPECT_TRUE(k.UnmapIoSpace(held, kLength, "NdisMUnmapIoSpace"));
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
}

}  // namespace
}  // namespace vr
