/*
 * Sorts a received frame's destination by a chain of tests, each returning as soon as it holds.
 * The multicast test goes through the CRC hash; the others compare bytes or a mode bit.
 */
#include "controller/address_filter.h"

#include <algorithm>

#include "wire/fcs.h"

namespace vr::hw {
namespace {

constexpr unsigned kHashShift = 26;
constexpr std::uint32_t kHashMask = 0x3F;
constexpr std::uint8_t kGroupBit = 0x01;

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
  if (destination == block.padr) return AddressMatch::kPhysical;
  if (IsBroadcast(destination)) return AddressMatch::kBroadcast;
  // Broadcast has the group bit set too, so it must be ruled out before this test.
  if ((destination[0] & kGroupBit) != 0) {
    const unsigned k = LogicalAddressFilterBit(destination);
    // For k = 37 this tests byte 4 with mask 0x20. A clear bit falls through to the promiscuous
    // test.
    if ((block.ladrf[k / 8] & (1u << (k % 8))) != 0) return AddressMatch::kLogical;
  }
  if ((block.mode & kModePromiscuous) != 0) return AddressMatch::kPromiscuous;
  return AddressMatch::kNone;
}

}  // namespace vr::hw
