#include "wire/fcs.h"

#include <array>

namespace vr::hw {
namespace {

constexpr std::uint32_t kReflectedPolynomial = 0xEDB88320;
constexpr std::uint32_t kInitialRegister = 0xFFFFFFFF;

// Tables for eight bytes at a time ("slicing by 8"). kTables[0] holds, per byte value, the
// register change of shifting that byte through bit by bit; kTables[k] the change of that
// byte followed by k zero bytes. A frame is checked twice per crossing (sent, received), so
// the eight lookups per word instead of a dependent lookup per byte matter.
constexpr std::size_t kSlices = 8;
using Tables = std::array<std::array<std::uint32_t, 256>, kSlices>;

constexpr Tables BuildTables() {
  Tables tables{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t value = byte;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1u) != 0 ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
    }
    tables[0][byte] = value;
  }
  for (std::size_t k = 1; k < kSlices; ++k) {
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      const std::uint32_t before = tables[k - 1][byte];
      tables[k][byte] = (before >> 8) ^ tables[0][before & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables kTables = BuildTables();

std::uint32_t LoadLittleEndian32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

}  // namespace

std::uint32_t EthernetCrc32(std::span<const std::uint8_t> bytes) {
  std::uint32_t reg = kInitialRegister;
  const std::uint8_t* next = bytes.data();
  std::size_t left = bytes.size();
  // The register is reflected, so its low byte meets the first byte of each word.
  for (; left >= kSlices; left -= kSlices, next += kSlices) {
    const std::uint32_t first = reg ^ LoadLittleEndian32(next);
    const std::uint32_t second = LoadLittleEndian32(next + 4);
    reg = kTables[7][first & 0xFFu] ^ kTables[6][(first >> 8) & 0xFFu] ^
          kTables[5][(first >> 16) & 0xFFu] ^ kTables[4][first >> 24] ^ kTables[3][second & 0xFFu] ^
          kTables[2][(second >> 8) & 0xFFu] ^ kTables[1][(second >> 16) & 0xFFu] ^
          kTables[0][second >> 24];
  }
  for (; left > 0; --left, ++next) {
    reg = (reg >> 8) ^ kTables[0][(reg ^ *next) & 0xFFu];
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
