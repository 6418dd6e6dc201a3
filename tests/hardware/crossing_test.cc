/*
 * Pins the exact line of text that FormatCrossing builds from a time, a place name and a frame's
 * raw bytes. The helpers build each full frame in a fixed order: header, zero padding to the
 * wanted length, then the FCS over all of it. The cases cover a plain, a damaged, a tagged and a
 * length-field frame, and a runt passed without an FCS.
 */
#include "wire/crossing.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "wire/fcs.h"

namespace vr::hw {
namespace {

std::vector<std::uint8_t> WithFcs(std::vector<std::uint8_t> frame) {
  AppendFcs(frame);
  return frame;
}

// Broadcast from 02:00:5e:10:00:01, type ARP.
std::vector<std::uint8_t> ArpHeader() {
  return {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x5E, 0x10, 0x00, 0x01, 0x08, 0x06};
}

// Lengths given here leave out the FCS: 60 becomes the 64 bytes shown in the text once WithFcs has
// added its four.
std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> header, std::size_t length) {
  header.resize(length, 0);
  return header;
}

TEST(FormatCrossing, NamesTimeSourceAddressesTypeLengthAndFcs) {
  const Crossing crossing{58, "A", WithFcs(Padded(ArpHeader(), 60))};
  EXPECT_EQ(FormatCrossing(crossing),
            "58 us A: 02:00:5e:10:00:01 > ff:ff:ff:ff:ff:ff type 0x0806, 64 bytes, FCS ok");
}

TEST(FormatCrossing, ShowsAnFcsThatDoesNotMatch) {
  std::vector<std::uint8_t> bytes = WithFcs(Padded(ArpHeader(), 60));
  // Byte 20 lies in the padding after the 14-byte header, so only the FCS verdict changes, not the
  // addresses or the type.
  bytes[20] ^= 0x01;
  EXPECT_EQ(FormatCrossing({1221, "host", bytes}),
            "1221 us host: 02:00:5e:10:00:01 > ff:ff:ff:ff:ff:ff type 0x0806, 64 bytes, FCS bad");
}

TEST(FormatCrossing, ShowsThePriorityAndVlanOfATaggedFrame) {
  // Tag control 0xA00C: priority 5, VLAN 12; inner type IPv4.
  const std::vector<std::uint8_t> header = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02, 0x02, 0x00, 0x00,
                                            0x00, 0x00, 0x01, 0x81, 0x00, 0xA0, 0x0C, 0x08, 0x00};
  EXPECT_EQ(FormatCrossing({6, "tarvo0", WithFcs(Padded(header, 64))}),
            "6 us tarvo0: 02:00:00:00:00:01 > 02:00:00:00:00:02 802.1Q priority 5 VLAN 12 "
            "type 0x0800, 68 bytes, FCS ok");
}

TEST(FormatCrossing, ShowsAnIeee8023LengthField) {
  std::vector<std::uint8_t> header = ArpHeader();
  header[12] = 0x00;
  header[13] = 0x2E;  // 46 bytes of data follow
  EXPECT_EQ(FormatCrossing({0, "A", WithFcs(Padded(header, 60))}),
            "0 us A: 02:00:5e:10:00:01 > ff:ff:ff:ff:ff:ff length 46, 64 bytes, FCS ok");
}

TEST(FormatCrossing, DescribesARuntByItsLength) {
  EXPECT_EQ(FormatCrossing({3, "B", {0x01, 0x02, 0x03}}), "3 us B: runt, 3 bytes");
}

}  // namespace
}  // namespace vr::hw
