// A controller on a legacy board (PnP, VESA or ISA), found by the driver at its I/O base
// through the address PROM. The board answers 32 I/O ports at its base with the register
// window of the controller (the PROM first). Its DMA is always possible (there is no
// bus-master switch), once the core is attached to the bus.
#pragma once

#include <cstdint>
#include <optional>

#include "bus/sim_bus.h"
#include "controller/tarvo_core.h"

namespace vr::hw {

enum class LegacyBoardKind { Pnp, Vesa, Isa };

struct LegacyBoard {
  LegacyBoardKind kind = LegacyBoardKind::Isa;
  std::uint16_t io_base = 0x300;
  MacAddress station_address{0x00, 0x00, 0xE8, 0x40, 0x50, 0x60};
  std::uint8_t interrupt_line = 10;  // PROM byte 8 (read by the driver on VESA boards)
  // Board-type byte override; by default 0x01 PnP, 0x10 VESA, 0x00 ISA.
  std::optional<std::uint8_t> board_type{};
  std::uint8_t signature0 = 0x57, signature1 = 0x57;
  std::uint16_t checksum_error = 0;
  // The register window in the adapter memory hole (0 = the board decodes no memory).
  std::uint32_t memory_base = 0;
};

std::uint8_t DefaultBoardType(LegacyBoardKind kind);

// Attach it with bus.AttachPorts(board.io_base, TarvoLegacyController::kPortCount, board),
// and, with a memory base, bus.AttachMemory(board.memory_base, kPortCount, board).
class TarvoLegacyController final : public PortDevice, public MemoryDevice {
 public:
  static constexpr std::uint16_t kPortCount = TarvoCore::kWindowLength;

  // The PROM is built from the board: its station address, interrupt line, board type
  // (or the kind's default), I/O base, signature and checksum error.
  TarvoLegacyController(VirtualClock& clock, const LegacyBoard& board);

  const LegacyBoard& Board() const { return board_; }
  TarvoCore& Core() { return core_; }

  std::uint32_t PortRead(std::uint16_t offset, unsigned width) override;
  void PortWrite(std::uint16_t offset, unsigned width, std::uint32_t value) override;
  // The same register window in memory space, at the board's memory base.
  std::uint32_t MemoryRead(std::uint32_t offset, unsigned width) override;
  void MemoryWrite(std::uint32_t offset, unsigned width, std::uint32_t value) override;

 private:
  LegacyBoard board_;
  TarvoCore core_;
};

}  // namespace vr::hw
