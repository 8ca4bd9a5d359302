// LiveLink: what an in-memory memo object keeps of its entry in
// LiveObjects<T> (LiveObjects.hpp: the groups of objects that stand for one
// stored object, and why they count their writes).
// Thread safety: none; the API lock is held.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

template <typename T>
class LiveObjects;

// The in-memory objects of one stored object, in the order they entered,
// and the writes made through them (counted by ImmutableObject only: see
// LiveObjects.hpp). The first member is held inline, as most groups never
// have a second one: entering costs no allocation of its own.
// Invariant: no member but the first is held while the first is null.
struct LiveGroup {
  void* first = nullptr;
  std::vector<void*> others;
  std::uint64_t writes = 0;

  std::size_t size() const noexcept { return (first != nullptr ? 1 : 0) + others.size(); }
  void* front() const noexcept { return first; }
  void add(void* member) {
    if (first == nullptr) {
      first = member;
    } else {
      others.push_back(member);
    }
  }
  // Takes out a member held; the next one in entry order moves up.
  void remove(void* member) noexcept {
    if (member == first) {
      first = others.empty() ? nullptr : others.front();
      if (!others.empty()) others.erase(others.begin());
      return;
    }
    const auto it = std::find(others.begin(), others.end(), member);
    assert(it != others.end());
    others.erase(it);
  }
};

// An object's entry in LiveObjects.
class LiveLink {
public:
  // True (once) when another member of the group wrote since this one last
  // looked: its mappings must go before it reads.
  bool outdated() noexcept {
    if (m_group == nullptr || m_seen == m_group->writes) return false;
    m_seen = m_group->writes;
    return true;
  }
  // Before a write: the other members map anew before they read.
  void wrote() noexcept {
    if (m_group != nullptr) m_seen = ++m_group->writes;
  }
  bool isEntered() const noexcept { return m_group != nullptr; }
  // Registered with a collector (the prefix has one).
  bool isRegistered() const noexcept { return m_handle != nullptr; }
  // The group's address, to prefetch ahead of leaving (null: none).
  const void* groupHint() const noexcept { return m_group; }

private:
  template <typename T>
  friend class LiveObjects;
  const Fixture* m_fixture = nullptr;
  // The table of the fixture's groups (LiveObjects' own type): it lives
  // while any of its groups does, so leaving reaches it without a look-up.
  void* m_groups = nullptr;
  std::uint64_t m_address = 0;
  LiveGroup* m_group = nullptr;
  std::uint64_t m_seen = 0;
  void* m_handle = nullptr;
};

}  // namespace kvl::object_model
