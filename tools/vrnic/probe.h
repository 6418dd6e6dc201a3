// `vrnic probe`: boots a machine, loads the driver and shows what its registration and, for
// each adapter instance, its configuration reading and device discovery found.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

#include "vrnic/builtin_machine.h"

namespace vr::tool {

struct ProbeOptions {
  std::filesystem::path driver_image;
  bool windows9x = false;
  std::optional<std::filesystem::path> machine_file;  // instead of the built-in machine
  std::vector<std::filesystem::path> registry_files;  // parameters applied in order
  bool json = false;  // one JSON document instead of the printed lines
};

// Returns the process exit status: 0 when the driver loaded and the run stayed clean.
int RunProbe(const ProbeOptions& options, std::ostream& out);

}  // namespace vr::tool
