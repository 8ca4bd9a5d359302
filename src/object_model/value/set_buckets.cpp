// SetBuckets (set_buckets.hpp).
#include "object_model/value/set_buckets.hpp"

namespace kvl::object_model {

bool SetBuckets::has(std::uint64_t hash, Value value) const { return find(hash, value).has_value(); }

bool SetBuckets::append(std::uint64_t hash, Value value) {
  // The member is made only once the value is known to be absent.
  std::optional<o_typed_item> made;
  try {
    return !findOrAdd(hash, value, [&] { return owner().makeMember(value); }, made);
  } catch (...) {
    // When the failure comes before a member was made, there is nothing to give back; otherwise
    // the new member is released here, as the caller never learns of it.
    if (made) owner().releaseMember(*made);
    throw;
  }
}

bool SetBuckets::remove(std::uint64_t hash, Value value) {
  const std::optional<Found> found = find(hash, value);
  if (!found) return false;
  // Taken out before the release: if take throws, the member has not been released.
  take(found->entry, found->item);
  release(found->item);
  return true;
}

std::optional<SetBuckets::Value> SetBuckets::pop() {
  SetCursor first(*this);
  const std::optional<o_typed_item> item = first.next();
  if (!item) return std::nullopt;
  const Entry entry = *index().find(Entry::ofHash(first.hash()));
  // Loaded before the item is taken out and released, since the release may give up what the item
  // refers to. Until it is returned, a failure must drop it.
  const Value value = owner().loadMember(*item);
  try {
    take(entry, *item);
  } catch (...) {
    owner().dropValue(value);
    throw;
  }
  release(*item);
  return value;
}

void SetBuckets::insertAll(const SetBuckets& other) {
  SetCursor members(other);
  while (const std::optional<o_typed_item> item = members.next()) {
    const Value value = owner().importMember(other.owner(), *item);
    try {
      // A false result (an equal member is already held) needs no handling: the imported value is
      // dropped below either way.
      append(members.hash(), value);
    } catch (...) {
      owner().dropValue(value);
      throw;
    }
    owner().dropValue(value);
  }
}

std::uint64_t SetBuckets::size() const {
  if (!isWeak()) return owner().count();
  // A weak set does not use the owner's count, so each call walks the members with a cursor.
  std::uint64_t live = 0;
  SetCursor members(*this);
  while (members.next()) ++live;
  return live;
}

}  // namespace kvl::object_model
