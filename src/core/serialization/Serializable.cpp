/*
 * Holds the out-of-line definition of the virtual destructor for serializable objects.
 */
#include "core/serialization/Serializable.hpp"

namespace kvl::serial {

Serializable::~Serializable() = default;

}  // namespace kvl::serial
