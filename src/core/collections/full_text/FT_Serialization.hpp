// The readers of serialized query streams. A node is a u16 serial type id
// and the body of its class, children following their parent directly;
// integers are fixed-width little-endian, a direction one signed byte.
//
//   id  class                  body
//   1   index iterator         u64 index type id (the inverted lists'), u64
//                              key type id (10), u64 index key type id (14
//                              or 8), u64 prefix UUID, i8 direction, u32
//                              key count n >= 1, n x u64 tag key path
//   2   RT_FTIterator          RT_FTIterator.hpp
//   3   AND (flavour 1 only)   u64 key type id (10), u8 unique-keys flag,
//                              i8 direction, u32 child count, the children
//   4   OR / ORX               u64 key type id, i8 direction, u8 exclusive
//                              flag, u32 child count, the children
//   5   AND-NOT                u64 key type id, i8 direction, u64 child
//                              count, the children (the base first)
//   6   fixed keys             u64 key type id, i8 direction, u32 key count,
//                              the keys as u64, ascending
//
// A null result means an empty query: an index path that names no list, an
// AND with a null child (or none), an AND-NOT whose base is null. An OR
// drops null children; an AND-NOT drops null subtracted streams. Rebuilt
// streams take fresh unique ids and start at their first key.
//
// Bytes come from outside (stored predicates, deserialize): every count is
// checked against the bytes left before anything is allocated, nesting
// deeper than kMaxQueryDepth is refused, a direction must be +1 or -1 and
// the same as its parent's (a range join takes its parent's), fixed keys
// must be ascending, and
// an index record is checked before its tree is opened (IndexBase.hpp).
// Errors are InternalException (the AND-NOT's empty list: InputException
// "Needed at least 1 inner-iterator"); a short buffer "Not enough bytes to
// read". Nothing is returned when an error is raised.
//
// Prefixes are found by UUID through the source given (a snapshot: the
// workspace or a view of it), and so is their tag index (QuerySource.hpp).
// Thread safety: under the API lock, like the snapshot.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/collections/full_text/QuerySource.hpp"

namespace kvl {

inline constexpr int kMaxQueryDepth = 100;

// Reads one node; the cursor moves past it.
std::unique_ptr<FT_Iterator> deserializeFT_Iterator(QuerySource& source, const std::byte*& at, const std::byte* end,
                                                    int depth = 0);
// Reads an index body (after its type id); its direction must be
// `direction` when one is given.
std::unique_ptr<FT_Iterator> deserializeFT_IndexIterator(QuerySource& source, const std::byte*& at,
                                                         const std::byte* end,
                                                         std::optional<int> direction = std::nullopt);

namespace ft {
// Throws when a node at `depth` lies too deep.
void checkQueryDepth(int depth);
// A count read from the bytes, refused when count x minItemSize bytes are
// not left.
void checkCount(std::uint64_t count, std::size_t minItemSize, const std::byte* at, const std::byte* end);
// The u64 at `at`, not moving it.
std::uint64_t peekU64(const std::byte* at, const std::byte* end, std::size_t offset = 0);
}  // namespace ft

}  // namespace kvl
