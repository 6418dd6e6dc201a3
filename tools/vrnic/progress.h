// Progress of a long command on a terminal: one line on stderr, rewritten in place, and
// cleared when the command ends. Nothing is written when stderr is not a terminal.
#pragma once

#include <ostream>
#include <string>

#include "vrnic/protocol.h"

namespace vr::tool {

class ProgressLine {
 public:
  ProgressLine(std::ostream& err, std::string command);
  ~ProgressLine() { Done(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Whether progress is shown at all (stderr is a terminal).
  bool Shown() const { return shown_; }
  // A sink for the protocol's progress lines (it ignores them when nothing is shown).
  ProgressSink Sink();
  // Clears the line.
  void Done();

 private:
  std::ostream& err_;
  std::string command_;
  bool shown_ = false;
  bool dirty_ = false;
};

}  // namespace vr::tool
