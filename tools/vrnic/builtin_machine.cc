/*
 * Builds two fixed machine descriptions out of constants: a mixed one whose title and Windows flag
 * follow a parameter, and one with priority rules for a full run. Hardware goes into `spec`, and
 * the parameters of the adapter instances go into `adapters`. Nothing but numbers ties the two
 * together: an instance's SlotNumber names the `device` of a PciSlot. One rule table feeds both
 * the PriorityKey parameters and the span given to callers, so the two can't drift apart.
 */
#include "vrnic/builtin_machine.h"

#include <fmt/format.h>

namespace vr::tool {

namespace {

ndis::RegistryValue Dword(std::uint32_t value) {
  return ndis::RegistryValue::Dword(value);
}
ndis::RegistryValue Sz(std::string_view text) {
  return ndis::RegistryValue::String(text);
}

}  // namespace

MachineDescription BuiltinMachine(bool windows9x) {
  MachineDescription machine;
  machine.title = windows9x ? "built-in machine, Windows 9x" : "built-in machine, Windows NT 4.0";
  machine.spec.windows9x = windows9x;
  machine.spec.pci = {
      PciSlot{.device = 1,
              .board = {.revision = 0x26, .station_address = {0x00, 0x00, 0xE8, 0x01, 0x26, 0x01}}},
      PciSlot{.device = 2,
              .board = {.revision = 0x12, .station_address = {0x00, 0x00, 0xE8, 0x02, 0x12, 0x02}}},
  };
  machine.spec.legacy = {
      hw::LegacyBoard{.kind = hw::LegacyBoardKind::Isa,
                      .io_base = 0x300,
                      .station_address = {0x00, 0x00, 0xE8, 0x03, 0x00, 0x03}},
  };
  // VRNICm44 repeats the SlotNumber of VRNICm41, so two instances claim device 1. The clash
  // belongs to this machine; keep it when renumbering slots.
  machine.adapters = {
      {"VRNICm41",
       ndis::ParameterSet{{"SlotNumber", Dword(1)}, {"BusType", Dword(5)}, {"FDUP", Dword(0)}}},
      {"VRNICm42", ndis::ParameterSet{{"SlotNumber", Dword(2)},
                                      {"BusType", Dword(5)},
                                      {"BUS_TO_SCAN", Sz("PCI")},
                                      {"FDUP", Dword(2)},
                                      {"BUSTIMER", Dword(8)},
                                      {"NetworkAddress", Sz("02E800000042")}}},
      {"VRNICm43", ndis::ParameterSet{{"BUS_TO_SCAN", Sz("ISA")}, {"Interrupt", Dword(5)}}},
      {"VRNICm44",
       ndis::ParameterSet{
           {"SlotNumber", Dword(1)}, {"BusType", Dword(5)}, {"BUS_TO_SCAN", Sz("PCI")}}},
  };
  return machine;
}

namespace {

// An entry's position gives its PriorityKey number, so inserting one renumbers those behind it.
// The last number of a text is the priority that its meaning shows after the arrow; change both
// together.
constexpr BuiltinRule kBuiltinRules[] = {
    {"2 2054 FFFFFFFFFFFF 6", "ARP to the broadcast address -> 6"},
    {"3 17 5004 0 10.0.0.2 5", "UDP to 10.0.0.2 port 5004, any source port -> 5"},
    {"3 6 80 0 10.0.0.0 3", "TCP to port 80, any host -> 3"},
    {"3 1 0 0 10.0.0.0 2", "ICMP, any host -> 2"},
};

constexpr unsigned kRunWireMbps = 100;

ndis::ParameterSet RunParameters(std::uint32_t slot) {
  ndis::ParameterSet parameters{
      {"SlotNumber", Dword(slot)}, {"BusType", Dword(5)}, {"Priority8021p", Dword(1)}};
  // The index counts from 0 and the names from 1, padded to two digits: the first rule becomes
  // PriorityKey01, the fourth PriorityKey04.
  for (std::size_t i = 0; i < std::size(kBuiltinRules); ++i) {
    parameters.Set(fmt::format("PriorityKey{:02}", i + 1), Sz(kBuiltinRules[i].text));
  }
  return parameters;
}

}  // namespace

std::span<const BuiltinRule> BuiltinRules() {
  return kBuiltinRules;
}

MachineDescription BuiltinRunMachine(bool wire_each) {
  MachineDescription machine;
  machine.title = "built-in machine, Windows NT 4.0";
  hw::TarvoPciBoard with_phy{.revision = 0x26,
                             .station_address = {0x00, 0x00, 0xE8, 0x01, 0x26, 0x01},
                             .board_id = 0x0000,
                             .phys = {hw::PhySpec{}}};
  hw::TarvoPciBoard without_phy{.revision = 0x10,
                                .station_address = {0x00, 0x00, 0xE8, 0x02, 0x10, 0x02}};
  machine.spec.wires = {WireSpec{.mbps = kRunWireMbps}};
  // The second board below uses wire index 1 under this same condition; if the two came apart, the
  // index would point past the list.
  if (wire_each) machine.spec.wires.push_back(WireSpec{.mbps = kRunWireMbps});
  machine.spec.pci = {
      PciSlot{.device = 1, .board = with_phy, .wire = 0},
      PciSlot{.device = 2, .board = without_phy, .wire = wire_each ? 1u : 0u},
  };
  machine.adapters = {{"VRNICm41", RunParameters(1)}, {"VRNICm42", RunParameters(2)}};
  return machine;
}

}  // namespace vr::tool
