// Machine files as `vrnic --machine` reads them: each input is the text of a TOML machine
// description. The reader either refuses it with one line that names the file, or gives
// back a description, from which a machine must then be built without complaint: a value
// the machine refuses (a device number, a chipset function, a companion device on Windows
// NT, overlapping windows) must have been refused by the reader at its line. Any other
// outcome (another exception, a crash) is a finding. The machine is built without loading
// the driver.
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "machine/machine.h"
#include "vrnic/input_file.h"
#include "vrnic/machine_file.h"

namespace {

constexpr char kSource[] = "fuzz.toml";

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  vr::tool::MachineDescription description;
  try {
    description = vr::tool::ParseMachineFile(text, kSource, false);
  } catch (const vr::tool::InputFileError& error) {
    const std::string message = error.what();
    if (message.rfind(std::string(kSource) + ":", 0) != 0 ||
        message.find('\n') != std::string::npos) {
      Finding("a refusal that is not one line naming the file: " + message);
    }
    return 0;
  }
  try {
    vr::Machine machine(description.spec);
  } catch (const std::exception& error) {
    Finding(std::string("the reader accepted a machine that cannot be built: ") + error.what());
  }
  return 0;
}
