#include "vrnic/ctl.h"

#include <fmt/format.h>
#include <fmt/ostream.h>
#include <iostream>
#include <optional>

#include "vrnic/answer_text.h"
#include "vrnic/client.h"
#include "vrnic/progress.h"

namespace vr::tool {

namespace {

// `ctl -`: every line of the input is a request (JSON or words, as in a script), sent over
// one connection in order; the first failing one ends the run.
int RunLines(const CtlOptions& options, std::istream& in, std::ostream& out, std::ostream& err) {
  try {
    ProtocolClient client(options.socket, options.timeout);
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      std::optional<Json> request;
      try {
        request = RequestFromLine(line);
      } catch (const std::exception& error) {
        fmt::print(err, "vrnic ctl: line {}: {}\n", number, error.what());
        return 1;
      }
      if (!request) continue;
      (*request)["progress"] = true;
      ProgressLine progress(err, request->value("cmd", ""));
      const Json answer = client.Request(*request, progress.Sink());
      progress.Done();
      if (options.json) {
        fmt::print(out, "{}\n", answer.dump());
      } else if (answer.value("ok", false)) {
        fmt::print(out, "> {}\n{}", line, AnswerText(answer));
      }
      if (!answer.value("ok", false)) {
        fmt::print(err, "vrnic ctl: line {}: {}\n", number, answer.value("error", "failed"));
        return 1;
      }
    }
  } catch (const ClientError& error) {
    fmt::print(err, "vrnic ctl: {}\n", error.what());
    return 2;
  }
  return 0;
}

}  // namespace

int RunCtl(const CtlOptions& options, const std::vector<std::string>& words, std::ostream& out,
           std::ostream& err) {
  if (words.size() == 1 && words[0] == "-") return RunLines(options, std::cin, out, err);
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
