/*
 * Hands out blocks cut from the middle of a larger guarded buffer and keeps them in a map keyed by
 * the address the driver got. Free looks that address up and reports any mismatch to the verifier.
 * Guard bytes are compared only at a free or when CheckGuards walks the live blocks, so a stray
 * write is reported then, not when it happens.
 */
#include "ndis/memory.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace vr::ndis {

namespace {

std::string Describe(const void* address, std::uint32_t length) {
  char text[64];
  std::snprintf(text, sizeof text, "block %p of %u bytes", address, length);
  return text;
}

}  // namespace

MemoryTracker::~MemoryTracker() = default;

void* MemoryTracker::Allocate(std::uint32_t length, std::uint32_t flags) {
  if (length == 0) {
    verifier_.Violation("NdisAllocateMemory: length 0");
    return nullptr;
  }
  // A length of 100 makes 132 bytes of storage: guard in 0 to 15, contents in 16 to 115, guard in
  // 116 to 131.
  Block block{length, flags, std::vector<std::uint8_t>(length + 2 * kGuardBytes, kGuardFill)};
  std::fill_n(block.storage.begin() + kGuardBytes, length, kFreshFill);
  void* address = block.storage.data() + kGuardBytes;
  // Moving the vector into the map keeps its heap buffer, so the address taken above stays valid.
  blocks_.emplace(address, std::move(block));
  return address;
}

void MemoryTracker::Free(void* address, std::uint32_t length, std::uint32_t flags) {
  auto it = blocks_.find(address);
  if (it == blocks_.end()) {
    verifier_.Violation("NdisFreeMemory: " + Describe(address, length) +
                        " was not allocated (or was freed already)");
    return;
  }
  Block& block = it->second;
  if (block.length != length) {
    verifier_.Violation("NdisFreeMemory: " + Describe(address, length) + " was allocated with " +
                        std::to_string(block.length) + " bytes");
    return;
  }
  if (block.flags != flags) {
    verifier_.Violation("NdisFreeMemory: " + Describe(address, length) + " freed with flags " +
                        std::to_string(flags) + ", allocated with " + std::to_string(block.flags));
    return;
  }
  // Damaged guards are reported but, unlike the mismatches above, do not keep the block from being
  // released.
  if (!GuardsIntact(block)) {
    verifier_.Violation("NdisFreeMemory: " + Describe(address, length) +
                        " was written outside its bounds");
  }
  blocks_.erase(it);
}

std::uint64_t MemoryTracker::OutstandingBytes() const {
  // The 64-bit start value keeps the sum from wrapping at 32 bits; guard bytes are not counted.
  return std::accumulate(
      blocks_.begin(), blocks_.end(), std::uint64_t{0},
      [](std::uint64_t sum, const auto& entry) { return sum + entry.second.length; });
}

bool MemoryTracker::GuardsIntact(const Block& block) const {
  auto is_guard = [](std::uint8_t b) { return b == kGuardFill; };
  auto begin = block.storage.begin();
  return std::all_of(begin, begin + kGuardBytes, is_guard) &&
         std::all_of(block.storage.end() - kGuardBytes, block.storage.end(), is_guard);
}

void MemoryTracker::CheckGuards(const std::string& when) {
  for (const auto& [address, block] : blocks_) {
    if (!GuardsIntact(block)) {
      verifier_.Violation(when + ": " + Describe(address, block.length) +
                          " was written outside its bounds");
    }
  }
}

void MemoryTracker::ReportLeaks(const std::string& when) {
  CheckGuards(when);
  // Nothing is erased here, so a second call reports the same blocks again.
  for (const auto& [address, block] : blocks_) {
    verifier_.Violation(when + ": " + Describe(address, block.length) + " was never freed");
  }
}

}  // namespace vr::ndis
