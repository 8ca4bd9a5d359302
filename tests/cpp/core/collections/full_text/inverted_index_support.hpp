// Helpers of the inverted index tests: keys of both kinds from small
// numbers, a recorder of flush callbacks, and readers of lists and entries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/collections/full_text/FT_BaseIndex.hpp"

namespace kvl::test {

inline constexpr std::uint64_t kShortMarker = TagAddress::kShortFormMarker;

template <typename K>
struct Keys;

template <>
struct Keys<TagAddress> {
  static TagAddress plain(std::uint64_t n) { return TagAddress(n); }
  // The short form carrying n (n below 2^50).
  static TagAddress shortForm(std::uint64_t n) { return TagAddress(kShortMarker | n); }
};

template <>
struct Keys<LongTagKey> {
  static LongTagKey plain(std::uint64_t n) { return LongTagKey(n % 3, n); }
  static LongTagKey shortForm(std::uint64_t n) { return LongTagKey(n % 3, kShortMarker | n); }
};

template <typename K>
struct FlushRecorder {
  std::vector<std::uint64_t> added;
  std::vector<std::uint64_t> removed;
  std::vector<K> keysAdded;
  std::vector<K> keysRemoved;
  std::function<void(UniqueAddress)> onAdded = [this](UniqueAddress a) { added.push_back(a.getValue()); };
  std::function<void(UniqueAddress)> onRemoved = [this](UniqueAddress a) { removed.push_back(a.getValue()); };
  std::function<void(const K&)> onKeyAdded = [this](const K& k) { keysAdded.push_back(k); };
  std::function<void(const K&)> onKeyRemoved = [this](const K& k) { keysRemoved.push_back(k); };

  FlushStats flush(typename FT_BaseIndex<K>::BatchOperationBuilder& batch) {
    return batch->flush(&onAdded, &onRemoved, &onKeyAdded, &onKeyRemoved);
  }
  void clear() {
    added.clear();
    removed.clear();
    keysAdded.clear();
    keysRemoved.clear();
  }
};

inline PendingItem item(std::uint64_t value) { return PendingItem{UniqueAddress::fromValue(value), nullptr}; }

// The key's list, ascending; none when the key has no list.
template <typename K>
std::optional<std::vector<std::uint64_t>> listOf(const InvertedIndex<K>& index, const K& key) {
  auto list = index.tryGetInvertedList(key);
  if (!list) return std::nullopt;
  std::vector<UniqueAddress> items(list->size());
  list->copyTo(items.data());
  std::vector<std::uint64_t> out;
  for (const UniqueAddress& a : items) out.push_back(a.getValue());
  return out;
}

// The key's packed reference; none when it has no entry.
template <typename K>
std::optional<std::uint64_t> entryOf(const InvertedIndex<K>& index, const K& key) {
  const auto it = index.findKey(key);
  if (it.isEnd()) return std::nullopt;
  return (*it).value;
}

}  // namespace kvl::test
