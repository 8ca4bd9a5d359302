#include "core/storage/DiffRange.hpp"

#include <algorithm>

#include "core/utils/Exception.hpp"

namespace kvl {

void DiffRange::add(std::uint16_t begin, std::uint16_t end, std::size_t max_count) {
  // An empty or reversed range marks no byte; keeping it would only give the
  // diff computation a negative length to trip over.
  if (m_overflow || begin >= end) return;
  if (m_ranges.size() < max_count) {
    m_ranges.emplace_back(begin, end);
    m_normalized = false;
  } else {
    setOverflow();
  }
}

void DiffRange::setOverflow() {
  m_overflow = true;
  m_ranges.clear();
  m_normalized = true;
}

void DiffRange::clear() {
  m_ranges.clear();
  m_overflow = false;
  m_normalized = true;
}

const std::vector<DiffRange::Range>& DiffRange::getData() {
  if (m_overflow) {
    THROWF(InternalException) << "DiffRange overflow";
  }
  if (!m_normalized) normalize();
  return m_ranges;
}

void DiffRange::normalize() {
  std::sort(m_ranges.begin(), m_ranges.end(),
            [](const Range& a, const Range& b) { return a.first < b.first; });
  std::size_t out = 0;
  for (std::size_t i = 1; i < m_ranges.size(); ++i) {
    Range& last = m_ranges[out];
    const Range& next = m_ranges[i];
    if (next.first <= last.second) {
      last.second = std::max(last.second, next.second);
    } else {
      m_ranges[++out] = next;
    }
  }
  if (!m_ranges.empty()) m_ranges.resize(out + 1);
  m_normalized = true;
}

DiffRange::View::View(DiffRange& range) : View(range, 0, 0xffff) {}

DiffRange::View::View(DiffRange& range, std::uint16_t window_begin, std::uint16_t window_end)
    : m_window_begin(window_begin), m_window_end(window_end) {
  const std::vector<Range>& list = range.getData();
  m_ranges = list.data();
  // Normalized ranges are disjoint and sorted, so their ends are sorted too:
  // the first overlapping range is the first that ends after the window begin.
  auto first = std::partition_point(list.begin(), list.end(),
                                    [&](const Range& r) { return r.second <= window_begin; });
  auto last = std::partition_point(first, list.end(), [&](const Range& r) { return r.first < window_end; });
  m_first = static_cast<std::size_t>(first - list.begin());
  m_count = window_begin < window_end ? static_cast<std::size_t>(last - first) : 0;
}

DiffRange::Range DiffRange::View::operator[](std::size_t i) const {
  const Range& r = m_ranges[m_first + i];
  return {static_cast<std::uint16_t>(std::max(r.first, m_window_begin) - m_window_begin),
          static_cast<std::uint16_t>(std::min(r.second, m_window_end) - m_window_begin)};
}

}  // namespace kvl
