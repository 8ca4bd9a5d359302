/*
 * Puts the factory's type id ahead of the subclass's body, so a reader can choose the class first.
 */
#include "core/collections/full_text/IteratorFactory.hpp"

#include "core/serialization/serial.hpp"

namespace kvl {

IteratorFactory::~IteratorFactory() = default;

void IteratorFactory::serialize(std::vector<std::byte>& buf) const {
  serial::write<std::uint16_t>(buf, getSerialTypeId());
  serializeIteratorFactory(buf);
}

}  // namespace kvl
