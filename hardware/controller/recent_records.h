// The most recent records of a kind the controller keeps (one per frame), oldest first.
//
// A ring of at most `capacity` records: once full, a new record takes the place of the
// oldest. The controller adds one for every frame it sends or receives, so adding is a store
// into storage already there (no allocation per record, as a deque would make every few
// records); reading is by position, from the oldest, as a sequence.
#pragma once

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace vr::hw {

template <typename Record>
class RecentRecords {
 public:
  // Throws std::invalid_argument for a capacity of 0.
  explicit RecentRecords(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw std::invalid_argument("RecentRecords: a capacity of 0");
  }

  void push_back(const Record& record) {
    if (records_.size() < capacity_) {
      records_.push_back(record);
      return;
    }
    records_[oldest_] = record;
    if (++oldest_ == capacity_) oldest_ = 0;
  }
  void clear() {
    records_.clear();
    oldest_ = 0;
  }

  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }
  std::size_t capacity() const { return capacity_; }
  // The record at `position` from the oldest (position below size()).
  const Record& operator[](std::size_t position) const {
    std::size_t at = oldest_ + position;
    if (at >= records_.size()) at -= records_.size();
    return records_[at];
  }
  const Record& front() const { return (*this)[0]; }
  const Record& back() const { return (*this)[records_.size() - 1]; }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Record;
    using difference_type = std::ptrdiff_t;
    using pointer = const Record*;
    using reference = const Record&;

    const_iterator() = default;
    const_iterator(const RecentRecords* records, std::size_t position)
        : records_(records), position_(position) {}
    reference operator*() const { return (*records_)[position_]; }
    pointer operator->() const { return &(*records_)[position_]; }
    const_iterator& operator++() {
      ++position_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++position_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return position_ == other.position_; }

   private:
    const RecentRecords* records_ = nullptr;
    std::size_t position_ = 0;
  };
  using iterator = const_iterator;
  using value_type = Record;
  using size_type = std::size_t;

  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, records_.size()}; }

 private:
  std::size_t capacity_;
  std::vector<Record> records_;  // in ring order once full, the oldest at oldest_
  std::size_t oldest_ = 0;
};

}  // namespace vr::hw
