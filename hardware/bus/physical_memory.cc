/*
 * Backs the machine's RAM with a single mmap, either anonymous or over a file. Physical address 0
 * is the mapping's first byte, so translating an address only adds or subtracts base_. The copies
 * and HostPointer pass CheckRange before they form a pointer, while PhysicalOf answers nullopt
 * instead of throwing.
 */
#include "bus/physical_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace vr::hw {
namespace {

[[noreturn]] void ThrowSystemError(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

PhysicalMemory::PhysicalMemory(std::size_t size, std::optional<std::filesystem::path> backing_file)
    : size_(size) {
  if (size == 0) throw std::invalid_argument("physical memory of 0 bytes");
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (backing_file) {
    const std::string path = backing_file->string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) ThrowSystemError("cannot create RAM backing file " + path);
    // O_TRUNC emptied the file, so growing it here makes every byte read as zero, even if the file
    // existed before.
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
      // A constructor that throws never runs the destructor, so the descriptor is closed here;
      // close may overwrite errno, hence the copy.
      const int error = errno;
      ::close(fd_);
      errno = error;
      ThrowSystemError("cannot size RAM backing file " + path + " to " + std::to_string(size) +
                       " bytes");
    }
    // Shared, so that stores reach the file and other processes mapping it.
    flags = MAP_SHARED;
  }
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, fd_, 0);
  if (mapped == MAP_FAILED) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    errno = error;
    ThrowSystemError("cannot map " + std::to_string(size) + " bytes of RAM" +
                     (backing_file ? " from " + backing_file->string() : std::string()));
  }
  base_ = static_cast<std::uint8_t*>(mapped);
}

PhysicalMemory::~PhysicalMemory() {
  ::munmap(base_, size_);
  if (fd_ >= 0) ::close(fd_);
}

void PhysicalMemory::CheckRange(std::uint64_t physical, std::size_t length) const {
  // With 4096 bytes of RAM, 4090 +6 passes and 4090 +7 throws; 4096 +0 passes too.
  if (!Contains(physical, length)) {
    std::ostringstream message;
    message << "physical 0x" << std::hex << std::uppercase << physical << std::dec << " +" << length
            << " outside RAM of " << size_ << " bytes";
    throw std::out_of_range(message.str());
  }
}

std::uint8_t* PhysicalMemory::HostPointer(std::uint64_t physical, std::size_t length) {
  CheckRange(physical, length);
  return base_ + physical;
}

std::optional<std::uint64_t> PhysicalMemory::PhysicalOf(const void* host) const {
  const auto address = reinterpret_cast<std::uintptr_t>(host);
  const auto base = reinterpret_cast<std::uintptr_t>(base_);
  // The address one past the end gives nullopt, although HostPointer(size_, 0) returns it.
  if (address < base || address - base >= size_) return std::nullopt;
  return address - base;
}

void PhysicalMemory::Read(std::uint64_t physical, std::span<std::uint8_t> into) const {
  CheckRange(physical, into.size());
  // An empty span may hold a null pointer, which memcpy must not get even for 0 bytes.
  if (!into.empty()) std::memcpy(into.data(), base_ + physical, into.size());
}

void PhysicalMemory::Write(std::uint64_t physical, std::span<const std::uint8_t> from) {
  CheckRange(physical, from.size());
  if (!from.empty()) std::memcpy(base_ + physical, from.data(), from.size());
}

}  // namespace vr::hw
