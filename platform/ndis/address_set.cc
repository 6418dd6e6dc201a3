#include "ndis/address_set.h"

#include <utility>

namespace vr::ndis {

namespace {

constexpr unsigned kInitialBits = 6;  // 64 slots

}  // namespace

AddressSet::AddressSet()
    : slots_(std::size_t{1} << kInitialBits, nullptr),
      mask_(slots_.size() - 1),
      shift_(64 - kInitialBits) {}

bool AddressSet::Insert(const void* address) {
  if (address == nullptr || Contains(address)) return false;
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  Place(address);
  ++size_;
  return true;
}

bool AddressSet::Erase(const void* address) {
  if (address == nullptr) return false;
  std::size_t hole = Home(address);
  while (slots_[hole] != address) {
    if (slots_[hole] == nullptr) return false;
    hole = (hole + 1) & Mask();
  }
  slots_[hole] = nullptr;
  --size_;
  // Close the gap: a later entry of the run moves into the hole when its home is not
  // between the hole and where it stands, so that every entry stays reachable from its home
  // without passing a free slot.
  for (std::size_t j = (hole + 1) & Mask(); slots_[j] != nullptr; j = (j + 1) & Mask()) {
    const std::size_t home = Home(slots_[j]);
    if (((j - home) & Mask()) >= ((j - hole) & Mask())) {
      slots_[hole] = slots_[j];
      slots_[j] = nullptr;
      hole = j;
    }
  }
  return true;
}

void AddressSet::Place(const void* address) {
  std::size_t i = Home(address);
  while (slots_[i] != nullptr) i = (i + 1) & Mask();
  slots_[i] = address;
}

void AddressSet::Grow() {
  std::vector<const void*> old(slots_.size() * 2, nullptr);
  std::swap(old, slots_);
  mask_ = slots_.size() - 1;
  --shift_;
  for (const void* address : old) {
    if (address != nullptr) Place(address);
  }
}

}  // namespace vr::ndis
