// bindex::interface::Impl<Definition>: the operations of one container of a
// morphing index (mb_index.hpp), type-erased: a shared reference that keeps
// the container alive, the container's raw pointer (the first argument of
// every operation) and 17 functions in slot order. It is built for the
// current container by that container's builder (bindex_interface_impl.hpp)
// and rebuilt whenever the container changes; each call is one indirect
// call, no switch on the kind.
//
//   slot  operation        arguments after the container     result
//   0     bulkInsert       input range, item callback        {items in range, inserted}
//   1     insert           item                              -
//   2     bulkErase        input range, item callback        items erased
//   3     empty            -                                 bool
//   4     getAddress       -                                 reference word A
//   5     countNew         input range, limit                items not held (up to limit)
//   6     contains         item                              bool
//   7     updateExisting   item, old item out (may be null)  bool
//   8     findOne          item (in and out)                 bool
//   9     countExisting    input range, limit                items held (up to limit)
//   10    size             -                                 items
//   11    copyTo           output with room for size items   items written
//   12    getStorageSize   -                                 persisted bytes
//   13    destroy          Memspace                          frees the records
//   14    beginJoin        direction                         the kind's join iterator
//   15    erase            item                              -
//   16    detach           -                                 drops cached mappings
//
// A default-constructed table is null (no container, null functions).
// Thread safety: none.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/collections/b_index/IInputRange.hpp"

namespace kvl {

class Memspace;

namespace bindex::interface {

template <typename Definition>
struct Impl {
  using T = typename Definition::item_type;
  using A = typename Definition::address_type;
  using InputRange = IInputRange<Definition>;
  using ItemCallback = std::function<void(const T&)>;

  std::shared_ptr<void> m_ptr;
  void* m_container = nullptr;

  std::pair<std::uint32_t, std::uint32_t> (*bulkInsert)(void*, InputRange&, const ItemCallback&) = nullptr;
  void (*insert)(void*, const T&) = nullptr;
  std::uint64_t (*bulkErase)(void*, InputRange&, const ItemCallback&) = nullptr;
  bool (*empty)(const void*) = nullptr;
  A (*getAddress)(const void*) = nullptr;
  std::uint64_t (*countNew)(const void*, InputRange&, std::uint64_t) = nullptr;
  bool (*contains)(const void*, const T&) = nullptr;
  bool (*updateExisting)(void*, const T&, T*) = nullptr;
  bool (*findOne)(const void*, T&) = nullptr;
  void (*findEach)(const void*, std::span<const T>, std::span<std::optional<T>>) = nullptr;
  std::uint64_t (*countExisting)(const void*, InputRange&, std::uint64_t) = nullptr;
  std::uint64_t (*size)(const void*) = nullptr;
  std::uint64_t (*copyTo)(const void*, T*) = nullptr;
  std::uint64_t (*getStorageSize)(const void*) = nullptr;
  void (*destroy)(void*, Memspace&) = nullptr;
  std::shared_ptr<void> (*beginJoin)(const void*, int) = nullptr;
  void (*erase)(void*, const T&) = nullptr;
  void (*detach)(void*) = nullptr;
};

}  // namespace bindex::interface
}  // namespace kvl
