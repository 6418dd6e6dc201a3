/*
 * Builds the address PROM image in two passes: the given bytes are placed first, then the checksum
 * is summed from the image itself. Every byte that counts must therefore be in place before the
 * sum starts.
 */
#include "controller/address_prom.h"

namespace vr::hw {
namespace {

constexpr std::size_t kInterruptLineByte = 8;
constexpr std::size_t kBoardTypeByte = 9;
constexpr std::size_t kChecksumLow = 12;
constexpr std::size_t kChecksumHigh = 13;
constexpr std::size_t kSignature0 = 14;
constexpr std::size_t kSignature1 = 15;
// At this I/O base the interrupt-line byte is left out of the checksum.
constexpr std::uint16_t kIoBaseWithoutInterruptByte = 0x8800;

}  // namespace

AddressProm BuildAddressProm(const AddressPromContents& contents) {
  AddressProm prom{};
  for (std::size_t i = 0; i < contents.station_address.size(); ++i) {
    prom[i] = contents.station_address[i];
  }
  prom[kInterruptLineByte] = contents.interrupt_line;
  prom[kBoardTypeByte] = contents.board_type;
  prom[kSignature0] = contents.signature0;
  prom[kSignature1] = contents.signature1;

  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < kChecksumLow; ++i) sum = static_cast<std::uint16_t>(sum + prom[i]);
  // The loop has already counted byte 8, so this board's sum takes it out again.
  if (contents.io_base == kIoBaseWithoutInterruptByte) {
    sum = static_cast<std::uint16_t>(sum - prom[kInterruptLineByte]);
  }
  sum = static_cast<std::uint16_t>(sum + prom[kSignature0] + prom[kSignature1]);
  sum = static_cast<std::uint16_t>(sum + contents.checksum_error);
  prom[kChecksumLow] = static_cast<std::uint8_t>(sum & 0xFF);
  prom[kChecksumHigh] = static_cast<std::uint8_t>(sum >> 8);
  return prom;
}

}  // namespace vr::hw
