/*
 * Exchanges JSON texts with a server over a Unix stream socket, one per line in each direction.
 * The constructor connects; Request writes a line, then takes lines from ReadLine until one is an
 * answer, passing progress lines to the caller's sink. Bytes received beyond a newline wait in
 * `pending_` for the next read, so one connection can serve several requests in turn.
 */
#include "vrnic/client.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vr::tool {

ProtocolClient::ProtocolClient(std::filesystem::path socket, std::chrono::milliseconds timeout)
    : path_(std::move(socket)), timeout_(timeout) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string text = path_.string();
  // The path needs room for its terminating NUL too, so a text exactly as long as the array is
  // already refused.
  if (text.size() >= sizeof address.sun_path) {
    throw ClientError(fmt::format("socket path {} is too long ({} bytes, at most {})", text,
                                  text.size(), sizeof address.sun_path - 1));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw ClientError(fmt::format("cannot make a socket: {}", std::strerror(errno)));
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may overwrite errno, so the reason is saved first. The destructor doesn't run when a
    // constructor throws, hence the close here.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw ClientError(
        fmt::format("cannot connect to {}: {} (is `vrnic serve --socket {}` running?)", text,
                    std::strerror(error), text));
  }
}

ProtocolClient::~ProtocolClient() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ProtocolClient::ReadLine() {
  for (;;) {
    // One recv may bring several lines or part of one, so the leftovers are searched before
    // waiting. With "a\nb" pending this returns "a" and keeps "b".
    const auto newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    pollfd p{fd_, POLLIN, 0};
    // The whole limit applies to each wait for more bytes, so it also starts over after a partial
    // line or a signal.
    const int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0)
      throw ClientError(fmt::format("waiting for {}: {}", path_.string(), std::strerror(errno)));
    if (ready == 0) {
      throw ClientError(
          fmt::format("no answer from {} within {} ms", path_.string(), timeout_.count()));
    }
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw ClientError(fmt::format("reading from {}: {}", path_.string(), std::strerror(errno)));
    }
    if (n == 0) {
      throw ClientError(
          fmt::format("the server at {} closed the connection before answering", path_.string()));
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
}

Json ProtocolClient::Request(const Json& request, const ProgressSink& progress) {
  std::string line = request.dump() + "\n";
  std::size_t sent = 0;
  // send may take just part of the line, so the rest is sent in further rounds. MSG_NOSIGNAL turns
  // a closed connection into an error here instead of a SIGPIPE.
  while (sent < line.size()) {
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw ClientError(fmt::format("sending to {}: {}", path_.string(), std::strerror(errno)));
    }
    sent += static_cast<std::size_t>(n);
  }
  for (;;) {
    const std::string text = ReadLine();
    Json answer;
    try {
      answer = Json::parse(text);
    } catch (const Json::parse_error&) {
      throw ClientError(fmt::format("the server at {} answered what is not JSON: {}",
                                    path_.string(), text.substr(0, 80)));
    }
    // A line that has both fields counts as the answer, because `ok` marks the end of a request.
    if (answer.is_object() && answer.contains("progress") && !answer.contains("ok")) {
      if (progress) progress(answer["progress"]);
      continue;
    }
    return answer;
  }
}

}  // namespace vr::tool
