// Machine files: a machine description in TOML, for `vrnic --machine FILE.toml`.
//
//   title = "two adapters on Windows 9x"
//   host = "win9x"            # "nt4" or "win9x"
//   ram_mib = 32
//   wire_mbps = 10            # 10 or 100; or one [[wire]] entry (mbps = ...) per wire
//   companion_9625 = true     # Windows 9x only
//
//   [chipset]                 # the south bridge's power-management function
//   device = 7
//   function = 3
//
//   [[pci]]                   # one Tarvo controller in a PCI slot
//   device = 1
//   revision = 0x26
//   station_address = "00-00-E8-01-26-01"
//   [[pci.phy]]               # a PHY on its MII
//   address = 1
//   partner = ["10half", "10full", "100half", "100full"]
//
//   [[legacy]]                # a PnP, VESA or ISA board
//   kind = "isa"
//   io_base = 0x300
//
//   [[adapter]]               # an adapter instance of the driver and its parameters
//   name = "VRNICm41"
//   parameters = { SlotNumber = 1, BusType = 5, BUS_TO_SCAN = "PCI" }
//
// Every key and its range is in docs/machine-file.md. Unknown keys, values of the wrong type
// and values out of range are errors, told as "FILE:LINE:COLUMN: what".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "vrnic/builtin_machine.h"

namespace vr::tool {

// Parses a machine file's text; `source` names it in errors. A file that names no host gets
// a Windows 9x host when `default_windows9x` is set, Windows NT 4.0 otherwise. Every mistake
// throws an InputFileError.
MachineDescription ParseMachineFile(std::string_view text, const std::string& source,
                                    bool default_windows9x);

// Reads and parses `file`.
MachineDescription ReadMachineFile(const std::filesystem::path& file, bool default_windows9x);

}  // namespace vr::tool
