/*
 * Writes the concrete iterator's type id before its body, telling a reader which layout follows.
 */
#include "core/collections/full_text/SortedIterator.hpp"

#include "core/serialization/serial.hpp"

namespace kvl {

SortedIterator::~SortedIterator() = default;

void SortedIterator::serialize(std::vector<std::byte>& buf) const {
  serial::write<std::uint16_t>(buf, getSerialTypeId());
  serializeSortedIterator(buf);
}

}  // namespace kvl
