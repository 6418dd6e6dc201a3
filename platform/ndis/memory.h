// Non-paged memory as NdisAllocateMemory gives it, with the checks of a verifier: guard
// bytes on both sides of every block, contents not zeroed (filled with a pattern, so code
// that forgets to zero shows it), frees checked against the allocation's length and flags,
// and what is still allocated reported at the end of a run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "machine/verifier.h"

namespace vr::ndis {

class MemoryTracker {
 public:
  static constexpr std::size_t kGuardBytes = 16;
  static constexpr std::uint8_t kGuardFill = 0xFD;
  static constexpr std::uint8_t kFreshFill = 0xCD;

  explicit MemoryTracker(Verifier& verifier) : verifier_(verifier) {}
  ~MemoryTracker();
  MemoryTracker(const MemoryTracker&) = delete;
  MemoryTracker& operator=(const MemoryTracker&) = delete;

  void* Allocate(std::uint32_t length, std::uint32_t flags);
  // Checks and frees; a bad free is a violation and frees nothing.
  void Free(void* address, std::uint32_t length, std::uint32_t flags);

  std::size_t Outstanding() const { return blocks_.size(); }
  std::uint64_t OutstandingBytes() const;
  // Reports every block still allocated as a leak and checks their guards.
  void ReportLeaks(const std::string& when);
  // Checks the guards of every live block (a write past a block's end shows here).
  void CheckGuards(const std::string& when);

 private:
  struct Block {
    std::uint32_t length;
    std::uint32_t flags;
    std::vector<std::uint8_t> storage;  // guard, contents, guard
  };
  bool GuardsIntact(const Block& block) const;

  Verifier& verifier_;
  std::map<void*, Block> blocks_;
};

}  // namespace vr::ndis
