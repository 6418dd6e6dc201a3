// Shared memory for bus-master DMA, carved out of the machine's RAM.
//
// A block is physically contiguous, lies below 4 GB, and below 16 MB for an adapter whose
// interface type is ISA (a 24-bit bus master). Blocks are not aligned beyond a small
// promise: where a block starts within 64 bytes is a setting, so a driver that relies on
// more alignment than it rounds up to shows it. Fresh blocks are filled with a pattern, not
// zeros. Every free is checked against its allocation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "bus/physical_memory.h"
#include "machine/verifier.h"

namespace vr::ndis {

struct SharedBlock {
  void* virtual_address = nullptr;
  std::uint64_t physical = 0;
};

class SharedMemoryAllocator {
 public:
  static constexpr std::uint64_t kIsaLimit = std::uint64_t{16} << 20;
  static constexpr std::uint64_t kLowReserved = std::uint64_t{1} << 20;  // firmware, vectors
  static constexpr std::uint8_t kFreshFill = 0xCD;
  static constexpr unsigned kDefaultAlignmentOffset = 8;

  SharedMemoryAllocator(hw::PhysicalMemory& ram, Verifier& verifier);

  // The next blocks start `offset` bytes past a multiple of 64 (0 to 63).
  void SetAlignmentOffset(unsigned offset) { alignment_offset_ = offset % 64; }

  // nullopt when no range of the RAM allowed for the adapter has room.
  std::optional<SharedBlock> Allocate(const void* owner, const std::string& owner_name,
                                      std::uint32_t length, bool cached, bool below_16mb);
  // Checks the free against the allocation; a bad free is a violation and frees nothing.
  void Free(const void* owner, std::uint32_t length, bool cached, void* virtual_address,
            std::uint64_t physical, const char* caller);

  std::size_t Outstanding(const void* owner) const;
  void ReportLeaks(const std::string& when);

 private:
  struct Block {
    const void* owner;
    std::string owner_name;
    std::uint64_t start;  // of the carved range (the block may start after it)
    std::uint64_t range_length;
    std::uint32_t length;
    bool cached;
  };
  std::optional<std::uint64_t> FindRange(std::uint64_t length, std::uint64_t low,
                                         std::uint64_t high) const;

  hw::PhysicalMemory& ram_;
  Verifier& verifier_;
  unsigned alignment_offset_ = kDefaultAlignmentOffset;
  std::map<std::uint64_t, std::uint64_t> free_;  // start -> length
  std::map<std::uint64_t, Block> blocks_;        // by the block's physical address
};

}  // namespace vr::ndis
