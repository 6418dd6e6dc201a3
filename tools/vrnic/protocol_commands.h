// The command line of the protocol's four commands: `serve`, `ctl`, `script` and `diag`,
// added to the tool's CLI11 application and run when one of them was chosen.
#pragma once

#include <CLI/CLI.hpp>

#include <memory>

namespace vr::tool {

class ProtocolCommands {
 public:
  // Adds the subcommands to `app`; `driver_image` is the default image to load.
  ProtocolCommands(CLI::App& app, std::string driver_image);
  ~ProtocolCommands();
  ProtocolCommands(const ProtocolCommands&) = delete;
  ProtocolCommands& operator=(const ProtocolCommands&) = delete;

  // Whether the parsed command line chose one of them.
  bool Chosen() const;
  // Runs the chosen one; returns the process exit status.
  int Run();

  struct Options;  // what the command line gave

 private:
  std::unique_ptr<Options> options_;
};

}  // namespace vr::tool
