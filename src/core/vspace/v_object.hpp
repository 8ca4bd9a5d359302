// Typed handles of persisted records (structures named o_...):
//   v_ptr<T, SLOT, REALM>    read access to a record of type T;
//   v_object<T, SLOT, REALM> adds creation and change.
// SLOT is the allocator slot of new records, REALM their allocator realm
// (0 for every record but memo objects, which live in realm 1).
//
// A record type is fixed-size (its size is sizeof(T)) unless it declares
//     static constexpr bool is_variable_size = true;
// in which case it is mapped with the size of its allocation. Records are
// plain bytes overlaid on mapped pages: T must be trivially destructible.
//
// Opening (nothing is mapped until first use):
//     v_ptr<o_x> x(memspace, address);   v_object<o_x> y(mptr(memspace, address));
// Creation (allocated, mapped writable, listed as modified; the record is
// zero-filled and then constructed from the arguments):
//     v_object<o_x> z(memspace);                 v_object<o_x> w(memspace, access, args...);
//     v.createNew(memspace, size, access);       // variable-size: the T header is constructed
//     id = v.createNewUnique(memspace, size, access);
// Handle semantics, states and thread safety: see vtypeless.hpp.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/memory/alloc/mptr.hpp"
#include "core/vspace/vtypeless.hpp"

namespace kvl {

template <typename T>
concept VariableSizeRecord = requires { requires T::is_variable_size; };

template <typename T, std::uint32_t SLOT = 0, std::uint8_t REALM = 0>
class v_ptr : public vtypeless {
public:
  static_assert(std::is_trivially_destructible_v<T>, "a persisted record is plain bytes");
  static constexpr bool fixed_size = !VariableSizeRecord<T>;
  // 0 for variable-size records.
  static constexpr std::uint32_t kFixedSize = fixed_size ? static_cast<std::uint32_t>(sizeof(T)) : 0;
  static constexpr std::uint8_t kRealm = REALM;

  v_ptr() noexcept = default;
  v_ptr(Memspace& memspace, std::uint64_t address, AccessFlags access = {}) noexcept
      : vtypeless(memspace, address, knownSize(), access) {}
  explicit v_ptr(mptr ptr, AccessFlags access = {}) noexcept : v_ptr(ptr.m_memspace, ptr.m_address, access) {}
  // A variable-size record whose allocation's size the caller knows (found
  // with the address, or kept since the address was last freed): mapped
  // with it, without asking the allocator again.
  v_ptr(Memspace& memspace, std::uint64_t address, std::uint32_t size, AccessFlags access) noexcept
    requires(!fixed_size)
      : vtypeless(memspace, address, size, access) {}

  const T* fetch() const { return reinterpret_cast<const T*>(fetchData(kFixedSize, REALM)); }
  const T* operator->() const { return fetch(); }
  const T& operator*() const { return *fetch(); }

  // A memo-object record (realm 1) at the address, or a null handle when the
  // address is not allocated or (for a non-zero id) the record carries
  // another instance id.
  static v_ptr tryOpenUnique(Memspace& memspace, std::uint64_t address, std::uint16_t instanceId,
                             AccessFlags access = {}) {
    v_ptr result;
    result.openUnique(memspace, address, instanceId, access);
    return result;
  }

private:
  static constexpr std::optional<std::uint32_t> knownSize() noexcept {
    if constexpr (fixed_size) return kFixedSize;
    return std::nullopt;
  }
};

template <typename T, std::uint32_t SLOT = 0, std::uint8_t REALM = 0>
class v_object : public v_ptr<T, SLOT, REALM> {
  using base = v_ptr<T, SLOT, REALM>;

public:
  using base::base;
  v_object() noexcept = default;

  // Creates a new record.
  explicit v_object(Memspace& memspace, AccessFlags access = {}) { createNew(memspace, sizeof(T), access); }
  template <typename... Args>
    requires(sizeof...(Args) > 0)
  v_object(Memspace& memspace, AccessFlags access, Args&&... args) {
    createNew(memspace, sizeof(T), access, std::forward<Args>(args)...);
  }

  T* modify() { return reinterpret_cast<T*>(this->modifyData(base::kFixedSize, REALM)); }

  // Creates a record of `size` bytes (at least sizeof(T)); the first
  // sizeof(T) bytes are zero-filled and constructed from the arguments.
  template <typename... Args>
  void createNew(Memspace& memspace, std::uint64_t size, AccessFlags access, Args&&... args) {
    requireRoomForType(size);
    vtypeless::createNew(memspace, size, access, SLOT, REALM);
    construct(std::forward<Args>(args)...);
  }
  // Same at a unique address; returns the instance id, which the caller
  // stores in the record.
  template <typename... Args>
  std::uint16_t createNewUnique(Memspace& memspace, std::uint64_t size, AccessFlags access, Args&&... args) {
    requireRoomForType(size);
    const std::uint16_t id = vtypeless::createNewUnique(memspace, size, access, REALM);
    construct(std::forward<Args>(args)...);
    return id;
  }

  static v_object tryOpenUnique(Memspace& memspace, std::uint64_t address, std::uint16_t instanceId,
                                AccessFlags access = {}) {
    v_object result;
    result.openUnique(memspace, address, instanceId, access);
    return result;
  }

private:
  // The type is constructed in the record's first bytes.
  static void requireRoomForType(std::uint64_t size) { vtypeless::requireRoom(size, sizeof(T)); }

  template <typename... Args>
  void construct(Args&&... args) {
    std::byte* data = this->getMemLock().data();
    std::memset(data, 0, sizeof(T));
    ::new (static_cast<void*>(data)) T(std::forward<Args>(args)...);
  }
};

}  // namespace kvl
