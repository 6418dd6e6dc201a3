// The tool's command protocol: one JSON object per line in, one JSON object per line out,
// the same for `vrnic serve` (over its socket), `vrnic ctl` and `vrnic script`.
//
// A request names its command in "cmd" and carries the command's arguments beside it; an
// "id" of any type is echoed in the answer. An answer has "ok": true with the command's
// results, or "ok": false with "error", one line saying what was wrong. A request with
// "progress": true may be answered with progress lines ({"progress": {...}}) before its
// answer. docs/protocol.md lists every command with examples.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vrnic/session.h"

namespace vr::tool {

using Json = nlohmann::json;

// A request that cannot be carried out as asked: the message says what and where.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Hears the progress of a long command: how much is done of how much, and in what unit.
using ProgressSink = std::function<void(const Json& progress)>;

struct CommandInfo {
  const char* name;
  // Arguments in the order `RequestFromWords` takes them without a name.
  std::vector<const char*> positional;
  // Every argument the command takes (the positional ones included).
  std::vector<const char*> arguments;
  const char* summary;
};

// Every command, in the order `help` lists them.
const std::vector<CommandInfo>& Commands();

class Dispatcher {
 public:
  explicit Dispatcher(Session& session) : session_(session) {}

  // Answers one request. Never throws: every mistake in the request, and every error of
  // the session, becomes an answer with "ok": false.
  Json Handle(const Json& request, const ProgressSink& progress = {});
  // Parses one line of JSON text and answers it; text that is not a JSON object is
  // answered with an error too.
  Json HandleLine(std::string_view line, const ProgressSink& progress = {});

  // A `quit` request was answered: the server should stop.
  bool QuitRequested() const { return quit_; }

 private:
  Session& session_;
  bool quit_ = false;
};

// A request from the words a person types: the command, then its positional arguments,
// then name=value pairs (`query VRNICm41 OID_GEN_LINK_SPEED length=4`). Values that read as
// JSON (numbers, true, false, null, [lists], {objects}) are taken as such, others as text;
// a name with a dot (`parameters.FDUP=1`) sets a member of an object argument. Throws
// ProtocolError for an unknown command or too many positional words.
Json RequestFromWords(const std::vector<std::string>& words);
// One line of a script: a JSON object when it starts with '{', else words separated by
// blanks (a word in double quotes may hold blanks). Blank lines and lines starting with
// '#' are no request (an empty result).
std::optional<Json> RequestFromLine(std::string_view line);

// Bytes from hexadecimal text: pairs of digits, with ':', '-', '.', '_' or blanks allowed
// between pairs. Throws ProtocolError naming the text and the offending character.
std::vector<std::uint8_t> ParseHex(std::string_view text);
std::string Hex(std::span<const std::uint8_t> bytes);
// A station address as 00-00-E8-01-26-01.
std::string AddressText(const std::uint8_t* address);

}  // namespace vr::tool
