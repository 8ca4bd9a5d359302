// SlabItem and SlabCache: the open slabs of the slab managers.
//
// A SlabItem is one open slab as its slab manager sees it: the
// SlabAllocator, its capacity item as last written to the capacity index,
// whether it changed since (modified) and the depth of the atomic section in
// which it last changed (0: outside any section).
//
// The SlabCache keeps the most recently opened slabs of a whole workspace
// open: a first-in, first-out queue of at most `capacity` items (256 by
// default), shared by every slab manager of every prefix. Slab managers
// refer to their open slabs weakly; the cache is one of the holders that keep
// them alive.
//
// Thread safety: none; it is reached under the workspace's locks.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "core/memory/alloc/SlabAllocator.hpp"
#include "core/memory/alloc/SlabManagerItems.hpp"

namespace kvl {

struct SlabItem {
  std::shared_ptr<SlabAllocator> m_slab;
  CapacityItem m_capacity;
  bool m_modified = false;
  std::uint32_t m_depth = 0;

  std::uint32_t getSlabId() const noexcept { return m_capacity.m_slab_id; }
};

class SlabCache {
public:
  explicit SlabCache(std::uint64_t capacity = 256) : m_capacity(capacity) {}

  std::uint64_t getCapacity() const noexcept { return m_capacity; }
  std::size_t size() const noexcept { return m_items.size(); }

  // Adds at the back, then drops from the front beyond the capacity.
  void add(std::shared_ptr<SlabItem> item);
  void erase(const SlabItem* item);
  // Drops every entry whose slab passes the test.
  void eraseIf(const std::function<bool(const SlabAllocator&)>& test);

private:
  std::uint64_t m_capacity;
  std::deque<std::shared_ptr<SlabItem>> m_items;
};

}  // namespace kvl
