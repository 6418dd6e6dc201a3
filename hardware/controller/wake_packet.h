// The wake-up packet an armed controller watches for: six 0xFF bytes followed by the station
// address repeated sixteen times, anywhere in a frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "controller/address_prom.h"

namespace vr::hw {

inline constexpr std::size_t kWakeSyncBytes = 6;
inline constexpr std::size_t kWakeAddressRepeats = 16;
inline constexpr std::size_t kWakePacketBytes = kWakeSyncBytes + kWakeAddressRepeats * 6;  // 102

// True when `frame` holds the wake-up packet for `address` at any offset.
bool ContainsWakePacket(std::span<const std::uint8_t> frame, const MacAddress& address);

}  // namespace vr::hw
