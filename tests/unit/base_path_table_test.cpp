// The path hash table of the writer pool, against std::unordered_map.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "base/path_table.h"

namespace berthstow {
namespace {

// Keys that share their low bits make long runs that wrap around the end of
// the array, where removals have to move the later entries back; key 0 is
// one of them.
TEST(PathTable, AgreesWithAMapThroughInsertsAndRemovals) {
  std::mt19937_64 rnd(7);
  std::vector<std::uint64_t> keys;
  for (std::uint64_t i = 0; i < 40; ++i) keys.push_back(i << 32 | 63);  // one home slot
  for (std::uint64_t i = 0; i < 40; ++i) keys.push_back(rnd());
  keys.push_back(0);
  PathTable<std::size_t> table;
  std::unordered_map<std::uint64_t, std::size_t> want;
  for (int step = 0; step < 200000; ++step) {
    std::uint64_t key = keys[rnd() % keys.size()];
    std::size_t live = want.size();
    if (rnd() % 3 == 0 || live > 60) {
      table.erase(key);
      want.erase(key);
    } else {
      table[key] += 1;
      want[key] += 1;
    }
    ASSERT_EQ(table.size(), want.size()) << "step " << step;
    for (std::uint64_t k : keys) {
      const std::size_t* got = table.find(k);
      auto it = want.find(k);
      ASSERT_EQ(got != nullptr, it != want.end()) << "step " << step << " key " << k;
      if (got) {
        ASSERT_EQ(*got, it->second) << "step " << step << " key " << k;
      }
    }
  }
}

TEST(PathTable, GrowsAndKeepsEveryEntry) {
  PathTable<std::uint64_t> table;
  for (std::uint64_t k = 1; k <= 5000; ++k) table[k * 0x9e3779b97f4a7c15ull] = k;
  ASSERT_EQ(table.size(), 5000u);
  for (std::uint64_t k = 1; k <= 5000; k += 2) table.erase(k * 0x9e3779b97f4a7c15ull);
  for (std::uint64_t k = 1; k <= 5000; ++k) {
    const std::uint64_t* v = table.find(k * 0x9e3779b97f4a7c15ull);
    if (k % 2) {
      EXPECT_EQ(v, nullptr) << k;
    } else {
      ASSERT_NE(v, nullptr) << k;
      EXPECT_EQ(*v, k);
    }
  }
}

}  // namespace
}  // namespace berthstow
