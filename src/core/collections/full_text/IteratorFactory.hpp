// IteratorFactory: a serializable description of a query result from which
// its iterators are built on demand.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

// Builds, on demand: one in the description's own order, and the
// address-ordered query stream of the same results.
//
// Serialized form: u16 factory type id (1 for the range factory), then the
// body of the class.
class IteratorFactory : public serial::Serializable {
public:
  ~IteratorFactory() override;

  virtual std::unique_ptr<FT_IteratorBase> createRangeIterator() const = 0;
  virtual std::unique_ptr<FT_Iterator> createFTIterator() const = 0;
  virtual std::uint16_t getSerialTypeId() const = 0;
  virtual void serializeIteratorFactory(std::vector<std::byte>& buf) const = 0;

  void serialize(std::vector<std::byte>& buf) const override;
};

}  // namespace kvl
