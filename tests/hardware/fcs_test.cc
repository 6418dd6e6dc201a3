#include "wire/fcs.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vr::hw {
namespace {

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

// A 60-byte broadcast frame (addresses, type 0x0806, payload 0, 1, ..., 45): the shortest
// frame a controller sends, before its FCS.
std::vector<std::uint8_t> MinimumFrame() {
  std::vector<std::uint8_t> frame = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02,
                                     0x00, 0x5E, 0x10, 0x00, 0x01, 0x08, 0x06};
  for (std::uint8_t i = 0; i < 46; ++i) frame.push_back(i);
  return frame;
}

struct CrcCase {
  std::string_view text;
  std::uint32_t crc;
};

// The published CRC-32 (IEEE 802.3, the same as zlib's crc32) of short ASCII strings;
// "123456789" gives the standard check value.
constexpr CrcCase kCrcCases[] = {
    {"", 0x00000000},
    {"a", 0xE8B7BE43},
    {"123456789", 0xCBF43926},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339},
};

// Each way of computing the CRC: the one the frames take (whichever the processor allows)
// and both it chooses from, each against the same literals.
struct Way {
  const char* name;
  std::uint32_t (*crc)(std::span<const std::uint8_t>);
  bool (*available)();
};

bool Always() {
  return true;
}

constexpr Way kWays[] = {
    {"Chosen", &EthernetCrc32, &Always},
    {"ByTable", &EthernetCrc32ByTable, &Always},
    {"ByCarrylessMultiplication", &EthernetCrc32ByCarrylessMultiplication, &CarrylessCrcSupported},
};

class EthernetCrc32Way : public ::testing::TestWithParam<Way> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << "the processor lacks carry-less multiplication";
  }
  std::uint32_t Crc(std::span<const std::uint8_t> bytes) const { return GetParam().crc(bytes); }
};

INSTANTIATE_TEST_SUITE_P(EveryWay, EthernetCrc32Way, ::testing::ValuesIn(kWays),
                         [](const ::testing::TestParamInfo<Way>& way) { return way.param.name; });

TEST_P(EthernetCrc32Way, GivesThePublishedValues) {
  for (const CrcCase& c : kCrcCases) {
    EXPECT_EQ(Crc(Bytes(c.text)), c.crc) << '"' << c.text << '"';
  }
}

TEST_P(EthernetCrc32Way, OfTheMinimumFrame) {
  // Literal computed independently (Python's zlib.crc32).
  EXPECT_EQ(Crc(MinimumFrame()), 0xEA0AC6BEu);
}

// Long frames, and spans that start and end anywhere within a word or a 16-byte block:
// bytes 7 * i + 3 of a 1518-byte pattern, from `offset` for `length` bytes. Literals
// computed independently (Python's zlib.crc32).
TEST_P(EthernetCrc32Way, OfLongFramesAndUnalignedSpans) {
  std::vector<std::uint8_t> pattern(1518);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::uint8_t>(7 * i + 3);
  struct SpanCase {
    std::size_t offset;
    std::size_t length;
    std::uint32_t crc;
  };
  constexpr SpanCase kCases[] = {
      {0, 1514, 0x37D7DD96}, {0, 1518, 0x8FE65203}, {1, 1513, 0x5378EEB2}, {3, 61, 0x6DB3C52A},
      {5, 15, 0xF23515F5},   {7, 8, 0x62AC3083},    {2, 7, 0xEE1DF723},    {0, 16, 0x191F3D9F},
      {9, 17, 0x72600418},   {4, 32, 0x8200D896},   {0, 64, 0xCBD9ECF0},   {11, 255, 0xB614C3CE},
  };
  for (const SpanCase& c : kCases) {
    EXPECT_EQ(Crc(std::span(pattern).subspan(c.offset, c.length)), c.crc)
        << c.length << " bytes from " << c.offset;
  }
}

// The carry-less way treats the last partial block of every length apart (and a frame
// ending in a 16-byte block not at all): every length up to 100 bytes at every offset
// within a block gives the table's value, and that of the register run bit by bit.
TEST_P(EthernetCrc32Way, AgreesWithTheBitwiseRegisterAtEveryLengthAndOffset) {
  std::vector<std::uint8_t> pattern(132);
  for (std::size_t i = 0; i < pattern.size(); ++i)
    pattern[i] = static_cast<std::uint8_t>(0x9D * i + 0x41);
  for (std::size_t offset = 0; offset < 16; ++offset) {
    for (std::size_t length = 0; length <= 100; ++length) {
      const std::span<const std::uint8_t> bytes = std::span(pattern).subspan(offset, length);
      std::uint32_t reg = 0xFFFFFFFF;
      for (const std::uint8_t byte : bytes) {
        reg ^= byte;
        for (int bit = 0; bit < 8; ++bit)
          reg = (reg & 1u) != 0 ? (reg >> 1) ^ 0xEDB88320u : reg >> 1;
      }
      ASSERT_EQ(Crc(bytes), ~reg) << length << " bytes from " << offset;
    }
  }
}

TEST(AppendFcs, AppendsTheCrcLeastSignificantByteFirst) {
  std::vector<std::uint8_t> check = Bytes("123456789");
  AppendFcs(check);
  ASSERT_EQ(check.size(), 13u);
  EXPECT_EQ(check[9], 0x26);
  EXPECT_EQ(check[10], 0x39);
  EXPECT_EQ(check[11], 0xF4);
  EXPECT_EQ(check[12], 0xCB);

  std::vector<std::uint8_t> frame = MinimumFrame();
  AppendFcs(frame);
  ASSERT_EQ(frame.size(), 64u);
  EXPECT_EQ(frame[60], 0xBE);
  EXPECT_EQ(frame[61], 0xC6);
  EXPECT_EQ(frame[62], 0x0A);
  EXPECT_EQ(frame[63], 0xEA);
}

// The form tested: EthernetCrc32 complements its register at the end, so undoing that
// complement on the CRC of data followed by its FCS gives the register itself, which is
// the residue 0xDEBB20E3 for every frame. Equivalently, EthernetCrc32 of data and FCS is
// 0x2144DF1C, the complement of the residue.
TEST(AppendFcs, FrameAndFcsLeaveTheResidueInTheRegister) {
  std::vector<std::vector<std::uint8_t>> frames = {MinimumFrame(), Bytes("123456789"), {}};
  for (const CrcCase& c : kCrcCases) frames.push_back(Bytes(c.text));
  for (std::vector<std::uint8_t> frame : frames) {
    AppendFcs(frame);
    EXPECT_EQ(~EthernetCrc32(frame), 0xDEBB20E3u) << frame.size() << " bytes";
    EXPECT_EQ(EthernetCrc32(frame), 0x2144DF1Cu) << frame.size() << " bytes";
  }
  EXPECT_EQ(kEthernetCrcResidue, 0xDEBB20E3u);
}

TEST(FcsValid, AcceptsAnAppendedFcs) {
  std::vector<std::uint8_t> frame = MinimumFrame();
  AppendFcs(frame);
  EXPECT_TRUE(FcsValid(frame));
  // The CRC of nothing is 0, so four zero bytes are a valid FCS of an empty frame.
  EXPECT_TRUE(FcsValid(std::vector<std::uint8_t>{0, 0, 0, 0}));
}

TEST(FcsValid, RejectsEverySingleBitError) {
  std::vector<std::uint8_t> frame = MinimumFrame();
  AppendFcs(frame);
  for (std::size_t byte = 0; byte < frame.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::vector<std::uint8_t> damaged = frame;
      damaged[byte] = static_cast<std::uint8_t>(damaged[byte] ^ (1u << bit));
      EXPECT_FALSE(FcsValid(damaged)) << "byte " << byte << " bit " << bit;
    }
  }
}

TEST(FcsValid, RejectsAnFcsInTheWrongByteOrder) {
  std::vector<std::uint8_t> frame = Bytes("123456789");
  frame.insert(frame.end(), {0xCB, 0xF4, 0x39, 0x26});  // most significant byte first
  EXPECT_FALSE(FcsValid(frame));
}

TEST(FcsValid, AFrameShorterThanAnFcsIsNotValid) {
  EXPECT_FALSE(FcsValid(std::vector<std::uint8_t>{}));
  EXPECT_FALSE(FcsValid(std::vector<std::uint8_t>{0, 0, 0}));
}

}  // namespace
}  // namespace vr::hw
