/*
 * Walks an in-memory ascending list of keys by moving one index, with the list size standing for
 * the end in both directions. The constructor establishes the ascending order, and every binary
 * search here depends on it. Stepping, join and stop change that index, while peek and
 * nextKeyEquals only read it. Iterators made from this one copy the keys but start afresh, so they
 * share no position with it.
 */
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "core/collections/full_text/FT_JoinSupport.hpp"
#include "core/serialization/serial.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

FT_FixedKeyIterator::FT_FixedKeyIterator(std::span<const UniqueAddress> keys, int direction,
                                         bool sorted)
    : m_keys(keys.begin(), keys.end()), m_direction(ft::leafDirection(direction)) {
  // Must come before the searches are ever used: with sorted set, the order is checked only by the
  // assert, which does nothing when NDEBUG is defined.
  if (!sorted) std::stable_sort(m_keys.begin(), m_keys.end());
  assert(std::is_sorted(m_keys.begin(), m_keys.end()));
  rewind();
}

FT_FixedKeyIterator::~FT_FixedKeyIterator() = default;

void FT_FixedKeyIterator::rewind() noexcept {
  // An empty list takes 0, which equals its size and so already reads as the end; size() - 1 would
  // wrap around there.
  m_pos = (m_direction > 0 || m_keys.empty()) ? 0 : m_keys.size() - 1;
}

void FT_FixedKeyIterator::next(UniqueAddress* outKey) {
  // At the end, outKey is left untouched, so callers must test isEnd to tell whether a key was
  // delivered.
  if (isEnd()) return;
  if (outKey) *outKey = m_keys[m_pos];
  if (m_direction > 0) {
    ++*this;
  } else {
    --*this;
  }
}

const std::type_info& FT_FixedKeyIterator::typeInfo() const { return typeid(FT_FixedKeyIterator); }

std::ostream& FT_FixedKeyIterator::dump(std::ostream& os) const {
  return os << "FIXED@" << static_cast<const void*>(this) << "[" << m_pos << "/" << m_keys.size()
            << "]";
}

double FT_FixedKeyIterator::compareToImpl(const FT_IteratorBase& other) const {
  if (typeid(other) != typeid(*this)) return 1.0;
  // Position and direction are ignored: two iterators over equal keys compare as 0.0 wherever they
  // stand.
  return static_cast<const FT_FixedKeyIterator&>(other).m_keys == m_keys ? 0.0 : 1.0;
}

std::unique_ptr<FT_Iterator> FT_FixedKeyIterator::beginFT() { return beginTyped(m_direction); }

void FT_FixedKeyIterator::operator++() {
  if (!isEnd()) ++m_pos;
}

void FT_FixedKeyIterator::operator--() {
  // Without this check, a step down from the end would land on the last key again.
  if (isEnd()) return;
  m_pos = m_pos == 0 ? endPos() : m_pos - 1;
}

std::size_t FT_FixedKeyIterator::searchUp(UniqueAddress key, std::size_t from,
                                          std::size_t to) const {
  // lower_bound: with duplicates the first of the equal keys, so that
  // nextKeyEquals sees the ones after it.
  return static_cast<std::size_t>(
      std::lower_bound(m_keys.begin() + static_cast<std::ptrdiff_t>(from),
                       m_keys.begin() + static_cast<std::ptrdiff_t>(to), key) -
      m_keys.begin());
}

std::size_t FT_FixedKeyIterator::searchDown(UniqueAddress key, std::size_t from,
                                            std::size_t to) const {
  const auto first = m_keys.begin() + static_cast<std::ptrdiff_t>(from);
  // upper_bound minus one gives the last of several equal keys, so a descending nextKeyEquals
  // still sees the others below it.
  const auto it = std::upper_bound(first, m_keys.begin() + static_cast<std::ptrdiff_t>(to), key);
  if (it == first) return endPos();
  return static_cast<std::size_t>(it - m_keys.begin()) - 1;
}

// Never moves back, so the search starts at the current position and gallops
// forward: a join costs O(log distance), and a dense merge of two streams
// O(1) per key, where a search over the whole vector would cost O(log n).
bool FT_FixedKeyIterator::join(UniqueAddress key, int direction) {
  if (isEnd()) return false;
  const std::size_t n = m_keys.size();
  if (direction > 0) {
    if (!(m_keys[m_pos] < key)) return true;
    // Keys before lo are known to be below key. With keys 10 to 60 in tens, position 0 and key 45,
    // hi probes 1, 2 and 4; 50 stops it with lo at 3, and the search of [3, 5) yields index 4.
    std::size_t lo = m_pos + 1, step = 1, hi = lo;
    while (hi < n && m_keys[hi] < key) {
      lo = hi + 1;
      step *= 2;
      hi = m_pos + step;
    }
    m_pos = searchUp(key, lo, std::min(hi + 1, n));
    return !isEnd();
  }
  if (!(key < m_keys[m_pos])) return true;
  // Descending: the last key <= key below the current position.
  std::size_t hi = m_pos, step = 1;  // [lo, hi) holds the answer when it exists
  std::size_t lo = hi;
  while (lo > 0) {
    // Clamped to 0 because the unsigned subtraction would wrap. With the same keys, position 5 and
    // key 25, the probes are 4, 3 and 1, leaving [1, 3) and index 1, key 20.
    const std::size_t probe = m_pos >= step ? m_pos - step : 0;
    if (!(key < m_keys[probe])) {
      lo = probe;
      break;
    }
    hi = probe;
    lo = probe;
    if (probe == 0) break;
    step *= 2;
  }
  // Holds only when even the first key exceeds key, including a start at position 0, where the
  // loop never runs.
  if (key < m_keys[lo]) {
    m_pos = endPos();
    return false;
  }
  m_pos = searchDown(key, lo, hi);
  return true;
}

void FT_FixedKeyIterator::joinBound(UniqueAddress) { m_pos = endPos(); }

std::optional<UniqueAddress> FT_FixedKeyIterator::peek(UniqueAddress key) {
  if (isEnd()) return std::nullopt;
  // Searches only from the current position onwards in the iterator's own direction, so keys
  // already passed are not found.
  const std::size_t found =
      m_direction > 0 ? searchUp(key, m_pos, endPos()) : searchDown(key, 0, m_pos + 1);
  if (found == endPos()) return std::nullopt;
  return m_keys[found];
}

bool FT_FixedKeyIterator::nextKeyEquals() {
  if (isEnd()) return false;
  if (m_direction > 0) return m_pos + 1 < m_keys.size() && m_keys[m_pos + 1] == m_keys[m_pos];
  return m_pos > 0 && m_keys[m_pos - 1] == m_keys[m_pos];
}

std::unique_ptr<FT_Iterator> FT_FixedKeyIterator::beginTyped(int direction) {
  return std::make_unique<FT_FixedKeyIterator>(m_keys, direction, true);
}

bool FT_FixedKeyIterator::limitBy(UniqueAddress) { throw std::runtime_error("Not implemented"); }

void FT_FixedKeyIterator::stop() { m_pos = endPos(); }

void FT_FixedKeyIterator::serializeFTIterator(std::vector<std::byte>& buf) const {
  // The position is not written, only the direction, the count and the keys.
  ft::writeKeyTypeId(buf);
  ft::writeDirection(buf, m_direction);
  ft::writeCount32(buf, m_keys.size());
  for (const UniqueAddress key : m_keys) serial::write<std::uint64_t>(buf, key.getValue());
}

}  // namespace kvl
