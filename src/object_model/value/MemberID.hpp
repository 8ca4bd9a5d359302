// MemberID: the member indexes that one class field holds in its objects,
// one per fidelity (0: the member owns a whole value word; 2: a PACK_2
// member owns 2 bits of a shared word). Member indexes are 1-based, 0 none.
//
// Fields in order: primary index, primary fidelity, secondary index,
// secondary fidelity (u32 each); an empty pair is (0, 0xFFFFFFFF).
// Invariant (asserted): with both pairs present, the primary fidelity is
// the greater or equal one. Plain value.
#pragma once

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace kvl::object_model {

class MemberID {
public:
  static constexpr std::uint32_t kNoFidelity = 0xFFFFFFFF;

  struct Pair {
    std::uint32_t m_index = 0;
    std::uint32_t m_fidelity = kNoFidelity;
    bool operator==(const Pair&) const noexcept = default;
  };

  MemberID() noexcept = default;
  MemberID(std::uint32_t index, std::uint32_t fidelity) noexcept : m_primary{index, fidelity} {}

  // The first pair becomes the primary one; a second one the secondary,
  // swapped in front when its fidelity is the greater.
  void add(std::uint32_t index, std::uint32_t fidelity) noexcept {
    if (m_primary.m_index == 0) {
      m_primary = {index, fidelity};
      return;
    }
    m_secondary = {index, fidelity};
    if (m_primary.m_fidelity < fidelity) std::swap(m_primary, m_secondary);
    assert(m_secondary.m_index == 0 || m_primary.m_fidelity >= m_secondary.m_fidelity);
  }

  // The pair of that fidelity, primary first; std::runtime_error
  // "MemberID::get: fidelity not found" when there is none.
  const Pair& get(std::uint32_t fidelity) const {
    if (m_primary.m_index != 0 && m_primary.m_fidelity == fidelity) return m_primary;
    if (m_secondary.m_index != 0 && m_secondary.m_fidelity == fidelity) return m_secondary;
    throw std::runtime_error("MemberID::get: fidelity not found");
  }
  std::uint32_t tryGetIndex(std::uint32_t fidelity) const noexcept {
    if (m_primary.m_index != 0 && m_primary.m_fidelity == fidelity) return m_primary.m_index;
    if (m_secondary.m_index != 0 && m_secondary.m_fidelity == fidelity) return m_secondary.m_index;
    return 0;
  }

  const Pair& primary() const noexcept { return m_primary; }
  const Pair& secondary() const noexcept { return m_secondary; }
  bool empty() const noexcept { return m_primary.m_index == 0; }

  // Visits the primary pair, then the secondary one when present.
  template <typename F>
  void forEach(F&& visit) const {
    if (m_primary.m_index != 0) visit(m_primary);
    if (m_secondary.m_index != 0) visit(m_secondary);
  }

  bool operator==(const MemberID&) const noexcept = default;

private:
  Pair m_primary;
  Pair m_secondary;
};

}  // namespace kvl::object_model
