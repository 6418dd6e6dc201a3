// The client side of the tool's protocol: a connection to `vrnic serve` over its socket that
// sends one request and reads lines until its answer, with a time limit, so that a server
// that went away or stopped answering is an error that says so rather than a hang.
#pragma once

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "vrnic/protocol.h"

namespace vr::tool {

class ClientError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ProtocolClient {
 public:
  // Connects; throws ClientError naming the socket and the reason.
  ProtocolClient(std::filesystem::path socket, std::chrono::milliseconds timeout);
  ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Sends `request` and returns its answer; progress lines go to `progress`. Throws
  // ClientError when the server closes the connection, sends what is not JSON, or does not
  // answer within the time limit (which starts over at every line it sends).
  Json Request(const Json& request, const ProgressSink& progress = {});

 private:
  std::string ReadLine();

  std::filesystem::path path_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string pending_;
};

}  // namespace vr::tool
