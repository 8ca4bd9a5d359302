// Sorted arrays of packed items: the items of sorted vectors, b-index data
// blocks and the small sorted records lie back to back in mapped records, at
// no particular alignment. They are read and written with loadLE / storeLE
// only (never through a cast of the record), and searched by the halving
// searches below.
//
// Item order: a comparator `Cmp` (a stateless strict weak order). Two items
// are equal when neither is less than the other. Searches take a key of
// `key_type`: the item type itself, unless the comparator names another
// (`Cmp::key_type`, compared against items in both argument orders and
// against other keys, with `static key_type Cmp::keyOf(const T&)` giving an
// item's key). Items whose order is led by a part of them (range-tree pairs
// led by the object) are searched by that part; two items have the same key
// when neither key sorts before the other item.
//
// A limit or bound in a direction admits x when, with direction 1 or more,
// x < limit; with a direction below 0, limit < x; at direction 0 nothing.
//
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/storage/ByteOrder.hpp"

namespace kvl {

template <typename T, typename Cmp, typename = void>
struct item_key_traits {
  using key_type = T;
  static const T& keyOf(const T& item) noexcept { return item; }
};

template <typename T, typename Cmp>
struct item_key_traits<T, Cmp, std::void_t<typename Cmp::key_type>> {
  using key_type = typename Cmp::key_type;
  static key_type keyOf(const T& item) { return Cmp::keyOf(item); }
};

// Whether x lies inside `limit` in direction `direction` (see above).
template <typename Cmp, typename X, typename L>
inline bool insideLimit(const X& x, const L& limit, int direction) {
  const Cmp cmp;
  if (direction >= 1) return cmp(x, limit);
  if (direction < 0) return cmp(limit, x);
  return false;
}

// Halving searches over [lo, hi) of items of type T. While at least 3 items
// remain the middle one (lo + count / 2) is looked at; the last 2 or fewer
// are scanned. Searches for "the first item >= key" return the first of
// equal items and those for "the last item <= key" the last of them, also
// when the comparator orders items by more than the key searched for (range
// tree pairs searched by their object): an equal middle item narrows the
// range on its side instead of ending the search. All return nullptr when no
// item qualifies.
template <typename T, typename Cmp>
struct packed_search {
  static constexpr std::size_t S = sizeof(T);

  static std::size_t count(const std::byte* lo, const std::byte* hi) noexcept {
    return static_cast<std::size_t>(hi - lo) / S;
  }

  // The first item >= key.
  template <typename K>
  static const std::byte* firstNotLess(const std::byte* lo, const std::byte* hi, const K& key) {
    const Cmp cmp;
    for (std::size_t n = count(lo, hi); n >= 3; n = count(lo, hi)) {
      const std::byte* mid = lo + (n / 2) * S;
      if (cmp(loadLE<T>(mid), key)) {
        lo = mid + S;
      } else {
        // The middle qualifies: the first one lies at or before it.
        hi = mid + S;
      }
    }
    for (; lo < hi; lo += S) {
      if (!cmp(loadLE<T>(lo), key)) return lo;
    }
    return nullptr;
  }

  // The last item <= key.
  template <typename K>
  static const std::byte* lastNotGreater(const std::byte* lo, const std::byte* hi, const K& key) {
    const Cmp cmp;
    for (std::size_t n = count(lo, hi); n >= 3; n = count(lo, hi)) {
      const std::byte* mid = lo + (n / 2) * S;
      if (cmp(key, loadLE<T>(mid))) {
        hi = mid;
      } else {
        // The middle qualifies: the last one lies at or after it.
        lo = mid;
      }
    }
    while (hi > lo) {
      hi -= S;
      if (!cmp(key, loadLE<T>(hi))) return hi;
    }
    return nullptr;
  }

  // The item equal to key.
  template <typename K>
  static const std::byte* findEqual(const std::byte* lo, const std::byte* hi, const K& key) {
    const std::byte* at = firstNotLess(lo, hi, key);
    if (at && Cmp()(key, loadLE<T>(at))) return nullptr;
    return at;
  }

  template <typename A, typename B>
  static bool equal(const A& a, const B& b) {
    const Cmp cmp;
    return !cmp(a, b) && !cmp(b, a);
  }
};

}  // namespace kvl
