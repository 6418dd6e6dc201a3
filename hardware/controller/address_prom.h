// The 16-byte address PROM at the start of the controller's register window (and at the
// I/O base of a legacy board):
//   bytes 0-5   station address, first byte first
//   byte 8      interrupt line (VESA boards)
//   byte 9      board type: 0x01 PnP, 0x10 VESA, 0x00 or 0xFF ISA
//   bytes 12-13 checksum, little-endian: the 16-bit sum of bytes 0-11 (without byte 8 when
//               the board sits at I/O base 0x8800) plus bytes 14 and 15
//   bytes 14-15 signature 0x57 0x57 ("WW")
// Bytes 6, 7, 10 and 11 are 0.
#pragma once

#include <array>
#include <cstdint>

namespace vr::hw {

using MacAddress = std::array<std::uint8_t, 6>;
using AddressProm = std::array<std::uint8_t, 16>;

struct AddressPromContents {
  MacAddress station_address{};
  std::uint8_t interrupt_line = 0;  // byte 8
  std::uint8_t board_type = 0x00;   // byte 9
  std::uint16_t io_base = 0;        // only decides whether byte 8 counts in the checksum
  std::uint8_t signature0 = 0x57;   // byte 14
  std::uint8_t signature1 = 0x57;   // byte 15
  // Added to the correct checksum; nonzero makes a PROM whose checksum is wrong.
  std::uint16_t checksum_error = 0;
};

AddressProm BuildAddressProm(const AddressPromContents& contents);

}  // namespace vr::hw
