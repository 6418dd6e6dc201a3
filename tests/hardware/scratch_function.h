// A PCI function for bus and configuration-space tests: an I/O BAR of 16 ports and a
// memory BAR of 4 KiB, both backed by one register file, and a count of command writes.
#pragma once

#include <array>
#include <cstdint>

#include "pci/pci_function.h"

namespace vr::hw::testing {

class ScratchFunction final : public PciFunction {
 public:
  static constexpr std::uint16_t kVendor = 0x1234;
  static constexpr std::uint16_t kDevice = 0xBEEF;

  ScratchFunction()
      : PciFunction(Identity{kVendor, kDevice, 0x07, 0x0C0330, 0x5555, 0x6666, 2, 0},
                    {Bar{Bar::Kind::Io, 16}, Bar{Bar::Kind::Memory, 4096}, Bar{},
                     Bar{Bar::Kind::Memory, 16}, Bar{}, Bar{}}) {}

  std::array<std::uint8_t, 4096> registers{};
  int command_changes = 0;
  int last_bar = -1;

 protected:
  std::uint32_t BarRead(int bar, std::uint32_t offset, unsigned width) override {
    last_bar = bar;
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{registers[offset + i]} << (8 * i);
    return value;
  }
  void BarWrite(int bar, std::uint32_t offset, unsigned width, std::uint32_t value) override {
    last_bar = bar;
    for (unsigned i = 0; i < width; ++i) {
      registers[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }
  void CommandChanged() override { ++command_changes; }
};

}  // namespace vr::hw::testing
