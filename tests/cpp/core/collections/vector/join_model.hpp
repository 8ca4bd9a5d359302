// A random drive of a joinable iterator (the sorted-array one or the
// b-index one) against a position in the sorted vector of its items: steps,
// joins, lower-bound seeks, peeks and nextKeyEquals in any order. Items are
// searched by a numeric key (`keyOf`); several items may share one, and the
// model expects every search to land on the first (join forward, joinBound)
// or the last (join backward, peek) of them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace kvl::test {

constexpr long kEndPos = -1;

// How items and search keys turn into numbers and back.
template <typename KeyOf, typename MakeKey, typename ValueOf>
struct JoinKeys {
  KeyOf keyOf;      // item -> number
  MakeKey makeKey;  // number -> search key
  ValueOf valueOf;  // search key (what peek gives) -> number
};

template <typename KeyOf, typename MakeKey, typename ValueOf>
JoinKeys<KeyOf, MakeKey, ValueOf> joinKeys(KeyOf keyOf, MakeKey makeKey, ValueOf valueOf) {
  return {keyOf, makeKey, valueOf};
}

// `searchesFromEnd`: a join at end searches the whole index (the b-index
// iterator) rather than staying at end (the array one). Keys drawn are below
// `top`. `check` (position, step) runs after every step, for the caller's
// own comparisons.
template <typename It, typename Item, typename Keys, typename Check>
void driveJoins(It& it, const std::vector<Item>& items, int direction, bool searchesFromEnd, std::uint64_t top,
                std::mt19937_64& rng, int steps, const Keys& keys, Check check) {
  const auto keyOf = [&](const Item& item) -> std::uint64_t { return keys.keyOf(item); };
  const auto makeKey = [&](std::uint64_t k) { return keys.makeKey(k); };
  const long n = static_cast<long>(items.size());
  const auto lowerIndex = [&](std::uint64_t k) {
    return static_cast<long>(
        std::partition_point(items.begin(), items.end(), [&](const Item& i) { return keyOf(i) < k; }) -
        items.begin());
  };
  const auto floorIndex = [&](std::uint64_t k) {
    return static_cast<long>(
               std::partition_point(items.begin(), items.end(), [&](const Item& i) { return keyOf(i) <= k; }) -
               items.begin()) -
           1;
  };
  long pos = n == 0 ? kEndPos : direction >= 1 ? 0 : n - 1;
  for (int step = 0; step < steps; ++step) {
    const std::uint64_t k = rng() % top;
    const unsigned op = rng() % 6;
    if (op == 0) {
      if (pos == kEndPos) continue;
      if (direction >= 1) {
        ++it;
        pos = pos + 1 < n ? pos + 1 : kEndPos;
      } else {
        --it;
        pos = pos - 1;
      }
    } else if (op == 1 || op == 2) {
      long expected = kEndPos;
      if (pos != kEndPos || searchesFromEnd) {
        if (direction >= 1) {
          expected = pos == kEndPos ? lowerIndex(k) : std::max(pos, lowerIndex(k));
          if (expected >= n) expected = kEndPos;
        } else {
          expected = pos == kEndPos ? floorIndex(k) : std::min(pos, floorIndex(k));
        }
      }
      ASSERT_EQ(expected != kEndPos, it.join(makeKey(k), direction)) << "step " << step;
      pos = expected;
    } else if (op == 3) {
      if (pos == kEndPos) continue;
      const std::uint64_t key = rng() % (keyOf(items[pos]) + 1);
      it.joinBound(makeKey(key));
      pos = lowerIndex(key);
    } else if (op == 4) {
      const long expected = std::min(pos == kEndPos ? n - 1 : pos, floorIndex(k));
      const auto peeked = it.peek(makeKey(k));
      ASSERT_EQ(expected >= 0, peeked.has_value()) << "step " << step;
      if (peeked) {
        ASSERT_EQ(keyOf(items[expected]), keys.valueOf(*peeked)) << "step " << step;
      }
    } else {
      const long next = direction >= 1 ? pos + 1 : pos - 1;
      const bool expected = pos != kEndPos && next >= 0 && next < n && keyOf(items[next]) == keyOf(items[pos]);
      ASSERT_EQ(expected, it.nextKeyEquals()) << "step " << step;
    }
    ASSERT_EQ(pos == kEndPos, it.isEnd()) << "step " << step << " op " << op;
    if (pos != kEndPos) {
      ASSERT_EQ(keyOf(items[pos]), keyOf(*it)) << "step " << step << " op " << op;
    }
    ASSERT_NO_FATAL_FAILURE(check(pos, step)) << "step " << step << " op " << op;
  }
}

}  // namespace kvl::test
