/*
 * Carries Ethernet frames between a Linux TAP interface and a wire segment. Towards the wire,
 * frames move only when Pump is called; towards Linux, they move in the callback that the
 * TapEndpoint constructor registers with the segment. The FCS exists only on the wire side: Pump
 * appends it and the callback strips it.
 */
#include "vrnic/tap_endpoint.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "wire/fcs.h"

namespace vr::tool {

namespace {

constexpr const char* kTunDevice = "/dev/net/tun";
constexpr std::size_t kMinimumFrame = 60;  // without the FCS
// Room for the longest frame Linux may hand over (an MTU far above Ethernet's).
constexpr std::size_t kReadRoom = 65536;
// The most frames one pump moves, so that a busy interface does not hold the clock up.
constexpr std::size_t kPumpLimit = 256;

std::runtime_error TapError(const std::string& name, const std::string& what, int error) {
  return std::runtime_error("TAP " + name + ": " + what + ": " + std::strerror(error));
}

}  // namespace

TapDevice::TapDevice(std::string name) : name_(std::move(name)) {
  // IFNAMSIZ includes the terminating NUL, so a name of exactly that length is already too long.
  if (name_.empty() || name_.size() >= IFNAMSIZ) {
    throw std::runtime_error("TAP " + name_ + ": an interface name has 1 to " +
                             std::to_string(IFNAMSIZ - 1) + " characters");
  }
  fd_ = ::open(kTunDevice, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw TapError(name_, std::string("cannot open ") + kTunDevice, errno);
  // Zeroed first, because the copy below brings no NUL of its own.
  ifreq request{};
  std::memcpy(request.ifr_name, name_.data(), name_.size());
  request.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd_, TUNSETIFF, &request) < 0) {
    // Saved because close may overwrite errno. The destructor does not run when a constructor
    // throws, so the descriptor has to be closed here.
    const int error = errno;
    ::close(fd_);
    fd_ = -1;
    throw TapError(name_, "cannot attach to the TAP interface", error);
  }
}

TapDevice::~TapDevice() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::uint8_t>> TapDevice::Read() {
  std::vector<std::uint8_t> frame(kReadRoom);
  const ssize_t got = ::read(fd_, frame.data(), frame.size());
  if (got < 0) {
    // An interrupted read counts as nothing waiting, so it ends the current pump rather than
    // raising an error.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    throw TapError(name_, "read", errno);
  }
  frame.resize(static_cast<std::size_t>(got));
  return frame;
}

bool TapDevice::Write(std::span<const std::uint8_t> frame) {
  const ssize_t put = ::write(fd_, frame.data(), frame.size());
  return put == static_cast<ssize_t>(frame.size());
}

TapEndpoint::TapEndpoint(hw::Segment& wire, TapDevice& device) : wire_(wire), device_(device) {
  // The callback captures this, so the port must be detached before the endpoint goes away.
  port_ = wire_.Attach(device_.Name(), [this](std::span<const std::uint8_t> frame) {
    // Guards the unsigned subtraction below; such a runt appears in no counter.
    if (frame.size() < hw::kFcsBytes) return;
    if (device_.Write(frame.first(frame.size() - hw::kFcsBytes))) {
      ++counts_.to_linux;
    } else {
      ++counts_.dropped;
    }
  });
}

TapEndpoint::~TapEndpoint() {
  wire_.Detach(port_);
}

std::size_t TapEndpoint::Pump() {
  std::size_t moved = 0;
  // After 256 frames the rest stay queued for the next call.
  while (moved < kPumpLimit) {
    auto frame = device_.Read();
    if (!frame) break;
    if (frame->empty()) continue;
    // Padding comes before the FCS so that the checksum covers it: a 42-byte ARP frame gains 18
    // zero bytes, then its FCS.
    if (frame->size() < kMinimumFrame) frame->resize(kMinimumFrame, 0);
    hw::AppendFcs(*frame);
    wire_.Send(port_, *frame);
    ++counts_.from_linux;
    ++moved;
  }
  return moved;
}

}  // namespace vr::tool
