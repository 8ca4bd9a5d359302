// joinable_const_iterator<T, Cmp>: a seekable cursor over a sorted array of
// packed items held in one mapped record (a b-index data block, a sorted
// vector, the small sorted records of the morphing index). Besides stepping
// it seeks by key in one direction (`join`), seeks back to a lower bound
// (`joinBound`), probes without moving (`peek`) and can be bounded
// (`limitBy`): once bounded, a step or seek that reaches an item outside the
// bound ends the iteration.
//
// Positions: `current` is an item of [begin, end) or end. Stepping past
// either side of the array gives end; the direction set at construction only
// decides which neighbour `nextKeyEquals` compares with and where the bound
// applies. Items are copied out (operator*), never referenced in place.
//
// Besides the current position it keeps a saved one, the position it was
// made on until syncPosition copies the current position into it; nothing
// else moves it. Owners that hand the position on read it back from there.
//
// Searches by key land on the first of equal items (join forward,
// joinBound) or the last (join backward, peek), also when the comparator
// orders items by more than the key (packed_items.hpp).
//
// Requires: the record stays mapped while the iterator lives; dereference
// needs a position (test isEnd first). At end, ++ stays at end, -- goes to
// the last item, join finds nothing, joinBound and peek look at the whole
// array, limitBy and nextKeyEquals return false.
//
// Thread safety: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/collections/vector/packed_items.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

template <typename T, typename Cmp>
class joinable_const_iterator {
public:
  using item_type = T;
  using key_traits = item_key_traits<T, Cmp>;
  using key_type = typename key_traits::key_type;
  static constexpr std::size_t S = sizeof(T);

  joinable_const_iterator() noexcept = default;
  // Over the items [begin, end), standing on `current` (end for at end).
  joinable_const_iterator(const std::byte* begin, const std::byte* end, const std::byte* current,
                          int direction) noexcept
      : m_begin(begin),
        m_end(end),
        m_current(current),
        m_saved(current),
        m_direction(direction),
        m_bound_direction(direction) {}

  const std::byte* begin() const noexcept { return m_begin; }
  const std::byte* end() const noexcept { return m_end; }
  const std::byte* current() const noexcept { return m_current; }
  int getDirection() const noexcept { return m_direction; }
  // The position as an index into the array (the item count at end).
  std::size_t index() const noexcept { return static_cast<std::size_t>(m_current - m_begin) / S; }

  T operator*() const { return loadLE<T>(m_current); }

  // The saved position (an item of [begin, end) or end).
  const std::byte* saved() const noexcept { return m_saved; }
  // Copies the current position into the saved one when the two differ.
  void syncPosition() noexcept {
    if (m_saved != m_current) m_saved = m_current;
  }

  // At end: stays at end.
  joinable_const_iterator& operator++() {
    if (m_current == m_end) return *this;
    m_current += S;
    if (m_current != m_end && m_bounded && !insideBound(loadLE<T>(m_current))) m_current = m_end;
    return *this;
  }

  // From the first item: end; from end: the last item.
  joinable_const_iterator& operator--() {
    if (m_current == m_begin) {
      m_current = m_end;
      return *this;
    }
    m_current -= S;
    if (m_bounded && !insideBound(loadLE<T>(m_current))) m_current = m_end;
    return *this;
  }

  bool isEnd() const noexcept { return m_current == m_end; }
  void stop() noexcept { m_current = m_end; }

  // Seeks in `direction`, never back: below 1 the last item <= key at or
  // before the position, else the first item >= key at or after it. False
  // (and at end) when there is none or it lies outside the bound.
  bool join(const key_type& key, int direction) {
    if (isEnd()) return false;
    const std::byte* found = direction < 1 ? gallopDown(key) : gallopUp(key);
    if (!found) {
      m_current = m_end;
      return false;
    }
    m_current = found;
    if (m_bounded && !insideBound(loadLE<T>(found))) {
      m_current = m_end;
      return false;
    }
    return true;
  }

  // Fast paths for owners that wrap this cursor (the b-index cursor over
  // many blocks, the type-erased handle of a morphing index): a seek or a
  // step that stays inside this array, answered without the owner's full
  // path. False, and the position unchanged, when it would leave the array
  // (or the cursor is at end or bounded): the owner then runs its full path,
  // which gives the same answer as join / ++ / -- wherever that is.
  bool joinWithin(const key_type& key, int direction) {
    if (m_bounded || isEnd()) return false;
    const std::byte* found = direction < 1 ? gallopDown(key) : gallopUp(key);
    if (!found) return false;
    m_current = found;
    return true;
  }
  bool stepWithin(int direction) noexcept {
    if (m_bounded || isEnd()) return false;
    if (direction < 1) {
      if (m_current == m_begin) return false;
      m_current -= S;
    } else {
      if (m_current + S == m_end) return false;
      m_current += S;
    }
    return true;
  }

  // Moves back to the first item >= key at or before the position. When
  // there is none the position goes to end, unless it is on the last item,
  // where it stays. At end the whole array is searched and end stays when
  // nothing is found.
  void joinBound(const key_type& key) {
    if (m_bounded) THROWF(InternalException) << "Operation not permitted over bounded iterator";
    const bool atEnd = isEnd();
    const std::byte* last = atEnd ? m_end : m_current + S;
    const std::byte* found = search::firstNotLess(m_begin, last, key);
    if (found) {
      m_current = found;
    } else if (!atEnd && last != m_end) {
      m_current = m_end;
    }
  }

  // The last item <= key at or before the position (the whole array at end),
  // inside the bound; the position does not change.
  std::optional<key_type> peek(const key_type& key) const {
    const std::byte* last = isEnd() ? m_end : m_current + S;
    const std::byte* found = search::lastNotGreater(m_begin, last, key);
    if (!found) return std::nullopt;
    const T item = loadLE<T>(found);
    if (m_bounded && !insideBound(item)) return std::nullopt;
    return key_type(key_traits::keyOf(item));
  }

  // Bounds the iteration by `bound` in the bound direction. False, and at
  // end, when the current item is outside it; false at end.
  bool limitBy(const T& bound) {
    m_bound = bound;
    m_bounded = true;
    if (isEnd()) return false;
    if (insideBound(loadLE<T>(m_current))) return true;
    m_current = m_end;
    return false;
  }

  bool isLimited() const noexcept { return m_bounded; }
  const T* getLimit() const noexcept { return &m_bound; }

  // Whether the neighbour in the iteration direction has the current item's
  // key (false at end).
  bool nextKeyEquals() const {
    if (isEnd()) return false;
    const key_type key(key_traits::keyOf(loadLE<T>(m_current)));
    if (m_direction < 1) {
      if (m_current == m_begin) return false;
      return search::equal(key, loadLE<T>(m_current - S));
    }
    if (m_current + S == m_end) return false;
    return search::equal(key, loadLE<T>(m_current + S));
  }

  std::shared_ptr<joinable_const_iterator> clone() const {
    return std::make_shared<joinable_const_iterator>(*this);
  }

private:
  using search = packed_search<T, Cmp>;

  // Joins mostly land a few items on (an AND over lists of similar size
  // moves by about one item per seek, a few at random): count how many of
  // the next kLinear items lie short of the key, without a branch on each
  // (the items short of it come first, the array being sorted), and only
  // when all do probe 1, 2, 4, ... items on and search the last stretch,
  // rather than the whole rest of the array. Same answers as firstNotLess /
  // lastNotGreater over [current, end) / [begin, current]. The count is for
  // small items (keys, pairs), cheap to load and compare four at a time;
  // larger ones gallop from the position.
  static constexpr std::size_t kLinear = 4;
  static constexpr bool kCountsAhead = S <= 16;
  const std::byte* gallopUp(const key_type& key) const {
    const Cmp cmp;
    const std::byte* lo = m_current;
    if (kCountsAhead && search::count(lo, m_end) >= kLinear) {
      std::size_t below = 0;
      for (std::size_t i = 0; i < kLinear; ++i) below += cmp(loadLE<T>(lo + i * S), key) ? 1 : 0;
      if (below < kLinear) return lo + below * S;
      lo += kLinear * S;
    }
    const std::byte* hi = m_end;
    for (std::size_t step = 1; lo != m_end; step *= 2) {
      const std::size_t left = search::count(lo, m_end);
      const std::byte* probe = lo + ((step < left ? step : left) - 1) * S;
      if (!cmp(loadLE<T>(probe), key)) {
        hi = probe + S;
        break;
      }
      lo = probe + S;
    }
    return search::firstNotLess(lo, hi, key);
  }
  const std::byte* gallopDown(const key_type& key) const {
    const Cmp cmp;
    const std::byte* hi = m_current + S;
    if (kCountsAhead && search::count(m_begin, hi) >= kLinear) {
      std::size_t above = 0;
      for (std::size_t i = 0; i < kLinear; ++i) above += cmp(key, loadLE<T>(m_current - i * S)) ? 1 : 0;
      if (above < kLinear) return m_current - above * S;
      hi -= kLinear * S;
    }
    const std::byte* lo = m_begin;
    for (std::size_t step = 1; hi != m_begin; step *= 2) {
      const std::size_t left = search::count(m_begin, hi);
      const std::byte* probe = hi - (step < left ? step : left) * S;
      if (!cmp(key, loadLE<T>(probe))) {
        lo = probe;
        break;
      }
      hi = probe;
    }
    return search::lastNotGreater(lo, hi, key);
  }

  bool insideBound(const T& item) const { return insideLimit<Cmp>(item, m_bound, m_bound_direction); }

  const std::byte* m_begin = nullptr;
  const std::byte* m_end = nullptr;
  const std::byte* m_current = nullptr;
  const std::byte* m_saved = nullptr;
  std::int32_t m_direction = 1;
  std::int32_t m_bound_direction = 1;
  bool m_bounded = false;
  T m_bound{};
};

}  // namespace kvl
