// Readable text for the answers of the tool's protocol: tables for lists (adapters,
// registers, receives, the wire, events, requests), one line for a single result, and the
// error of a failed request on one line. `--json` prints the answer itself instead.
#pragma once

#include <string>

#include "vrnic/protocol.h"

namespace vr::tool {

// The text of an answer, ending in a newline (empty for an answer with nothing to show).
std::string AnswerText(const Json& answer);
// One line of progress, without a newline: "advance: 12.0 s of 60.0 s (20%)".
std::string ProgressText(const std::string& command, const Json& progress);

}  // namespace vr::tool
