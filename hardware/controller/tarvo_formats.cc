#include "controller/tarvo_formats.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace vr::hw {
void ThrowFieldOutsideImage(unsigned offset, unsigned width, std::size_t size) {
  throw std::out_of_range("field of " + std::to_string(width) + " bytes at offset " +
                          std::to_string(offset) + " outside an image of " + std::to_string(size) +
                          " bytes");
}

LoadedInitBlock ParseInitBlock(std::span<const std::uint8_t> block, bool wide,
                               std::uint64_t address) {
  const InitBlockLayout& layout = InitBlockLayoutFor(wide);
  // The copies and direct indexing below have no bounds checks of their own, so they rely on this
  // exact size.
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
  // With shift 5 and mask 7, a byte of 0x80 gives code 4, a ring of 16.
  loaded.rlen = (block[layout.rlen] >> layout.length_shift) & code_mask;
  loaded.tlen = (block[layout.tlen] >> layout.length_shift) & code_mask;
  loaded.block_address = address;
  return loaded;
}

}  // namespace vr::hw
