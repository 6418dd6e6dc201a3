// `vrnic ctl --socket PATH COMMAND...`: sends one request to `vrnic serve` and prints its
// answer, as text or (with --json) as the answer's JSON line.
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vr::tool {

struct CtlOptions {
  std::filesystem::path socket;
  bool json = false;
  std::chrono::milliseconds timeout{30'000};
};

// `words` is the command as words (`query VRNICm41 OID_GEN_LINK_SPEED`), one JSON object, or
// "-": every line of standard input is a request (as in a script), all over one connection,
// the first failing one ending the run.
// Returns 0 when the request succeeded, 1 when it was answered with an error, 2 when the
// server could not be reached or stopped answering.
int RunCtl(const CtlOptions& options, const std::vector<std::string>& words, std::ostream& out,
           std::ostream& err);

}  // namespace vr::tool
