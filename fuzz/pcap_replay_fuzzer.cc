// Capture files as `vrnic run --replay` plays them: each input is the bytes of a capture
// file. The replay either refuses the file with one line that names it, or plays it into a
// wire until its last record: every frame it plays crosses the wire from its port, padded
// to the 60-byte minimum and with its 4-byte FCS, and it plays exactly as many frames as it
// counts. Any other outcome (another exception, a crash, a replay that never finishes) is a
// finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "clock/virtual_clock.h"
#include "vrnic/replay.h"
#include "wire/segment.h"

namespace {

[[noreturn]] void Finding(const std::string& what) {
  std::fprintf(stderr, "fuzz finding: %s\n", what.c_str());
  std::abort();
}

// The input as a file libpcap can open by name, for as long as the object lives.
class InputFile {
 public:
  InputFile(const std::uint8_t* data, std::size_t size) : fd_(memfd_create("capture.pcap", 0)) {
    if (fd_ < 0) Finding("memfd_create failed");
    for (std::size_t done = 0; done < size;) {
      ssize_t n = write(fd_, data + done, size - done);
      if (n <= 0) Finding("writing the input failed");
      done += static_cast<std::size_t>(n);
    }
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~InputFile() { close(fd_); }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputFile input(data, size);
  vr::hw::VirtualClock clock;
  vr::hw::Segment wire(clock);
  try {
    vr::tool::PcapReplay replay(wire, input.Path());
    replay.Start();
    // Records are read one at a time as they fall due; time jumps from one to the next.
    if (!clock.RunUntil([&] { return replay.Finished(); },
                        std::numeric_limits<vr::hw::Microseconds>::max() / 2)) {
      Finding("the replay never finished");
    }
    clock.RunUntilIdle(std::numeric_limits<vr::hw::Microseconds>::max() / 4);
    std::uint64_t crossed = 0;
    for (const vr::hw::Crossing& crossing : wire.Crossings()) {
      if (crossing.bytes.size() < 64) {
        Finding("a frame of " + std::to_string(crossing.bytes.size()) +
                " bytes crossed the wire, less than 60 and its FCS");
      }
      ++crossed;
    }
    if (crossed != replay.Totals().played) {
      Finding("played " + std::to_string(replay.Totals().played) + " frames, " +
              std::to_string(crossed) + " crossed the wire");
    }
  } catch (const std::runtime_error& error) {
    const std::string message = error.what();
    if (message.rfind("replay " + input.Path(), 0) != 0 ||
        message.find('\n') != std::string::npos) {
      Finding("a refusal that is not one line naming the file: " + message);
    }
  }
  return 0;
}
