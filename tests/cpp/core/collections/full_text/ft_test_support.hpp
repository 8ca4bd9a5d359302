// Helpers of the query stream tests: keys from small integers, draining a
// stream, and LimitedStream, a sorted in-memory leaf that (unlike the fixed-key
// stream) supports limitBy with the exclusive limit of the index streams.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/serialization/serial.hpp"

namespace kvl::fttest {

inline UniqueAddress key(std::uint64_t value) { return UniqueAddress::fromValue(value); }

// Order and repeats are kept as given; nothing is sorted here, unlike in the LimitedStream
// constructor.
inline std::vector<UniqueAddress> keys(const std::vector<std::uint64_t>& values) {
  std::vector<UniqueAddress> out;
  for (std::uint64_t v : values) out.push_back(key(v));
  return out;
}

inline FT_IteratorPtr fixed(std::initializer_list<std::uint64_t> values, int direction) {
  return std::make_unique<FT_FixedKeyIterator>(keys(values), direction);
}

inline FT_IteratorPtr fixedOf(const std::vector<std::uint64_t>& values, int direction) {
  return std::make_unique<FT_FixedKeyIterator>(keys(values), direction);
}

// The fold pushes left to right, so children keep the argument order. Pointers from
// std::make_unique are move-only and have to be passed as rvalues.
template <typename... Ptrs>
FT_IteratorList list(Ptrs&&... ptrs) {
  FT_IteratorList out;
  (out.push_back(std::forward<Ptrs>(ptrs)), ...);
  return out;
}

// The remaining keys through next().
inline std::vector<std::uint64_t> drain(FT_Iterator& it, std::size_t limit = 100000) {
  std::vector<std::uint64_t> out;
  // The limit bounds a stream that fails to end, so a result of exactly that many keys may be cut
  // short.
  while (!it.isEnd() && out.size() < limit) {
    UniqueAddress k;
    it.next(&k);
    out.push_back(k.getValue());
  }
  return out;
}

// A sorted leaf with duplicates whose limitBy is exclusive in the stream's
// direction (the contract of the index streams): after limitBy(L) an
// ascending stream yields keys < L only, a descending one keys > L.
class LimitedStream final : public FT_Iterator {
public:
  LimitedStream(std::vector<std::uint64_t> values, int direction)
      : m_direction(direction > 0 ? 1 : -1) {
    std::sort(values.begin(), values.end());
    for (auto v : values) m_keys.push_back(key(v));
    // A position equal to m_keys.size() is the one end state for both directions. With no keys,
    // position 0 already equals the size, so the stream starts ended.
    m_pos = m_direction > 0 ? 0 : (m_keys.empty() ? 0 : m_keys.size() - 1);
    if (m_direction < 0 && m_keys.empty()) m_pos = 0;
  }

  bool isEnd() override { return m_pos >= m_keys.size(); }
  void next(UniqueAddress* out) override {
    if (isEnd()) return;
    // The key is copied out before step() moves on. A null out just skips the key, and at the end
    // out is left untouched.
    if (out) *out = m_keys[m_pos];
    step();
  }
  const std::type_info& typeInfo() const override { return typeid(LimitedStream); }
  std::ostream& dump(std::ostream& os) const override { return os << "LIMITED"; }
  double compareToImpl(const FT_IteratorBase& other) const override {
    auto* that = dynamic_cast<const LimitedStream*>(&other);
    return that && that->m_keys == m_keys ? 0.0 : 1.0;
  }
  // Needs !isEnd(), since the end position is one past the last key.
  UniqueAddress getKey() override { return m_keys[m_pos]; }
  void operator++() override {
    if (!isEnd()) ++m_pos;
    checkLimit();
  }
  void operator--() override {
    if (isEnd()) return;
    // Stepping back from index 0 goes to the end position: three keys are visited as 2, 1, 0, then
    // 3. The early return above keeps an ended stream from re-entering at the last key.
    m_pos = m_pos == 0 ? m_keys.size() : m_pos - 1;
    checkLimit();
  }
  // Only moves forward in the given direction and stays on a key equal to k. Over 3, 5, 7, an
  // ascending join to 4 lands on 5; with a limit of 5 that key fails checkLimit() and the stream
  // ends.
  bool join(UniqueAddress k, int direction) override {
    if (isEnd()) return false;
    if (direction > 0) {
      while (!isEnd() && m_keys[m_pos] < k) ++m_pos;
    } else {
      while (!isEnd() && k < m_keys[m_pos]) m_pos = m_pos == 0 ? m_keys.size() : m_pos - 1;
    }
    checkLimit();
    return !isEnd();
  }
  void joinBound(UniqueAddress) override { m_pos = m_keys.size(); }
  std::optional<UniqueAddress> peek(UniqueAddress) override { return std::nullopt; }
  bool nextKeyEquals() override {
    if (isEnd()) return false;
    std::size_t n = m_direction > 0 ? m_pos + 1 : m_pos - 1;
    if (m_direction < 0 && m_pos == 0) return false;
    if (n >= m_keys.size() || m_keys[n] != m_keys[m_pos]) return false;
    return passes(m_keys[n]);
  }
  // The copy gets the full key set but neither position nor limit.
  std::unique_ptr<FT_Iterator> beginTyped(int direction) override {
    std::vector<std::uint64_t> values;
    for (auto k : m_keys) values.push_back(k.getValue());
    return std::make_unique<LimitedStream>(values, direction);
  }
  // The new limit replaces the old one, so callers must only tighten it. Over 3, 5, 7 ascending at
  // 3, limitBy(5) returns true and the next step ends the stream.
  bool limitBy(UniqueAddress k) override {
    m_limit = k;
    if (isEnd()) return false;
    checkLimit();
    return !isEnd();
  }
  void stop() override { m_pos = m_keys.size(); }
  std::uint16_t getSerialTypeId() const override { return 6; }
  // Writes every key regardless of position or limit, so reading does not change the bytes.
  void serializeFTIterator(std::vector<std::byte>& buf) const override {
    for (auto k : m_keys) serial::write<std::uint64_t>(buf, k.getValue());
  }

private:
  bool passes(UniqueAddress k) const {
    if (!m_limit) return true;
    return m_direction > 0 ? k < *m_limit : *m_limit < k;
  }
  void step() {
    if (m_direction > 0) {
      ++*this;
    } else {
      --*this;
    }
  }
  // Because keys are sorted, one key past the limit means all later ones are too, so jumping to
  // the end loses nothing.
  void checkLimit() {
    if (!isEnd() && !passes(m_keys[m_pos])) m_pos = m_keys.size();
  }

  int m_direction;
  std::vector<UniqueAddress> m_keys;
  std::size_t m_pos = 0;
  std::optional<UniqueAddress> m_limit;
};

}  // namespace kvl::fttest
