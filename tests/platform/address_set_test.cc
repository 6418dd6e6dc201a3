// The address set behind the receive indication's checks of packets and buffers: after any
// mix of insertions and removals it holds exactly what a std::set would, including addresses
// that crowd into the same slots and runs that wrap round the end of the table.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "ndis/address_set.h"

namespace vr::ndis {
namespace {

const void* Address(std::uintptr_t value) {
  return reinterpret_cast<const void*>(value);
}

TEST(AddressSet, AnswersAsAnOrderedSetAfterAnyMixOfChanges) {
  // Heap-like addresses 16 bytes apart, and multiples of a large power of two, whose low
  // bits are all alike.
  std::vector<const void*> candidates;
  for (std::uintptr_t i = 1; i <= 300; ++i) candidates.push_back(Address(0x7f0000001000 + 16 * i));
  for (std::uintptr_t i = 1; i <= 100; ++i) candidates.push_back(Address(i << 32));
  std::mt19937 random(7);
  AddressSet set;
  std::set<const void*> model;
  for (int step = 0; step < 20000; ++step) {
    const void* address = candidates[random() % candidates.size()];
    // Mostly insertions at first, so that the table grows; then as many removals.
    const bool insert = random() % 100 < (step < 10000 ? 70u : 30u);
    if (insert) {
      EXPECT_EQ(set.Insert(address), model.insert(address).second) << "step " << step;
    } else {
      EXPECT_EQ(set.Erase(address), model.erase(address) == 1) << "step " << step;
    }
    ASSERT_EQ(set.Size(), model.size()) << "step " << step;
    if (step % 97 == 0) {
      for (const void* candidate : candidates) {
        ASSERT_EQ(set.Contains(candidate), model.count(candidate) == 1) << "step " << step;
      }
    }
  }
  for (const void* candidate : candidates) {
    EXPECT_EQ(set.Contains(candidate), model.count(candidate) == 1);
  }
}

TEST(AddressSet, HoldsNoNullAndNothingTwice) {
  AddressSet set;
  EXPECT_FALSE(set.Contains(nullptr));
  EXPECT_FALSE(set.Insert(nullptr));
  EXPECT_FALSE(set.Erase(nullptr));
  EXPECT_TRUE(set.Insert(Address(0x1000)));
  EXPECT_FALSE(set.Insert(Address(0x1000)));
  EXPECT_EQ(set.Size(), 1u);
  EXPECT_FALSE(set.Contains(Address(0x1008)));
  EXPECT_TRUE(set.Erase(Address(0x1000)));
  EXPECT_FALSE(set.Erase(Address(0x1000)));
  EXPECT_FALSE(set.Contains(Address(0x1000)));
  EXPECT_EQ(set.Size(), 0u);
}

}  // namespace
}  // namespace vr::ndis
