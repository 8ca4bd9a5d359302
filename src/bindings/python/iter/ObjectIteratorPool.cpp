#include "bindings/python/iter/ObjectIteratorPool.hpp"

#include <algorithm>

#include "object_model/tags/ObjectIterable.hpp"

namespace kvl::python {

namespace {
// Below this many entries an add never sweeps.
constexpr std::size_t kMinSweep = 16;
}  // namespace

void ObjectIteratorPool::add(const std::shared_ptr<object_model::ObjectIterator>& iterator) {
  if (m_closed || !iterator) return;
  if (m_iterators.size() >= std::max(kMinSweep, 2 * m_live)) sweep(false);
  m_iterators.push_back(iterator);
}

std::size_t ObjectIteratorPool::refresh(std::uint64_t stamp) {
  if (stamp == m_stamp) return 0;
  m_stamp = stamp;
  return sweep(true);
}

std::size_t ObjectIteratorPool::sweep(bool detach) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < m_iterators.size(); ++i) {
    const std::shared_ptr<object_model::ObjectIterator> iterator = m_iterators[i].lock();
    if (!iterator) continue;
    if (detach) iterator->detach();
    // Never a self-move: it would empty the entry.
    if (kept != i) m_iterators[kept] = std::move(m_iterators[i]);
    ++kept;
  }
  m_iterators.resize(kept);
  // Weak entries keep their iterators' storage: let a large pool's go.
  if (m_iterators.capacity() > 4 * std::max(kept, kMinSweep)) m_iterators.shrink_to_fit();
  m_live = kept;
  return kept;
}

void ObjectIteratorPool::close() noexcept {
  m_closed = true;
  m_iterators.clear();
  m_iterators.shrink_to_fit();
  m_live = 0;
}

}  // namespace kvl::python
