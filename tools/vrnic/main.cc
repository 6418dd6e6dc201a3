// vrnic: runs the VRNICm4 driver on a simulated machine.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "vrnic/probe.h"
#include "vrnic/run.h"

int main(int argc, char** argv) {
  CLI::App app{"vrnic: runs the VRNICm4 miniport driver on a simulated machine"};
  app.require_subcommand(1);

  vr::tool::ProbeOptions probe;
  probe.driver_image = VRNIC_DEFAULT_DRIVER_IMAGE;
  CLI::App* probe_command = app.add_subcommand(
      "probe", "Load the driver and show registration, configuration and discovery");
  probe_command->add_option("--driver", probe.driver_image, "The driver image to load")
      ->check(CLI::ExistingFile);
  probe_command->add_flag("--win9x", probe.windows9x, "Boot the machine as a Windows 9x host");

  vr::tool::RunOptions run;
  run.driver_image = VRNIC_DEFAULT_DRIVER_IMAGE;
  std::string capture;
  CLI::App* run_command = app.add_subcommand(
      "run", "Bring the built-in machine's adapters up, send a mix of frames and show the wire");
  run_command->add_option("--driver", run.driver_image, "The driver image to load")
      ->check(CLI::ExistingFile);
  run_command->add_option("--capture", capture, "Write what crosses the wire to this pcap file");

  CLI11_PARSE(app, argc, argv);
  if (!capture.empty()) run.capture = capture;
  try {
    if (*probe_command) return vr::tool::RunProbe(probe, std::cout);
    if (*run_command) return vr::tool::RunBuiltin(run, std::cout);
  } catch (const std::exception& error) {
    std::cerr << "vrnic: " << error.what() << '\n';
    return 2;
  }
  return EXIT_FAILURE;
}
