/*
 * Turns range queries and sort iterators into bytes and builds live iterators and factories back
 * from them. Writers append to a buffer; readers move the shared cursor `at` forward through the
 * input, so fields must be read in exactly the order they were written. The entry points peek at
 * the key type id without consuming it, pick the int64 or uint64 template, and let that template
 * read the id again as part of its body. Only an index's address and prefix UUID are stored, so
 * each reader opens the index record and its tree anew. Sorts may nest, which makes two of the
 * readers mutually recursive.
 */
#include "core/collections/range_tree/RT_Serialization.hpp"

#include "core/collections/full_text/FT_Serialization.hpp"
#include "core/collections/range_tree/RT_FTIterator.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/serialization/Types.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

// An absent bound takes one byte and its inclusive flag is dropped; a present one takes ten. For
// uint64, a minimum of 5, inclusive, with no maximum gives 1, the eight bytes of 5, 1, then 0 for
// the maximum: 11 bytes for the whole range.
template <typename K>
void writeBound(std::vector<std::byte>& buf, const std::optional<K>& bound, bool inclusive) {
  serial::write<std::uint8_t>(buf, bound ? 1 : 0);
  if (!bound) return;
  // The cast keeps the bit pattern, so int64 -1 is stored as 0xFFFFFFFFFFFFFFFF and the cast in
  // readBound turns it back into -1.
  serial::write<std::uint64_t>(buf, static_cast<std::uint64_t>(*bound));
  serial::write<std::uint8_t>(buf, inclusive ? 1 : 0);
}

// Both outputs are cleared first because KeyRange starts with its inclusive flags true; without
// that, an absent bound would come back flagged inclusive.
template <typename K>
void readBound(const std::byte*& at, const std::byte* end, std::optional<K>& bound, bool& inclusive) {
  bound.reset();
  inclusive = false;
  if (serial::read<std::uint8_t>(at, end) == 0) return;
  bound = static_cast<K>(serial::read<std::uint64_t>(at, end));
  inclusive = serial::read<std::uint8_t>(at, end) != 0;
}

// Shared by the writer and the readers, so the id written and the id checked cannot drift apart.
std::uint64_t valueTypeId() { return serial::typeId<UniqueAddress>(); }

// A range query body as read: the index checked and its tree opened.
template <typename K>
struct RangeQuery {
  // The tree is opened from this index, so the two belong together and are handed on as a pair.
  IndexHandle index;
  std::shared_ptr<const RangeTree<K>> tree;
  KeyRange<K> range;
  bool nullsFirst = false;
};

// Expects `at` on the key type id, which the dispatching callers have only peeked at. The body is
// 35 to 53 bytes: four u64 fields, a key range of 2 to 20 bytes and the nullsFirst byte.
template <typename K>
RangeQuery<K> readRangeQuery(QuerySource& source, const std::byte*& at, const std::byte* end) {
  const auto keyType = serial::read<std::uint64_t>(at, end);
  if (keyType != serial::typeId<K>()) {
    THROWF(InternalException) << "Key type mismatch: " << keyType << " != " << serial::typeId<K>();
  }
  const auto valueType = serial::read<std::uint64_t>(at, end);
  if (valueType != valueTypeId()) {
    THROWF(InternalException) << "Value type mismatch: " << valueType << " != " << valueTypeId();
  }
  Memspace& memspace = source.getQueryMemspace(serial::read<std::uint64_t>(at, end));
  const auto address = serial::read<std::uint64_t>(at, end);
  RangeQuery<K> query;
  // The rest of the body is consumed before the index is opened, so `at` already stands behind the
  // query when openIndexRecord runs.
  query.range = readKeyRange<K>(at, end);
  query.nullsFirst = serial::read<std::uint8_t>(at, end) != 0;
  query.index = openIndexRecord(memspace, address);
  query.tree = openIndexTree<K>(query.index);
  return query;
}

template <typename K>
std::unique_ptr<IteratorFactory> readRangeFactory(QuerySource& source, const std::byte*& at, const std::byte* end) {
  RangeQuery<K> query = readRangeQuery<K>(source, at, end);
  return std::make_unique<RangeIteratorFactory<K>>(std::move(query.index), std::move(query.tree), query.range,
                                                   query.nullsFirst);
}

// The direction comes from the caller because the body holds none; a join nested in an ascending
// query has to be built ascending too.
template <typename K>
std::unique_ptr<FT_Iterator> readRangeJoin(QuerySource& source, const std::byte*& at, const std::byte* end,
                                           int direction) {
  const RangeQuery<K> query = readRangeQuery<K>(source, at, end);
  return std::make_unique<RT_FTIterator<K>>(query.index, query.tree, query.range, query.nullsFirst, direction);
}

}  // namespace

template <typename K>
void writeKeyRange(std::vector<std::byte>& buf, const KeyRange<K>& range) {
  writeBound(buf, range.min, range.minInclusive);
  writeBound(buf, range.max, range.maxInclusive);
}

template <typename K>
KeyRange<K> readKeyRange(const std::byte*& at, const std::byte* end) {
  KeyRange<K> range;
  readBound(at, end, range.min, range.minInclusive);
  readBound(at, end, range.max, range.maxInclusive);
  return range;
}

template <typename K>
void writeRangeQuery(std::vector<std::byte>& buf, std::uint64_t prefixUUID, std::uint64_t indexAddress,
                     const KeyRange<K>& range, bool nullsFirst) {
  serial::write<std::uint64_t>(buf, serial::typeId<K>());
  serial::write<std::uint64_t>(buf, valueTypeId());
  serial::write<std::uint64_t>(buf, prefixUUID);
  serial::write<std::uint64_t>(buf, indexAddress);
  writeKeyRange(buf, range);
  serial::write<std::uint8_t>(buf, nullsFirst ? 1 : 0);
}

// The templates are defined in this source file, so other sources can link only against the key
// types instantiated here. The macro body ends in a semicolon, hence none after its uses.
#define KVL_RANGE_SERIAL(K)                                                                           \
  template void writeKeyRange(std::vector<std::byte>&, const KeyRange<K>&);                           \
  template KeyRange<K> readKeyRange(const std::byte*&, const std::byte*);                             \
  template void writeRangeQuery(std::vector<std::byte>&, std::uint64_t, std::uint64_t, const KeyRange<K>&, bool);
KVL_RANGE_SERIAL(std::int64_t)
KVL_RANGE_SERIAL(std::uint64_t)
#undef KVL_RANGE_SERIAL

template <typename K>
std::unique_ptr<SortedIterator> deserializeRT_SortIterator(QuerySource& source, const std::byte*& at,
                                                           const std::byte* end, int depth) {
  // When called through deserializeSortedIterator both ids have already been matched; these checks
  // matter to direct callers, who get an InputException instead.
  if (serial::read<std::uint64_t>(at, end) != serial::typeId<K>()) {
    THROWF(InputException) << "Deserialize: invalid key type";
  }
  if (serial::read<std::uint64_t>(at, end) != valueTypeId()) {
    THROWF(InputException) << "Deserialize: invalid value type";
  }
  Memspace& memspace = source.getQueryMemspace(serial::read<std::uint64_t>(at, end));
  const auto address = serial::read<std::uint64_t>(at, end);
  const bool ascending = serial::read<std::uint8_t>(at, end) != 0;
  const bool nullsFirst = serial::read<std::uint8_t>(at, end) != 0;
  const bool hasInner = serial::read<std::uint8_t>(at, end) != 0;
  // An inner sort and a query exclude each other: with an inner sort, the has-query byte is not in
  // the body and must not be read. The nested iterator is read in full before this sort's own
  // index is opened.
  if (hasInner) {
    std::unique_ptr<SortedIterator> inner = deserializeSortedIterator(source, at, end, depth + 1);
    IndexHandle index = openIndexRecord(memspace, address);
    return std::make_unique<RT_SortIterator<K>>(index, openIndexTree<K>(index), std::move(inner), ascending,
                                                nullsFirst);
  }
  const bool hasQuery = serial::read<std::uint8_t>(at, end) != 0;
  std::unique_ptr<FT_Iterator> query;
  if (hasQuery) query = deserializeFT_Iterator(source, at, end, depth + 1);
  IndexHandle index = openIndexRecord(memspace, address);
  // A sort without a query uses the constructor that takes none, rather than passing a null
  // stream.
  if (hasQuery) {
    return std::make_unique<RT_SortIterator<K>>(index, openIndexTree<K>(index), std::move(query), ascending,
                                                nullsFirst);
  }
  return std::make_unique<RT_SortIterator<K>>(index, openIndexTree<K>(index), ascending, nullsFirst);
}

template std::unique_ptr<SortedIterator> deserializeRT_SortIterator<std::int64_t>(QuerySource&, const std::byte*&,
                                                                              const std::byte*, int);
template std::unique_ptr<SortedIterator> deserializeRT_SortIterator<std::uint64_t>(QuerySource&, const std::byte*&,
                                                                               const std::byte*, int);

std::unique_ptr<IteratorFactory> deserializeIteratorFactory(QuerySource& source, const std::byte*& at,
                                                            const std::byte* end) {
  const auto type = serial::read<std::uint16_t>(at, end);
  if (type != 1) THROWF(InternalException) << "Unsupported IteratorFactory type: " << type;
  // Peeked, not read: readRangeQuery consumes the same eight bytes again and checks them against
  // its K.
  const std::uint64_t keyType = ft::peekU64(at, end);
  if (keyType == serial::typeId<std::uint64_t>()) return readRangeFactory<std::uint64_t>(source, at, end);
  if (keyType == serial::typeId<std::int64_t>()) return readRangeFactory<std::int64_t>(source, at, end);
  THROWF(InternalException) << "Unsupported key type ID: " << keyType;
  return nullptr;  // not reached
}

std::unique_ptr<FT_Iterator> deserializeRT_FTIterator(QuerySource& source, const std::byte*& at,
                                                      const std::byte* end, int direction) {
  const std::uint64_t keyType = ft::peekU64(at, end);
  if (keyType == serial::typeId<std::uint64_t>()) return readRangeJoin<std::uint64_t>(source, at, end, direction);
  if (keyType == serial::typeId<std::int64_t>()) return readRangeJoin<std::int64_t>(source, at, end, direction);
  THROWF(InternalException) << "Unsupported key type ID: " << keyType;
  return nullptr;  // not reached
}

// Calls itself through deserializeRT_SortIterator for an inner sort, with depth one higher each
// time: 0 for the outermost, 1 for its inner sort. The depth check comes before any byte of that
// level is read.
std::unique_ptr<SortedIterator> deserializeSortedIterator(QuerySource& source, const std::byte*& at,
                                                          const std::byte* end, int depth) {
  ft::checkQueryDepth(depth);
  const auto type = serial::read<std::uint16_t>(at, end);
  if (type != 1) THROWF(InternalException) << "Unsupported SortedIterator type: " << type;
  // The value type id sits behind the eight-byte key type id, hence the offset of 8. It is tested
  // first, so a body with both ids wrong reports the value type.
  const std::uint64_t valueType = ft::peekU64(at, end, 8);
  if (valueType != valueTypeId()) THROWF(InternalException) << "Key type mismatch: " << valueType;
  const std::uint64_t keyType = ft::peekU64(at, end);
  if (keyType == serial::typeId<std::uint64_t>()) return deserializeRT_SortIterator<std::uint64_t>(source, at, end, depth);
  if (keyType == serial::typeId<std::int64_t>()) return deserializeRT_SortIterator<std::int64_t>(source, at, end, depth);
  THROWF(InternalException) << "RT_SortIterator unsupported key type ID: " << keyType;
  return nullptr;  // not reached
}

}  // namespace kvl
