// DictBuckets: the key/value pairs of a persistent Dict over its bucket
// index (hash_buckets.hpp gives the layout, the write-back and the cursor).
// The caller computes each key's 64-bit hash.
//
// Setting a held key keeps the stored key member (a dict keeps its first
// key object) and replaces the value member in place, so the pair keeps its
// place for live iterators: `for k in d: d[k] = v` visits each key once.
// The members made for the call are released when the comparison fails,
// and the key member made for a replaced pair is released at once.
//
// A copy creates every member anew through the owners' member layers (no
// member word is shared) and a container of its own for every bucket of
// kind 2 to 6, of the source bucket's kind.
//
// Thread safety: none; one thread at a time under the owner's locks.
#pragma once

#include <cstdint>
#include <optional>

#include "object_model/value/hash_buckets.hpp"

namespace kvl::object_model {

class DictBuckets : public HashBuckets<o_pair_item> {
public:
  using HashBuckets::HashBuckets;

  bool has(std::uint64_t hash, Value key) const;
  // The value of the key (new), none when absent.
  std::optional<Value> get(std::uint64_t hash, Value key) const;
  void set(std::uint64_t hash, Value key, Value value);
  // Removes the key's pair and gives its value (new); none when absent.
  std::optional<Value> pop(std::uint64_t hash, Value key);
  // Removes the key's pair; false when absent.
  bool erase(std::uint64_t hash, Value key);
  // Fills an empty dict with copies of these pairs (same hashes and kinds).
  // A failure leaves the target holding the buckets copied whole, counted.
  void copyInto(DictBuckets& target) const;
};

// What a dict iterator yields: (key, value), values or keys.
enum class DictIterationMode : int { Items = 0, Values = 1, Keys = 2 };

class DictCursor {
public:
  DictCursor(const DictBuckets& dict, DictIterationMode mode) noexcept : m_dict(&dict), m_cursor(dict), m_mode(mode) {}

  // The next pair as stored, none at the end.
  std::optional<o_pair_item> nextPair() { return m_cursor.next(); }
  // The next pair's values the mode yields (new; the other one null); false
  // at the end.
  bool next(CollectionOwner::Value& key, CollectionOwner::Value& value);

private:
  const DictBuckets* m_dict;
  BucketCursor<o_pair_item> m_cursor;
  DictIterationMode m_mode;
};

}  // namespace kvl::object_model
