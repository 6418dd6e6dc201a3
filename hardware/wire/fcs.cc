#include "wire/fcs.h"

#include <array>

namespace vr::hw {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;
constexpr std::uint32_t kInitialRegister = 0xFFFFFFFF;

// One entry per byte value: the register change of shifting that byte through, bit by bit.
constexpr std::array<std::uint32_t, 256> BuildTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < table.size(); ++byte) {
    std::uint32_t value = byte;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1u) != 0 ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
    }
    table[byte] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kTable = BuildTable();

}  // namespace

std::uint32_t EthernetCrc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t reg = kInitialRegister;
  for (const std::uint8_t byte : bytes) {
    reg = (reg >> 8) ^ kTable[(reg ^ byte) & 0xFFu];
  }
  return ~reg;
}

void AppendFcs(std::vector<std::uint8_t>& frame) {
  const std::uint32_t fcs = EthernetCrc32(frame);
  for (std::size_t i = 0; i < kFcsBytes; ++i) {
    frame.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
  }
}

bool FcsValid(std::span<const std::uint8_t> frame_with_fcs) {
  if (frame_with_fcs.size() < kFcsBytes) return false;
  const std::size_t data_bytes = frame_with_fcs.size() - kFcsBytes;
  std::uint32_t stored = 0;
  for (std::size_t i = 0; i < kFcsBytes; ++i) {
    stored |= static_cast<std::uint32_t>(frame_with_fcs[data_bytes + i]) << (8 * i);
  }
  return stored == EthernetCrc32(frame_with_fcs.first(data_bytes));
}

}  // namespace vr::hw
