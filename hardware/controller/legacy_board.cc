/*
 * Puts a controller core behind a legacy board's I/O ports and memory window. The board's
 * description is turned into a PROM image once, at construction, and port and memory accesses then
 * go to the same core window.
 */
#include "controller/legacy_board.h"

namespace vr::hw {
namespace {

AddressProm LegacyProm(const LegacyBoard& board) {
  AddressPromContents contents;
  contents.station_address = board.station_address;
  contents.interrupt_line = board.interrupt_line;
  // The override is optional rather than a special value, so a board can ask for 0x00 explicitly
  // whatever its kind.
  contents.board_type = board.board_type.value_or(DefaultBoardType(board.kind));
  contents.io_base = board.io_base;
  contents.signature0 = board.signature0;
  contents.signature1 = board.signature1;
  contents.checksum_error = board.checksum_error;
  return BuildAddressProm(contents);
}

}  // namespace

std::uint8_t DefaultBoardType(LegacyBoardKind kind) {
  switch (kind) {
    case LegacyBoardKind::Pnp:
      return 0x01;
    case LegacyBoardKind::Vesa:
      return 0x10;
    case LegacyBoardKind::Isa:
      // Shares the final return, which also answers for a value outside the enumeration.
      break;
  }
  return 0x00;
}

TarvoLegacyController::TarvoLegacyController(VirtualClock& clock, const LegacyBoard& board)
    : board_(board), core_(clock, LegacyProm(board)) {}

std::uint32_t TarvoLegacyController::PortRead(std::uint16_t offset, unsigned width) {
  return core_.WindowRead(offset, width);
}

void TarvoLegacyController::PortWrite(std::uint16_t offset, unsigned width, std::uint32_t value) {
  core_.WindowWrite(offset, width, value);
}

std::uint32_t TarvoLegacyController::MemoryRead(std::uint32_t offset, unsigned width) {
  // Both paths share one register state: a RAP written through a port selects the register that a
  // memory read then sees.
  return core_.WindowRead(offset, width);
}

void TarvoLegacyController::MemoryWrite(std::uint32_t offset, unsigned width, std::uint32_t value) {
  core_.WindowWrite(offset, width, value);
}

}  // namespace vr::hw
