// bindex::iterator::Impl<T>: the join iterator of a morphing index
// (MorphingBIndex::beginJoin, mb_index.hpp), type-erased over the iterator of
// the index's current kind: a shared reference owning that iterator, its raw
// pointer, 13 functions in slot order and the fast-path cursor (below):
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
// Fast paths: a seek moves about one item in a join of lists of similar
// size, so going through the table (and the b-index cursor's block and tree
// logic) on every step dominates. Where the kind keeps a sorted-array cursor
// (every kind but the empty one) the handle holds a pointer to it, and ++,
// --, *, isEnd and join first try it inline: a step or seek that stays
// inside the array is settled there, anything else (the array's edge, a
// limit set on the array or on the b-index cursor) takes the table's slot,
// so the answers are those of the slots.
//
// The iterator reads the container's mapped records; the index must not
// change while it lives. A default-constructed Impl is null.
// Thread safety: none; one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/collections/vector/joinable_const_iterator.hpp"

namespace kvl::bindex::iterator {

// The sorted-array cursor of a kind and, for the b-index cursor, its flag
// that a limit is set (the array cursor checks its own bound).
template <typename T>
struct FastCursor {
  joinable_const_iterator<T, std::less<T>>* items = nullptr;
  const bool* ownerLimited = nullptr;
};

template <typename T>
class Impl {
public:
  Impl() = default;

  Impl& operator++() {
    if (auto* items = fastItems(); !items || !items->stepWithin(1)) m_increment(m_iterator);
    return *this;
  }
  Impl& operator--() {
    if (auto* items = fastItems(); !items || !items->stepWithin(-1)) m_decrement(m_iterator);
    return *this;
  }
  // Every kind's dereference and end test are those of its array cursor
  // (the b-index cursor's block cursor is at end exactly when it is).
  T operator*() const { return m_fast.items ? **m_fast.items : m_deref(m_iterator); }
  bool isEnd() const { return m_fast.items ? m_fast.items->isEnd() : m_isEnd(m_iterator); }
  void stop() { m_stop(m_iterator); }
  bool join(const T& key, int direction) {
    if (auto* items = fastItems(); items && items->joinWithin(key, direction)) return true;
    return m_join(m_iterator, key, direction);
  }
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
    copy.m_fast = m_cursorOf(copy.m_iterator);
    return copy;
  }
  bool nextKeyEquals() const { return m_nextKeyEquals(m_iterator); }

  bool isNull() const noexcept { return m_iterator == nullptr; }

  // The array cursor the inline paths above use; null when the kind has
  // none, the handle is null or a limit of the b-index cursor stands in the
  // way. A join over many such handles may seek and step it in place with
  // joinWithin / stepWithin: what they settle is what join / ++ / -- would
  // do; where they refuse, the handle's own operation must run.
  joinable_const_iterator<T, std::less<T>>* arrayCursor() const noexcept { return fastItems(); }

  // Fills the table for an iterator object of type Iter (the Functions
  // class supplies the 13 static functions, Cursor the fast-path cursor,
  // bindex_iterator_impl.hpp).
  template <typename Functions, typename Cursor>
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
    result.m_cursorOf = &Cursor::cursorOf;
    result.m_fast = Cursor::cursorOf(result.m_iterator);
    return result;
  }

private:
  // The array cursor while no limit of the b-index cursor stands in the way.
  joinable_const_iterator<T, std::less<T>>* fastItems() const noexcept {
    return m_fast.ownerLimited && *m_fast.ownerLimited ? nullptr : m_fast.items;
  }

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
  FastCursor<T> (*m_cursorOf)(void*) = nullptr;
  FastCursor<T> m_fast;
};

}  // namespace kvl::bindex::iterator
