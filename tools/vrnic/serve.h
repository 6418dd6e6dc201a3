// `vrnic serve --socket PATH`: keeps a machine running and answers the tool's protocol on a
// Unix socket, one JSON request per line, until a `quit` request or SIGINT/SIGTERM.
#pragma once

#include <filesystem>
#include <ostream>

#include "vrnic/session.h"

namespace vr::tool {

struct ServeOptions {
  std::filesystem::path socket;
  MachineDescription description;
  SessionOptions session;
};

// Returns the process exit status: 0 when the server stopped on request with a clean
// verdict, 1 when the verifier or the models reported something, 2 when it could not start.
int RunServe(const ServeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace vr::tool
