/*
 * Streams the object addresses of one index in either direction and lets joins seek in them.
 * Reads, steps and seeks first call rejoin, which rebuilds the join iterator after a detach, and
 * then work on m_iterator; seeks also restart a stopped stream. m_ended marks a forced end on top
 * of the iterator's own, and atEnd combines the two. IndexKind supplies what differs between index
 * types for serialization, distances and peeks. The bound iterator adds a key range: after steps,
 * seeks and re-joins it skips the pairs outside it.
 */
#include "core/collections/full_text/FT_IndexIterator.hpp"

#include <limits>
#include <ostream>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/collections/full_text/FT_JoinSupport.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/serialization/Types.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

// What the instances differ in, by kind of index.
template <typename Index>
struct IndexKind;

template <>
struct IndexKind<MorphingUniqueIndex> {
  static constexpr bool kInvertedList = true;
  static constexpr bool kPersistedBIndex = false;
  static std::uint64_t typeId() { return serial::initIndexTypeId<MorphingUniqueIndex>(); }
  static std::uint64_t uuidOf(const MorphingUniqueIndex& index) { return index.getMemspace().getUUID(); }
  static std::uint64_t addressOf(const MorphingUniqueIndex& index) { return index.getAddress().getValue(); }
};

template <typename K>
struct IndexKind<RangeTreeBlock<K>> {
  static constexpr bool kInvertedList = false;
  static constexpr bool kPersistedBIndex = true;
  static std::uint64_t typeId() {
    const std::uint64_t id = (serial::typeId<BlockItemT<K>>() << 32) | (serial::typeId<Address>() << 16) | 2;
    return serial::typeId<RangeTreeBlock<K>>(id);
  }
  static std::uint64_t uuidOf(const RangeTreeBlock<K>& index) { return index.getMemspace().getUUID(); }
  static std::uint64_t addressOf(const RangeTreeBlock<K>& index) { return index.getAddress(); }
};

template <>
struct IndexKind<NullKeyIndex> {
  static constexpr bool kInvertedList = false;
  static constexpr bool kPersistedBIndex = true;
  // With the ids 10 and 8 from the header this packs to (10 << 32) | (8 << 16) | 2 = 42950197250.
  static std::uint64_t typeId() {
    const std::uint64_t id =
        (serial::typeId<UniqueAddress>() << 32) | (serial::typeId<std::uint64_t>() << 16) | 2;
    return serial::typeId<NullKeyIndex>(id);
  }
  static std::uint64_t uuidOf(const NullKeyIndex& index) { return index.getMemspace().getUUID(); }
  static std::uint64_t addressOf(const NullKeyIndex& index) { return index.getAddress(); }
};

template <>
struct IndexKind<FT_MemoryIndex<>> {
  static constexpr bool kInvertedList = false;
  static constexpr bool kPersistedBIndex = false;
  static std::uint64_t typeId() {
    return serial::typeId<FT_MemoryIndex<>>((serial::typeId<UniqueAddress>() << 16) | 3);
  }
  // A run belongs to no prefix.
  static std::uint64_t uuidOf(const FT_MemoryIndex<>&) {
    // serializeFTIterator asks for the UUID before it writes, so a run fails here with the buffer
    // unchanged.
    THROWF(InternalException) << "Memspace.UUID is not set";
    return 0;  // not reached
  }
  static std::uint64_t addressOf(const FT_MemoryIndex<>& index) {
    return reinterpret_cast<std::uintptr_t>(index.begin());
  }
};

UniqueAddress keyOfItem(const UniqueAddress& item) { return item; }
template <typename K>
UniqueAddress keyOfItem(const BlockItemT<K>& item) {
  return item.value;
}

// The limit item for an object limit: on a block the pair that orders
// before (ascending) or after (descending) every pair of that object, so
// that the test looks at the object alone.
UniqueAddress limitItem(UniqueAddress key, int) { return key; }
template <typename Item>
Item limitItemFor(UniqueAddress key, int direction) {
  if constexpr (std::is_same_v<Item, UniqueAddress>) {
    return limitItem(key, direction);
  } else {
    using K = decltype(Item::key);
    // Ascending with limit object 50 on an int64 block gives (INT64_MIN, 50): the pair (9, 49)
    // orders before it and (3, 50) does not, so the stream ends ahead of object 50. Descending,
    // the maximum key does the same from the other side.
    return Item{direction > 0 ? std::numeric_limits<K>::min() : std::numeric_limits<K>::max(), key};
  }
}

// Index keys compare as their types define (tag keys by their normalized
// values, TagAddress.hpp and num_pack.hpp).
template <typename IndexKey>
bool sameKey(const IndexKey& a, const IndexKey& b) {
  return a == b;
}
std::uint64_t keyWord(TagAddress key) { return key.getValue(); }
std::uint64_t keyWord(std::uint64_t key) { return key; }
// Never written: long-tag keys have no serial type id, so serializing fails
// before the first key is reached.
std::uint64_t keyWord(const LongTagKey& key) { return key[0]; }

// Whether x lies inside an object limit in a direction (exclusive).
bool insideObjectLimit(UniqueAddress x, UniqueAddress limit, int direction) {
  return direction > 0 ? x < limit : limit < x;
}

}  // namespace

// --- construction ---------------------------------------------------------------

template <typename Index, typename IndexKey>
FT_IndexIterator<Index, IndexKey>::FT_IndexIterator(IndexPtr index, int direction,
                                                    std::optional<IndexKey> indexKey,
                                                    std::vector<IndexKey> indexKeys, Loader loader)
    : FT_IndexIterator(nextUniqueId(), std::move(index), direction, std::move(indexKey), std::move(indexKeys),
                       std::move(loader)) {}

// Takes the unique id from the caller so that beginTyped can give a copy the id of its source. A
// null index is allowed and makes a stream that is at its end from the start.
template <typename Index, typename IndexKey>
FT_IndexIterator<Index, IndexKey>::FT_IndexIterator(std::uint64_t uniqueId, IndexPtr index, int direction,
                                                    std::optional<IndexKey> indexKey,
                                                    std::vector<IndexKey> indexKeys, Loader loader)
    : FT_Iterator(uniqueId),
      m_index(std::move(index)),
      m_loader(std::move(loader)),
      m_direction(ft::leafDirection(direction)),
      m_index_key(std::move(indexKey)),
      m_index_keys(std::move(indexKeys)) {
  if (m_index) {
    m_iterator = m_index->beginJoin(m_direction);
  } else {
    m_ended = true;
  }
}

template <typename Index, typename IndexKey>
FT_IndexIterator<Index, IndexKey>::~FT_IndexIterator() = default;

template <typename Index, typename IndexKey>
typename FT_IndexIterator<Index, IndexKey>::Loader FT_IndexIterator<Index, IndexKey>::holdingLoader(
    IndexPtr index) {
  // The closure holds a reference of its own, which keeps the index alive while detach has dropped
  // m_index.
  return [index = std::move(index)] { return index; };
}

template <typename Index, typename IndexKey>
std::unique_ptr<FT_IndexIterator<Index, IndexKey>> FT_IndexIterator<Index, IndexKey>::constructor(
    Index index, int direction, std::optional<IndexKey> indexKey, std::vector<IndexKey> indexKeys) {
  IndexPtr shared = std::make_shared<const Index>(std::move(index));
  Loader loader = holdingLoader(shared);
  return std::make_unique<FT_IndexIterator>(std::move(shared), direction, std::move(indexKey),
                                            std::move(indexKeys), std::move(loader));
}

template <typename Index, typename IndexKey>
typename FT_IndexIterator<Index, IndexKey>::IndexPtr FT_IndexIterator<Index, IndexKey>::borrowData(
    const Index& index) {
  // The empty deleter leaves the object to its owner, so it must outlive the stream and its
  // copies. With no loader, detach keeps this pointer and rejoin reads through it again.
  return IndexPtr(&index, [](const Index*) {});
}

// --- re-join --------------------------------------------------------------------

template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::rejoin() {
  if (!m_detached) return;
  m_ended = false;
  m_limit.reset();
  if (m_loader) m_index = m_loader();
  // Cleared before the index is tested, so that a loader that returned null is not asked again by
  // later reads.
  m_detached = false;
  if (!m_index) {
    m_iterator = JoinIterator();
    m_ended = true;
    return;
  }
  m_iterator = m_index->beginJoin(m_direction);
  // The first failing test ends the stream: it was at its end at the detach, the join found
  // nothing, or only pairs before the saved one were left. With 10, 20 and 30 ascending and 20
  // saved, the join lands on 20, or on 30 if 20 has gone.
  if (!m_has_rejoin_key || !m_iterator.join(keyOfItem(m_rejoin_item), m_direction) || !onToSavedPair()) {
    if (!m_iterator.isEnd()) m_iterator.stop();
    m_ended = true;
    return;
  }
  afterRejoin();
}

// A join by object lands on the object's first pair in the direction; the
// pairs of one object lie together in block order (object, then key), so
// the saved pair, or the place where it was, is a few steps on. Without
// this a stream detached on a later pair of an object would yield the
// object's earlier pairs again.
template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::onToSavedPair() {
  if constexpr (!std::is_same_v<Item, UniqueAddress>) {
    const typename Item::CompT blockOrder;
    while (!m_iterator.isEnd()) {
      const Item current = *m_iterator;
      if (!(current.value == m_rejoin_item.value)) break;
      const bool beforeSaved =
          m_direction > 0 ? blockOrder(current, m_rejoin_item) : blockOrder(m_rejoin_item, current);
      // Say object 7 has keys 1, 4 and 9 and the stream stood on 4. Ascending, the join lands on 1
      // and one step reaches 4; if 4 is gone, the loop stops on 9, which is not before it.
      // Descending, it lands on 9 and steps back to 4.
      if (!beforeSaved) break;
      if (m_direction > 0) {
        ++m_iterator;
      } else {
        --m_iterator;
      }
    }
  }
  return !m_iterator.isEnd();
}

// Does not re-join, since detach and the skip after a re-join rely on it. Other callers must
// re-join first, or a detached stream would look finished.
template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::atEnd() const {
  return m_ended || !m_index || m_iterator.isEnd();
}

// Acts on a forced end only; a stream that ran off its last item keeps its join iterator. Without
// an index m_ended stays set.
template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::restartIfEnded() {
  if (!m_ended || !m_index) return;
  m_ended = false;
  m_iterator = m_index->beginJoin(m_direction);
  // The limit was held by the join iterator just replaced, so it is set again: a limit survives
  // stop, though not a detach.
  if (m_limit) m_iterator.limitBy(limitItemFor<Item>(*m_limit, m_direction));
}

template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::detach() {
  // A second run would find the join iterator empty and replace the saved item by an end.
  if (m_detached) return;
  // The item must be read before the join iterator and the index go. At the end there is nothing
  // to dereference, and the flag tells rejoin to ignore the empty item.
  m_has_rejoin_key = !atEnd();
  m_rejoin_item = m_has_rejoin_key ? *m_iterator : Item{};
  m_iterator = JoinIterator();
  // Without a loader nothing could supply the index again, so the reference is kept.
  if (m_loader) m_index.reset();
  m_detached = true;
}

// --- reading --------------------------------------------------------------------

template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::isEnd() {
  rejoin();
  return atEnd();
}

template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::next(UniqueAddress* outKey) {
  rejoin();
  if (atEnd()) return;
  // Read before the step: over 10 and 20 ascending, the first call writes 10 and leaves the stream
  // on 20. At the end outKey keeps its value.
  if (outKey) *outKey = keyOfItem(*m_iterator);
  if (m_direction > 0) {
    ++*this;
  } else {
    --*this;
  }
}

template <typename Index, typename IndexKey>
UniqueAddress FT_IndexIterator<Index, IndexKey>::getKey() {
  rejoin();
  return keyOfItem(*m_iterator);
}

// Requires an item under the iterator. A block repeats an object once per pair: with last = 7,
// another pair of 7 gives false, while a pair of 9 sets last to 9 and gives true.
template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::keyChanged(UniqueAddress& last) {
  rejoin();
  const UniqueAddress key = keyOfItem(*m_iterator);
  if (key == last) return false;
  last = key;
  return true;
}

template <typename Index, typename IndexKey>
typename FT_IndexIterator<Index, IndexKey>::Item FT_IndexIterator<Index, IndexKey>::currentItem() {
  rejoin();
  return *m_iterator;
}

// Moves forward in index order whatever the stream's own direction; at the end it does nothing.
template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::operator++() {
  rejoin();
  if (!atEnd()) ++m_iterator;
}

template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::operator--() {
  rejoin();
  if (!atEnd()) --m_iterator;
}

template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::join(UniqueAddress key, int direction) {
  // Re-joining comes first because it may itself set the forced end that restartIfEnded then
  // clears.
  rejoin();
  restartIfEnded();
  if (!m_index) return false;
  return m_iterator.join(key, direction);
}

template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::joinKey(UniqueAddress& key, int direction) {
  rejoin();
  restartIfEnded();
  // Seeks the join iterator directly, not through the virtual join, so the bound iterator has to
  // route this call back to the base version. On failure the key keeps its value.
  if (!m_index || !m_iterator.join(key, direction)) return false;
  key = keyOfItem(*m_iterator);
  return true;
}

template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::stepKey(int direction, UniqueAddress& key) {
  rejoin();
  if (atEnd()) return false;
  // Zero counts as forward. The key is written only if the step lands on an item.
  if (direction < 0) {
    --m_iterator;
  } else {
    ++m_iterator;
  }
  if (atEnd()) return false;
  key = keyOfItem(*m_iterator);
  return true;
}

template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::joinBound(UniqueAddress key) {
  rejoin();
  restartIfEnded();
  if (m_index) m_iterator.joinBound(key);
}

template <typename Index, typename IndexKey>
std::optional<UniqueAddress> FT_IndexIterator<Index, IndexKey>::peek(UniqueAddress key) {
  rejoin();
  if (atEnd()) return std::nullopt;
  if constexpr (IndexKind<Index>::kPersistedBIndex) {
    // With an ascending limit of 50, a peek at 49 goes on to the join iterator, while one at 50 or
    // above answers nothing.
    if (m_limit && !insideObjectLimit(key, *m_limit, m_direction)) return std::nullopt;
  }
  const auto found = m_iterator.peek(key);
  if (!found) return std::nullopt;
  return UniqueAddress(*found);
}

template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::nextKeyEquals() {
  rejoin();
  return !atEnd() && m_iterator.nextKeyEquals();
}

template <typename Index, typename IndexKey>
bool FT_IndexIterator<Index, IndexKey>::limitBy(UniqueAddress key) {
  rejoin();
  m_ended = false;
  if (!m_index) {
    m_ended = true;
    return false;
  }
  // Kept beside the join iterator's own limit because peek and restartIfEnded need the object
  // later.
  m_limit = key;
  return m_iterator.limitBy(limitItemFor<Item>(key, m_direction));
}

template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::stop() {
  rejoin();
  // The join iterator is told to stop only while it still runs; m_ended is set either way and
  // holds until a seek or limitBy clears it.
  if (m_index && !m_iterator.isEnd()) m_iterator.stop();
  m_ended = true;
}

// --- copies, identity, distance -----------------------------------------------------

template <typename Index, typename IndexKey>
std::unique_ptr<FT_Iterator> FT_IndexIterator<Index, IndexKey>::beginTyped(int direction) {
  // Re-join first, so that a copy of a detached stream has an index to read.
  rejoin();
  // The copy shares the unique id, index, loader and index keys, but neither position nor limit:
  // it starts at the first item in the requested direction.
  return std::make_unique<FT_IndexIterator>(getUID(), m_index, direction, m_index_key, m_index_keys, m_loader);
}

template <typename Index, typename IndexKey>
const std::type_info& FT_IndexIterator<Index, IndexKey>::typeInfo() const {
  return typeid(FT_IndexIterator<Index, IndexKey>);
}

template <typename Index, typename IndexKey>
std::ostream& FT_IndexIterator<Index, IndexKey>::dump(std::ostream& os) const {
  return os << "FTIndex@" << static_cast<const void*>(this);
}

template <typename Index, typename IndexKey>
double FT_IndexIterator<Index, IndexKey>::compareToImpl(const FT_IteratorBase& other) const {
  // The distance is 0 or 1, with nothing between. The cast below depends on this check. A bound
  // iterator reports the same type, so it compares like a plain stream over its block.
  if (other.typeInfo() != typeInfo()) return 1.0;
  const auto& that = static_cast<const FT_IndexIterator&>(other);
  const bool bothKeyed = m_index_key && that.m_index_key;
  if constexpr (std::is_same_v<Index, FT_MemoryIndex<>>) {
    return bothKeyed && !sameKey(*m_index_key, *that.m_index_key) ? 1.0 : 0.0;
  } else {
    // Keys on both sides settle it and the address is ignored. Otherwise addresses decide, a null
    // index counting as 0.
    if (bothKeyed) return sameKey(*m_index_key, *that.m_index_key) ? 0.0 : 1.0;
    const std::uint64_t mine = m_index ? IndexKind<Index>::addressOf(*m_index) : 0;
    const std::uint64_t theirs = that.m_index ? IndexKind<Index>::addressOf(*that.m_index) : 0;
    return mine == theirs ? 0.0 : 1.0;
  }
}

template <typename Index, typename IndexKey>
void FT_IndexIterator<Index, IndexKey>::serializeFTIterator(std::vector<std::byte>& buf) const {
  if (!m_index_key) THROWF(InternalException) << "Index key is required for serialization";
  // Every field is resolved before the first byte is written: a failure
  // leaves the buffer as it was.
  const std::uint64_t indexTypeId = IndexKind<Index>::typeId();
  const std::uint64_t indexKeyTypeId = serial::typeId<IndexKey>();
  // A const method cannot re-join, so a stream detached with a loader throws here until a read has
  // brought its index back.
  if (!m_index) THROWF(InternalException) << "Index iterator has no index to serialize";
  const std::uint64_t uuid = IndexKind<Index>::uuidOf(*m_index);
  serial::write<std::uint64_t>(buf, indexTypeId);
  ft::writeKeyTypeId(buf);
  serial::write<std::uint64_t>(buf, indexKeyTypeId);
  serial::write<std::uint64_t>(buf, uuid);
  ft::writeDirection(buf, m_direction);
  // An empty vector stands for the single index key, written with count 1; otherwise only the
  // vector's keys are written.
  if (m_index_keys.empty()) {
    ft::writeCount32(buf, 1);
    serial::write<std::uint64_t>(buf, keyWord(*m_index_key));
  } else {
    ft::writeCount32(buf, m_index_keys.size());
    for (const IndexKey& key : m_index_keys) serial::write<std::uint64_t>(buf, keyWord(key));
  }
}

// --- bound iterator ---------------------------------------------------------------

template <typename K>
FT_BoundIterator<K>::FT_BoundIterator(RangeTreeBlock<K> block, int direction, KeyRange<K> range)
    : Base(std::make_shared<const RangeTreeBlock<K>>(std::move(block)), direction),
      m_range(std::move(range)) {
  // The loader needs the shared block, which exists only once the base is built. The skip likewise
  // has to wait until m_range is initialised.
  this->m_loader = Base::holdingLoader(this->m_index);
  skipToRange(this->m_direction);
}

template <typename K>
FT_BoundIterator<K>::~FT_BoundIterator() = default;

// Moves m_iterator itself, since the stream's own ++ and -- call back into this method. The
// direction is that of the move just made, not necessarily the stream's. With a range of 10 to 20,
// standing on key 5 with 30 and 12 ahead, it stops on 12; if no pair fits, it runs to the end.
template <typename K>
void FT_BoundIterator<K>::skipToRange(int direction) {
  while (!this->atEnd() && !m_range.contains((*this->m_iterator).key)) {
    if (direction > 0) {
      ++this->m_iterator;
    } else {
      --this->m_iterator;
    }
  }
}

template <typename K>
void FT_BoundIterator<K>::next(UniqueAddress* outKey) {
  this->rejoin();
  if (this->atEnd()) return;
  if (outKey) *outKey = (*this->m_iterator).value;
  if (this->m_direction > 0) {
    ++*this;
  } else {
    --*this;
  }
}

template <typename K>
void FT_BoundIterator<K>::operator++() {
  Base::operator++();
  skipToRange(1);
}

template <typename K>
void FT_BoundIterator<K>::operator--() {
  Base::operator--();
  skipToRange(-1);
}

template <typename K>
bool FT_BoundIterator<K>::join(UniqueAddress key, int direction) {
  if (!Base::join(key, direction)) return false;
  // The base join may land on a pair out of range, so success depends on the skip finding another,
  // possibly of an object further on. A direction of zero skips backwards.
  skipToRange(direction >= 1 ? 1 : -1);
  return !this->atEnd();
}

template <typename K>
void FT_BoundIterator<K>::joinBound(UniqueAddress key) {
  Base::joinBound(key);
  skipToRange(this->m_direction);
}

template <typename K>
std::optional<UniqueAddress> FT_BoundIterator<K>::peek(UniqueAddress) {
  throw std::runtime_error("Not implemented");
}

template <typename K>
bool FT_BoundIterator<K>::nextKeyEquals() {
  // Pairs of one object are adjacent, so a neighbour with another object settles it. Otherwise,
  // standing on (12, 7) with range 10 to 20 and (30, 7), (4, 8) ahead, the loop passes 30, meets
  // object 8 and returns false.
  if (!Base::nextKeyEquals()) return false;
  // The neighbour has the object; look on, on a copy, for one in range.
  const UniqueAddress object = (*this->m_iterator).value;
  auto ahead = this->m_iterator;
  for (;;) {
    if (this->m_direction > 0) {
      ++ahead;
    } else {
      --ahead;
    }
    if (ahead.isEnd() || (*ahead).value != object) return false;
    if (m_range.contains((*ahead).key)) return true;
  }
}

// Hands the new stream its own copy of the block object and, unlike the base version, a fresh
// unique id.
template <typename K>
std::unique_ptr<FT_Iterator> FT_BoundIterator<K>::beginTyped(int direction) {
  this->rejoin();
  if (!this->m_index) return std::make_unique<Base>(nullptr, direction);
  return std::make_unique<FT_BoundIterator>(*this->m_index, direction, m_range);
}

// The member bodies are defined in this source file, so other files can link only the combinations
// instantiated here. A new kind of index also needs an IndexKind and a matching FT_IndexJoin.
template class FT_IndexIterator<MorphingUniqueIndex, TagAddress>;
template class FT_IndexIterator<MorphingUniqueIndex, LongTagKey>;
template class FT_IndexIterator<RangeTreeBlock<std::int64_t>, std::uint64_t>;
template class FT_IndexIterator<RangeTreeBlock<std::uint64_t>, std::uint64_t>;
template class FT_IndexIterator<NullKeyIndex, std::uint64_t>;
template class FT_IndexIterator<FT_MemoryIndex<>, std::uint64_t>;
template class FT_BoundIterator<std::int64_t>;
template class FT_BoundIterator<std::uint64_t>;

}  // namespace kvl
