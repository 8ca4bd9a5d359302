/*
 * Keeps one signed byte per section id, so merging is an elementwise maximum; the steps that can
 * bring in an active slot clear the all-marked flag, because onDirty would otherwise return before
 * reaching it.
 */
#include "workspace/MutationLog.hpp"

#include <algorithm>
#include <cassert>

namespace kvl {

void MutationLog::open(std::uint32_t id) {
  growTo(std::size_t{id} + 1);
  m_slots[id] = kActive;
  m_all_marked = false;
}

bool MutationLog::release(std::uint32_t id) {
  const std::int8_t was = at(id);
  // Releasing 2 from {1, -1, 0} leaves {1}: the earlier gap is trimmed too.
  if (id < m_slots.size()) m_slots[id] = kUnwatched;
  while (!m_slots.empty() && m_slots.back() == kUnwatched) m_slots.pop_back();
  assert(m_slots.empty() || m_slots.back() != kUnwatched);
  return was == kModified;
}

void MutationLog::merge(const MutationLog& other) {
  growTo(other.m_slots.size());
  for (std::size_t i = 0; i < other.m_slots.size(); ++i) m_slots[i] = std::max(m_slots[i], other.m_slots[i]);
  m_all_marked = false;
}

void MutationLog::drain(const std::function<void(std::uint32_t id)>& callback) {
  for (std::size_t i = 0; i < m_slots.size(); ++i) {
    if (m_slots[i] == kModified) callback(static_cast<std::uint32_t>(i));
  }
  m_slots.clear();
  m_all_marked = false;
}

}  // namespace kvl
