// A map from objects to values by the objects' addresses. Whoever holds the map keeps the objects
// alive, so that no address is reused while it is a key. Adding a key may move every value, so a
// reference to one lasts only until the next key is added.
//
// The simulator looks two of these up at every grant. Open addressing on a table of a power of two
// finds a key with a multiplication and a shift, where a standard map divides and follows a node.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vantor_tools {

template <class Value>
class IdentityMap {
 public:
  std::size_t size() const { return size_; }

  // The value of `key`, made by default if the map has none.
  Value& operator[](const void* key) {
    if (2 * (size_ + 1) > entries_.size()) grow();
    Entry& entry = entries_[slot_of(key)];
    if (entry.key == nullptr) {
      entry.key = key;
      ++size_;
    }
    return entry.value;
  }

  // Null for a key that the map does not hold.
  const Value* find(const void* key) const {
    if (entries_.empty()) return nullptr;
    const Entry& entry = entries_[slot_of(key)];
    return entry.key == key ? &entry.value : nullptr;
  }

 private:
  struct Entry {
    const void* key = nullptr;
    Value value{};
  };

  // Where the key is, or the free entry where it would go. At least half the table is free.
  std::size_t slot_of(const void* key) const {
    constexpr std::uint64_t kSpread = 0x9E3779B97F4A7C15ULL;  // 2^64 divided by the golden ratio.
    const std::size_t mask = entries_.size() - 1;
    auto slot =
        static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) * kSpread) >> shift_);
    while (entries_[slot].key != nullptr && entries_[slot].key != key) slot = (slot + 1) & mask;
    return slot;
  }

  void grow() {
    constexpr std::size_t kSmallest = 8;
    std::vector<Entry> old =
        std::exchange(entries_, std::vector<Entry>(std::max(kSmallest, 2 * entries_.size())));
    shift_ = 64 - std::countr_zero(entries_.size());
    for (Entry& entry : old) {
      if (entry.key != nullptr) entries_[slot_of(entry.key)] = std::move(entry);
    }
  }

  std::vector<Entry> entries_;
  int shift_ = 64;
  std::size_t size_ = 0;
};

}  // namespace vantor_tools
