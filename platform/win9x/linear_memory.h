// Memory that a 32-bit linear address can name: the part of the address space below 4 GiB,
// where virtual devices keep the request blocks they hand each other. A block passed to a
// service holds its buffers' addresses in 32-bit fields, as on the real system, so what a
// caller passes must lie there; this machine's ordinary heap may lie anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vr::win9x {

class LinearMemory {
 public:
  static constexpr std::size_t kDefaultSize = std::size_t{1} << 20;

  // Reserves `size` bytes below 4 GiB; throws std::runtime_error when the system has none.
  explicit LinearMemory(std::size_t size = kDefaultSize);
  ~LinearMemory();
  LinearMemory(const LinearMemory&) = delete;
  LinearMemory& operator=(const LinearMemory&) = delete;

  // `length` zeroed bytes, 8-byte aligned, as their 32-bit linear address. Throws
  // std::length_error when the memory is used up (Clear gives it all back).
  std::uint32_t Allocate(std::size_t length);
  // The bytes at `address`; throws std::out_of_range unless all `length` of them lie in
  // what was allocated.
  std::span<std::uint8_t> Bytes(std::uint32_t address, std::size_t length);
  void Clear() { used_ = 0; }

 private:
  std::uint8_t* base_ = nullptr;
  std::size_t size_ = 0;
  std::size_t used_ = 0;
};

}  // namespace vr::win9x
