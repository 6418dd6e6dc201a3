// An adapter brought up by hand, with the debugger's session, to the point where the shared
// memory and the controller routines can run: its configuration read, the controller found
// and claimed, the adapter's attributes set as initialization sets them, and the register
// window mapped: on PCI at the memory BAR the firmware assigned, on a legacy board at the
// board's memory base (when it has one).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/driver_harness.h"

namespace vr::test {

struct BringUpOptions {
  std::size_t pci_index = 0;  // which of the machine's PCI slots the window is mapped from
  std::string name = "VRNICm41";
};

class BroughtUpAdapter {
 public:
  BroughtUpAdapter(Machine& machine, ndis::ParameterSet parameters, BringUpOptions options = {})
      : machine_(machine),
        block_(machine.AddAdapterInstance(options.name, std::move(parameters))),
        session_(machine, block_) {
    session_.ReadConfiguration();
    discovery_code_ = session_.FindAdapter();
    if (discovery_code_ != TARVO_DISCOVERY_OK) return;
    machine.Ndis().SetAttributesEx(block_.Handle(), &Record(), 0, NDIS_ATTRIBUTE_BUS_MASTER,
                                   InterfaceType());
    if (Record().BusFound == TARVO_BUS_PCI) {
      window_ = machine.PciResources(options.pci_index).memory_base;
    } else {
      // A legacy board found at its I/O base; its window is at the board's memory base.
      for (const hw::LegacyBoard& board : machine.Spec().legacy) {
        if (board.io_base == Record().IoBaseAddress) window_ = board.memory_base;
      }
    }
    if (window_ != 0) session_.MapWindow(window_, 0x20);
  }
  ~BroughtUpAdapter() {
    // Idempotent in the driver: whatever a test freed already is not freed again.
    if (machine_.DriverLoaded()) {
      DRIVER_ROUTINE(machine_, TarvoFreeSharedMemory)(&Record());
      if (discovery_code_ == TARVO_DISCOVERY_OK) session_.ReleaseResources();
    }
  }
  BroughtUpAdapter(const BroughtUpAdapter&) = delete;
  BroughtUpAdapter& operator=(const BroughtUpAdapter&) = delete;

  ULONG DiscoveryCode() const { return discovery_code_; }
  std::uint64_t Window() const { return window_; }
  TARVO_ADAPTER& Record() { return session_.Record(); }
  TARVO_ADAPTER* operator->() { return &session_.Record(); }
  ndis::MiniportBlock& Block() { return block_; }
  Machine& Host() { return machine_; }

  // The interface type initialization gives NdisMSetAttributesEx for the bus found.
  NDIS_INTERFACE_TYPE InterfaceType() {
    switch (Record().BusFound) {
      case TARVO_BUS_PCI:
        return NdisInterfacePci;
      case TARVO_BUS_VESA:
        return NdisInterfaceEisa;
      default:
        return NdisInterfaceIsa;
    }
  }

  bool AllocateSharedMemory() {
    return DRIVER_ROUTINE(machine_, TarvoAllocateSharedMemory)(&Record()) != FALSE;
  }
  void FreeSharedMemory() { DRIVER_ROUTINE(machine_, TarvoFreeSharedMemory)(&Record()); }
  void ResetRings() { DRIVER_ROUTINE(machine_, TarvoResetRings)(&Record()); }
  void Restart(bool program_media) {
    DRIVER_ROUTINE(machine_, TarvoRestart)(&Record(), program_media ? TRUE : FALSE);
  }

  // Writes the initialization block the way initialization will, byte by byte at the
  // documented offsets: MODE 0, PADR, LADRF 0, the ring addresses with RLEN 5 and TLEN 7.
  void WriteInitBlock(const std::array<std::uint8_t, 6>& station_address) {
    auto* block = static_cast<std::uint8_t*>(Record().InitBlock);
    const std::uint32_t rdra = Record().RxRingPhysical.LowPart;
    const std::uint32_t tdra = Record().TxRingPhysical.LowPart;
    auto put32 = [](std::uint8_t* at, std::uint32_t value) {
      for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    if (Record().BusFound == TARVO_BUS_PCI || Record().BusFound == TARVO_BUS_VESA) {
      std::fill(block, block + 28, 0);
      block[2] = 0x50;
      block[3] = 0x70;
      std::copy(station_address.begin(), station_address.end(), block + 4);
      put32(block + 20, rdra);
      put32(block + 24, tdra);
    } else {
      std::fill(block, block + 24, 0);
      std::copy(station_address.begin(), station_address.end(), block + 2);
      block[16] = static_cast<std::uint8_t>(rdra);
      block[17] = static_cast<std::uint8_t>(rdra >> 8);
      block[18] = static_cast<std::uint8_t>(rdra >> 16);
      block[19] = 0xA0;
      block[20] = static_cast<std::uint8_t>(tdra);
      block[21] = static_cast<std::uint8_t>(tdra >> 8);
      block[22] = static_cast<std::uint8_t>(tdra >> 16);
      block[23] = 0xE0;
    }
  }

  // `length` bytes of RAM at `physical`, read as the controller would.
  std::vector<std::uint8_t> Ram(std::uint64_t physical, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    machine_.Ram().Read(physical, bytes);
    return bytes;
  }

 private:
  Machine& machine_;
  ndis::MiniportBlock& block_;
  AdapterUnderTest session_;
  ULONG discovery_code_ = TARVO_DISCOVERY_NOT_FOUND;
  std::uint64_t window_ = 0;
};

using ParameterList = std::vector<std::pair<std::string, ndis::RegistryValue>>;

// Parameters that make discovery take the PCI function at `slot`, and `more`.
inline ndis::ParameterSet PciAt(ULONG slot, const ParameterList& more = {}) {
  ndis::ParameterSet parameters;
  parameters.Set("SlotNumber", Dword(slot));
  parameters.Set("BusType", Dword(5));
  parameters.Set("BUS_TO_SCAN", Sz("PCI"));
  for (const auto& [name, value] : more) parameters.Set(name, value);
  return parameters;
}

inline MachineSpec PciMachine(std::uint8_t revision) {
  MachineSpec spec;
  spec.pci.push_back(PciSlot{.device = 1, .board = {.revision = revision}});
  return spec;
}

}  // namespace vr::test
