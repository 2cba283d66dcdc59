// A table from 64-bit path hashes to small values, for bookkeeping under a
// lock (the restore's writer pool): one flat array probed in line, no allocation
// per entry and no chain to follow. The hashes are mixed already, so their
// low bits pick the slot. Key 0 marks a free slot: a hash of 0 is kept as 1,
// which only makes two paths share an entry, as any collision would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace berthstow {

template <typename V>
class PathTable {
 public:
  using Key = std::uint64_t;

  // The value at key, or nullptr.
  V* find(Key key) {
    if (size_ == 0) return nullptr;
    key = stored(key);
    for (std::size_t i = key & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == 0) return nullptr;
    }
  }
  bool contains(Key key) { return find(key) != nullptr; }

  // The value at key, made (value-initialized) when there is none.
  V& operator[](Key key) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    key = stored(key);
    std::size_t i = key & mask_;
    for (; slots_[i].key != 0; i = (i + 1) & mask_) {
      if (slots_[i].key == key) return slots_[i].value;
    }
    ++size_;
    slots_[i].key = key;
    slots_[i].value = V{};
    return slots_[i].value;
  }

  // Removes the entry at key, if there is one.
  void erase(Key key) {
    if (size_ == 0) return;
    key = stored(key);
    std::size_t hole = key & mask_;
    for (; slots_[hole].key != key; hole = (hole + 1) & mask_) {
      if (slots_[hole].key == 0) return;
    }
    --size_;
    // Later entries of the same run move back into the hole when it lies
    // between their home slot and where they stand, so that no search
    // stops at it too early.
    for (std::size_t j = (hole + 1) & mask_; slots_[j].key != 0; j = (j + 1) & mask_) {
      std::size_t home = slots_[j].key & mask_;
      if (((j - home) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = std::move(slots_[j]);
        hole = j;
      }
    }
    slots_[hole] = Slot{};
  }

  std::size_t size() const { return size_; }

 private:
  struct Slot {
    Key key = 0;
    V value{};
  };

  static Key stored(Key key) { return key == 0 ? 1 : key; }

  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (Slot& s : old) {
      if (s.key != 0) (*this)[s.key] = std::move(s.value);
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace berthstow
