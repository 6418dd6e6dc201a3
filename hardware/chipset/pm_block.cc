/*
 * Serves port accesses to three 16-bit registers. Reads and writes first pass a shared width and
 * alignment check, which logs what it refuses, then find the register by its even offset and pick
 * the byte lanes.
 */
#include "chipset/pm_block.h"

#include "controller/hex.h"

namespace vr::hw {

std::uint16_t* PmBlock::Register(std::uint16_t offset) {
  switch (offset & ~1u) {
    case kControl:
      return &control_;
    case kStatus:
      return &status_;
    case kEnable:
      return &enable_;
    default:
      return nullptr;
  }
}

bool PmBlock::CheckAccess(std::uint16_t offset, unsigned width, const char* verb) {
  // Alignment makes the start check sufficient: the last 2-byte access starts at 62 and ends at
  // 63.
  const bool ok = (width == 1 || width == 2) && offset % width == 0 && offset < kLength;
  if (!ok) {
    complaints_.push_back(std::string("power-management block: ") + verb + " at +" +
                          HexString(offset, 2) + " with width " + std::to_string(width) +
                          ": the registers take aligned 1- or 2-byte accesses");
  }
  return ok;
}

std::uint32_t PmBlock::PortRead(std::uint16_t offset, unsigned width) {
  if (!CheckAccess(offset, width, "read")) return width == 4 ? 0xFFFFFFFFu : 0xFFFFu;
  const std::uint16_t* reg = Register(offset);
  if (reg == nullptr) return 0;
  // An odd offset selects the high byte: with status 0x0120, a 1-byte read at +0x0D gives 0x01.
  const unsigned shift = 8 * (offset & 1u);
  const std::uint32_t mask = width == 2 ? 0xFFFFu : 0xFFu;
  return (std::uint32_t{*reg} >> shift) & mask;
}

void PmBlock::PortWrite(std::uint16_t offset, unsigned width, std::uint32_t value) {
  if (!CheckAccess(offset, width, "write")) return;
  std::uint16_t* reg = Register(offset);
  if (reg == nullptr) return;
  const unsigned shift = 8 * (offset & 1u);
  const std::uint32_t lanes = (width == 2 ? 0xFFFFu : 0xFFu) << shift;
  const auto written = static_cast<std::uint16_t>((value << shift) & lanes);
  // Lanes not written are 0 in `written`, so their events survive: status 0x0101 with byte 0x01
  // written at +0x0D leaves 0x0001.
  if (reg == &status_) {
    status_ = static_cast<std::uint16_t>(status_ & ~written);
  } else {
    *reg = static_cast<std::uint16_t>((*reg & ~lanes) | written);
  }
}

}  // namespace vr::hw
