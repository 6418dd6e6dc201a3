// `vrnic run`: boots the built-in machine, brings its adapters up through the driver's
// initialize handler, sends a mix of frames through the first one and shows the adapters,
// the event log and what reached the wire, with the 802.1Q priorities the driver tagged.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <vector>

namespace vr::tool {

struct RunOptions {
  std::filesystem::path driver_image;
  std::optional<std::filesystem::path> capture;       // a pcap file of the wire
  std::optional<std::filesystem::path> machine_file;  // instead of the run's own machine
  std::vector<std::filesystem::path> registry_files;  // parameters applied in order
};

// Returns the process exit status: 0 when every adapter came up and every frame was sent.
int RunBuiltin(const RunOptions& options, std::ostream& out);

}  // namespace vr::tool
