// Registry files as `vrnic --registry` reads them, and the configuration they give the
// driver: each input is the bytes of a file in the registry editor's export format. The
// reader either refuses it with one line that names the file, or gives back its keys;
// any other outcome (another exception, a crash) is a finding. The changes of every key
// are then applied over the PCI slot's own parameters and the adapter is initialized with
// them through NDIS: a successful initialization must halt leaving nothing behind, a
// failed one must leave nothing behind, have written an event-log entry, and let the next
// initialization with the slot's own parameters succeed.
#include <cstdint>
#include <string>
#include <string_view>

#include "support/fuzz_host.h"
#include "vrnic/input_file.h"
#include "vrnic/registry_file.h"

namespace vr::fuzz {
namespace {

constexpr char kSource[] = "fuzz.reg";

FuzzHost& Host() {
  static FuzzHost* host = new FuzzHost();
  return *host;
}

}  // namespace
}  // namespace vr::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vr::fuzz;
  FuzzHost& host = Host();
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::vector<vr::tool::RegistryKey> keys;
  try {
    keys = vr::tool::ParseRegistryFile(bytes, kSource);
  } catch (const vr::tool::InputFileError& error) {
    const std::string message = error.what();
    if (message.rfind(std::string(kSource) + ":", 0) != 0 ||
        message.find('\n') != std::string::npos) {
      host.Finding("a refusal that is not one line naming the file: " + message);
    }
    return 0;
  }

  vr::ndis::ParameterSet parameters;
  for (const auto& key : keys) {
    for (const auto& change : key.changes) {
      if (change.value) {
        parameters.Set(change.name, *change.value);
      } else {
        parameters.Remove(change.name);
      }
    }
  }
  host.Configure(parameters);
  const NDIS_STATUS status = host.TryBringUp();
  if (status == NDIS_STATUS_SUCCESS) {
    host.TakeDown("a registry file's configuration");
    return 0;
  }
  host.Verdict("a failed initialization with a registry file's configuration");
  if (host.Host().Ndis().EventLog().empty()) {
    host.Finding("an initialization failed without an event-log entry");
  }
  host.Host().Ndis().ForgetHistory();
  host.Configure();
  host.BringUp();
  host.TakeDown("the initialization after a failed one");
  return 0;
}
