// serial::Serializable: an object that appends its serialized form to a byte
// vector (query iterators, iterator factories and query results). The layout
// of each form belongs to the implementing class; forms that name a type do
// so by its serialization type id (Types.hpp).
#pragma once

#include <cstddef>
#include <vector>

namespace kvl::serial {

class Serializable {
public:
  virtual ~Serializable();
  virtual void serialize(std::vector<std::byte>& buf) const = 0;
};

}  // namespace kvl::serial
