/*
 * Holds a bounded queue of shared handles to open slabs, in which dropping an entry frees the item
 * only if no active slot, reserved list or caller still holds it.
 */
#include "core/memory/alloc/SlabCache.hpp"

#include <algorithm>

namespace kvl {

void SlabCache::add(std::shared_ptr<SlabItem> item) {
  m_items.push_back(std::move(item));
  while (m_items.size() > m_capacity) m_items.pop_front();
}

void SlabCache::erase(const SlabItem* item) {
  std::erase_if(m_items, [item](const std::shared_ptr<SlabItem>& held) { return held.get() == item; });
}

void SlabCache::eraseIf(const std::function<bool(const SlabAllocator&)>& test) {
  std::erase_if(m_items, [&test](const std::shared_ptr<SlabItem>& held) { return test(*held->m_slab); });
}

}  // namespace kvl
