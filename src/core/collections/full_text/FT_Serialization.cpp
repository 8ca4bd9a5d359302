/*
 * Rebuilds a query tree from its serialized bytes by recursive descent. readNode checks the depth,
 * reads the type number and hands over to the reader for that kind of node; the join readers come
 * back to it through readChildren. They advance one shared cursor, so each must consume exactly
 * the fields its writer produced, in the same order. A null result is not an error: each join
 * decides what a null child means for it. The checks here report bad input by throwing
 * InternalException.
 */
#include "core/collections/full_text/FT_Serialization.hpp"

#include <optional>
#include <vector>

#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_IndexIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/full_text/TagIndexBase.hpp"
#include "core/collections/range_tree/RT_Serialization.hpp"
#include "core/serialization/Types.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

namespace ft {

// Runs before a node's children are read, so the recursion ends at a fixed depth whatever the
// bytes say. kMaxQueryDepth itself is still allowed.
void checkQueryDepth(int depth) {
  if (depth > kMaxQueryDepth) {
    THROWF(InternalException) << "Serialized query nested deeper than " << kMaxQueryDepth << " levels";
  }
}

void checkCount(std::uint64_t count, std::size_t minItemSize, const std::byte* at, const std::byte* end) {
  const std::uint64_t left = at < end ? static_cast<std::uint64_t>(end - at) : 0;
  // Dividing avoids the overflow that count * minItemSize could have. With 20 bytes left and items
  // of 8, 20 / 8 is 2, so a count of 3 throws. Callers rely on this before they reserve memory for
  // count items.
  if (count > left / minItemSize) THROWF(InternalException) << "Not enough bytes to read";
}

// The cursor is taken by value, so the caller's position stays and the node's reader can read the
// field again.
std::uint64_t peekU64(const std::byte* at, const std::byte* end, std::size_t offset) {
  if (at > end || static_cast<std::size_t>(end - at) < offset) THROWF(InternalException) << "Not enough bytes to read";
  at += offset;
  return serial::read<std::uint64_t>(at, end);
}

}  // namespace ft

namespace {

// A node starts with its 16-bit type number, so two bytes is the least it can take up; this bounds
// a child count before memory is reserved.
constexpr std::size_t kMinNodeSize = sizeof(std::uint16_t);

std::uint64_t keyTypeId() { return serial::typeId<UniqueAddress>(); }

// The key type id every join and fixed-key body starts with.
void readKeyTypeId(const std::byte*& at, const std::byte* end) {
  const auto id = serial::read<std::uint64_t>(at, end);
  if (id != keyTypeId()) THROWF(InternalException) << "Key type mismatch: " << id << " != " << keyTypeId();
}

// +1 or -1, and the parent's direction when there is a parent: the joins
// step their children in their own direction, and a leaf reads 0 as
// descending where a join reads it as ascending.
int readDirection(const std::byte*& at, const std::byte* end, std::optional<int> expected) {
  const int direction = serial::read<std::int8_t>(at, end);
  if (direction != 1 && direction != -1) THROWF(InternalException) << "Invalid query direction: " << direction;
  if (expected && direction != *expected) {
    THROWF(InternalException) << "Query direction " << direction << " inside a query of direction " << *expected;
  }
  return direction;
}

std::unique_ptr<FT_Iterator> readNode(QuerySource& source, const std::byte*& at, const std::byte* end, int depth,
                                      std::optional<int> direction);

// `count` nodes; null ones are kept (as null) for the caller to judge.
FT_IteratorList readChildren(QuerySource& source, std::uint64_t count, const std::byte*& at, const std::byte* end,
                             int depth, int direction) {
  ft::checkCount(count, kMinNodeSize, at, end);
  FT_IteratorList children;
  children.reserve(count);
  // The loop goes on after a null child, so the cursor ends behind the last child and the parent
  // can read on.
  for (std::uint64_t i = 0; i < count; ++i) children.push_back(readNode(source, at, end, depth + 1, direction));
  return children;
}

void dropNull(FT_IteratorList& children, std::size_t from) {
  std::erase_if(children, [&, i = std::size_t{0}](const FT_IteratorPtr& child) mutable {
    return i++ >= from && !child;
  });
}

std::unique_ptr<FT_Iterator> readAND(QuerySource& source, const std::byte*& at, const std::byte* end, int depth,
                                  std::optional<int> expected) {
  readKeyTypeId(at, end);
  const auto unique = serial::read<std::uint8_t>(at, end);
  // Only flavour-1 joins are rebuilt. Both flags are written as characters.
  if (unique != 1) {
    THROWF(InternalException) << "Unique keys mismatch: " << static_cast<char>(unique) << " != "
                              << static_cast<char>(1);
  }
  const int direction = readDirection(at, end, expected);
  const auto count = serial::read<std::uint32_t>(at, end);
  FT_IteratorList children = readChildren(source, count, at, end, depth, direction);
  if (children.empty()) return nullptr;
  // One null child makes the whole intersection null. It is tested only now, after all children
  // are consumed, so that a following sibling of this node is read from the right place.
  for (const auto& child : children) {
    if (!child) return nullptr;
  }
  return std::make_unique<FT_JoinANDIterator<true>>(std::move(children), direction);
}

// A null child adds nothing to a union and is dropped. With none left the result is a join already
// at its end, not null, unlike readAND.
std::unique_ptr<FT_Iterator> readORX(QuerySource& source, const std::byte*& at, const std::byte* end, int depth,
                                  std::optional<int> expected) {
  serial::read<std::uint64_t>(at, end);  // checked by the caller
  const int direction = readDirection(at, end, expected);
  const bool exclusive = serial::read<std::uint8_t>(at, end) != 0;
  const auto count = serial::read<std::uint32_t>(at, end);
  FT_IteratorList children = readChildren(source, count, at, end, depth, direction);
  dropNull(children, 0);
  return std::make_unique<FT_JoinORXIterator>(std::move(children), direction, exclusive);
}

std::unique_ptr<FT_Iterator> readANDNOT(QuerySource& source, const std::byte*& at, const std::byte* end, int depth,
                                  std::optional<int> expected) {
  readKeyTypeId(at, end);
  const int direction = readDirection(at, end, expected);
  // The count has 64 bits here, against 32 in the AND and OR bodies; a narrower read would leave
  // four bytes of it to be taken for the first child.
  const auto count = serial::read<std::uint64_t>(at, end);
  FT_IteratorList children = readChildren(source, count, at, end, depth, direction);
  // Without its first child there is nothing to exclude keys from, so the whole node is null. A
  // count of 0 passes and gives a join without children.
  if (!children.empty() && !children.front()) return nullptr;
  dropNull(children, 1);
  return std::make_unique<FT_ANDNOTIterator>(std::move(children), direction);
}

std::unique_ptr<FT_Iterator> readFixedKeys(const std::byte*& at, const std::byte* end, std::optional<int> expected) {
  readKeyTypeId(at, end);
  const int direction = readDirection(at, end, expected);
  const auto count = serial::read<std::uint32_t>(at, end);
  ft::checkCount(count, sizeof(std::uint64_t), at, end);
  std::vector<UniqueAddress> keys;
  keys.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    keys.push_back(UniqueAddress::fromValue(serial::read<std::uint64_t>(at, end)));
    // Ascending order is required for both directions, and equal neighbours pass: 4, 4, 9 is
    // accepted, while 4, 9, 7 throws at the third key.
    if (i > 0 && keys[i] < keys[i - 1]) THROWF(InternalException) << "Fixed keys are not in ascending order";
  }
  return std::make_unique<FT_FixedKeyIterator>(keys, direction, true);
}

}  // namespace

// Checks the type ids itself, although readNode has already peeked at them, because it has
// external linkage and can be called without going through readNode.
std::unique_ptr<FT_Iterator> deserializeFT_IndexIterator(QuerySource& source, const std::byte*& at,
                                                         const std::byte* end, std::optional<int> expected) {
  const std::uint64_t listTypeId = serial::initIndexTypeId<MorphingUniqueIndex>();
  const auto indexType = serial::read<std::uint64_t>(at, end);
  if (indexType != listTypeId) {
    THROWF(InternalException) << "Index type mismatch: " << indexType << " != " << listTypeId;
  }
  readKeyTypeId(at, end);
  const auto indexKeyType = serial::read<std::uint64_t>(at, end);
  const std::uint64_t tagTypeId = serial::typeId<TagAddress>();
  if (indexKeyType != tagTypeId && indexKeyType != serial::typeId<std::uint64_t>()) {
    THROWF(InternalException) << "Index key type mismatch: " << indexKeyType << " != " << tagTypeId;
  }
  Memspace& memspace = source.getQueryMemspace(serial::read<std::uint64_t>(at, end));
  const int direction = readDirection(at, end, expected);
  const auto count = serial::read<std::uint32_t>(at, end);
  if (count == 0) THROWF(InternalException) << "Serialized FT index iterator is missing index keys";
  ft::checkCount(count, sizeof(std::uint64_t), at, end);
  std::vector<std::uint64_t> keyPath(count);
  for (std::uint64_t& key : keyPath) key = serial::read<std::uint64_t>(at, end);
  return source.getQueryTagIndex(memspace).getIndexIterator(keyPath, direction);
}

std::unique_ptr<FT_Iterator> deserializeFT_Iterator(QuerySource& source, const std::byte*& at, const std::byte* end,
                                                    int depth) {
  // The root has no parent to agree with, so its own direction is taken and then expected of the
  // nodes below.
  return readNode(source, at, end, depth, std::nullopt);
}

namespace {

std::unique_ptr<FT_Iterator> readNode(QuerySource& source, const std::byte*& at, const std::byte* end, int depth,
                                      std::optional<int> direction) {
  ft::checkQueryDepth(depth);
  const auto type = serial::read<std::uint16_t>(at, end);
  switch (type) {
    case 1: {
      // The three ids are peeked at offsets 0, 8 and 16, so an unsupported one is reported before
      // any of the body is consumed.
      const std::uint64_t indexType = ft::peekU64(at, end, 0);
      if (indexType != serial::initIndexTypeId<MorphingUniqueIndex>()) {
        THROWF(InternalException) << "Unsupported index type ID: " << indexType;
      }
      const std::uint64_t keyType = ft::peekU64(at, end, 8);
      if (keyType != keyTypeId()) THROWF(InternalException) << "Unsupported key type ID: " << keyType;
      const std::uint64_t indexKeyType = ft::peekU64(at, end, 16);
      if (indexKeyType != serial::typeId<TagAddress>() && indexKeyType != serial::typeId<std::uint64_t>()) {
        THROWF(InternalException) << "Unsupported index key type ID: " << indexKeyType;
      }
      return deserializeFT_IndexIterator(source, at, end, direction);
    }
    case 2:
      // At the root no direction is expected, and -1 is passed instead.
      return deserializeRT_FTIterator(source, at, end, direction.value_or(-1));
    case 3:
    case 4:
    case 5:
    case 6: {
      // These four bodies share the key type id as their first field; readORX skips it on the
      // strength of this check, while the other three readers compare it again.
      const std::uint64_t keyType = ft::peekU64(at, end);
      if (keyType != keyTypeId()) THROWF(InternalException) << "Unsupported key type ID: " << keyType;
      if (type == 3) return readAND(source, at, end, depth, direction);
      if (type == 4) return readORX(source, at, end, depth, direction);
      if (type == 5) return readANDNOT(source, at, end, depth, direction);
      return readFixedKeys(at, end, direction);
    }
    default:
      THROWF(InternalException) << "Unsupported FT_Iterator type: " << type;
  }
  return nullptr;  // not reached
}

}  // namespace

}  // namespace kvl
