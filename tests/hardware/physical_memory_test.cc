/*
 * Tests simulated RAM as a bounds-checked byte array, reached by copying or through host pointers,
 * and optionally backed by a file. Ranges are checked at their exact edges, and pointers are
 * translated back to physical addresses. The file-backed case opens a second mapping of the same
 * file to show that writes pass both ways.
 */
#include "bus/physical_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

namespace vr::hw {
namespace {

TEST(PhysicalMemory, BoundsAreExact) {
  PhysicalMemory ram(4096);
  EXPECT_EQ(ram.Size(), 4096u);
  EXPECT_TRUE(ram.Contains(0, 4096));
  EXPECT_TRUE(ram.Contains(4095, 1));
  EXPECT_TRUE(ram.Contains(4096, 0));
  EXPECT_FALSE(ram.Contains(4096, 1));
  EXPECT_FALSE(ram.Contains(0, 4097));
  // Adding 2 to the largest address wraps to 1, which a plain check of the sum against the size
  // would accept.
  EXPECT_FALSE(ram.Contains(UINT64_MAX, 2));  // no wrap-around
}

TEST(PhysicalMemory, AccessOutsideRamThrowsWithTheRange) {
  PhysicalMemory ram(4096);
  std::array<std::uint8_t, 8> bytes{};
  try {
    // 0xFFA is 4090, so eight bytes would end at 4098, two past the end. Below, 4089 misses by one
    // byte and 4088 fits exactly.
    ram.HostPointer(0xFFA, 8);
    FAIL() << "no exception";
  } catch (const std::out_of_range& error) {
    EXPECT_STREQ(error.what(), "physical 0xFFA +8 outside RAM of 4096 bytes");
  }
  EXPECT_THROW(ram.Read(4090, bytes), std::out_of_range);
  EXPECT_THROW(ram.Write(4089, bytes), std::out_of_range);
  EXPECT_NO_THROW(ram.Write(4088, bytes));
}

TEST(PhysicalMemory, StartsZeroedAndCopiesBothWays) {
  PhysicalMemory ram(8192);
  EXPECT_EQ(*ram.HostPointer(0x1FFF, 1), 0);
  const std::array<std::uint8_t, 4> written{0xDE, 0xAD, 0xBE, 0xEF};
  ram.Write(0x1230, written);
  EXPECT_EQ(ram.HostPointer(0x1230, 4)[3], 0xEF);
  // Writes through the host pointer, right behind the four copied bytes; the read of five then
  // proves that both routes reach the same storage.
  ram.HostPointer(0x1234, 1)[0] = 0x55;
  std::array<std::uint8_t, 5> read{};
  ram.Read(0x1230, read);
  EXPECT_EQ(read, (std::array<std::uint8_t, 5>{0xDE, 0xAD, 0xBE, 0xEF, 0x55}));
}

TEST(PhysicalMemory, PhysicalOfKnowsOnlyRamPointers) {
  PhysicalMemory ram(4096);
  EXPECT_EQ(ram.PhysicalOf(ram.HostPointer(0x123, 1)), 0x123u);
  // The end pointer is computed from a valid range, because asking for a byte at 4096 would throw.
  EXPECT_EQ(ram.PhysicalOf(ram.HostPointer(0, 4096) + 4096), std::nullopt);  // one past the end
  int elsewhere = 0;
  EXPECT_EQ(ram.PhysicalOf(&elsewhere), std::nullopt);
}

TEST(PhysicalMemory, ABackingFileIsSharedWithOtherMappings) {
  const std::filesystem::path path =
      std::filesystem::path(::testing::TempDir()) / ("vrnic-ram-" + std::to_string(::getpid()));
  {
    // The stream must close at the end of this block, so that all 100000 bytes are in the file
    // before the RAM opens it.
    std::ofstream stale(path, std::ios::binary);  // a longer old file is truncated
    stale << std::string(100000, 'x');
  }
  {
    PhysicalMemory ram(8192, path);
    EXPECT_EQ(std::filesystem::file_size(path), 8192u);
    EXPECT_EQ(*ram.HostPointer(0, 1), 0);  // truncated, then extended with zeros

    const int fd = ::open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // A shared mapping outlives its descriptor, which can therefore be closed at once.
    void* mapped = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    ASSERT_NE(mapped, MAP_FAILED);
    auto* other = static_cast<std::uint8_t*>(mapped);

    const std::array<std::uint8_t, 2> written{0x5A, 0xA5};
    ram.Write(0x1000, written);
    EXPECT_EQ(other[0x1000], 0x5A);
    EXPECT_EQ(other[0x1001], 0xA5);
    other[0x1FFF] = 0x77;
    EXPECT_EQ(*ram.HostPointer(0x1FFF, 1), 0x77);
    ::munmap(mapped, 8192);
  }
  EXPECT_TRUE(std::filesystem::exists(path));  // left for the other process
  std::filesystem::remove(path);
}

TEST(PhysicalMemory, AnUncreatableBackingFileThrowsWithItsPath) {
  try {
    // The parent directory is missing, so creating the file fails and the error must name the
    // path.
    PhysicalMemory ram(4096, "/nonexistent-directory/ram");
    FAIL() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_NE(std::string(error.what()).find("/nonexistent-directory/ram"), std::string::npos)
        << error.what();
  }
}

}  // namespace
}  // namespace vr::hw
