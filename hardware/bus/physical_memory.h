// The machine's DMA-visible physical memory (RAM), starting at physical address 0.
//
// The host hands out parts of it as shared memory (the driver sees them through host
// pointers); devices reach it only through the bus. It can live in a shared-memory file
// whose path is a setting, so that a device in another process can map the same RAM.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>

namespace vr::hw {

class PhysicalMemory {
 public:
  // Anonymous memory of `size` bytes, or, with `backing_file`, a file of that size mapped
  // shared (created or truncated to the size; it is not removed afterwards). Throws
  // std::system_error naming the file when it cannot be created or mapped, and
  // std::invalid_argument for a size of 0. The memory starts zeroed.
  explicit PhysicalMemory(std::size_t size,
                          std::optional<std::filesystem::path> backing_file = std::nullopt);
  ~PhysicalMemory();
  PhysicalMemory(const PhysicalMemory&) = delete;
  PhysicalMemory& operator=(const PhysicalMemory&) = delete;

  std::size_t Size() const { return size_; }
  bool Contains(std::uint64_t physical, std::size_t length) const {
    return physical <= size_ && length <= size_ - physical;
  }

  // Host view of [physical, physical+length); throws std::out_of_range outside RAM.
  std::uint8_t* HostPointer(std::uint64_t physical, std::size_t length);
  // Physical address of a host pointer into RAM; nullopt for any other pointer.
  std::optional<std::uint64_t> PhysicalOf(const void* host) const;

  // Copies; throw std::out_of_range outside RAM.
  void Read(std::uint64_t physical, std::span<std::uint8_t> into) const;
  void Write(std::uint64_t physical, std::span<const std::uint8_t> from);
  // Copies when the range lies in RAM and returns whether it did: for devices, whose
  // accesses outside RAM are a bus error to report rather than an exception, checked once.
  bool TryRead(std::uint64_t physical, std::span<std::uint8_t> into) const {
    if (!Contains(physical, into.size())) return false;
    if (!into.empty()) std::memcpy(into.data(), base_ + physical, into.size());
    return true;
  }
  bool TryWrite(std::uint64_t physical, std::span<const std::uint8_t> from) {
    if (!Contains(physical, from.size())) return false;
    if (!from.empty()) std::memcpy(base_ + physical, from.data(), from.size());
    return true;
  }
  // Host view of [physical, physical+length), or nullptr outside RAM: for a device that
  // copies itself, checked once.
  std::uint8_t* HostPointerOrNull(std::uint64_t physical, std::size_t length) {
    return Contains(physical, length) ? base_ + physical : nullptr;
  }

 private:
  // Throws std::out_of_range naming the range and the RAM size.
  void CheckRange(std::uint64_t physical, std::size_t length) const;

  std::size_t size_;
  std::uint8_t* base_ = nullptr;
  int fd_ = -1;
};

}  // namespace vr::hw
