// `vrnic probe`: boots a machine, loads the driver and shows what its registration and, for
// each adapter instance, its configuration reading and device discovery found.
#pragma once

#include <filesystem>
#include <ostream>

#include "vrnic/builtin_machine.h"

namespace vr::tool {

struct ProbeOptions {
  std::filesystem::path driver_image;
  bool windows9x = false;
};

// Returns the process exit status: 0 when the driver loaded and the run stayed clean.
int RunProbe(const ProbeOptions& options, std::ostream& out);

}  // namespace vr::tool
