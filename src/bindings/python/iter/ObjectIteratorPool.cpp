#include "bindings/python/iter/ObjectIteratorPool.hpp"

#include <algorithm>

#include "object_model/tags/JoinIterable.hpp"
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

void ObjectIteratorPool::add(const std::shared_ptr<object_model::JoinIterator>& iterator) {
  if (m_closed || !iterator) return;
  if (m_iterators.size() + m_joins.size() >= std::max(kMinSweep, 2 * m_live)) sweep(false);
  m_joins.push_back(iterator);
}

std::size_t ObjectIteratorPool::refresh(std::uint64_t stamp) {
  if (stamp == m_stamp) return 0;
  m_stamp = stamp;
  return sweep(true);
}

namespace {

// Drops the dead entries of one list, detaching the live ones when asked;
// the number kept.
template <typename T>
std::size_t sweepList(std::vector<std::weak_ptr<T>>& list, bool detach) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::shared_ptr<T> iterator = list[i].lock();
    if (!iterator) continue;
    if (detach) iterator->detach();
    // Never a self-move: it would empty the entry.
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  list.resize(kept);
  // Weak entries keep their iterators' storage: let a large pool's go.
  if (list.capacity() > 4 * std::max(kept, kMinSweep)) list.shrink_to_fit();
  return kept;
}

}  // namespace

std::size_t ObjectIteratorPool::sweep(bool detach) {
  const std::size_t kept = sweepList(m_iterators, detach) + sweepList(m_joins, detach);
  m_live = kept;
  return kept;
}

void ObjectIteratorPool::close() noexcept {
  m_closed = true;
  m_iterators.clear();
  m_iterators.shrink_to_fit();
  m_joins.clear();
  m_joins.shrink_to_fit();
  m_live = 0;
}

}  // namespace kvl::python
