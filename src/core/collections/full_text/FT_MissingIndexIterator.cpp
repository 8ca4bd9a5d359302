/*
 * Carries tag keys through a query tree in the place of an index iterator and yields no key
 * itself. Copies made by beginTyped take the same prefix and keys but their own direction.
 * serializeFTIterator writes the body that deserializeFT_IndexIterator reads back, and there the
 * keys are looked up in the tag index again.
 */
#include "core/collections/full_text/FT_MissingIndexIterator.hpp"

#include <ostream>
#include <utility>

#include "core/collections/full_text/FT_JoinSupport.hpp"
#include "core/memory/address/TagAddress.hpp"
#include "core/serialization/Types.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

// A direction of 0 becomes -1 here, by the rule for leaves.
FT_MissingIndexIterator::FT_MissingIndexIterator(std::uint64_t prefixUUID, int direction,
                                                 std::vector<std::uint64_t> keys)
    : m_prefixUUID(prefixUUID), m_direction(ft::leafDirection(direction)), m_keys(std::move(keys)) {}

FT_MissingIndexIterator::~FT_MissingIndexIterator() = default;

const std::type_info& FT_MissingIndexIterator::typeInfo() const {
  return typeid(FT_MissingIndexIterator);
}

std::ostream& FT_MissingIndexIterator::dump(std::ostream& os) const {
  return os << "FTMissingIndex@" << static_cast<const void*>(this);
}

double FT_MissingIndexIterator::compareToImpl(const FT_IteratorBase& other) const {
  return typeid(other) == typeid(*this) ? 0.0 : 1.0;
}

UniqueAddress FT_MissingIndexIterator::getKey() {
  THROWF(InputException) << "Missing index iterator has no key";
  return UniqueAddress();  // not reached: the statement above throws
}

std::unique_ptr<FT_Iterator> FT_MissingIndexIterator::beginTyped(int direction) {
  return std::make_unique<FT_MissingIndexIterator>(m_prefixUUID, direction, m_keys);
}

// The index body: index type id (the inverted lists), key type id, index key
// type id (short tags), prefix UUID, direction, u32 key count, the keys.
void FT_MissingIndexIterator::serializeFTIterator(std::vector<std::byte>& buf) const {
  // Checked before the body is begun, because the reader refuses a key count of 0.
  if (m_keys.empty()) THROWF(InternalException) << "Missing index iterator is missing index keys";
  // Two keys make a body of 53 bytes: four fields of 8, one byte for the direction, 4 for the
  // count and 16 for the keys.
  serial::write<std::uint64_t>(buf, serial::detail::morphingUniqueIndexTypeId());
  ft::writeKeyTypeId(buf);
  serial::write<std::uint64_t>(buf, serial::typeId<TagAddress>());
  serial::write<std::uint64_t>(buf, m_prefixUUID);
  ft::writeDirection(buf, m_direction);
  ft::writeCount32(buf, m_keys.size());
  for (const std::uint64_t key : m_keys) serial::write<std::uint64_t>(buf, key);
}

}  // namespace kvl
