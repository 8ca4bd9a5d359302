// DiffRange: the byte ranges of one page lock written since its last flush.
//
// A page lock records here every range it hands out for writing, as u16
// offsets from its first byte (end exclusive). When the list grows beyond its
// limit, or a range lies beyond offset 0xfffe, the list gives up and only
// remembers that it overflowed: the lock is then written whole. The diff
// computation (core/memory/cache/diff_utils) takes every recorded byte as changed
// without comparing it, so only bytes outside the ranges are compared.
//
// Invariants: an overflowed list holds no ranges. getData() returns the list
// sorted by begin with overlapping and touching ranges merged.
//
// Thread safety: none; the page lock that owns the list serializes access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kvl {

class DiffRange {
public:
  // (begin, end), end exclusive.
  using Range = std::pair<std::uint16_t, std::uint16_t>;

  // Records [begin, end). Ignored once overflowed and for an empty range;
  // with max count ranges already held the list overflows instead.
  void add(std::uint16_t begin, std::uint16_t end, std::size_t max_count);

  // Gives up tracking: all ranges are dropped.
  void setOverflow();

  // Back to "nothing written" (after the lock was flushed).
  void clear();

  bool isEmpty() const { return !m_overflow && m_ranges.empty(); }
  bool isOverflow() const { return m_overflow; }

  // The normalized range list; throws InternalException "DiffRange overflow"
  // on an overflowed list.
  const std::vector<Range>& getData();

  // A window on the normalized ranges, with offsets relative to the window's
  // begin and every range clipped to the window. Used when one lock's ranges
  // are split over several pages. The view refers to the list: it is valid
  // until the DiffRange next changes.
  class View {
  public:
    // The whole list: window [0, 0xffff).
    explicit View(DiffRange& range);
    // The ranges overlapping [window_begin, window_end).
    View(DiffRange& range, std::uint16_t window_begin, std::uint16_t window_end);

    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // Element i, clipped to the window and relative to its begin.
    Range operator[](std::size_t i) const;

  private:
    const Range* m_ranges;
    std::size_t m_count;
    std::size_t m_first;
    std::uint16_t m_window_begin;
    std::uint16_t m_window_end;
  };

private:
  void normalize();

  std::vector<Range> m_ranges;
  bool m_overflow = false;
  bool m_normalized = true;
};

}  // namespace kvl
