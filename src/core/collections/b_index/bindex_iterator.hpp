// bindex::iterator::Impl<T>: the join iterator of a morphing index
// (MorphingBIndex::beginJoin, mb_index.hpp), type-erased over the iterator of
// the index's current kind: a shared reference owning that iterator, its raw
// pointer and 13 functions in slot order:
//
//   0 ++   1 --   2 *   3 isEnd   4 stop   5 join   6 joinBound   7 peek
//   8 limitBy   9 isLimited   10 getLimitKey   11 clone   12 nextKeyEquals
//
// Meaning of the operations (bindex_iterator_impl.hpp gives the kinds):
//   - direction: 1 or more ascending, below 1 descending; the iterator
//     starts on the first item (ascending) or the last (descending), at end
//     when the index holds nothing;
//   - ++ steps to the next greater item, -- to the next smaller one; both,
//     and *, need a positioned iterator (test isEnd first), except on the
//     empty kind, where they throw;
//   - * gives the current item by value (items lie unaligned in records);
//   - join (key, direction) seeks in the direction, never back: the first
//     item >= key (ascending) or the last item <= key (descending); false,
//     and at end, when there is none or it lies beyond the limit;
//   - joinBound (key) moves back to the first item >= key at or before the
//     position; refused once a limit is set;
//   - peek (key): the last item <= key at or before the position, inside the
//     limit, without moving;
//   - limitBy (key): the exclusive limit on the far side in the iteration
//     direction (ascending: item < key; descending: key < item); the
//     position goes to end when the current item lies beyond it;
//   - clone: an independent iterator of the same kind in the same state.
//
// The iterator reads the container's mapped records; the index must not
// change while it lives. A default-constructed Impl is null.
// Thread safety: none; one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kvl::bindex::iterator {

template <typename T>
class Impl {
public:
  Impl() = default;

  Impl& operator++() {
    m_increment(m_iterator);
    return *this;
  }
  Impl& operator--() {
    m_decrement(m_iterator);
    return *this;
  }
  T operator*() const { return m_deref(m_iterator); }
  bool isEnd() const { return m_isEnd(m_iterator); }
  void stop() { m_stop(m_iterator); }
  bool join(const T& key, int direction) { return m_join(m_iterator, key, direction); }
  void joinBound(const T& key) { m_joinBound(m_iterator, key); }
  std::optional<T> peek(const T& key) const { return m_peek(m_iterator, key); }
  bool limitBy(const T& key) { return m_limitBy(m_iterator, key); }
  bool isLimited() const { return m_isLimited(m_iterator); }
  // The limit key; null when the kind has none (the empty kind).
  const T* getLimitKey() const { return m_getLimitKey(m_iterator); }
  Impl clone() const {
    Impl copy = *this;
    copy.m_ptr = m_clone(m_iterator);
    copy.m_iterator = copy.m_ptr.get();
    return copy;
  }
  bool nextKeyEquals() const { return m_nextKeyEquals(m_iterator); }

  bool isNull() const noexcept { return m_iterator == nullptr; }

  // Fills the table for an iterator object of type Iter (the Functions
  // class supplies the 13 static functions, bindex_iterator_impl.hpp).
  template <typename Functions>
  static Impl make(std::shared_ptr<void> iterator) {
    Impl result;
    result.m_iterator = iterator.get();
    result.m_ptr = std::move(iterator);
    result.m_increment = &Functions::increment;
    result.m_decrement = &Functions::decrement;
    result.m_deref = &Functions::deref;
    result.m_isEnd = &Functions::isEnd;
    result.m_stop = &Functions::stop;
    result.m_join = &Functions::join;
    result.m_joinBound = &Functions::joinBound;
    result.m_peek = &Functions::peek;
    result.m_limitBy = &Functions::limitBy;
    result.m_isLimited = &Functions::isLimited;
    result.m_getLimitKey = &Functions::getLimitKey;
    result.m_clone = &Functions::clone;
    result.m_nextKeyEquals = &Functions::nextKeyEquals;
    return result;
  }

private:
  std::shared_ptr<void> m_ptr;
  void* m_iterator = nullptr;

  void (*m_increment)(void*) = nullptr;
  void (*m_decrement)(void*) = nullptr;
  T (*m_deref)(const void*) = nullptr;
  bool (*m_isEnd)(const void*) = nullptr;
  void (*m_stop)(void*) = nullptr;
  bool (*m_join)(void*, const T&, int) = nullptr;
  void (*m_joinBound)(void*, const T&) = nullptr;
  std::optional<T> (*m_peek)(const void*, const T&) = nullptr;
  bool (*m_limitBy)(void*, const T&) = nullptr;
  bool (*m_isLimited)(const void*) = nullptr;
  const T* (*m_getLimitKey)(const void*) = nullptr;
  std::shared_ptr<void> (*m_clone)(const void*) = nullptr;
  bool (*m_nextKeyEquals)(const void*) = nullptr;
};

}  // namespace kvl::bindex::iterator
