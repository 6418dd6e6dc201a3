// The pure routines of the shared-memory formats: the byte count of a ones/BCNT word and the
// little-endian field access.
#include "controller/tarvo_formats.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vr::hw {
namespace {

struct CountCase {
  std::uint16_t word;
  unsigned count;
};

// The driver stores the negated length as a 16-bit value.
constexpr CountCase kCounts[] = {
    {0xFFC4, 60},    // the padded minimum frame
    {0xFA12, 1518},  // a tagged maximum frame
    {0xFA00, 1536},  // a whole slot (the receive descriptors' constant)
    {0xF9FC, 1540},  // the largest count the controller takes
    {0xFFFF, 1},    {0xF001, 4095}, {0xF000, 0},  // the ring reset's "count 0"
    {0x0FC4, 60},                                 // bits 15-12 do not take part in the count
};

TEST(ByteCountOf, IsTheTwosComplementOfBitsElevenToZero) {
  for (const CountCase& c : kCounts) {
    EXPECT_EQ(ByteCountOf(c.word), c.count) << std::hex << c.word;
  }
}

TEST(LittleEndianFields, LoadAndStore) {
  std::array<std::uint8_t, 8> image{0x20, 0x30, 0x12, 0x83, 0xC4, 0xFF, 0x00, 0x00};
  EXPECT_EQ(LoadLittleEndian(image, 0, 3), 0x123020u);
  EXPECT_EQ(LoadLittleEndian(image, 0, 4), 0x83123020u);
  EXPECT_EQ(LoadLittleEndian(image, 4, 2), 0xFFC4u);
  StoreLittleEndian(image, 6, 2, 0x4000);
  EXPECT_EQ(image[6], 0x00);
  EXPECT_EQ(image[7], 0x40);
  EXPECT_THROW(LoadLittleEndian(image, 6, 4), std::out_of_range);
  EXPECT_THROW(StoreLittleEndian(image, 8, 1, 0), std::out_of_range);
}

TEST(ParseInitBlock, RefusesAnImageOfTheWrongSize) {
  std::array<std::uint8_t, 24> narrow{};
  EXPECT_THROW(ParseInitBlock(narrow, /*wide=*/true, 0), std::invalid_argument);
  EXPECT_EQ(ParseInitBlock(narrow, /*wide=*/false, 0x40).block_address, 0x40u);
}

}  // namespace
}  // namespace vr::hw
