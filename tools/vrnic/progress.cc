/*
 * Overwrites one terminal line with each progress report. The sink keeps a pointer to its
 * ProgressLine, so it must not be called once that object is destroyed.
 */
#include "vrnic/progress.h"

#include <unistd.h>

#include "vrnic/answer_text.h"

namespace vr::tool {

ProgressLine::ProgressLine(std::ostream& err, std::string command)
    : err_(err), command_(std::move(command)), shown_(::isatty(STDERR_FILENO) == 1) {}

ProgressSink ProgressLine::Sink() {
  return [this](const Json& progress) {
    if (!shown_) return;
    err_ << '\r' << ProgressText(command_, progress) << "\x1b[K" << std::flush;
    dirty_ = true;
  };
}

void ProgressLine::Done() {
  if (!dirty_) return;
  err_ << "\r\x1b[K" << std::flush;
  dirty_ = false;
}

}  // namespace vr::tool
