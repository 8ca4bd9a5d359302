// FT_MemoryIndex<UniqueAddress, Cmp>: a sorted run of keys held in memory,
// read like a persisted index so that it can take part in joins (the sort
// iterator gathers the objects of one sort key into such a run). A view of
// two pointers over a contiguous ascending run; it owns nothing: whoever
// built the run keeps it alive and unchanged while any iterator over it
// exists.
//
// The join iterator over a run is joinable_const_iterator (its contract:
// core/collections/vector/joinable_const_iterator.hpp): join never moves
// back, peek looks at the current key and those before it, limitBy is
// exclusive in the direction, joinBound on a limited iterator throws
// InternalException "Operation not permitted over bounded iterator".
//
// Thread safety: none needed (read-only view); the run's owner keeps it
// unchanged.
#pragma once

#include <cstddef>
#include <functional>

#include "core/collections/vector/joinable_const_iterator.hpp"
#include "core/memory/address/UniqueAddress.hpp"

namespace kvl {

template <typename Key = UniqueAddress, typename Cmp = std::less<Key>>
class FT_MemoryIndex {
public:
  using join_iterator = joinable_const_iterator<Key, Cmp>;

  FT_MemoryIndex() noexcept = default;
  FT_MemoryIndex(const Key* begin, const Key* end) noexcept : m_begin(begin), m_end(end) {}

  const Key* begin() const noexcept { return m_begin; }
  const Key* end() const noexcept { return m_end; }
  std::size_t size() const noexcept { return static_cast<std::size_t>(m_end - m_begin); }
  bool empty() const noexcept { return m_begin == m_end; }

  // On the first key (direction > 0, or an empty run) or the last one.
  join_iterator beginJoin(int direction) const noexcept {
    const auto* first = reinterpret_cast<const std::byte*>(m_begin);
    const auto* last = reinterpret_cast<const std::byte*>(m_end);
    const std::byte* current = (direction > 0 || empty()) ? first : last - sizeof(Key);
    return join_iterator(first, last, current, direction > 0 ? 1 : -1);
  }

private:
  const Key* m_begin = nullptr;
  const Key* m_end = nullptr;
};

}  // namespace kvl
