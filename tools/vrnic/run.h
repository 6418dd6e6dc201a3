// `vrnic run`: boots a machine (the built-in one unless another is given), brings its
// adapters up through the driver, and then either
//   - moves a mix of traffic both ways between the first two adapters in virtual time (ARP,
//     ICMP, TCP and UDP to ports the 802.1p rules tag, broadcast and multicast), pulls one
//     cable and puts it back, or plays capture files into the wires instead (--replay); or
//   - with TAP interfaces (--tap), bridges each to an adapter in real time until SIGINT,
//     SIGTERM or the given duration: frames from Linux reach the adapter through its wire,
//     what the host protocol receives on one bridged adapter goes out through the others.
// Then it prints the adapters, the link and status events, the event log, the statistics as
// NDIS and as the private request report them, and what crossed the wires with its 802.1Q
// priorities.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "vrnic/builtin_machine.h"

namespace vr::tool {

struct RunOptions {
  std::filesystem::path driver_image;
  // The machine to run: a description given whole, or a machine file (docs/machine-file.md);
  // without either, BuiltinRunMachine (a wire for each adapter when TAP interfaces are
  // bridged). The registry files are applied over the file's or the built-in machine.
  std::optional<MachineDescription> machine;
  std::optional<std::filesystem::path> machine_file;
  std::vector<std::filesystem::path> registry_files;
  // "[WIRE=]FILE": a pcap file of everything on a wire; a pcap file played into a wire.
  // Without WIRE, the n-th such option of its kind takes wire n.
  std::vector<std::string> captures;
  std::vector<std::string> replays;
  // "NAME[=ADAPTER]": a TAP interface bridged to an adapter (its instance name or its number
  // from 0); without ADAPTER, the n-th interface takes adapter n.
  std::vector<std::string> taps;
  // How long a TAP run lasts, in seconds of wall time; without it, until SIGINT or SIGTERM.
  std::optional<double> duration;
  // One JSON document at the end instead of the tables: each table under its title in
  // "sections", with the verifier's verdict and the exit status.
  bool json = false;
};

// Returns the process exit status: 0 when every adapter came up, every frame was sent and
// the verifier found nothing. Errors in what was asked (an unknown adapter or wire, a file
// or TAP interface that cannot be opened) throw std::runtime_error with a one-line message.
int RunBuiltin(const RunOptions& options, std::ostream& out);

}  // namespace vr::tool
