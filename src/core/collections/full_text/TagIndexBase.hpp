// TagIndexBase: what the reader of serialized queries needs of a prefix's
// tag index: the index iterator over the inverted list a tag key path names
// (one key: the tag index itself; more: its nested sub-indexes). The tag
// index registers itself in its fixture's resource manager under this type;
// the reader selects it there.
//
// Thread safety: as the implementation says; called under the API lock.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/collections/full_text/FT_Iterator.hpp"

namespace kvl {

class TagIndexBase {
public:
  virtual ~TagIndexBase() = default;
  // Flushes pending tag changes first; null when the path names no list.
  virtual std::unique_ptr<FT_Iterator> getIndexIterator(const std::vector<std::uint64_t>& keyPath,
                                                        int direction) = 0;
};

}  // namespace kvl
