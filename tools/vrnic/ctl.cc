#include "vrnic/ctl.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include "vrnic/answer_text.h"
#include "vrnic/client.h"
#include "vrnic/progress.h"

namespace vr::tool {

int RunCtl(const CtlOptions& options, const std::vector<std::string>& words, std::ostream& out,
           std::ostream& err) {
  Json request;
  try {
    if (words.size() == 1 && !words[0].empty() && words[0].front() == '{') {
      auto parsed = RequestFromLine(words[0]);
      if (!parsed) throw ProtocolError("an empty request");
      request = *parsed;
    } else {
      request = RequestFromWords(words);
    }
  } catch (const std::exception& error) {
    fmt::print(err, "vrnic ctl: {}\n", error.what());
    return 1;
  }
  ProgressLine progress(err, request.value("cmd", ""));
  // Progress lines are asked for always: shown on a terminal, they also tell the time limit
  // that a long command is still at work.
  request["progress"] = true;
  Json answer;
  try {
    ProtocolClient client(options.socket, options.timeout);
    answer = client.Request(request, progress.Sink());
  } catch (const std::exception& error) {
    progress.Done();
    fmt::print(err, "vrnic ctl: {}\n", error.what());
    return 2;
  }
  progress.Done();
  if (options.json) {
    fmt::print(out, "{}\n", answer.dump());
  } else if (answer.value("ok", false)) {
    fmt::print(out, "{}", AnswerText(answer));
  }
  if (!answer.value("ok", false)) {
    fmt::print(err, "vrnic ctl: {}\n", answer.value("error", "the request failed"));
    return 1;
  }
  return 0;
}

}  // namespace vr::tool
