// sortedVectorBulkInsert: merges a batch of items into a sorted vector
// (v_sorted_vector.hpp), skipping the items it already holds: an item equal
// to a held one is written over it (when their bytes differ) and neither
// counted nor passed to the callback; repeats within the batch go in once.
// The new items are merged in one pass from the back, after the vector has
// grown (growCapacity) by the number of new items only: a batch of items it
// already holds does not grow it. The callback sees them in ascending
// order. Returns the number inserted; the record may have moved.
//
// The batch may come in any order.
// Thread safety: none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>
#include <vector>

#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/vector/packed_items.hpp"

namespace kvl::bindex {

template <typename T, typename A, typename Cmp, typename It>
std::uint32_t sortedVectorBulkInsert(v_sorted_vector<T, A, Cmp>& vector, It first, It last, std::size_t expected,
                                     const std::type_identity_t<std::function<void(const T&)>>& callback) {
  using search = packed_search<T, Cmp>;
  const Cmp cmp;
  std::vector<T> batch;
  batch.reserve(expected);
  for (; first != last; ++first) batch.push_back(*first);
  std::sort(batch.begin(), batch.end(), cmp);

  std::vector<T> fresh;
  // Held items below `from` are below every batch item still to come.
  std::uint32_t from = 0;
  const std::uint32_t held = vector.size();
  for (const T& item : batch) {
    if (!fresh.empty() && !cmp(fresh.back(), item)) continue;
    const std::byte* begin = vector.items();
    const std::byte* found = search::firstNotLess(begin + std::size_t{from} * sizeof(T),
                                                  begin + std::size_t{held} * sizeof(T), item);
    if (!found) {
      from = held;
    } else {
      from = static_cast<std::uint32_t>(search::count(begin, found));
      const T stored = loadLE<T>(found);
      if (!cmp(item, stored)) {
        if (std::memcmp(&stored, &item, sizeof(T)) != 0) vector.setItem(from, item);
        continue;
      }
    }
    fresh.push_back(item);
    if (callback) callback(item);
  }
  std::reverse(fresh.begin(), fresh.end());
  const auto inserted = static_cast<std::uint32_t>(fresh.size());
  if (inserted == 0) return 0;
  vector.growCapacity(held + inserted);
  vector.bulkMerge(fresh.data(), inserted);
  return inserted;
}

}  // namespace kvl::bindex
