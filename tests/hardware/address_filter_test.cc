// The receive address filter as a pure routine: the LADRF bit each multicast address hashes
// to, and which destinations a block in force takes.
#include "controller/address_filter.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace vr::hw {
namespace {

struct HashCase {
  MacAddress address;
  unsigned bit;
};

// The expected bits were computed independently with Python: the top six bits of the CRC-32
// register before its final complement, ((~zlib.crc32(address) & 0xFFFFFFFF) >> 26). The
// first four are also the documentation's own examples.
constexpr HashCase kHashes[] = {
    {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, 54},  // byte 6, bit 6
    {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 47},  // byte 5, bit 7
    {{0x33, 0x33, 0x00, 0x00, 0x00, 0x01}, 23},  // byte 2, bit 7
    {{0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, 58},  // byte 7, bit 2
    {{0x01, 0x00, 0x5E, 0x00, 0x00, 0x02}, 16},  // byte 2, bit 0
    {{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA}, 15},  // byte 1, bit 7
    {{0x09, 0x00, 0x2B, 0x00, 0x00, 0x0F}, 35},  // byte 4, bit 3
    {{0x33, 0x33, 0xFF, 0x00, 0x00, 0x01}, 32},  // byte 4, bit 0
};

TEST(LogicalAddressFilterBit, IsTheTopOfTheUncomplementedCrc) {
  for (const HashCase& c : kHashes) {
    EXPECT_EQ(LogicalAddressFilterBit(c.address), c.bit)
        << std::hex << int{c.address[0]} << "-" << int{c.address[5]};
  }
}

constexpr MacAddress kStation{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};

struct MatchCase {
  const char* name;
  std::uint16_t mode;
  std::array<std::uint8_t, 8> ladrf;
  MacAddress destination;
  AddressMatch match;
};

// LADRF byte 6 = 0x40 is bit 54 (01-00-5E-00-00-01); byte 2 = 0x80 is bit 23
// (33-33-00-00-00-01).
constexpr std::array<std::uint8_t, 8> kBit54{0, 0, 0, 0, 0, 0, 0x40, 0};
constexpr std::array<std::uint8_t, 8> kNone{};
constexpr std::array<std::uint8_t, 8> kAll{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

constexpr MatchCase kMatches[] = {
    {"own address", 0x0000, kNone, kStation, AddressMatch::kPhysical},
    {"another station", 0x0000, kAll, {0x00, 0x00, 0xE8, 0x10, 0x20, 0x31}, AddressMatch::kNone},
    {"broadcast with an empty filter",
     0x0000,
     kNone,
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
     AddressMatch::kBroadcast},
    {"multicast on its bit",
     0x0000,
     kBit54,
     {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01},
     AddressMatch::kLogical},
    {"multicast off its bit",
     0x0000,
     kBit54,
     {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02},
     AddressMatch::kNone},
    {"multicast with bit 23 only",
     0x0000,
     {0, 0, 0x80, 0, 0, 0, 0, 0},
     {0x33, 0x33, 0x00, 0x00, 0x00, 0x01},
     AddressMatch::kLogical},
    {"all multicast", 0x0000, kAll, {0x01, 0x80, 0xC2, 0x00, 0x00, 0x00}, AddressMatch::kLogical},
    // A directed address is never looked up in LADRF, even when its hash bit is set.
    {"directed address on a set bit",
     0x0000,
     kAll,
     {0x00, 0x00, 0x5E, 0x00, 0x00, 0x01},
     AddressMatch::kNone},
    {"promiscuous",
     0x8000,
     kNone,
     {0x00, 0x00, 0xE8, 0x10, 0x20, 0x31},
     AddressMatch::kPromiscuous},
    {"promiscuous, own address", 0x8000, kNone, kStation, AddressMatch::kPhysical},
    {"promiscuous with the port bits",
     0x9080,
     kNone,
     {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02},
     AddressMatch::kPromiscuous},
    {"port bits are not promiscuous",
     0x1080,
     kNone,
     {0x00, 0x00, 0xE8, 0x10, 0x20, 0x31},
     AddressMatch::kNone},
};

TEST(MatchDestination, TakesTheStationBroadcastHashedMulticastOrEverything) {
  for (const MatchCase& c : kMatches) {
    LoadedInitBlock block;
    block.mode = c.mode;
    block.padr = kStation;
    block.ladrf = c.ladrf;
    EXPECT_EQ(MatchDestination(block, c.destination), c.match) << c.name;
  }
}

}  // namespace
}  // namespace vr::hw
