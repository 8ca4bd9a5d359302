// MutationLog: which locked sections saw a change. One signed byte per
// locked-section id:
//   -1  no section with that id is watched;
//    0  the section is active and nothing was modified in it yet;
//    1  something was modified while the section was active.
// A fixture keeps one for itself and one per collection that asks for it;
// onDirty marks every active section at the first change after a section
// opened, and costs nothing more until a slot is opened again.
//
// Invariant: after release, the last slot (if any) is not -1.
//
// Thread safety: none; used under the fixture's locks and the API lock.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace kvl {

class MutationLog {
public:
  static constexpr std::int8_t kUnwatched = -1;
  static constexpr std::int8_t kActive = 0;
  static constexpr std::int8_t kModified = 1;

  // `slots` active sections, none modified.
  explicit MutationLog(std::size_t slots = 0) : m_slots(slots, kActive) {}

  // Marks every active section modified (once per opened slot).
  void onDirty() {
    if (m_all_marked) return;
    for (std::int8_t& slot : m_slots) {
      if (slot == kActive) slot = kModified;
    }
    m_all_marked = true;
  }

  // Starts watching section `id` (active, unmodified).
  void open(std::uint32_t id);
  // Stops watching section `id`; true when it was modified.
  bool release(std::uint32_t id);
  // Each slot becomes the greater of the two logs' values.
  void merge(const MutationLog& other);
  // Calls back with every modified section id, ascending; then empties the log.
  void drain(const std::function<void(std::uint32_t id)>& callback);

  std::size_t size() const noexcept { return m_slots.size(); }
  std::int8_t at(std::uint32_t id) const { return id < m_slots.size() ? m_slots[id] : kUnwatched; }

private:
  void growTo(std::size_t size) {
    if (m_slots.size() < size) m_slots.resize(size, kUnwatched);
  }

  std::vector<std::int8_t> m_slots;
  bool m_all_marked = false;
};

}  // namespace kvl
