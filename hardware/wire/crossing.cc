/*
 * Turns one captured frame into a line of text: time, source, addresses, optional VLAN tag, type
 * or length, size and FCS verdict. The helpers index the bytes unchecked, so FormatCrossing
 * compares the size with each header before it calls them.
 */
#include "wire/crossing.h"

#include <cstdio>

#include "wire/fcs.h"

namespace vr::hw {
namespace {

constexpr std::size_t kAddressBytes = 6;
constexpr std::size_t kDestinationOffset = 0;
constexpr std::size_t kSourceOffset = 6;
constexpr std::size_t kTypeOffset = 12;
constexpr std::size_t kHeaderBytes = 14;
constexpr std::uint16_t kVlanTagType = 0x8100;
constexpr std::size_t kTagBytes = 4;  // type 0x8100 and the tag control word
constexpr std::uint16_t kFirstEtherType = 0x0600;

std::string Address(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  std::string text;
  // Holds the longest piece exactly: a colon, two hex digits and the terminating null.
  char part[4];
  for (std::size_t i = 0; i < kAddressBytes; ++i) {
    std::snprintf(part, sizeof part, i == 0 ? "%02x" : ":%02x", bytes[offset + i]);
    text += part;
  }
  return text;
}

std::uint16_t BigEndian16(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
  return static_cast<std::uint16_t>((bytes[offset] << 8) | bytes[offset + 1]);
}

std::string Hex16(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

}  // namespace

std::string FormatCrossing(const Crossing& crossing) {
  const std::vector<std::uint8_t>& bytes = crossing.bytes;
  std::string line = std::to_string(crossing.time) + " us " + crossing.source + ": ";
  const std::string length = std::to_string(bytes.size()) + " bytes";
  if (bytes.size() < kHeaderBytes) return line + "runt, " + length;

  // Printed source first, although the destination comes first in the frame.
  line += Address(bytes, kSourceOffset) + " > " + Address(bytes, kDestinationOffset);
  std::uint16_t type = BigEndian16(bytes, kTypeOffset);
  // A tagged frame needs 18 bytes, because the inner type sits at offsets 16 and 17. A shorter one
  // is printed with 0x8100 as its type.
  if (type == kVlanTagType && bytes.size() >= kHeaderBytes + kTagBytes) {
    const std::uint16_t control = BigEndian16(bytes, kTypeOffset + 2);
    // The priority is the top three bits and the VLAN the low twelve: 0x6005 prints priority 3,
    // VLAN 5.
    line += " 802.1Q priority " + std::to_string(control >> 13) + " VLAN " +
            std::to_string(control & 0x0FFF);
    type = BigEndian16(bytes, kTypeOffset + kTagBytes);
  }
  // Below 0x0600 the field is an IEEE 802.3 length, not a type.
  line += type < kFirstEtherType ? " length " + std::to_string(type) : " type " + Hex16(type);
  line += ", " + length;
  line += FcsValid(bytes) ? ", FCS ok" : ", FCS bad";
  return line;
}

}  // namespace vr::hw
