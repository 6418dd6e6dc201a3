// `vrnic diag`: the driver's private request as subcommands, against a served machine:
//   counters | address | version | link | multicast
//   csr N [VALUE] | bcr N [VALUE]
//   rule add address HEX12 ETHERTYPE PRIORITY | rule add ip PROTOCOL DPORT SPORT IPV4 PRIORITY
//   rule find address HEX12 ETHERTYPE | rule find ip PROTOCOL DPORT SPORT IPV4 | rule clear
//   tagging [status|on|off] | code NAME|NUMBER [VALUE]
#pragma once

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace vr::tool {

struct DiagOptions {
  std::filesystem::path socket;
  std::string adapter = "0";
  bool json = false;
  std::chrono::milliseconds timeout{30'000};
};

// Returns 0 when the driver carried the request out, 1 for a mistake in the words or a
// request the driver refused, 2 when the server could not be reached.
int RunDiag(const DiagOptions& options, const std::vector<std::string>& words, std::ostream& out,
            std::ostream& err);

}  // namespace vr::tool
