/*
 * Combines slice definitions and steps a borrowed stream by position, dropping the inner pointer
 * to mark the slice's end.
 */
#include "object_model/tags/Slice.hpp"

#include <cassert>

#include "core/utils/Exception.hpp"

namespace kvl::object_model {

SliceDef SliceDef::combineWith(const SliceDef& other) const {
  if (other.isDefault()) return *this;
  if (!isDefault()) THROWF(InputException) << "Cannot slice an already sliced iterable (Operation not supported)";
  return other;
}

SlicedIterator::SlicedIterator(FT_IteratorBase* inner, const SliceDef& slice)
    : m_inner(inner), m_stop(slice.m_stop), m_step(slice.m_step == 0 ? 1 : slice.m_step) {
  if (slice.m_start > 0 && m_inner != nullptr && !m_inner->isEnd()) {
    m_inner->skip(slice.m_start);
    m_position = slice.m_start;
  }
  // A start at or past the stop, such as 5 with stop 3, gives an empty slice.
  if (m_position >= m_stop) m_inner = nullptr;
}

void SlicedIterator::next(UniqueAddress* key) {
  assert(!isEnd());
  m_inner->next(key);
  if (m_step == 1) {
    ++m_position;
  } else {
    // The read already moved one place, so step - 1 remain: with stop 7 and step 3, positions 0, 3
    // and 6 are read.
    m_inner->skip(m_step - 1);
    // m_position < m_stop here; a step past the stop ends the slice
    // without wrapping around.
    m_position = m_stop - m_position <= m_step ? m_stop : m_position + m_step;
  }
  if (m_position >= m_stop) m_inner = nullptr;
}

}  // namespace kvl::object_model
