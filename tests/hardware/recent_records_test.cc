// The ring of the controller's most recent records, against a deque that drops its oldest
// entry beyond the capacity.
#include "controller/recent_records.h"

#include <deque>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace vr::hw {
namespace {

// The size check is an ASSERT because the loop below indexes the ring up to the reference's size;
// a mismatch ends this helper only, and the calling test goes on.
void ExpectSame(const RecentRecords<int>& ring, const std::deque<int>& reference) {
  ASSERT_EQ(ring.size(), reference.size());
  EXPECT_EQ(ring.empty(), reference.empty());
  for (std::size_t i = 0; i < reference.size(); ++i) EXPECT_EQ(ring[i], reference[i]) << i;
  // front() and back() on an empty deque are undefined, so an empty pair is compared by size and
  // iteration alone.
  if (!reference.empty()) {
    EXPECT_EQ(ring.front(), reference.front());
    EXPECT_EQ(ring.back(), reference.back());
  }
  const std::vector<int> walked(ring.begin(), ring.end());
  EXPECT_EQ(walked, std::vector<int>(reference.begin(), reference.end()));
}

TEST(RecentRecords, KeepsTheLatestInTheOrderAddedAsTheyWrapRound) {
  RecentRecords<int> ring(4);
  std::deque<int> reference;
  ExpectSame(ring, reference);
  for (int value = 100; value < 111; ++value) {
    ring.push_back(value);
    reference.push_back(value);
    // Eleven pushes into four places drop the first seven, 100 to 106, leaving 107 to 110.
    if (reference.size() > 4) reference.pop_front();
    ExpectSame(ring, reference);
  }
  EXPECT_EQ(ring[0], 107);
  EXPECT_EQ(ring.back(), 110);
}

TEST(RecentRecords, ClearedItStartsAgainFromTheNextRecord) {
  RecentRecords<int> ring(3);
  // Five values into three places leave 2, 3 and 4, so clear() meets a ring that has already
  // overflowed.
  for (int value = 0; value < 5; ++value) ring.push_back(value);
  ring.clear();
  ExpectSame(ring, {});
  ring.push_back(7);
  ring.push_back(8);
  ExpectSame(ring, {7, 8});
}

TEST(RecentRecords, ACapacityOfZeroIsRefused) {
  EXPECT_THROW(RecentRecords<int>(0), std::invalid_argument);
}

}  // namespace
}  // namespace vr::hw
