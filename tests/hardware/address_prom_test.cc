#include "controller/address_prom.h"

#include <gtest/gtest.h>

namespace vr::hw {
namespace {

struct PromCase {
  const char* name;
  AddressPromContents contents;
  AddressProm expected;
};

class AddressPromLayout : public ::testing::TestWithParam<PromCase> {};

TEST_P(AddressPromLayout, HoldsTheBytesAndTheirChecksum) {
  EXPECT_EQ(BuildAddressProm(GetParam().contents), GetParam().expected);
}

constexpr MacAddress kPciMac{0x00, 0x00, 0xE8, 0x10, 0x20, 0x30};
constexpr MacAddress kBoardMac{0x00, 0x00, 0xE8, 0x40, 0x50, 0x60};
constexpr MacAddress kAllOnes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Checksums worked by hand: the bytes 0-11 summed, byte 8 taken out again at 0x8800, the
// two signature bytes added.
INSTANTIATE_TEST_SUITE_P(
    Cases, AddressPromLayout,
    ::testing::Values(
        // 0xE8+0x10+0x20+0x30 = 0x148, + 0x57+0x57 = 0x1F6
        PromCase{
            "Pci",
            {.station_address = kPciMac},
            {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30, 0, 0, 0x00, 0x00, 0, 0, 0xF6, 0x01, 0x57, 0x57}},
        // 0xE8+0x40+0x50+0x60 = 0x1D8, + 0x0A + 0x10 + 0xAE = 0x2A0
        PromCase{
            "VesaAt0x300",
            {.station_address = kBoardMac,
             .interrupt_line = 10,
             .board_type = 0x10,
             .io_base = 0x300},
            {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0, 0, 0x0A, 0x10, 0, 0, 0xA0, 0x02, 0x57, 0x57}},
        // byte 8 does not count at 0x8800: 0x2A0 - 0x0A = 0x296
        PromCase{
            "VesaAt0x8800",
            {.station_address = kBoardMac,
             .interrupt_line = 10,
             .board_type = 0x10,
             .io_base = 0x8800},
            {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0, 0, 0x0A, 0x10, 0, 0, 0x96, 0x02, 0x57, 0x57}},
        // 0x1D8 + 0x0A + 0x57 + 0x58 = 0x291
        PromCase{
            "WrongSignature",
            {.station_address = kBoardMac, .interrupt_line = 10, .signature1 = 0x58},
            {0x00, 0x00, 0xE8, 0x40, 0x50, 0x60, 0, 0, 0x0A, 0x00, 0, 0, 0x91, 0x02, 0x57, 0x58}},
        PromCase{
            "ChecksumError",
            {.station_address = kPciMac, .checksum_error = 1},
            {0x00, 0x00, 0xE8, 0x10, 0x20, 0x30, 0, 0, 0x00, 0x00, 0, 0, 0xF7, 0x01, 0x57, 0x57}},
        // 8 * 0xFF + 0xAE = 0x8A6; adding 0xFFFF wraps to 0x08A5
        PromCase{
            "SumWrapsAtSixteenBits",
            {.station_address = kAllOnes,
             .interrupt_line = 0xFF,
             .board_type = 0xFF,
             .checksum_error = 0xFFFF},
            {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0, 0xA5, 0x08, 0x57, 0x57}}),
    [](const ::testing::TestParamInfo<PromCase>& param) { return param.param.name; });

}  // namespace
}  // namespace vr::hw
