// The machine a `vrnic` command runs: the built-in one or a machine file, with the adapters'
// parameters from registry files applied over it.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "vrnic/builtin_machine.h"

namespace vr::tool {

// The machine of `machine_file` (the built-in machine without one), then every registry file
// in order: a later value overrides an earlier one, and a registry key for an instance the
// machine does not list adds that instance. `default_windows9x` chooses the host of the
// built-in machine and of a machine file that names none. Throws InputFileError, naming the
// file, the line and what is wrong.
MachineDescription LoadMachineDescription(const std::optional<std::filesystem::path>& machine_file,
                                          const std::vector<std::filesystem::path>& registry_files,
                                          bool default_windows9x);

// Applies registry files, in order, to a description built otherwise.
void ApplyRegistryFiles(MachineDescription& description,
                        const std::vector<std::filesystem::path>& registry_files);

}  // namespace vr::tool
