// KeyRange<K>: the key range of a range query: an optional lower bound and
// an optional upper bound, each inclusive or exclusive. A key is in the
// range when it passes both present bounds; keys compare as K (signed for
// int64, unsigned for uint64). Plain value; safe from any thread.
#pragma once

#include <optional>

namespace kvl {

template <typename K>
struct KeyRange {
  std::optional<K> min;
  bool minInclusive = true;
  std::optional<K> max;
  bool maxInclusive = true;

  bool contains(K key) const noexcept {
    if (min && (key < *min || (key == *min && !minInclusive))) return false;
    if (max && (*max < key || (key == *max && !maxInclusive))) return false;
    return true;
  }

  // Whether every key at or above `key` lies past the upper end: a block
  // whose lower bound has such a key, and every block after it, holds no
  // pair of the range.
  bool endsBefore(K key) const noexcept { return max && (*max < key || (key == *max && !maxInclusive)); }
};

}  // namespace kvl
