// The adapters the reliability campaigns run on: each PCI variant (chosen by the board's
// revision; the variant-6 board carries its MII PHY), and a PnP, a VESA and an ISA board,
// each on a Windows NT and a Windows 9x host. One table, so that every campaign covers the
// same ground.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/driver_harness.h"

namespace vr::test {

enum class Host { kNt, kWin9x };

struct AdapterKind {
  std::string name;
  bool pci = true;
  std::uint8_t revision = 0;  // PCI
  hw::LegacyBoardKind board = hw::LegacyBoardKind::Isa;
  const char* bus_to_scan = "PCI";
};

inline constexpr std::uint16_t kCampaignLegacyIoBase = 0x300;
inline constexpr std::uint32_t kCampaignLegacyWindow = 0xD8000;
inline constexpr std::uint8_t kCampaignPciDevice = 1;
inline constexpr std::uint8_t kCampaignLegacyInterrupt = 10;

inline const std::vector<AdapterKind>& AdapterKinds() {
  static const std::vector<AdapterKind> kinds = {
      {.name = "Pci4", .revision = 0x12},
      {.name = "Pci5", .revision = 0x16},
      {.name = "Pci6", .revision = 0x20},
      {.name = "Pci7", .revision = 0x10},
      {.name = "Pnp", .pci = false, .board = hw::LegacyBoardKind::Pnp, .bus_to_scan = "PNP"},
      {.name = "Vesa", .pci = false, .board = hw::LegacyBoardKind::Vesa, .bus_to_scan = "VESA"},
      {.name = "Isa", .pci = false, .board = hw::LegacyBoardKind::Isa, .bus_to_scan = "ISA"},
  };
  return kinds;
}

inline MachineSpec MachineFor(const AdapterKind& kind, Host host) {
  MachineSpec spec;
  spec.windows9x = host == Host::kWin9x;
  if (kind.pci) {
    hw::TarvoPciBoard board{.revision = kind.revision};
    if (kind.revision == 0x20) {
      board = hw::Board5302();
    }
    spec.pci.push_back(PciSlot{.device = kCampaignPciDevice, .board = board});
  } else {
    spec.legacy.push_back(hw::LegacyBoard{.kind = kind.board,
                                          .io_base = kCampaignLegacyIoBase,
                                          .interrupt_line = kCampaignLegacyInterrupt,
                                          .memory_base = kCampaignLegacyWindow});
  }
  return spec;
}

// The configuration of the campaigns' adapter instance: found where the machine has it,
// with 802.1p tagging on and three rules, so that the rule table is built too.
inline ndis::ParameterSet ParametersFor(const AdapterKind& kind) {
  ndis::ParameterSet parameters;
  parameters.Set("BUS_TO_SCAN", Sz(kind.bus_to_scan));
  if (kind.pci) {
    parameters.Set("SlotNumber", Dword(kCampaignPciDevice));
    parameters.Set("BusType", Dword(5));
  } else {
    parameters.Set("IOAddress", Dword(kCampaignLegacyIoBase));
    parameters.Set("MemoryMappedBaseAddress", Dword(kCampaignLegacyWindow));
  }
  // An ISA board's interrupt is configured; a PnP board brings its own (see AddAdapter).
  if (!kind.pci && kind.board == hw::LegacyBoardKind::Isa) {
    parameters.Set("Interrupt", Dword(kCampaignLegacyInterrupt));
  }
  parameters.Set("Priority8021p", Dword(1));
  parameters.Set("PriorityKey01", Sz("2 2048 00A0C9112233 5"));
  parameters.Set("PriorityKey02", Sz("3 6 80 0 10.0.0.1 3"));
  parameters.Set("PriorityKey03", Sz("2 2054 FFFFFFFFFFFF 1"));
  return parameters;
}

// The campaigns' adapter instance `name` of `kind`. The system gives a PnP board the
// resources the board asked for: its interrupt line and its memory window.
inline ndis::MiniportBlock& AddAdapter(Machine& machine, const AdapterKind& kind,
                                       const std::string& name = "VRNICm41") {
  ndis::MiniportBlock& block = machine.AddAdapterInstance(name, ParametersFor(kind));
  if (!kind.pci && kind.board == hw::LegacyBoardKind::Pnp) {
    ndis::ParameterSet assigned = ParametersFor(kind);
    assigned.Set("Interrupt", Dword(kCampaignLegacyInterrupt));
    block.SetAdapterResources(ndis::ConfiguredResources(assigned));
  }
  return block;
}

inline hw::TarvoCore& CoreOf(Machine& machine, const AdapterKind& kind) {
  return kind.pci ? machine.PciController(0).Core() : machine.LegacyController(0).Core();
}

inline const char* HostName(Host host) {
  return host == Host::kNt ? "Nt" : "Win9x";
}

struct KindOnHost {
  AdapterKind kind;
  Host host;
  std::string name;
};

// Every adapter kind on every host, named "Pci4OnNt" and so on.
inline std::vector<KindOnHost> KindsOnHosts() {
  std::vector<KindOnHost> cases;
  for (const AdapterKind& kind : AdapterKinds()) {
    for (Host host : {Host::kNt, Host::kWin9x}) {
      cases.push_back({kind, host, kind.name + "On" + HostName(host)});
    }
  }
  return cases;
}

inline void PrintTo(const KindOnHost& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace vr::test
