// `vrnic script FILE`: runs a file of the tool's commands against a fresh machine, one per
// line (a JSON request, or the words `vrnic ctl` takes; blank lines and lines starting with
// '#' are skipped), printing each answer. The first failing command ends the run.
#pragma once

#include <filesystem>
#include <ostream>

#include "vrnic/session.h"

namespace vr::tool {

struct ScriptOptions {
  std::filesystem::path file;
  MachineDescription description;
  SessionOptions session;
  bool json = false;
};

// Returns 0 when every command succeeded and the verdict at the end is clean, 1 when a
// command failed or the verifier or the models reported something, 2 when the file cannot
// be read or the machine cannot start.
int RunScript(const ScriptOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vr::tool
