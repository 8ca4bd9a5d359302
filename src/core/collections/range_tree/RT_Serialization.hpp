// The serialized forms of range queries, and their readers.
//
// Key range (inside the bodies):
//   u8 has min, [u64 min, u8 minInclusive]  when has min
//   u8 has max, [u64 max, u8 maxInclusive]  when has max
// A key is its 64-bit pattern (two's complement for int64); an absent bound
// reads back with its inclusive flag clear.
//
// Sort iterator body (after the u16 sorted-iterator type 1):
//   u64 type id of K, u64 type id of UniqueAddress (10), u64 prefix UUID,
//   u64 index record address, u8 ascending, u8 nullsFirst, u8 has inner;
//   has inner 1: the inner sorted iterator, whole (type id and body);
//   has inner 0: u8 has query, then (1) the query, whole (a query stream,
//   FT_Serialization.hpp). A sort of an empty result writes the empty
//   fixed-key stream as its query.
// The range factory's body: RangeIteratorFactory.hpp; the range join's:
// RT_FTIterator.hpp.
//
// Readers take the workspace view the query is read in; a prefix is found
// by its UUID there. Errors (InternalException unless said): "Unsupported
// IteratorFactory type: <t>", "Unsupported key type ID: <id>", "Key type
// mismatch: <id> != <K's id>", "Value type mismatch: <id> != 10",
// "Unsupported SortedIterator type: <t>", "Key type mismatch: <id>" (a sort
// whose value type id is not 10), "RT_SortIterator unsupported key type
// ID: <id>", InputException "Deserialize: invalid key type" / "Deserialize:
// invalid value type", the checks of IndexBase.hpp and FT_Serialization.hpp,
// and "Not enough bytes to read".
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/IteratorFactory.hpp"
#include "core/collections/full_text/QuerySource.hpp"
#include "core/collections/full_text/SortedIterator.hpp"
#include "core/collections/range_tree/KeyRange.hpp"

namespace kvl {

template <typename K>
void writeKeyRange(std::vector<std::byte>& buf, const KeyRange<K>& range);
template <typename K>
KeyRange<K> readKeyRange(const std::byte*& at, const std::byte* end);
// The body of a range factory and of a range join: type ids, prefix UUID,
// index record address, key range, nullsFirst.
template <typename K>
void writeRangeQuery(std::vector<std::byte>& buf, std::uint64_t prefixUUID, std::uint64_t indexAddress,
                     const KeyRange<K>& range, bool nullsFirst);

std::unique_ptr<IteratorFactory> deserializeIteratorFactory(QuerySource& source, const std::byte*& at,
                                                            const std::byte* end);
std::unique_ptr<SortedIterator> deserializeSortedIterator(QuerySource& source, const std::byte*& at,
                                                          const std::byte* end, int depth = 0);
// A sort iterator's body with keys of K (after its type id).
template <typename K>
std::unique_ptr<SortedIterator> deserializeRT_SortIterator(QuerySource& source, const std::byte*& at,
                                                           const std::byte* end, int depth = 0);
// The body of a range join (after its type id 2), built in `direction`
// (the body carries none: its parent's, -1 at the top).
std::unique_ptr<FT_Iterator> deserializeRT_FTIterator(QuerySource& source, const std::byte*& at,
                                                      const std::byte* end, int direction = -1);

}  // namespace kvl
