/*
 * Keeps one entry per address for live objects, holding them weakly while a pin in the shared ring
 * keeps recent ones alive. Lookups drop entries whose object has died. Commit and detach run the
 * hooks stored with the entries. Each open atomic frame records the addresses inserted or found
 * during it, so that cancelling the frame can drop exactly those entries.
 */
#include "core/vspace/VObjectCache.hpp"

#include <cassert>

#include "core/utils/Exception.hpp"

namespace kvl {

VObjectCache::~VObjectCache() {
  std::vector<std::shared_ptr<void>> unpinned;
  for (auto& [address, entry] : m_entries) {
    if (auto object = entry.m_object.lock()) {
      m_ring.remove(entry.m_ring_index, object.get());
      unpinned.push_back(std::move(object));
    }
  }
  m_entries.clear();
  // The objects whose pins were their last holders go here, with the cache
  // already empty.
}

void VObjectCache::makeRoom() {
  // Evicting a quarter at once spares the next inserts an eviction each; the extra 1 frees a slot
  // even when the size is below 4. With 16384 pins, 4097 go.
  if (m_ring.isFull()) m_ring.evict(m_ring.size() / 4 + 1);
}

void VObjectCache::insert(std::uint64_t address, const std::type_info& type, std::shared_ptr<void> object,
                          std::function<void()> detach_hook, std::function<void()> commit_hook) {
  // Building the object may have pulled others into the ring.
  makeRoom();
  Entry entry;
  entry.m_detach = std::move(detach_hook);
  entry.m_commit = std::move(commit_hook);
  // Set before the move into the ring below, which leaves `object` empty.
  entry.m_object = object;
  entry.m_type = &type;
  entry.m_ring_index = m_ring.add(std::move(object));
  m_entries[address] = std::move(entry);
  noteInFrame(address);
}

std::shared_ptr<void> VObjectCache::find(std::uint64_t address, const std::type_info& type) {
  const auto entry = m_entries.find(address);
  if (entry == m_entries.end()) return nullptr;
  // An entry outlives its object once the pin is evicted and the last other holder lets go. It is
  // erased before the type check, so a dead object never causes a type error.
  std::shared_ptr<void> object = entry->second.m_object.lock();
  if (!object) {
    m_entries.erase(entry);
    return nullptr;
  }
  if (*entry->second.m_type != type) {
    THROWF(InternalException) << "VObjectCache: object of another type at address " << address;
  }
  // A mere lookup counts as well, so cancelAtomic also drops objects that existed before the frame
  // and were only used in it.
  noteInFrame(address);
  return object;
}

void VObjectCache::noteInFrame(std::uint64_t address) {
  if (!m_frames.empty()) m_frames.back().insert(address);
}

void VObjectCache::forget(EntryMap::iterator entry) {
  if (auto object = entry->second.m_object.lock()) m_ring.remove(entry->second.m_ring_index, object.get());
  m_entries.erase(entry);
}

void VObjectCache::erase(std::uint64_t address) {
  const auto entry = m_entries.find(address);
  if (entry != m_entries.end()) forget(entry);
}

void VObjectCache::walk(const std::function<void(std::uint64_t address, Entry& entry)>& visit) {
  // Hooks may add or erase entries, which could upset a direct iteration. Entries added during the
  // walk are not visited.
  std::vector<std::uint64_t> addresses;
  addresses.reserve(m_entries.size());
  for (const auto& [address, entry] : m_entries) addresses.push_back(address);
  for (const std::uint64_t address : addresses) {
    const auto entry = m_entries.find(address);
    if (entry == m_entries.end()) continue;  // erased by an earlier hook
    // Held for the visit, so a hook never runs on a destroyed object.
    const std::shared_ptr<void> object = entry->second.m_object.lock();
    if (!object) {
      m_entries.erase(entry);
      continue;
    }
    visit(address, entry->second);
  }
}

void VObjectCache::runCommitHooks() {
  walk([](std::uint64_t, Entry& entry) {
    // A copy: the hook may erase its own entry.
    const std::function<void()> hook = entry.m_commit;
    hook();
  });
}

void VObjectCache::commit() { runCommitHooks(); }

void VObjectCache::detach() {
  walk([this](std::uint64_t address, Entry& entry) {
    if (entry.m_detach) {
      const std::function<void()> hook = entry.m_detach;
      hook();
    } else {
      // An object without a detach hook loses its pin and entry; walk still holds it until the
      // visit ends.
      forget(m_entries.find(address));
    }
  });
}

void VObjectCache::beginAtomic() {
  // Run before the new frame opens, so addresses the hooks touch are noted in the enclosing frame,
  // if there is one.
  runCommitHooks();
  m_frames.emplace_back();
}

void VObjectCache::endAtomic() {
  assert(!m_frames.empty());
  if (m_frames.empty()) return;
  std::unordered_set<std::uint64_t> popped = std::move(m_frames.back());
  m_frames.pop_back();
  // The enclosing frame can still be cancelled: if it holds {1} and the inner one {2}, it now
  // holds {1, 2} and drops both. When the outermost frame ends, its set is discarded.
  if (!m_frames.empty()) m_frames.back().insert(popped.begin(), popped.end());
}

void VObjectCache::cancelAtomic() {
  assert(!m_frames.empty());
  if (m_frames.empty()) return;
  std::unordered_set<std::uint64_t> popped = std::move(m_frames.back());
  m_frames.pop_back();
  // Objects held elsewhere live on, but the next find misses them. Addresses already gone are
  // skipped by erase.
  for (const std::uint64_t address : popped) erase(address);
}

}  // namespace kvl
