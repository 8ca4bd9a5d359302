// SliceDef: the positions a query result takes from its key stream, and
// SlicedIterator, the cursor applying one to a begun stream.
//
// A slice is {start, stop, step}: positions start, start + step, ... below
// stop, counted in the unsliced stream. The default slice {0, no stop, 1}
// takes everything; a result is sliced at most once (combineWith).
// SlicedIterator never reads a key it skips: it steps the inner stream
// with FT_IteratorBase::skip.
#pragma once

#include <cstdint>
#include <limits>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl::object_model {

struct SliceDef {
  static constexpr std::uint64_t kNoStop = std::numeric_limits<std::uint64_t>::max();

  std::uint64_t m_start = 0;
  std::uint64_t m_stop = kNoStop;
  std::uint32_t m_step = 1;

  bool isDefault() const noexcept { return m_start == 0 && m_stop == kNoStop && m_step == 1; }
  // `other` when it is not the default, else this one. InputException
  // "Cannot slice an already sliced iterable (Operation not supported)"
  // when neither is the default.
  SliceDef combineWith(const SliceDef& other) const;
};

class SlicedIterator {
public:
  // `inner` (not owned, may be null) is positioned at the slice's start.
  SlicedIterator(FT_IteratorBase* inner, const SliceDef& slice);

  bool isEnd() const { return m_inner == nullptr || m_inner->isEnd(); }
  // Writes the current key and moves to the next position of the slice.
  void next(UniqueAddress* key);
  // Lets go of the inner stream (it is being destroyed).
  void reset() noexcept { m_inner = nullptr; }

private:
  FT_IteratorBase* m_inner;
  std::uint64_t m_position = 0;
  std::uint64_t m_stop;
  std::uint32_t m_step;
};

}  // namespace kvl::object_model
