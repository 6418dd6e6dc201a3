/*
 * Maps one region below 4 GiB and hands out pieces of it by advancing a single used mark. There is
 * no freeing of single pieces: Clear resets the mark, after which earlier addresses are refused or
 * name newer pieces.
 */
#include "win9x/linear_memory.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vr::win9x {

namespace {

constexpr std::uintptr_t kLinearLimit = std::uintptr_t{1} << 32;
constexpr std::size_t kAlignment = 8;

}  // namespace

LinearMemory::LinearMemory(std::size_t size) : size_(size) {
  void* mapping =
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (mapping == MAP_FAILED) {
    throw std::runtime_error("linear memory: no " + std::to_string(size) +
                             " bytes below 4 GiB: " + std::strerror(errno));
  }
  base_ = static_cast<std::uint8_t*>(mapping);
  if (reinterpret_cast<std::uintptr_t>(base_) + size > kLinearLimit) {
    // The destructor does not run when a constructor throws, so the mapping has to be released
    // here.
    munmap(base_, size);
    throw std::runtime_error("linear memory: the system placed it above 4 GiB");
  }
}

LinearMemory::~LinearMemory() {
  munmap(base_, size_);
}

std::uint32_t LinearMemory::Allocate(std::size_t length) {
  // Rounds up to the next multiple of 8, so 36 used bytes put the next piece at 40.
  std::size_t start = (used_ + kAlignment - 1) / kAlignment * kAlignment;
  // Testing length first keeps size_ - length from wrapping.
  if (length > size_ || start > size_ - length) {
    throw std::length_error("linear memory: " + std::to_string(length) + " bytes asked for, " +
                            std::to_string(size_ - used_) + " left");
  }
  used_ = start + length;
  // Clear leaves old contents behind, so zeroing happens on each allocation.
  std::memset(base_ + start, 0, length);
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(base_ + start));
}

std::span<std::uint8_t> LinearMemory::Bytes(std::uint32_t address, std::size_t length) {
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(base_);
  // Each subtraction runs only after the test before it rules out wrapping. The limit is the used
  // mark, not the bounds of one piece.
  if (address < begin || address - begin > used_ || length > used_ - (address - begin)) {
    throw std::out_of_range("linear memory: " + std::to_string(length) + " bytes at " +
                            std::to_string(address) + " were not allocated");
  }
  return {base_ + (address - begin), length};
}

}  // namespace vr::win9x
