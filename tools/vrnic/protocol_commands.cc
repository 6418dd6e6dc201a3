/*
 * Registers four subcommands on a CLI11 application and, once the command line is parsed, turns
 * the chosen one into a call of RunServe, RunScript, RunCtl or RunDiag. The constructor binds each
 * option to a field of one shared Options object, CLI11 fills those fields while parsing, and Run
 * reads them afterwards. So the order is construct, parse, ask Chosen, then Run. The commands that
 * boot a machine also load its description here, while the other two need only a socket and the
 * words to send.
 */
#include "vrnic/protocol_commands.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <iostream>

#include "vrnic/ctl.h"
#include "vrnic/diag.h"
#include "vrnic/load_machine.h"
#include "vrnic/script.h"
#include "vrnic/serve.h"

namespace vr::tool {

// Several subcommands write to the same field (the socket, the JSON flag, the words), so a field's
// meaning depends on which subcommand was chosen. The initial values are the defaults for options
// that are not given.
struct ProtocolCommands::Options {
  CLI::App* serve = nullptr;
  CLI::App* ctl = nullptr;
  CLI::App* script = nullptr;
  CLI::App* diag = nullptr;

  std::string driver_image;
  std::string socket;
  std::string file;
  std::string machine_file;
  std::vector<std::string> registry_files;
  bool windows9x = false;
  bool down = false;
  bool json = false;
  unsigned timeout_seconds = 30;
  // Text rather than a number because the option takes an adapter's name as well.
  std::string adapter = "0";
  std::vector<std::string> words;
};

namespace {

// The machine options shared by `serve` and `script`.
void AddMachineOptions(CLI::App& command, ProtocolCommands::Options& o);

}  // namespace

// CLI11 keeps references to the bound fields and writes to them during parsing, so they must stay
// at one address until then. Holding Options on the heap ensures that.
ProtocolCommands::ProtocolCommands(CLI::App& app, std::string driver_image)
    : options_(std::make_unique<Options>()) {
  Options& o = *options_;
  // Must be set before parsing: the value stays when --driver is absent and is overwritten when it
  // is given.
  o.driver_image = std::move(driver_image);

  o.serve = app.add_subcommand("serve",
                               "Keep a machine running and answer the JSON-lines "
                               "protocol (docs/protocol.md) on a Unix socket");
  o.serve->add_option("--socket", o.socket, "The socket to listen on")->required();
  AddMachineOptions(*o.serve, o);

  o.ctl = app.add_subcommand("ctl", "Send one command to `vrnic serve` and print the answer");
  o.ctl->add_option("--socket", o.socket, "The server's socket")->required();
  o.ctl->add_flag("--json", o.json, "Print the answer's JSON line");
  o.ctl->add_option("--timeout", o.timeout_seconds, "Seconds to wait for the answer");
  o.ctl->add_option("command", o.words, "The command and its arguments, or one JSON request")
      ->required();
  o.ctl->prefix_command();

  o.script = app.add_subcommand("script", "Run a file of commands against a fresh machine");
  o.script->add_option("file", o.file, "The script: one command per line")->required();
  o.script->add_flag("--json", o.json, "Print each answer's JSON line");
  AddMachineOptions(*o.script, o);

  o.diag = app.add_subcommand("diag", "The private request's diagnostics against `vrnic serve`");
  o.diag->add_option("--socket", o.socket, "The server's socket")->required();
  o.diag->add_option("--adapter", o.adapter, "The adapter, by name or number (default 0)");
  o.diag->add_flag("--json", o.json, "Print the result as JSON");
  o.diag->add_option("--timeout", o.timeout_seconds, "Seconds to wait for each answer");
  o.diag
      ->add_option("subcommand", o.words,
                   "counters, address, version, link, multicast, csr N [VALUE], bcr N [VALUE], "
                   "rule add|find|clear ..., tagging [status|on|off], code NAME [VALUE]")
      ->required();
  o.diag->prefix_command();
}

// Defined here because unique_ptr can delete Options only where the type is complete, and the
// header merely declares it.
ProtocolCommands::~ProtocolCommands() = default;

namespace {

void AddMachineOptions(CLI::App& command, ProtocolCommands::Options& o) {
  // The file check applies to a path given on the command line; the default image is not checked
  // by it.
  command.add_option("--driver", o.driver_image, "The driver image to load")
      ->check(CLI::ExistingFile);
  command.add_option("--machine", o.machine_file,
                     "Describe the machine in this TOML file (docs/machine-file.md)");
  command.add_option("--registry", o.registry_files,
                     "Apply the adapters' parameters from these registry editor files, in order "
                     "(docs/registry-file.md)");
  command.add_flag("--win9x", o.windows9x,
                   "Boot the machine as a Windows 9x host (the built-in one, or a machine file "
                   "that names no host)");
  command.add_flag("--down", o.down,
                   "Leave the adapters down at boot (bring them up with "
                   "`initialize`)");
}

}  // namespace

// A CLI::App converts to true once it has been parsed, so this answers false until the command
// line has been read.
bool ProtocolCommands::Chosen() const {
  const Options& o = *options_;
  return *o.serve || *o.ctl || *o.script || *o.diag;
}

// Call it only when Chosen is true: diag is the final fallthrough and is not tested for. Status 2
// means the machine description could not be loaded; otherwise the status is that of the command's
// own function.
int ProtocolCommands::Run() {
  Options& o = *options_;
  const std::chrono::milliseconds timeout{std::chrono::seconds(o.timeout_seconds)};
  SessionOptions session{.driver_image = o.driver_image, .bring_up = !o.down, .bind_queries = true};
  MachineDescription description;
  // ctl and diag talk to a server that already has its machine, so they read no machine or
  // registry files and cannot fail on them.
  if (*o.serve || *o.script) {
    std::optional<std::filesystem::path> machine_file;
    // An empty string means --machine was not given; the optional then stays empty, which also
    // marks the built-in machine for the companion device test below.
    if (!o.machine_file.empty()) machine_file = o.machine_file;
    std::vector<std::filesystem::path> registry_files(o.registry_files.begin(),
                                                      o.registry_files.end());
    try {
      description = LoadMachineDescription(machine_file, registry_files, o.windows9x);
    } catch (const std::exception& error) {
      fmt::print(std::cerr, "vrnic {}: {}\n", *o.serve ? "serve" : "script", error.what());
      return 2;
    }
    // On the built-in Windows 9x host the stand-in of the companion device is loaded, so
    // that the calls the driver makes to it at halt can be seen.
    if (!machine_file && o.windows9x) description.spec.companion_9625 = true;
  }
  if (*o.serve) {
    return RunServe({.socket = o.socket, .description = description, .session = session}, std::cout,
                    std::cerr);
  }
  if (*o.script) {
    return RunScript(
        {.file = o.file, .description = description, .session = session, .json = o.json}, std::cout,
        std::cerr);
  }
  if (*o.ctl) {
    return RunCtl({.socket = o.socket, .json = o.json, .timeout = timeout}, o.words, std::cout,
                  std::cerr);
  }
  return RunDiag({.socket = o.socket, .adapter = o.adapter, .json = o.json, .timeout = timeout},
                 o.words, std::cout, std::cerr);
}

}  // namespace vr::tool
