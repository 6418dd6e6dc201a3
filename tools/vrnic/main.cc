// vrnic: runs the VRNICm4 driver on a simulated machine.
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "vrnic/probe.h"
#include "vrnic/protocol_commands.h"
#include "vrnic/run.h"

// Sets up the command line, fills an options record for each of probe and run, and hands the
// chosen subcommand to its runner. The options are bound to local variables, so they hold user
// input only after CLI11_PARSE has run. The runner's result becomes the exit status, while an
// exception derived from std::exception becomes one message on standard error and status 2.
int main(int argc, char** argv) {
  CLI::App app{"vrnic: runs the VRNICm4 miniport driver on a simulated machine"};
  // Exactly one subcommand must be given, which is why probe and run can share the machine and
  // registry variables below.
  app.require_subcommand(1);

  vr::tool::ProbeOptions probe;
  // Set before parsing, because CLI11 leaves a bound variable alone when its option is absent.
  probe.driver_image = VRNIC_DEFAULT_DRIVER_IMAGE;
  CLI::App* probe_command = app.add_subcommand(
      "probe", "Load the driver and show registration, configuration and discovery");
  probe_command->add_option("--driver", probe.driver_image, "The driver image to load")
      ->check(CLI::ExistingFile);
  probe_command->add_flag("--win9x", probe.windows9x, "Boot the machine as a Windows 9x host");
  // Input files are checked by their readers, whose errors name the file and the line.
  std::string machine_file;
  std::vector<std::string> registry_files;
  const char* machine_help = "Describe the machine in this TOML file (docs/machine-file.md)";
  const char* registry_help =
      "Apply the adapters' parameters from these registry editor files, in order "
      "(docs/registry-file.md)";
  probe_command->add_flag("--json", probe.json, "Print one JSON document instead of the table");
  probe_command->add_option("--machine", machine_file, machine_help);
  probe_command->add_option("--registry", registry_files, registry_help);

  vr::tool::RunOptions run;
  run.driver_image = VRNIC_DEFAULT_DRIVER_IMAGE;
  CLI::App* run_command = app.add_subcommand(
      "run", "Bring the built-in machine's adapters up, send a mix of frames and show the wire");
  run_command->add_option("--driver", run.driver_image, "The driver image to load")
      ->check(CLI::ExistingFile);
  run_command->add_option("--capture", run.captures,
                          "[WIRE=]FILE: write everything on a wire to a pcap file (repeatable)");
  run_command->add_option(
      "--replay", run.replays,
      "[WIRE=]FILE: play a pcap file into a wire, with its timing (repeatable)");
  run_command->add_option(
      "--tap", run.taps,
      "NAME[=ADAPTER]: bridge a Linux TAP interface to an adapter in real time (repeatable; "
      "docs/tap-bridge.md)");
  run_command->add_option("--duration", run.duration,
                          "Seconds a TAP run lasts (default: until SIGINT or SIGTERM)");
  run_command->add_flag("--json", run.json, "Print one JSON document instead of the tables");
  run_command->add_option("--machine", machine_file, machine_help);
  run_command->add_option("--registry", registry_files, registry_help);

  // Constructed before the parse because it works on `app`; Chosen is meaningful only afterwards.
  vr::tool::ProtocolCommands protocol_commands(app, VRNIC_DEFAULT_DRIVER_IMAGE);

  // The macro returns from main itself on a parse error or after --help, so nothing below runs
  // then.
  CLI11_PARSE(app, argc, argv);
  if (!machine_file.empty()) probe.machine_file = run.machine_file = machine_file;
  // Appending keeps the command-line order, in which the files are to be applied.
  for (const std::string& file : registry_files) {
    probe.registry_files.emplace_back(file);
    run.registry_files.emplace_back(file);
  }
  try {
    // A CLI::App converts to true when it was the subcommand parsed.
    if (*probe_command) return vr::tool::RunProbe(probe, std::cout);
    if (*run_command) return vr::tool::RunBuiltin(run, std::cout);
    if (protocol_commands.Chosen()) return protocol_commands.Run();
  } catch (const std::exception& error) {
    std::cerr << "vrnic: " << error.what() << '\n';
    return 2;
  }
  return EXIT_FAILURE;
}
