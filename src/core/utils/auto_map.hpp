// Hands out small integer ids for keys: the first new key gets 1, each
// further new key the next value; a known key gets its id back. Ids are
// never taken back while the map lives.
//
// V is an unsigned integer type. Its largest value is never handed out
// (ids run from 1 to max - 1); a new key beyond that raises InternalException
// "auto_map: capacity exceeded" and leaves the map unchanged.
//
// Thread safety: none; the owner serializes access.
#pragma once

#include <limits>
#include <type_traits>
#include <unordered_map>

#include "core/utils/Exception.hpp"

namespace kvl {

template <typename K, typename V>
class auto_map {
  static_assert(std::is_integral_v<V> && std::is_unsigned_v<V>, "auto_map ids are unsigned integers");

public:
  V addUnique(const K& key) {
    auto found = m_ids.find(key);
    if (found != m_ids.end()) return found->second;
    if (m_next == std::numeric_limits<V>::max()) {
      THROWF(InternalException) << "auto_map: capacity exceeded";
    }
    // Stored before the counter moves, so a failed insert uses up no id.
    m_ids.emplace(key, m_next);
    return m_next++;
  }

private:
  std::unordered_map<K, V> m_ids;
  V m_next = 1;
};

}  // namespace kvl
