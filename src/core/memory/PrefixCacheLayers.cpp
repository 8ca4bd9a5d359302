// The atomic layers of PrefixCache: pushLayer, mergeLayer, dropLayer.
#include <unordered_map>
#include <unordered_set>

#include "core/memory/PrefixCache.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

void PrefixCache::pushLayer(std::uint32_t state) {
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
    auto it = editor.findExact(page, state);
    if (it != editor.end()) {
      auto older = it->second.lock();
      if (older && older.get() != static_cast<PageLock*>(m_null_page.get()) &&
          older.get() != static_cast<PageLock*>(m_null_wide.get())) {
        older->copyFrom(*lock);
        absorber = std::move(older);
        return;
      }
      editor.erase(it);
    }
    editor.set(page, state, lock);
  });
  return absorber;
}

void PrefixCache::mergeLayer(std::uint32_t state, std::uint32_t target_state,
                             std::vector<std::shared_ptr<PageLock>>& out) {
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
  auto keepInLayerBelow = [&](const std::shared_ptr<DP_Lock>& page, const std::shared_ptr<WideLock>& wide) {
    if (!nested) return;
    std::lock_guard<std::mutex> guard(m_layers_mutex);
    if (page) m_layers.back().pages.push_back(page);
    if (wide) m_layers.back().wides.push_back(wide);
  };

  // Boundary locks first, also those a user still holds (their destructor
  // would copy back only into versions that are no longer in any map): their
  // bytes reach the layer's page and wide locks, which merge below.
  for (const auto& lock : layer.boundaries) {
    lock->copyBack();
    m_boundary_map.eraseIfPresent(lock->getAddress() >> m_page_shift, state);
  }
  layer.boundaries.clear();

  // A clean page lock is kept when it is the residual of a dirty wide lock:
  // the wide lock hands its last page to it at write-back.
  std::unordered_set<const PageLock*> residuals;
  for (const auto& wide : layer.wides) {
    if (wide->isDirty() && wide->getResidual()) residuals.insert(wide->getResidual().get());
  }
  std::unordered_map<const PageLock*, std::shared_ptr<DP_Lock>> absorbed;

  for (const auto& page : layer.pages) {
    eraseLock(page->getAddress(), page->getSize(), state);
    if (!page->isDirty() && !residuals.count(page.get())) continue;
    page->setStateNum(target_state);
    if (auto older = mergeInto(m_page_map, page, target_state)) {
      absorbed.emplace(page.get(), std::move(older));
      continue;
    }
    if (!nested) page->leaveAtomic();
    out.push_back(page);
    keepInLayerBelow(page, nullptr);
  }

  for (const auto& wide : layer.wides) {
    eraseLock(wide->getAddress(), wide->getSize(), state);
    if (!wide->isDirty()) continue;
    // The residual's content went to the older version that absorbed it,
    // which is where the wide lock's last page must go from now on.
    auto it = wide->getResidual() ? absorbed.find(wide->getResidual().get()) : absorbed.end();
    if (it != absorbed.end()) {
      wide->updateStateNum(target_state, true, it->second);
    } else {
      wide->setStateNum(target_state);
    }
    if (mergeInto(m_wide_map, wide, target_state)) continue;
    if (!nested) wide->leaveAtomic();
    out.push_back(wide);
    keepInLayerBelow(nullptr, wide);
  }
}

void PrefixCache::dropLayer(std::uint32_t state) {
  AtomicLayer layer;
  {
    std::lock_guard<std::mutex> guard(m_layers_mutex);
    if (m_layers.empty() || m_layers.back().state != state) {
      THROWF(InternalException) << "No atomic layer is open at state " << state;
    }
    layer = std::move(m_layers.back());
    m_layers.pop_back();
  }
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
