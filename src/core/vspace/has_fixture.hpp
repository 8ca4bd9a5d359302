// has_fixture<T, FixtureT>: a record handle T (a v_object) bound weakly to
// the fixture it lives in. The handle's memspace pointer points at the
// fixture object (a fixture is a Memspace living in a swine_ptr block), and
// binding holds one weak unit of that block: the object can always reach its
// fixture while the fixture is open, and never keeps it alive.
//
//   - binding (creation, opening) takes a live swine_ptr<FixtureT>; the weak
//     count rises by one. Copies hold their own unit; a moved-from object
//     holds none;
//   - getFixture returns a strong reference, or throws InternalException
//     "Object instance inaccessible" when the object is not bound or the
//     fixture is gone;
//   - destruction drops the record mapping and the weak unit (freeing the
//     block when that was the last reference);
//   - invalidate (the collector's step for objects created inside a cancelled
//     atomic section) marks the object invalid, drops the weak unit, makes the
//     handle null and clears the collector flag; a second call changes no
//     count, since the handle no longer has a fixture.
// Opening a fixed-size record checks that its allocation holds the type
// (InputException "No record of N bytes at address A" otherwise), maps it for
// reading and checks through a safe_buf_t that the whole record lies inside
// the mapping before the binding completes: a failure leaves the weak count
// unchanged.
//
// Registration with the fixture's garbage collector belongs to the object
// classes built on this; the flag here records whether it was done.
//
// Thread safety: as the handle T; the weak unit changes atomically.
#pragma once

#include <cstdint>
#include <utility>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/alloc/Memspace.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "core/serialization/safe_buf_t.hpp"
#include "core/utils/Exception.hpp"

namespace kvl {

class Fixture;

template <typename T, typename FixtureT = Fixture>
class has_fixture : public T {
public:
  // State-byte bit of an invalidated object.
  static constexpr std::uint8_t INVALID = 0x2;

  has_fixture() noexcept = default;

  // Creates a new record in the fixture.
  template <typename... Args>
  explicit has_fixture(const swine_ptr<FixtureT>& fixture, AccessFlags access = {}, Args&&... args)
      : T(memspaceOf(fixture), access, std::forward<Args>(args)...) {
    bind();
  }

  // Opens the fixed-size record at `address`.
  has_fixture(const swine_ptr<FixtureT>& fixture, std::uint64_t address, AccessFlags access = {})
      : T(memspaceOf(fixture), address, access) {
    // The allocation must hold the type, or the mapping would reach past it
    // into a neighbour's bytes.
    std::uint64_t allocated = 0;
    if (!this->getMemspace().isAllocated(address, T::kRealm, &allocated) || allocated < T::kFixedSize) {
      THROWF(InputException) << "No record of " << T::kFixedSize << " bytes at address " << address;
    }
    const auto* data = reinterpret_cast<const std::byte*>(this->fetch());
    safe_buf_t(data, data + this->getSize().value_or(0)).advance(T::kFixedSize);
    bind();
  }

  has_fixture(const has_fixture& other) : T(other), m_gc_registered(other.m_gc_registered), m_state(other.m_state) {
    if (this->getMemspacePtr()) swine_detail::addWeak(counts());
  }
  has_fixture(has_fixture&& other) noexcept
      : T(std::move(other)), m_gc_registered(other.m_gc_registered), m_state(other.m_state) {}
  has_fixture& operator=(has_fixture other) noexcept {
    swap(other);
    return *this;
  }
  ~has_fixture() { unbind(); }

  swine_ptr<FixtureT> getFixture() const {
    swine_ptr<FixtureT> result;
    if (this->getMemspacePtr()) result = swine_ptr<FixtureT>::lockObject(this->getMemspacePtr());
    if (!result) THROWF(InternalException) << "Object instance inaccessible";
    return result;
  }

  void invalidate() noexcept {
    m_state |= INVALID;
    unbind();
    m_gc_registered = false;
  }

  bool isInvalid() const noexcept { return (m_state & INVALID) != 0; }
  bool isGCRegistered() const noexcept { return m_gc_registered; }

protected:
  void setGCRegistered(bool registered) noexcept { m_gc_registered = registered; }

private:
  // The fixture's counts are found from the memspace pointer alone (the
  // fixture may be gone), so the Memspace must start the fixture object.
  static Memspace& memspaceOf(const swine_ptr<FixtureT>& fixture) {
    if (!fixture) THROWF(InternalException) << "Object instance inaccessible";
    Memspace& memspace = *fixture;
    if (static_cast<void*>(&memspace) != static_cast<void*>(fixture.get())) {
      THROWF(InternalException) << "has_fixture: the fixture's Memspace must be its first base";
    }
    return memspace;
  }

  swine_detail::Counts* counts() const noexcept { return swine_detail::countsOf(this->getMemspacePtr()); }

  void bind() noexcept { swine_detail::addWeak(counts()); }

  // Drops the mapping, then the weak unit: the fixture's block may go with it.
  void unbind() noexcept {
    if (!this->getMemspacePtr()) return;
    swine_detail::Counts* fixture_counts = counts();
    this->reset();
    swine_detail::releaseWeak(fixture_counts);
  }

  void swap(has_fixture& other) noexcept {
    T tmp(std::move(other));
    static_cast<T&>(other) = std::move(static_cast<T&>(*this));
    static_cast<T&>(*this) = std::move(tmp);
    std::swap(m_gc_registered, other.m_gc_registered);
    std::swap(m_state, other.m_state);
  }

  bool m_gc_registered = false;
  std::uint8_t m_state = 0;
};

}  // namespace kvl
