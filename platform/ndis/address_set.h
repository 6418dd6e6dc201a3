// A set of addresses for asking, many times over, whether a pointer is one of them (the
// packets and buffers handed out, asked about for every frame received): open addressing
// with linear probing over a power-of-two table kept at most half full, so that a lookup is
// a multiplication, a shift and mostly one comparison. Nothing is read through the pointers
// asked about. The null pointer is never a member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vr::ndis {

class AddressSet {
 public:
  AddressSet();

  bool Contains(const void* address) const {
    if (address == nullptr) return false;
    for (std::size_t i = Home(address);; i = (i + 1) & Mask()) {
      if (slots_[i] == address) return true;
      if (slots_[i] == nullptr) return false;
    }
  }
  // Whether it was added (false: it was a member already, or is null).
  bool Insert(const void* address);
  // Whether it was removed (false: it was not a member).
  bool Erase(const void* address);
  std::size_t Size() const { return size_; }

 private:
  std::size_t Mask() const { return mask_; }
  // Fibonacci hashing: the top bits of the product, which every bit of the address moves.
  std::size_t Home(const void* address) const {
    return static_cast<std::size_t>(
        (static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address)) * kMultiplier) >>
        shift_);
  }
  void Place(const void* address);
  void Grow();

  static constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15u;
  std::vector<const void*> slots_;  // null: free
  std::size_t mask_;                // the table's size less one
  unsigned shift_;                  // 64 minus the log2 of the table's size
  std::size_t size_ = 0;
};

}  // namespace vr::ndis
