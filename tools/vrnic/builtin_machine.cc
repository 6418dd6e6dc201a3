#include "vrnic/builtin_machine.h"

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

}  // namespace vr::tool
