/*
 * Hands out blocks of simulated RAM to adapters and checks each return against the record made at
 * allocation. One map holds the free ranges by start, the other the live blocks by the physical
 * address the driver sees. Allocate cuts a range out of the first map and records it in the
 * second; Free reverses this and joins neighbouring ranges. Misuse goes to the verifier and leaves
 * both maps as they were, while lack of room is only an empty result.
 */
#include "ndis/shared_memory.h"

#include <cstdio>
#include <cstring>

namespace vr::ndis {

namespace {

std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

constexpr std::uint64_t kGranule = 64;

}  // namespace

SharedMemoryAllocator::SharedMemoryAllocator(hw::PhysicalMemory& ram, Verifier& verifier)
    : ram_(ram), verifier_(verifier) {
  // With 1 MB of RAM or less the free map stays empty, and requests of nonzero length find no
  // room.
  if (ram.Size() > kLowReserved) free_[kLowReserved] = ram.Size() - kLowReserved;
}

std::optional<std::uint64_t> SharedMemoryAllocator::FindRange(std::uint64_t length,
                                                              std::uint64_t low,
                                                              std::uint64_t high) const {
  // First fit from the top of the allowed window, so that blocks of adapters that may use
  // all 32 address bits land above 16 MB when the machine has that much memory.
  for (auto it = free_.rbegin(); it != free_.rend(); ++it) {
    std::uint64_t start = std::max(it->first, low);
    std::uint64_t end = std::min(it->first + it->second, high);
    // The first test must come first: the lengths are unsigned, so end - start would wrap for a
    // range outside the window.
    if (end <= start || end - start < length) continue;
    // Places the range as high as it fits, rounded down to a multiple of 64. With end at 0x1000000
    // and length 128 the candidate is 0xFFFF80.
    std::uint64_t candidate = (end - length) / kGranule * kGranule;
    if (candidate >= start) return candidate;
  }
  return std::nullopt;
}

std::optional<SharedBlock> SharedMemoryAllocator::Allocate(const void* owner,
                                                           const std::string& owner_name,
                                                           std::uint32_t length, bool cached,
                                                           bool below_16mb) {
  if (length == 0) {
    verifier_.Violation("NdisMAllocateSharedMemory: length 0 for adapter " + owner_name);
    return std::nullopt;
  }
  // The range covers the offset as well as the block, in whole granules: offset 8 and length 100
  // take 128 bytes.
  std::uint64_t range_length = (alignment_offset_ + length + kGranule - 1) / kGranule * kGranule;
  std::uint64_t high = below_16mb ? std::min<std::uint64_t>(kIsaLimit, ram_.Size()) : ram_.Size();
  auto start = FindRange(range_length, kLowReserved, high);
  if (!start) return std::nullopt;

  // Take [start, start + range_length) out of the free range holding it.
  auto holder = std::prev(free_.upper_bound(*start));
  // FindRange picked the start inside a free range, so the last range starting at or before it is
  // the holder. Its bounds are copied before the erase invalidates the iterator.
  std::uint64_t holder_start = holder->first;
  std::uint64_t holder_end = holder->first + holder->second;
  free_.erase(holder);
  // What is left on either side goes back as its own range. The comparisons keep zero-length
  // entries out of the map.
  if (*start > holder_start) free_[holder_start] = *start - holder_start;
  if (*start + range_length < holder_end)
    free_[*start + range_length] = holder_end - (*start + range_length);

  std::uint64_t physical = *start + alignment_offset_;
  std::uint8_t* host = ram_.HostPointer(physical, length);
  std::memset(host, kFreshFill, length);
  // The record keeps the carved range apart from the block's address, so Free returns the right
  // range even if the alignment offset has been changed since.
  blocks_[physical] = Block{owner, owner_name, *start, range_length, length, cached};
  return SharedBlock{host, physical};
}

// Checks run from the address to the owner, then the length and caching, then the virtual address,
// and stop at the first mismatch. A rejected block stays recorded, so it still counts as
// outstanding and can be reported as a leak.
void SharedMemoryAllocator::Free(const void* owner, std::uint32_t length, bool cached,
                                 void* virtual_address, std::uint64_t physical,
                                 const char* caller) {
  auto it = blocks_.find(physical);
  std::string what = std::string(caller) + ": block at physical " + Hex(physical);
  if (it == blocks_.end()) {
    verifier_.Violation(what + " is not allocated shared memory (or was freed already)");
    return;
  }
  Block& block = it->second;
  if (block.owner != owner) {
    verifier_.Violation(what + " belongs to adapter " + block.owner_name);
    return;
  }
  if (block.length != length || block.cached != cached) {
    verifier_.Violation(what + " was allocated with length " + std::to_string(block.length) +
                        (block.cached ? ", cached" : ", not cached") + "; freed with length " +
                        std::to_string(length) + (cached ? ", cached" : ", not cached"));
    return;
  }
  if (ram_.PhysicalOf(virtual_address) != physical) {
    verifier_.Violation(what + ": the virtual address does not belong to the block");
    return;
  }
  // Give the range back, merging with free neighbours.
  std::uint64_t start = block.start;
  // Both bounds must be read before the erase, because block refers into the erased entry.
  std::uint64_t end = block.start + block.range_length;
  blocks_.erase(it);
  // The freed range is not in the map yet, so this finds the range after it, and the entry before
  // that is the one below. Freeing 0x200000 to 0x200080 between free ranges 0x100000 to 0x200000
  // and 0x200080 to 0x400000 leaves one entry at 0x100000 of length 0x300000.
  auto next = free_.lower_bound(start);
  if (next != free_.end() && next->first == end) {
    end += next->second;
    next = free_.erase(next);
  }
  if (next != free_.begin()) {
    auto previous = std::prev(next);
    if (previous->first + previous->second == start) {
      start = previous->first;
      free_.erase(previous);
    }
  }
  free_[start] = end - start;
}

std::size_t SharedMemoryAllocator::Outstanding(const void* owner) const {
  std::size_t count = 0;
  for (const auto& [physical, block] : blocks_) count += block.owner == owner;
  return count;
}

// Only reports; the blocks stay allocated, so a second call names them again.
void SharedMemoryAllocator::ReportLeaks(const std::string& when) {
  for (const auto& [physical, block] : blocks_) {
    verifier_.Violation(when + ": shared memory block at physical " + Hex(physical) + " of " +
                        std::to_string(block.length) + " bytes of adapter " + block.owner_name +
                        " was never freed");
  }
}

}  // namespace vr::ndis
