// A Tarvo core on a bus with RAM, driven the way the driver drives it: RAP first, then the
// data port. The ring helpers lay out initialization blocks and transmit descriptors with
// the literal offsets of the documentation, not with the model's own tables, so
// that a wrong table in the model fails here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "bus/physical_memory.h"
#include "bus/sim_bus.h"
#include "clock/virtual_clock.h"
#include "controller/tarvo_core.h"

namespace vr::hw::testing {

inline constexpr MacAddress kStation{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};
inline constexpr std::size_t kRamBytes = std::size_t{32} << 20;  // above 16 MB, for 32 bits

// Literal descriptor offsets.
struct TxOffsets {
  unsigned size, address, address_bytes, status, count, error;
  int retry_count;  // -1: none
};
inline constexpr TxOffsets kTx16{8, 0, 3, 3, 4, 6, -1};
inline constexpr TxOffsets kTx32{16, 8, 4, 7, 4, 2, 0};

class TarvoDmaTest : public ::testing::Test {
 protected:
  TarvoDmaTest() : core_(clock_, BuildAddressProm({.station_address = kStation})) {
    core_.AttachBus(bus_);
  }

  void WriteCsr(std::uint16_t number, std::uint16_t value) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    core_.WindowWrite(TarvoCore::kRdp, 2, value);
  }
  std::uint16_t ReadCsr(std::uint16_t number) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    return static_cast<std::uint16_t>(core_.WindowRead(TarvoCore::kRdp, 2));
  }
  void WriteBcr(std::uint16_t number, std::uint16_t value) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    core_.WindowWrite(TarvoCore::kBdp, 2, value);
  }
  std::uint16_t ReadBcr(std::uint16_t number) {
    core_.WindowWrite(TarvoCore::kRap, 2, number);
    return static_cast<std::uint16_t>(core_.WindowRead(TarvoCore::kBdp, 2));
  }

  void Poke(std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
    ram_.Write(address, bytes);
  }
  std::vector<std::uint8_t> Peek(std::uint64_t address, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    ram_.Read(address, bytes);
    return bytes;
  }
  void Poke16(std::uint64_t address, std::uint16_t value) {
    Poke(address, {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)});
  }
  std::uint16_t Peek16(std::uint64_t address) {
    const auto bytes = Peek(address, 2);
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  }
  // CSR1 = bits 15-0, CSR2 = bits 31-16, as the driver writes them on PCI.
  void PointAtBlock(std::uint32_t address) {
    WriteCsr(2, static_cast<std::uint16_t>(address >> 16));
    WriteCsr(1, static_cast<std::uint16_t>(address));
  }

  VirtualClock clock_;
  PhysicalMemory ram_{kRamBytes};
  SimBus bus_{ram_};
  TarvoCore core_;
};

}  // namespace vr::hw::testing
