// Adapters brought up through the host the way NDIS brings them up (the driver's initialize
// handler), and the names the initialization suites read them by.
//
// An adapter that initialized successfully is taken down by TakeDown: the host halts it
// through the driver's halt handler and checks that the adapter holds nothing any more.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/driver_harness.h"

namespace vr::test {

using AdapterTableType = PTARVO_ADAPTER[TARVO_MAX_ADAPTERS];
using ResourceTableType = TARVO_RESOURCE_ENTRY[TARVO_MAX_ADAPTERS];

inline AdapterTableType& AdapterTableOf(Machine& machine) {
  return machine.Driver().Data<AdapterTableType>("AdapterTable");
}
inline ResourceTableType& ResourceTableOf(Machine& machine) {
  return machine.Driver().Data<ResourceTableType>("ResourceTable");
}
inline std::size_t Claims(Machine& machine) {
  std::size_t taken = 0;
  for (const auto& entry : ResourceTableOf(machine)) taken += entry.IoBase != 0;
  return taken;
}
inline std::size_t AdaptersEntered(Machine& machine) {
  std::size_t entered = 0;
  for (PTARVO_ADAPTER adapter : AdapterTableOf(machine)) entered += adapter != nullptr;
  return entered;
}

// The record of an initialized adapter: the context it gave NdisMSetAttributesEx.
inline TARVO_ADAPTER& RecordOf(ndis::MiniportBlock& block) {
  return *static_cast<PTARVO_ADAPTER>(block.Context());
}

// A machine with one PCI controller per revision, in devices 1, 2, ...
inline MachineSpec PciMachine(std::initializer_list<std::uint8_t> revisions) {
  MachineSpec spec;
  std::uint8_t device = 1;
  for (std::uint8_t revision : revisions) {
    spec.pci.push_back(PciSlot{.device = device++, .board = {.revision = revision}});
  }
  return spec;
}

// Parameters that make discovery take the PCI function at `slot`.
inline ndis::ParameterSet PciAt(
    ULONG slot,
    std::initializer_list<std::pair<const std::string, ndis::RegistryValue>> more = {}) {
  ndis::ParameterSet parameters = Parameters(more);
  parameters.Set("SlotNumber", Dword(slot));
  parameters.Set("BusType", Dword(5));
  parameters.Set("BUS_TO_SCAN", Sz("PCI"));
  return parameters;
}

inline NDIS_STATUS Initialize(Machine& machine, ndis::MiniportBlock& block,
                              std::vector<NDIS_MEDIUM> media = {NdisMedium802_3},
                              UINT* selected = nullptr) {
  return machine.Ndis().InitializeMiniport(block, std::move(media), selected);
}

// Takes an initialized adapter down the way NDIS does: the host's halt, which drops the
// protocol binding, runs the driver's halt handler and checks what the adapter still holds.
inline void TakeDown(Machine& machine, ndis::MiniportBlock& block) {
  machine.Ndis().HaltMiniport(block);
}

// `length` bytes of RAM at `physical`, as the controller reads them.
inline std::vector<std::uint8_t> RamBytes(Machine& machine, std::uint64_t physical,
                                          std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  machine.Ram().Read(physical, bytes);
  return bytes;
}

}  // namespace vr::test
