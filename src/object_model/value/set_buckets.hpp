// SetBuckets: the members of a persistent Set or WeakSet over its bucket
// index (hash_buckets.hpp gives the layout, the write-back and the cursor).
// The caller computes each value's 64-bit hash; a weak set's owner makes
// weak reference members and answers isLive.
//
// Thread safety: none; one thread at a time under the owner's locks.
#pragma once

#include <cstdint>
#include <optional>

#include "object_model/value/hash_buckets.hpp"

namespace kvl::object_model {

class SetBuckets : public HashBuckets<o_typed_item> {
public:
  using HashBuckets::HashBuckets;

  bool has(std::uint64_t hash, Value value) const;
  // Adds the value unless an equal member is held; true when added.
  bool append(std::uint64_t hash, Value value);
  // Removes the member equal to the value; false when there is none.
  bool remove(std::uint64_t hash, Value value);
  // Takes out the first member (lowest hash, then lowest value word) and
  // gives its value (new); none when the set is empty.
  std::optional<Value> pop();
  // Appends every (live) member of another set under its stored hash.
  void insertAll(const SetBuckets& other);
  // The member count: the owner's record, or for a weak set the members
  // whose object still exists.
  std::uint64_t size() const;
};

using SetCursor = BucketCursor<o_typed_item>;

}  // namespace kvl::object_model
