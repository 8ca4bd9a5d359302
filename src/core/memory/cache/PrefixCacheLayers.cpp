// The atomic layers of PrefixCache: pushLayer, mergeLayer, dropLayer.
#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/memory/cache/PrefixCache.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

void PrefixCache::pushLayer(std::uint32_t state) {
  advanceGenerations();
  std::lock_guard<std::mutex> guard(m_layers_mutex);
  m_layers.push_back(AtomicLayer{state, {}, {}, {}});
}

std::size_t PrefixCache::getLayerCount() const {
  std::lock_guard<std::mutex> guard(m_layers_mutex);
  return m_layers.size();
}

template <typename Lock>
std::shared_ptr<Lock> PrefixCache::mergeInto(PageMap<Lock>& map, const std::shared_ptr<Lock>& lock,
                                             std::uint32_t state) {
  const std::uint64_t page = lock->getAddress() >> m_page_shift;
  std::shared_ptr<Lock> absorber;
  map.edit([&](typename PageMap<Lock>::Editor& editor) {
    if (auto* entry = editor.findExact(page, state)) {
      auto older = entry->lock.lock();
      if (older && older->getSize() == lock->getSize()) {
        older->copyFrom(*lock);
        absorber = std::move(older);
        return;
      }
    }
    editor.set(page, state, lock);
  });
  return absorber;
}

void PrefixCache::mergeLayer(std::uint32_t state, std::uint32_t target_state,
                             std::vector<std::shared_ptr<PageLock>>& out) {
  advanceGenerations();
  AtomicLayer layer;
  bool nested = false;
  {
    std::lock_guard<std::mutex> guard(m_layers_mutex);
    if (m_layers.empty() || m_layers.back().state != state) {
      THROWF(InternalException) << "No atomic layer is open at state " << state;
    }
    layer = std::move(m_layers.back());
    m_layers.pop_back();
    nested = !m_layers.empty();
  }
  // A lock that now stands at the lower state belongs to the layer below,
  // when there is one, and stays atomic.
  auto keepInLayerBelow = [&](auto& list_of, const auto& lock) {
    if (!nested) return;
    std::lock_guard<std::mutex> guard(m_layers_mutex);
    list_of(m_layers.back()).push_back(lock);
  };
  auto pagesOf = [](AtomicLayer& below) -> auto& { return below.pages; };
  auto widesOf = [](AtomicLayer& below) -> auto& { return below.wides; };
  auto boundariesOf = [](AtomicLayer& below) -> auto& { return below.boundaries; };

  // The section's holders agree first (a range built in the section over
  // older holders of the section's state wins over them).
  // Every page any of its locks touches: a boundary lock copies its whole
  // staging copy back, so it must show what later range locks wrote first.
  auto reconcileLock = [&](const PageLock& lock) {
    const std::uint64_t end_page = endPageOf(lock);
    for (std::uint64_t page = lock.getAddress() >> m_page_shift; page < end_page; ++page) reconcile(page, state);
  };
  for (const auto& lock : layer.pages) reconcileLock(*lock);
  for (const auto& lock : layer.wides) reconcileLock(*lock);
  for (const auto& lock : layer.boundaries) reconcileLock(*lock);
  // Boundary locks first, also those a user still holds (their destructor
  // would copy back only into versions that are no longer in any map): their
  // bytes reach the layer's page and wide locks, which merge below.
  for (const auto& lock : layer.boundaries) {
    lock->copyBack();
    m_boundary_map.eraseIfPresent(lock->getAddress() >> m_page_shift, state);
  }
  // The section's versions move to the state below (noted again as the locks
  // standing there are known).
  forgetVersions(layer, state);

  // Kept even when clean: the residual of a dirty wide lock (the wide lock
  // hands its last page to it at write-back) and the parts of a boundary
  // lock (the range's version at the lower state rests on them).
  std::unordered_set<const PageLock*> keep;
  for (const auto& wide : layer.wides) {
    if (wide->isDirty() && wide->getResidual()) keep.insert(wide->getResidual().get());
  }
  for (const auto& lock : layer.boundaries) {
    keep.insert(lock->getFirst().get());
    keep.insert(lock->getSecond().get());
  }
  // A layer lock -> the older version that took over its content.
  std::unordered_map<const PageLock*, std::shared_ptr<DP_Lock>> absorbed;
  auto resolve = [&](const std::shared_ptr<DP_Lock>& lock) {
    auto it = absorbed.find(lock.get());
    return it != absorbed.end() ? it->second : lock;
  };

  // The locks that now stand at the lower state with the section's changes.
  std::vector<std::shared_ptr<PageLock>> standing;
  for (const auto& page : layer.pages) {
    eraseLock(page->getAddress(), page->getSize(), state);
    if (!page->isDirty() && !keep.count(page.get())) continue;
    page->setStateNum(target_state);
    if (auto older = mergeInto(m_page_map, page, target_state)) {
      // The older lock holds the version now, also when it was only read.
      noteVersion(older, target_state, false);
      standing.push_back(older);
      absorbed.emplace(page.get(), std::move(older));
      continue;
    }
    noteVersion(page, target_state, false);
    standing.push_back(page);
    if (!nested) page->leaveAtomic();
    out.push_back(page);
    keepInLayerBelow(pagesOf, page);
  }

  for (const auto& wide : layer.wides) {
    eraseLock(wide->getAddress(), wide->getSize(), state);
    if (!wide->isDirty() && !keep.count(wide.get())) continue;
    // The residual's content went to the older version that absorbed it,
    // which is where the wide lock's last page must go from now on.
    auto it = wide->getResidual() ? absorbed.find(wide->getResidual().get()) : absorbed.end();
    if (it != absorbed.end()) {
      wide->updateStateNum(target_state, true, it->second);
    } else {
      wide->setStateNum(target_state);
    }
    if (auto older = mergeInto(m_wide_map, wide, target_state)) {
      noteVersion(older, target_state, true);
      standing.push_back(older);
      absorbed.emplace(wide.get(), std::move(older));
      continue;
    }
    noteVersion(wide, target_state, true);
    standing.push_back(wide);
    if (!nested) wide->leaveAtomic();
    out.push_back(wide);
    keepInLayerBelow(widesOf, wide);
  }

  // Locks of the lower state from before the section (a range mapped whole,
  // a part of which the section changed through other locks) take the merged
  // bytes, the newest there: they would hand back or write older ones.
  std::unordered_set<const PageLock*> merged;
  for (const auto& lock : standing) merged.insert(lock.get());
  for (const auto& lock : standing) {
    const std::uint64_t end_page = endPageOf(*lock);
    for (std::uint64_t page = lock->getAddress() >> m_page_shift; page < end_page; ++page) {
      const std::uint64_t page_begin = std::max(page << m_page_shift, lock->getAddress());
      const std::uint64_t page_end = std::min((page + 1) << m_page_shift, lock->getAddress() + lock->getSize());
      for (const auto& holder : m_versions.sharedHolders(page, target_state)) {
        if (merged.count(holder.get())) continue;
        const std::uint64_t begin = std::max(page_begin, holder->getAddress());
        const std::uint64_t end = std::min(page_end, holder->getAddress() + holder->getSize());
        if (begin >= end) continue;
        std::memcpy(holder->getBuffer() + (begin - holder->getAddress()),
                    lock->getBuffer() + (begin - lock->getAddress()), end - begin);
        holder->markModified(begin, end);
      }
    }
  }

  // The range's versions below the layer no longer show what the page locks
  // hold now. A live version of the same range at the lower state takes over
  // the content, as page locks do. Otherwise the lower state gets a version
  // of its own over the merged page locks: inside another section it belongs
  // to that section's layer; outside, nobody holds it and its entry, expired,
  // only hides the older versions, so the next lookup builds the range anew.
  for (const auto& lock : layer.boundaries) {
    // A read's staging copy is no content of the range: it may predate the
    // section's later writes. The versions merged below answer for it.
    if (!lock->getAccessOptions()[AccessOptions::write]) continue;
    const std::uint64_t first_page = lock->getAddress() >> m_page_shift;
    std::shared_ptr<BoundaryLock> version;
    if (nested) {
      version = std::make_shared<BoundaryLock>(m_page_context, lock->getAddress(), *lock, resolve(lock->getFirst()),
                                               lock->getFirstLength(), resolve(lock->getSecond()),
                                               lock->getSecondLength(), lock->getAccessOptions());
    }
    bool taken_over = false;
    m_boundary_map.edit([&](PageMap<BoundaryLock>::Editor& map) {
      auto* entry = map.findExact(first_page, target_state);
      auto older = entry ? entry->lock.lock() : nullptr;
      if (older && older->getAddress() == lock->getAddress() && older->getSize() == lock->getSize()) {
        older->copyFrom(*lock);
        taken_over = true;
        version = older;
        return;
      }
      map.set(first_page, target_state, version);
    });
    if (version) noteVersion(version, target_state, true);
    if (version && !taken_over) keepInLayerBelow(boundariesOf, version);
  }
  layer.boundaries.clear();
}

void PrefixCache::forgetVersions(const AtomicLayer& layer, std::uint32_t state) {
  auto forget = [&](const PageLock& lock) {
    m_versions.erase(lock.getAddress() >> m_page_shift, endPageOf(lock), state);
  };
  for (const auto& lock : layer.pages) forget(*lock);
  for (const auto& lock : layer.wides) forget(*lock);
  for (const auto& lock : layer.boundaries) forget(*lock);
}

void PrefixCache::dropLayer(std::uint32_t state) {
  advanceGenerations();
  AtomicLayer layer;
  {
    std::lock_guard<std::mutex> guard(m_layers_mutex);
    if (m_layers.empty() || m_layers.back().state != state) {
      THROWF(InternalException) << "No atomic layer is open at state " << state;
    }
    layer = std::move(m_layers.back());
    m_layers.pop_back();
  }
  forgetVersions(layer, state);
  for (const auto& lock : layer.boundaries) {
    m_boundary_map.eraseIfPresent(lock->getAddress() >> m_page_shift, state);
    lock->discard();
  }
  for (const auto& lock : layer.wides) {
    eraseLock(lock->getAddress(), lock->getSize(), state);
    lock->discard();
  }
  for (const auto& lock : layer.pages) {
    eraseLock(lock->getAddress(), lock->getSize(), state);
    lock->discard();
  }
  // The lists go with `layer`: locks nobody else holds are destroyed; a
  // discarded boundary lock copies nothing back.
}

}  // namespace kvl
