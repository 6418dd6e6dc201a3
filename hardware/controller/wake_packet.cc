/*
 * Slides over a frame and at each offset compares the sync bytes, then the repeated address,
 * stopping at the first full match.
 */
#include "controller/wake_packet.h"

namespace vr::hw {
namespace {

bool WakePacketAt(std::span<const std::uint8_t> frame, std::size_t at, const MacAddress& address) {
  for (std::size_t i = 0; i < kWakeSyncBytes; ++i) {
    if (frame[at + i] != 0xFF) return false;
  }
  const std::size_t repeats = at + kWakeSyncBytes;
  for (std::size_t i = 0; i < kWakeAddressRepeats * address.size(); ++i) {
    if (frame[repeats + i] != address[i % address.size()]) return false;
  }
  return true;
}

}  // namespace

bool ContainsWakePacket(std::span<const std::uint8_t> frame, const MacAddress& address) {
  if (frame.size() < kWakePacketBytes) return false;
  // In a frame of 104 bytes the offsets tried are 0, 1 and 2, so WakePacketAt reads inside it.
  for (std::size_t at = 0; at + kWakePacketBytes <= frame.size(); ++at) {
    if (WakePacketAt(frame, at, address)) return true;
  }
  return false;
}

}  // namespace vr::hw
