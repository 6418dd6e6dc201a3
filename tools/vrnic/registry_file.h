// Registry files: the adapters' parameters in the Windows registry editor's export format, the
// same file one would import on a real machine.
//
//   REGEDIT4                                  (or: Windows Registry Editor Version 5.00)
//
//   ; comment
//   [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\VRNICm41\Parameters]
//   "SlotNumber"=dword:00000001
//   "BUS_TO_SCAN"="PCI"
//   "PriorityKey01"="3 17 5004 0 10.0.0.2 5"
//   "NetworkAddress"=-                        (deletes the value)
//
// Every key is an adapter instance's Parameters key; the instance is the service name in it
// (VRNICm41 above), matched without regard to case. Values: "string" (escapes \\ and \"),
// dword:XXXXXXXX, hex:bb,bb,... (REG_BINARY), hex(1): (REG_SZ), hex(3): (REG_BINARY),
// hex(4): (REG_DWORD, little-endian), and - to delete; hex values may continue over lines
// ending in a backslash. The key's default value (@=) is read and ignored: the driver reads
// named values only. Other value types, key deletion ([-...]) and other keys are refused.
//
// Encodings: UTF-16LE with a byte-order mark (as the registry editor writes version 5 files),
// UTF-8 with or without a mark, and otherwise the Windows-1252 code page of REGEDIT4 files.
// Lines end in CR LF, LF or CR.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ndis/registry_value.h"
#include "vrnic/builtin_machine.h"

namespace vr::tool {

// One value line: `value` set under `name`, or, without a value, `name` deleted.
struct RegistryChange {
  std::string name;
  std::optional<ndis::RegistryValue> value;
};

// One [key] section of the file, with the line it starts on.
struct RegistryKey {
  std::string instance;
  std::size_t line = 0;
  std::vector<RegistryChange> changes;
};

// Parses a whole file's bytes; `source` names the file in errors. Every mistake throws an
// InputFileError "SOURCE:LINE:COLUMN: what".
std::vector<RegistryKey> ParseRegistryFile(std::string_view bytes, const std::string& source);

// Reads and parses `file`.
std::vector<RegistryKey> ReadRegistryFile(const std::filesystem::path& file);

// Applies the keys' changes in order, to the instance of the same name (ignoring case); an
// instance the description does not have is added after the others.
void ApplyRegistryKeys(MachineDescription& description, const std::vector<RegistryKey>& keys);

}  // namespace vr::tool
