// The stand-in for the predicate cache of queries: no predicates yet, only
// its capacity. The object-model initializer registers one per prefix.
#pragma once

#include <cstddef>

namespace kvl::object_model {

class EmptyPredicateFactory {
public:
  static constexpr std::size_t kDefaultCapacity = 1024;
  explicit EmptyPredicateFactory(std::size_t capacity = kDefaultCapacity) noexcept : m_capacity(capacity) {}
  std::size_t getCapacity() const noexcept { return m_capacity; }

private:
  std::size_t m_capacity;
};
using PredicateFactory = EmptyPredicateFactory;

}  // namespace kvl::object_model
