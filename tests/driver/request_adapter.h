// A running adapter that a protocol sends information requests to: one PCI controller (or
// a legacy board) brought up through the initialize handler and plugged into the wire,
// with the verbs the query and set suites use.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "driver/running_adapter.h"

namespace vr::test {

using Bytes = std::vector<std::uint8_t>;
using Mac = std::array<std::uint8_t, 6>;

inline Bytes Le32Bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}
inline std::uint32_t Le32At(const Bytes& bytes, std::size_t at) {
  return bytes.at(at) | bytes.at(at + 1) << 8 | bytes.at(at + 2) << 16 |
         static_cast<std::uint32_t>(bytes.at(at + 3)) << 24;
}

class RequestAdapter : public RunningAdapter {
 protected:
  // One PCI controller of `revision` in slot 1 with `station` in its PROM, configured with
  // `more`; the controller runs.
  void BringUp(std::uint8_t revision = 0x10,
               std::initializer_list<std::pair<const std::string, ndis::RegistryValue>> more = {},
               Mac station = {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30}) {
    MachineSpec spec = PciMachine({revision});
    spec.pci[0].board.station_address = station;
    BringUpBoard(spec.pci[0].board, PciAt(1, more));
  }

  // The same with `board` in slot 1.
  void BringUpBoard(const hw::TarvoPciBoard& board, ndis::ParameterSet parameters = PciAt(1)) {
    MachineSpec spec;
    spec.pci.push_back(PciSlot{.device = 1, .board = board});
    BootPci(spec);
    Start(std::move(parameters));
  }

  // An ISA board at I/O base 0x300 with its register window at memory 0xD8000: the rings
  // and the initialization block are in the 16-bit layout.
  void BringUpIsa() { BringUpLegacyBoard(hw::LegacyBoardKind::Isa, "ISA"); }

  // A query with a buffer of `length` bytes, each 0xCC before the call.
  ndis::InformationRequest Query(NDIS_OID oid, std::size_t length) {
    return machine_->Ndis().QueryInformation(*block_, oid, Bytes(length, kUntouched));
  }
  ndis::InformationRequest Set(NDIS_OID oid, const Bytes& value) {
    return machine_->Ndis().SetInformation(*block_, oid, value);
  }
  ndis::InformationRequest SetFilter(std::uint32_t filter) {
    return Set(OID_GEN_CURRENT_PACKET_FILTER, Le32Bytes(filter));
  }
  ndis::InformationRequest SetList(const std::vector<Mac>& addresses) {
    Bytes value;
    for (const Mac& address : addresses) value.insert(value.end(), address.begin(), address.end());
    return Set(OID_802_3_MULTICAST_LIST, value);
  }

  // MODE and LADRF as the driver left them in the initialization block, read from RAM the
  // way the controller reads them.
  std::uint16_t BlockMode() {
    Bytes mode = RamBytes(*machine_, Record().InitBlockPhysical.QuadPart, 2);
    return static_cast<std::uint16_t>(mode[0] | mode[1] << 8);
  }
  std::array<std::uint8_t, 8> BlockLadrf() {
    const bool wide = Record().BusFound == TARVO_BUS_PCI || Record().BusFound == TARVO_BUS_VESA;
    Bytes bytes = RamBytes(*machine_, Record().InitBlockPhysical.QuadPart + (wide ? 12 : 8), 8);
    std::array<std::uint8_t, 8> ladrf{};
    std::copy(bytes.begin(), bytes.end(), ladrf.begin());
    return ladrf;
  }
  // What the controller put in force at its last initialization.
  const hw::LoadedInitBlock& Loaded() {
    EXPECT_TRUE(Core().LastInitBlock().has_value());
    return *Core().LastInitBlock();
  }

  static constexpr std::uint8_t kUntouched = 0xCC;
};

}  // namespace vr::test
