// Register windows as the kernel maps them: a host that maps and unmaps windows for a long
// time (an adapter initialized and halted thousands of times) never runs out of the
// reserved range, and a window mapped anew never overlaps one still mapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "controller/tarvo_core.h"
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

// Each register access finds its own window among several, reaches the bus at the
// physical address it stands for, and an access that is not wholly inside a live window is
// a violation that reaches nothing.
TEST(RegisterWindow, AccessesFindTheirWindowAmongSeveral) {
  Machine machine(MachineSpec{});
  kernel::Kernel& k = machine.Kernel();
  auto* a = static_cast<std::uint8_t*>(k.MapIoSpace(0xFEB01000, 0x20));
  auto* b = static_cast<std::uint8_t*>(k.MapIoSpace(0xFEB02010, 0x20));  // 0x10 into its page
  auto* one = static_cast<std::uint8_t*>(k.MapIoSpace(0xFEB03000, 1));   // narrower than a word
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(one, nullptr);
  struct Case {
    const char* what;
    const std::uint8_t* address;
    unsigned width;
    std::optional<std::uint64_t> physical;  // empty: a violation
  };
  const Case cases[] = {
      {"RDP of the first", a + 0x10, 2, 0xFEB01010},
      {"last byte of the first", a + 0x1F, 1, 0xFEB0101F},
      {"last word of the second", b + 0x1E, 2, 0xFEB0202E},
      {"first byte of the second", b, 1, 0xFEB02010},
      {"across the first's end", a + 0x1F, 2, std::nullopt},
      {"just past the first", a + 0x20, 1, std::nullopt},
      {"in the second's page before it", b - 2, 2, std::nullopt},
      {"below the reserved range", a - 0x100000, 2, std::nullopt},
      {"past the reserved range", a + kernel::Kernel::kReservedBytes, 2, std::nullopt},
      {"last dword of the first", a + 0x1C, 4, 0xFEB0101C},
      {"a dword across the second's end", b + 0x1D, 4, std::nullopt},
      {"a dword just before the second", b - 1, 4, std::nullopt},
      {"the byte of a one-byte window", one, 1, 0xFEB03000},
      {"a word at a one-byte window", one, 2, std::nullopt},
      {"a dword at a one-byte window", one, 4, std::nullopt},
  };
  const std::vector<std::string>& violations = machine.Checks().Violations();
  for (const Case& c : cases) {
    const std::size_t before = violations.size();
    machine.Bus().StartRecording();
    const std::uint32_t value = k.ReadRegister(c.address, c.width, "READ_REGISTER_USHORT");
    const std::vector<hw::BusAccess> trace = machine.Bus().StopRecording();
    const std::uint32_t all_ones = c.width == 1 ? 0xFFu : c.width == 2 ? 0xFFFFu : 0xFFFFFFFFu;
    EXPECT_EQ(value, all_ones) << c.what;  // nothing decodes there
    if (c.physical) {
      EXPECT_EQ(violations.size(), before) << c.what << ": " << machine.Checks().Report();
      ASSERT_EQ(trace.size(), 1u) << c.what;
      EXPECT_EQ(trace[0].address, *c.physical) << c.what;
    } else {
      ASSERT_EQ(violations.size(), before + 1) << c.what;
      EXPECT_NE(violations.back().find("not inside a mapped register window"), std::string::npos)
          << c.what << ": " << violations.back();
      EXPECT_TRUE(trace.empty()) << c.what;
    }
  }

  ASSERT_TRUE(k.UnmapIoSpace(a, 0x20, "NdisMUnmapIoSpace"));
  std::size_t before = violations.size();
  k.WriteRegister(a + 0x12, 2, 0x0004, "WRITE_REGISTER_USHORT");
  EXPECT_EQ(violations.size(), before + 1) << "the first window is gone";
  before = violations.size();
  k.WriteRegister(b + 0x12, 2, 0x0004, "WRITE_REGISTER_USHORT");
  EXPECT_EQ(violations.size(), before) << machine.Checks().Report();
  EXPECT_TRUE(k.UnmapIoSpace(b, 0x20, "NdisMUnmapIoSpace"));
  EXPECT_TRUE(k.UnmapIoSpace(one, 1, "NdisMUnmapIoSpace"));
}

// A window reaches its controller straight once it has been used, and still sees every
// change of the bus's decoding at the very next access: BAR1 moved, memory space switched
// off and on. Its accesses are in the bus trace as before.
TEST(RegisterWindow, AWindowUsedBeforeSeesTheBarMovedAndTheMemorySpaceSwitched) {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{});
  Machine machine(spec);
  kernel::Kernel& k = machine.Kernel();
  hw::TarvoCore& core = machine.PciController(0).Core();
  const hw::PciAddress slot{0, spec.pci[0].device, 0};
  const std::uint32_t base = machine.PciResources(0).memory_base;
  auto* window = static_cast<std::uint8_t*>(k.MapIoSpace(base, 0x20));
  ASSERT_NE(window, nullptr);
  k.WriteRegister(window + 0x12, 2, 0x0005, "WRITE_REGISTER_USHORT");  // RAP
  EXPECT_EQ(k.ReadRegister(window + 0x12, 2, "READ_REGISTER_USHORT"), 0x0005u);

  machine.Bus().PciConfigWrite(slot, 0x14, 4, base + 0x1000);  // BAR1 moved
  EXPECT_EQ(k.ReadRegister(window + 0x12, 2, "READ_REGISTER_USHORT"), 0xFFFFu);
  k.WriteRegister(window + 0x12, 2, 0x0007, "WRITE_REGISTER_USHORT");
  EXPECT_EQ(core.Rap(), 5u) << "a write nothing decodes is dropped";
  auto* moved = static_cast<std::uint8_t*>(k.MapIoSpace(base + 0x1000, 0x20));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(k.ReadRegister(moved + 0x12, 2, "READ_REGISTER_USHORT"), 0x0005u);

  const std::uint32_t command = machine.Bus().PciConfigRead(slot, 0x04, 2);
  machine.Bus().PciConfigWrite(slot, 0x04, 2, command & ~0x0002u);  // memory space off
  EXPECT_EQ(k.ReadRegister(moved + 0x12, 2, "READ_REGISTER_USHORT"), 0xFFFFu);
  k.WriteRegister(moved + 0x12, 2, 0x0007, "WRITE_REGISTER_USHORT");
  EXPECT_EQ(core.Rap(), 5u);
  machine.Bus().PciConfigWrite(slot, 0x04, 2, command);
  machine.Bus().StartRecording();
  k.WriteRegister(moved + 0x12, 2, 0x0007, "WRITE_REGISTER_USHORT");
  EXPECT_EQ(k.ReadRegister(moved + 0x12, 2, "READ_REGISTER_USHORT"), 0x0007u);
  EXPECT_EQ(k.ReadRegister(window + 0x12, 2, "READ_REGISTER_USHORT"), 0xFFFFu);
  const std::vector<hw::BusAccess> trace = machine.Bus().StopRecording();
  using Kind = hw::BusAccess::Kind;
  const std::vector<hw::BusAccess> expected = {
      {Kind::MemoryWrite, base + 0x1012u, 2, 0x0007},
      {Kind::MemoryRead, base + 0x1012u, 2, 0x0007},
      {Kind::MemoryRead, base + 0x12u, 2, 0xFFFF},
  };
  EXPECT_EQ(trace, expected);
  EXPECT_TRUE(machine.Checks().Clean()) << machine.Checks().Report();
  EXPECT_TRUE(k.UnmapIoSpace(window, 0x20, "NdisMUnmapIoSpace"));
  EXPECT_TRUE(k.UnmapIoSpace(moved, 0x20, "NdisMUnmapIoSpace"));
}

}  // namespace
}  // namespace vr
