// What each container of a morphing index does in each slot of its
// interface table (bindex_interface.hpp), and the builder that fills the
// table for a container. Included by the translation units that instantiate
// a morphing index (mb_index_impl.hpp).
//
//   slot            empty  itty            sequence<N>      sorted vector        b-index
//   insert          refused                                  grows, inserts       b-index insert
//   erase           refused                                  removes one if held  (identical first)
//   empty           true   false           false            size = 0             no index node
//   getAddress      0      the item        record address   record address       root record address
//   contains, findOne, updateExisting: false / equality with the item /
//                   halving search in the record / in the vector / b-index lookup
//   size            0      1               N                size field           root record's count
//   getStorageSize  0      0               S * N            12 + S * capacity    head + nodes + blocks
//   destroy         -      -               frees the record frees the record     frees every record
//   detach          -      -               drops the mapping drops the mapping   drops root and head mappings
//   bulk slots      the input range's facet of the container's kind (IInputRange.hpp)
//
// The refusals are InternalException: insert into kinds 0 to 4 "Cannot insert
// to immutable collection"; erase from kind 0 "Erase operation not permitted
// on empty_index", kind 1 "Erase operation not permitted on itty_index",
// kinds 2 to 4 "Operation not permitted, v_sorted_sequence is immutable
// collection".
//
// The b-index's storage size is its own storage statistics' total (the tree
// head once, the index nodes and the data blocks; the 26-byte root record is
// not counted), so the morphing index and the b-index report one figure.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "core/collections/b_index/IInputRange.hpp"
#include "core/collections/b_index/bindex_interface.hpp"
#include "core/collections/b_index/bindex_iterator_impl.hpp"
#include "core/collections/b_index/small_index.hpp"
#include "core/collections/b_index/v_bindex.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::bindex {

// Per container C holding items T: the operations of the table.
template <typename T, typename C>
struct container_ops;

template <typename T, typename A>
struct container_ops<T, empty_index<A>> {
  using C = empty_index<A>;
  using iterator_type = bindex::iterator::empty_joinable_const<A>;

  static bool empty(const C&) { return true; }
  static A getAddress(const C& c) { return c.getAddress(); }
  static bool contains(const C&, const T&) { return false; }
  static bool updateExisting(C&, const T&, T*) { return false; }
  static bool findOne(const C&, T&) { return false; }
  static std::uint64_t size(const C&) { return 0; }
  static std::uint64_t copyTo(const C&, T*) { return 0; }
  static std::uint64_t storageSize(const C&) { return 0; }
  static void destroy(C&, Memspace&) {}
  static void detach(C&) {}
  static std::shared_ptr<void> beginJoin(const C& c, int direction) {
    return std::make_shared<iterator_type>(c, direction);
  }
};

template <typename T, typename A, typename Cmp>
struct container_ops<T, IttyIndex<T, A, Cmp>> {
  using C = IttyIndex<T, A, Cmp>;
  using iterator_type = bindex::iterator::itty_joinable_const<T, A, Cmp>;

  static bool empty(const C&) { return false; }
  static A getAddress(const C& c) { return c.getAddress(); }
  static bool contains(const C& c, const T& key) { return c.contains(key); }
  static bool updateExisting(C& c, const T& item, T* old) { return c.updateExisting(item, old); }
  static bool findOne(const C& c, T& key) { return c.findOne(key); }
  static std::uint64_t size(const C&) { return 1; }
  static std::uint64_t copyTo(const C& c, T* out) { return c.copyTo(out); }
  static std::uint64_t storageSize(const C&) { return 0; }
  static void destroy(C&, Memspace&) {}
  static void detach(C&) {}
  static std::shared_ptr<void> beginJoin(const C& c, int direction) {
    return std::make_shared<iterator_type>(c, direction);
  }
};

template <typename T, std::uint32_t N, typename A, typename Cmp>
struct container_ops<T, v_sorted_sequence<T, N, A, Cmp>> {
  using C = v_sorted_sequence<T, N, A, Cmp>;
  using iterator_type = bindex::iterator::array_joinable_const<T, N, A, Cmp>;

  static bool empty(const C&) { return false; }
  static A getAddress(const C& c) { return c.getAddress(); }
  static bool contains(const C& c, const T& key) { return c.contains(key); }
  static bool updateExisting(C& c, const T& item, T* old) { return c.updateExisting(item, old); }
  static bool findOne(const C& c, T& key) { return c.findOne(key); }
  static std::uint64_t size(const C&) { return N; }
  static std::uint64_t copyTo(const C& c, T* out) { return c.copyTo(out); }
  static std::uint64_t storageSize(const C&) { return C::kRecordSize; }
  static void destroy(C& c, Memspace&) { c.destroy(); }
  static void detach(C& c) { c.detach(); }
  static std::shared_ptr<void> beginJoin(const C& c, int direction) {
    return std::make_shared<iterator_type>(c, direction);
  }
};

template <typename T, typename A, typename Cmp>
struct container_ops<T, v_sorted_vector<T, A, Cmp>> {
  using C = v_sorted_vector<T, A, Cmp>;
  using iterator_type = bindex::iterator::sorted_vector_joinable_const<T, A, Cmp>;

  static bool empty(const C& c) { return c.empty(); }
  static A getAddress(const C& c) { return reference_word<A>::fromAddress(c.getAddress()); }
  static bool contains(const C& c, const T& key) { return c.find(key).has_value(); }
  static bool updateExisting(C& c, const T& item, T* old) {
    const std::optional<std::uint32_t> index = c.find(item);
    if (!index) return false;
    if (old) *old = c.at(*index);
    c.setItem(*index, item);
    return true;
  }
  static bool findOne(const C& c, T& key) {
    const std::optional<std::uint32_t> index = c.find(key);
    if (!index) return false;
    key = c.at(*index);
    return true;
  }
  static std::uint64_t size(const C& c) { return c.size(); }
  static std::uint64_t copyTo(const C& c, T* out) {
    const std::uint32_t n = c.size();
    if (n != 0) std::memcpy(static_cast<void*>(out), c.items(), std::size_t{n} * sizeof(T));
    return n;
  }
  static std::uint64_t storageSize(const C& c) { return c.storageSize(); }
  static void destroy(C& c, Memspace&) { c.destroy(); }
  static void detach(C& c) { c.detach(); }
  static std::shared_ptr<void> beginJoin(const C& c, int direction) {
    return std::make_shared<iterator_type>(c, direction);
  }
  // Grows without a cap: the morphing index bounds the vector by its kinds.
  static void insert(C& c, const T& item) { c.insert(item); }
  // Of the items equal to `item` under Cmp, the one identical to it in every
  // byte when held, else the first: a run of equal items that differ in
  // their other bytes loses exactly the one its owner named.
  static void erase(C& c, const T& item) {
    const Cmp less;
    std::optional<std::uint32_t> first;
    for (std::uint32_t i = c.lowerBound(item); i < c.size(); ++i) {
      const T held = c.at(i);
      if (less(item, held)) break;
      if (!first) first = i;
      if (std::memcmp(&held, &item, sizeof(T)) == 0) {
        first = i;
        break;
      }
    }
    if (first) c.eraseAt(*first);
  }
};

template <typename T, typename A, typename Cmp>
struct container_ops<T, v_bindex<T, A, Cmp>> {
  using C = v_bindex<T, A, Cmp>;
  using iterator_type = typename C::joinable_iterator;

  static bool empty(const C& c) { return c.empty(); }
  static A getAddress(const C& c) { return reference_word<A>::fromAddress(c.getAddress()); }
  static bool contains(const C& c, const T& key) { return c.contains(key); }
  static bool updateExisting(C& c, const T& item, T* old) { return c.updateExisting(item, old); }
  static bool findOne(const C& c, T& key) { return c.findOne(key); }
  static std::uint64_t size(const C& c) { return c.size(); }
  static std::uint64_t copyTo(const C& c, T* out) { return c.copyTo(out); }
  static std::uint64_t storageSize(const C& c) { return c.getStorageStats().total(); }
  static void destroy(C& c, Memspace&) { c.destroy(); }
  static void detach(C& c) { c.detach(); }
  static std::shared_ptr<void> beginJoin(const C& c, int direction) {
    return std::make_shared<iterator_type>(c.beginJoin(direction));
  }
  static void insert(C& c, const T& item) { c.insert(item); }
  // As the sorted vector's: the identical item of the equal run, else the
  // first of the run.
  static void erase(C& c, const T& item) {
    const Cmp less;
    typename C::const_iterator first = c.end();
    for (auto it = c.lowerBound(item); !it.isEnd(); ++it) {
      const T held = *it;
      if (less(item, held)) break;
      if (first.isEnd()) first = it;
      if (std::memcmp(&held, &item, sizeof(T)) == 0) {
        first = it;
        break;
      }
    }
    if (!first.isEnd()) c.erase(first);
  }
};

namespace interface {

template <typename T, typename C>
struct InsertFunctor {
  static void execute(void* container, const T& item) {
    container_ops<T, C>::insert(*static_cast<C*>(container), item);
  }
};

template <typename T, typename C>
struct EraseFunctor {
  static void execute(void* container, const T& item) {
    container_ops<T, C>::erase(*static_cast<C*>(container), item);
  }
};

template <typename T>
struct ImmutableInsertFunctor {
  static void execute(void*, const T&) { THROWF(InternalException) << "Cannot insert to immutable collection"; }
};

template <typename T, typename A>
struct InsertFunctor<T, empty_index<A>> : ImmutableInsertFunctor<T> {};
template <typename T, typename A, typename Cmp>
struct InsertFunctor<T, IttyIndex<T, A, Cmp>> : ImmutableInsertFunctor<T> {};
template <typename T, std::uint32_t N, typename A, typename Cmp>
struct InsertFunctor<T, v_sorted_sequence<T, N, A, Cmp>> : ImmutableInsertFunctor<T> {};

template <typename T, typename A>
struct EraseFunctor<T, empty_index<A>> {
  static void execute(void*, const T&) { THROWF(InternalException) << "Erase operation not permitted on empty_index"; }
};
template <typename T, typename A, typename Cmp>
struct EraseFunctor<T, IttyIndex<T, A, Cmp>> {
  static void execute(void*, const T&) { THROWF(InternalException) << "Erase operation not permitted on itty_index"; }
};
template <typename T, std::uint32_t N, typename A, typename Cmp>
struct EraseFunctor<T, v_sorted_sequence<T, N, A, Cmp>> {
  static void execute(void*, const T&) {
    THROWF(InternalException) << "Operation not permitted, v_sorted_sequence is immutable collection";
  }
};

// The slot functions of container C in a morphing index of Definition.
template <typename Definition, typename C>
struct slots {
  using T = typename Definition::item_type;
  using A = typename Definition::address_type;
  using ops = container_ops<T, C>;
  using Facet = IContainerInputRange<C, T>;
  using InputRange = IInputRange<Definition>;
  using ItemCallback = typename Impl<Definition>::ItemCallback;

  static C& self(void* c) noexcept { return *static_cast<C*>(c); }
  static const C& self(const void* c) noexcept { return *static_cast<const C*>(c); }
  static Facet& facet(InputRange& range) noexcept { return static_cast<Facet&>(range); }

  static std::pair<std::uint32_t, std::uint32_t> bulkInsert(void* c, InputRange& range, const ItemCallback& callback) {
    return facet(range).bulkInsert(self(c), callback);
  }
  static std::uint64_t bulkErase(void* c, InputRange& range, const ItemCallback& callback) {
    return facet(range).bulkErase(self(c), callback);
  }
  static std::uint64_t countNew(const void* c, InputRange& range, std::uint64_t limit) {
    return facet(range).countNew(self(c), limit);
  }
  static std::uint64_t countExisting(const void* c, InputRange& range, std::uint64_t limit) {
    return facet(range).countExisting(self(c), limit);
  }
  static bool empty(const void* c) { return ops::empty(self(c)); }
  static A getAddress(const void* c) { return ops::getAddress(self(c)); }
  static bool contains(const void* c, const T& key) { return ops::contains(self(c), key); }
  static bool updateExisting(void* c, const T& item, T* old) { return ops::updateExisting(self(c), item, old); }
  static bool findOne(const void* c, T& key) { return ops::findOne(self(c), key); }
  // A b-index looks for keys near one another in one block; the other
  // containers are small or answer each key with one search anyway.
  static void findEach(const void* c, std::span<const T> keys, std::span<std::optional<T>> out) {
    if constexpr (requires { self(c).readEqualEach(keys, out); }) {
      self(c).readEqualEach(keys, out);
    } else {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        T item = keys[i];
        out[i] = ops::findOne(self(c), item) ? std::optional<T>(item) : std::nullopt;
      }
    }
  }
  static std::uint64_t size(const void* c) { return ops::size(self(c)); }
  static std::uint64_t copyTo(const void* c, T* out) { return ops::copyTo(self(c), out); }
  static std::uint64_t getStorageSize(const void* c) { return ops::storageSize(self(c)); }
  static void destroy(void* c, Memspace& memspace) { ops::destroy(self(c), memspace); }
  static std::shared_ptr<void> beginJoin(const void* c, int direction) {
    return ops::beginJoin(self(c), direction);
  }
  static void detach(void* c) { ops::detach(self(c)); }
};

// The builder of container C: its table over the given object.
template <typename Definition, typename C>
Impl<Definition> build(const std::shared_ptr<void>& object) {
  using S = slots<Definition, C>;
  using T = typename Definition::item_type;
  Impl<Definition> impl;
  impl.m_ptr = object;
  impl.m_container = object.get();
  impl.bulkInsert = &S::bulkInsert;
  impl.insert = &InsertFunctor<T, C>::execute;
  impl.bulkErase = &S::bulkErase;
  impl.empty = &S::empty;
  impl.getAddress = &S::getAddress;
  impl.countNew = &S::countNew;
  impl.contains = &S::contains;
  impl.updateExisting = &S::updateExisting;
  impl.findOne = &S::findOne;
  impl.findEach = &S::findEach;
  impl.countExisting = &S::countExisting;
  impl.size = &S::size;
  impl.copyTo = &S::copyTo;
  impl.getStorageSize = &S::getStorageSize;
  impl.destroy = &S::destroy;
  impl.beginJoin = &S::beginJoin;
  impl.erase = &EraseFunctor<T, C>::execute;
  impl.detach = &S::detach;
  return impl;
}

}  // namespace interface
}  // namespace kvl::bindex
