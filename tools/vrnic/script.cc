/*
 * Runs a script file against one session, a request per line, and stops at the first line that
 * fails. The whole file is read before the session is built, then the Dispatcher answers the lines
 * in order. The result is 2 when the run cannot start, 1 when a line fails or the session's final
 * check has complaints, and 0 otherwise.
 */
#include "vrnic/script.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "vrnic/answer_text.h"
#include "vrnic/progress.h"
#include "vrnic/protocol.h"

namespace vr::tool {

int RunScript(const ScriptOptions& options, std::ostream& out, std::ostream& err) {
  const std::string file = options.file.string();
  std::error_code code;
  // On Linux a directory can be opened as a stream and fails only when read, so it is caught
  // first.
  if (std::filesystem::is_directory(options.file, code)) {
    fmt::print(err, "vrnic script: cannot read {}: it is a directory\n", file);
    return 2;
  }
  std::ifstream in(options.file);
  if (!in) {
    fmt::print(err, "vrnic script: cannot read {}: {}\n", file, std::strerror(errno));
    return 2;
  }
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The loop also ends at a normal end of file; bad() singles out a read error.
  if (in.bad()) {
    fmt::print(err, "vrnic script: cannot read {}: {}\n", file, std::strerror(errno));
    return 2;
  }

  std::unique_ptr<Session> session;
  try {
    session = std::make_unique<Session>(options.description, options.session);
  } catch (const std::exception& error) {
    fmt::print(err, "vrnic script: {}\n", error.what());
    return 2;
  }
  Dispatcher dispatcher(*session);
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    const std::string& line = lines[number - 1];
    Json answer;
    std::string command;
    try {
      auto request = RequestFromLine(line);
      // A skipped line still counts, so error messages keep the file's own line numbers.
      if (!request) continue;
      command = request->is_object() ? request->value("cmd", "") : "";
      ProgressLine progress(err, command);
      if (progress.Shown() && request->is_object()) (*request)["progress"] = true;
      answer = dispatcher.Handle(*request, progress.Sink());
    } catch (const std::exception& error) {
      // Gives an exception the shape of a failed answer, so both are reported by the code below.
      answer = {{"ok", false}, {"error", error.what()}};
    }
    if (options.json) {
      fmt::print(out, "{}\n", answer.dump());
    } else if (answer.value("ok", false)) {
      fmt::print(out, "> {}\n{}", line, AnswerText(answer));
    }
    if (!answer.value("ok", false)) {
      fmt::print(err, "vrnic script: {}:{}: {}\n", file, number, answer.value("error", "failed"));
      return 1;
    }
    // Leaves the loop but not the function, so Finish still runs.
    if (dispatcher.QuitRequested()) break;
  }
  const auto complaints = session->Finish();
  if (!complaints.empty()) {
    fmt::print(err, "vrnic script: {}: the verifier and the models reported:\n", file);
    for (const auto& c : complaints) fmt::print(err, "  {}\n", c);
    return 1;
  }
  if (!options.json) fmt::print(out, "adapters halted; verifier: clean\n");
  return 0;
}

}  // namespace vr::tool
