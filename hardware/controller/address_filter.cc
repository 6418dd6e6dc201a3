#include "controller/address_filter.h"

#include <algorithm>
#include <cstring>

#include "wire/fcs.h"

namespace vr::hw {
namespace {

constexpr unsigned kHashShift = 26;
constexpr std::uint32_t kHashMask = 0x3F;
constexpr std::uint8_t kGroupBit = 0x01;

// Two addresses compared as a word and a half-word, not by a call to memcmp: once per frame
// received.
bool SameAddress(const MacAddress& a, const MacAddress& b) {
  std::uint32_t a_high = 0;
  std::uint32_t b_high = 0;
  std::uint16_t a_low = 0;
  std::uint16_t b_low = 0;
  std::memcpy(&a_high, a.data(), 4);
  std::memcpy(&b_high, b.data(), 4);
  std::memcpy(&a_low, a.data() + 4, 2);
  std::memcpy(&b_low, b.data() + 4, 2);
  return a_high == b_high && a_low == b_low;
}

bool IsBroadcast(const MacAddress& address) {
  return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0xFF; });
}

}  // namespace

unsigned LogicalAddressFilterBit(const MacAddress& destination) {
  // EthernetCrc32 gives the complemented register; the hash wants it as it stood.
  const std::uint32_t reg = ~EthernetCrc32(destination);
  return (reg >> kHashShift) & kHashMask;
}

AddressMatch MatchDestination(const LoadedInitBlock& block, const MacAddress& destination) {
  if (SameAddress(destination, block.padr)) return AddressMatch::kPhysical;
  if (IsBroadcast(destination)) return AddressMatch::kBroadcast;
  if ((destination[0] & kGroupBit) != 0) {
    const unsigned k = LogicalAddressFilterBit(destination);
    if ((block.ladrf[k / 8] & (1u << (k % 8))) != 0) return AddressMatch::kLogical;
  }
  if ((block.mode & kModePromiscuous) != 0) return AddressMatch::kPromiscuous;
  return AddressMatch::kNone;
}

}  // namespace vr::hw
