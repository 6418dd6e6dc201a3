#include "controller/tarvo_formats.h"

#include <algorithm>
#include <stdexcept>

namespace vr::hw {
namespace {

// A 32-bit length code above 9 still means 512 descriptors.
constexpr unsigned kLargestRingCode = 9;

unsigned RingLength(unsigned code) {
  return 1u << std::min(code, kLargestRingCode);
}

}  // namespace

unsigned LoadedInitBlock::RxRingLength() const {
  return RingLength(rlen);
}
unsigned LoadedInitBlock::TxRingLength() const {
  return RingLength(tlen);
}

std::uint32_t LoadLittleEndian(std::span<const std::uint8_t> bytes, unsigned offset,
                               unsigned width) {
  if (width > 4 || offset + width > bytes.size()) {
    throw std::out_of_range("field of " + std::to_string(width) + " bytes at offset " +
                            std::to_string(offset) + " outside an image of " +
                            std::to_string(bytes.size()) + " bytes");
  }
  std::uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i) value |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return value;
}

void StoreLittleEndian(std::span<std::uint8_t> bytes, unsigned offset, unsigned width,
                       std::uint32_t value) {
  if (width > 4 || offset + width > bytes.size()) {
    throw std::out_of_range("field of " + std::to_string(width) + " bytes at offset " +
                            std::to_string(offset) + " outside an image of " +
                            std::to_string(bytes.size()) + " bytes");
  }
  for (unsigned i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

LoadedInitBlock ParseInitBlock(std::span<const std::uint8_t> block, bool wide,
                               std::uint64_t address) {
  const InitBlockLayout& layout = InitBlockLayoutFor(wide);
  if (block.size() != layout.size) {
    throw std::invalid_argument("initialization block image of " + std::to_string(block.size()) +
                                " bytes, the layout has " + std::to_string(layout.size));
  }
  const std::uint32_t code_mask = (1u << layout.length_bits) - 1;
  LoadedInitBlock loaded;
  loaded.wide = wide;
  loaded.mode = static_cast<std::uint16_t>(LoadLittleEndian(block, layout.mode, 2));
  std::copy_n(block.begin() + layout.padr, loaded.padr.size(), loaded.padr.begin());
  std::copy_n(block.begin() + layout.ladrf, loaded.ladrf.size(), loaded.ladrf.begin());
  loaded.rdra = LoadLittleEndian(block, layout.rdra, layout.address_bytes);
  loaded.tdra = LoadLittleEndian(block, layout.tdra, layout.address_bytes);
  loaded.rlen = (block[layout.rlen] >> layout.length_shift) & code_mask;
  loaded.tlen = (block[layout.tlen] >> layout.length_shift) & code_mask;
  loaded.block_address = address;
  return loaded;
}

unsigned ByteCountOf(std::uint16_t ones_and_count) {
  return (0x1000u - (ones_and_count & kBcntMask)) & kBcntMask;
}

}  // namespace vr::hw
