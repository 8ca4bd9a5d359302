#include "core/collections/sgtree/sg_node_ptr.hpp"

#include <atomic>

#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/cache/Prefix.hpp"
#include "core/memory/cache/ResourceLock.hpp"

namespace kvl {

const std::byte* sg_node_ptr::fetchCurrent() const {
  const std::uint32_t size = m_sizes.of(getAddress());
  const std::atomic<std::uint64_t>* source =
      m_record.getMemspacePtr() ? m_record.getMemspace().getPrefix().getMappingGeneration() : nullptr;
  if (!source) return m_record.fetchData(size, 0);
  if ((m_record.getFlags() & vtypeless::LOADED) && m_generation != kNotKept &&
      source->load(std::memory_order_acquire) == m_generation) {
    return m_record.getMemLock().data();
  }
  // Unmapped, mapped at another generation or mapped off the page's lock: a
  // new mapping shows what the last write left. The generation is taken once
  // the mapping is made, so that its own page lock does not outdate it.
  m_record.detach();
  const std::byte* data = m_record.fetchData(size, 0);
  const MemLock& lock = m_record.getMemLock();
  const std::uint64_t pageSize = m_record.getMemspace().getPageSize();
  const bool onPageLock = lock.lock() && lock.lock()->getAddress() == (getAddress() & ~(pageSize - 1)) &&
                          lock.lock()->getSize() == pageSize;
  m_generation = onPageLock ? source->load(std::memory_order_acquire) : kNotKept;
  return data;
}

}  // namespace kvl
