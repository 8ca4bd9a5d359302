// DictBuckets (dict_buckets.hpp).
#include "object_model/value/dict_buckets.hpp"

namespace kvl::object_model {

bool DictBuckets::has(std::uint64_t hash, Value key) const { return find(hash, key).has_value(); }

std::optional<DictBuckets::Value> DictBuckets::get(std::uint64_t hash, Value key) const {
  const std::optional<Found> found = find(hash, key);
  if (!found) return std::nullopt;
  return owner().loadMember(found->item.value);
}

void DictBuckets::set(std::uint64_t hash, Value key, Value value) {
  CollectionOwner& members = owner();
  o_pair_item pair;
  pair.key = members.makeMember(key);
  try {
    pair.value = members.makeMember(value);
  } catch (...) {
    members.releaseMember(pair.key);
    throw;
  }
  std::optional<Found> found;
  try {
    std::optional<o_pair_item> made;
    found = findOrAdd(hash, key, [&] { return pair; }, made);
    if (!found) return;
  } catch (...) {
    release(pair);
    throw;
  }
  // Replace the value of the stored pair, its key member kept.
  const o_pair_item updated{found->item.key, pair.value};
  const std::unique_ptr<Bucket> bucket = openBucket(found->entry);
  bool out = false;
  try {
    changeBucket(found->entry, *bucket, [&] {
      // In place unless other pairs share the key's value word, where the
      // order's lookup could meet another pair: then out and in again.
      std::uint32_t run = 0;
      auto it = bucket->beginJoin(1);
      for (it.join(found->item, 1); !it.isEnd() && !(found->item < *it); ++it) ++run;
      if (run == 1) {
        bucket->updateExisting(updated);
      } else {
        bucket->morphToAndErase(found->item);
        out = true;
        bucket->morphToAndInsert(updated);
      }
    });
  } catch (...) {
    if (out) {
      // The old pair is out and the new one not in (the entry follows the
      // bucket, of one pair at least): the pair's members go.
      members.setCount(members.count() - 1);
      release(found->item);
    }
    release(pair);
    throw;
  }
  changed();
  members.releaseMember(found->item.value);
  members.releaseMember(pair.key);
}

std::optional<DictBuckets::Value> DictBuckets::pop(std::uint64_t hash, Value key) {
  const std::optional<Found> found = find(hash, key);
  if (!found) return std::nullopt;
  const Value value = owner().loadMember(found->item.value);
  try {
    take(found->entry, found->item);
  } catch (...) {
    owner().dropValue(value);
    throw;
  }
  release(found->item);
  return value;
}

bool DictBuckets::erase(std::uint64_t hash, Value key) {
  const std::optional<Found> found = find(hash, key);
  if (!found) return false;
  take(found->entry, found->item);
  release(found->item);
  return true;
}

namespace {

// A member of `from` made anew in `to` from its value.
o_typed_item copyMember(CollectionOwner& from, CollectionOwner& to, const o_typed_item& member) {
  const CollectionOwner::Value value = from.loadMember(member);
  try {
    const o_typed_item copy = to.makeMember(value);
    from.dropValue(value);
    return copy;
  } catch (...) {
    from.dropValue(value);
    throw;
  }
}

}  // namespace

void DictBuckets::copyInto(DictBuckets& target) const {
  for (auto at = index().begin(); !at.isEnd(); ++at) {
    const Entry entry = *at;
    const std::unique_ptr<Bucket> source = openBucket(entry);
    Bucket copy(target.memspace(), kMaxSortedVectorSize);
    copy.createNew();
    if (entry.kind == static_cast<std::uint8_t>(bindex::type::SortedVector)) copy.morphToSortedVector();
    if (entry.kind == static_cast<std::uint8_t>(bindex::type::BIndex)) copy.morphToBIndex();
    try {
      for (auto it = source->beginJoin(1); !it.isEnd(); ++it) {
        const o_pair_item pair = *it;
        o_pair_item made;
        made.key = copyMember(owner(), target.owner(), pair.key);
        try {
          made.value = copyMember(owner(), target.owner(), pair.value);
        } catch (...) {
          target.owner().releaseMember(made.key);
          throw;
        }
        try {
          copy.morphToAndInsert(made);
        } catch (...) {
          target.release(made);
          throw;
        }
      }
      target.insertEntry(Entry(entry.hash(), copy.getAddress(), static_cast<std::uint8_t>(copy.getIndexType())));
    } catch (...) {
      // The bucket built so far is in no entry: its pairs and records go.
      for (auto it = copy.beginJoin(1); !it.isEnd(); ++it) target.release(*it);
      copy.destroy();
      throw;
    }
    target.changed();
    // Counted bucket by bucket: a copy that fails keeps a count of its own.
    target.owner().setCount(target.owner().count() + copy.size());
  }
}

bool DictCursor::next(CollectionOwner::Value& key, CollectionOwner::Value& value) {
  key = nullptr;
  value = nullptr;
  const std::optional<o_pair_item> pair = m_cursor.next();
  if (!pair) return false;
  CollectionOwner& members = m_dict->owner();
  if (m_mode != DictIterationMode::Values) key = members.loadMember(pair->key);
  if (m_mode != DictIterationMode::Keys) value = members.loadMember(pair->value);
  return true;
}

}  // namespace kvl::object_model
