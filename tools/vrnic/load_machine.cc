/*
 * Picks the base description, from a machine file or built in, and then lets each registry file
 * change it in place. A registry file that fails to read throws out of the loop, leaving the
 * changes of the files before it in the description.
 */
#include "vrnic/load_machine.h"

#include "vrnic/machine_file.h"
#include "vrnic/registry_file.h"

namespace vr::tool {

MachineDescription LoadMachineDescription(const std::optional<std::filesystem::path>& machine_file,
                                          const std::vector<std::filesystem::path>& registry_files,
                                          bool default_windows9x) {
  MachineDescription description = machine_file ? ReadMachineFile(*machine_file, default_windows9x)
                                                : BuiltinMachine(default_windows9x);
  ApplyRegistryFiles(description, registry_files);
  return description;
}

void ApplyRegistryFiles(MachineDescription& description,
                        const std::vector<std::filesystem::path>& registry_files) {
  for (const auto& file : registry_files) ApplyRegistryKeys(description, ReadRegistryFile(file));
}

}  // namespace vr::tool
