// The join iterators of the kinds of a morphing index and the functions that
// fill their table (bindex_iterator.hpp). Included by the translation units
// that instantiate a morphing index (mb_index_impl.hpp).
//
//   kind   iterator                              walks
//   0      empty_joinable_const<A>               nothing: always at end; ++,
//                                                -- and * throw
//   1      itty_joinable_const<T, A, Cmp>        the one item (a copy)
//   2..4   array_joinable_const<T, N, A, Cmp>    the sequence record's items
//   5      sorted_vector_joinable_const<T, A, Cmp> the vector record's items
//   6      v_bindex_joinable_const_iterator       every block of the b-index
//
// Kinds 1 to 5 share the sorted-array iterator (joinable_const_iterator),
// which reads the record in place: each iterator holds a copy of its
// container's handle, which keeps the mapping alive. limitBy on an iterator
// at end answers false in every kind, as the b-index iterator does: callers
// read false as "nothing left inside the limit"; except for the item types
// that declare `kArrayLimitAtEndTrue` (the object model's items), whose
// array kinds answer true there (nothing lies beyond the limit).
//
// Thread safety: none; one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <concepts>
#include <functional>
#include <optional>

#include "core/collections/b_index/bindex_iterator.hpp"
#include "core/collections/b_index/small_index.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator.hpp"
#include "core/collections/b_index/v_sorted_vector.hpp"
#include "core/collections/vector/joinable_const_iterator.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::bindex::iterator {

template <typename A>
class empty_joinable_const {
public:
  empty_joinable_const() = default;
  empty_joinable_const(const empty_index<A>&, int) noexcept {}

  bool isEnd() const noexcept { return true; }
  void stop() noexcept {}
  template <typename K>
  bool join(const K&, int) noexcept {
    return false;
  }
  template <typename K>
  void joinBound(const K&) noexcept {}
  template <typename K>
  std::optional<K> peek(const K&) const noexcept {
    return std::nullopt;
  }
  template <typename K>
  bool limitBy(const K&) noexcept {
    return false;
  }
  bool isLimited() const noexcept { return false; }
  std::nullptr_t getLimit() const noexcept { return nullptr; }
  bool nextKeyEquals() const noexcept { return false; }
  std::shared_ptr<empty_joinable_const> clone() const { return std::make_shared<empty_joinable_const>(); }
};

// The sorted-array iterator of kinds 1 to 5 over items the Derived class
// keeps mapped (or holds).
template <typename Derived, typename T, typename Cmp>
class sorted_array_joinable_const {
public:
  sorted_array_joinable_const& operator++() {
    ++m_items;
    return *this;
  }
  sorted_array_joinable_const& operator--() {
    --m_items;
    return *this;
  }
  T operator*() const { return *m_items; }
  bool isEnd() const noexcept { return m_items.isEnd(); }
  void stop() noexcept { m_items.stop(); }
  bool join(const T& key, int direction) { return m_items.join(key, direction); }
  void joinBound(const T& key) { m_items.joinBound(key); }
  std::optional<T> peek(const T& key) const { return m_items.peek(key); }
  bool limitBy(const T& key) {
    if constexpr (requires { T::kArrayLimitAtEndTrue; }) {
      const bool atEnd = m_items.isEnd();
      return m_items.limitBy(key) || atEnd;
    } else {
      return m_items.limitBy(key);
    }
  }
  bool isLimited() const noexcept { return m_items.isLimited(); }
  const T* getLimit() const noexcept { return m_items.getLimit(); }
  bool nextKeyEquals() const { return m_items.nextKeyEquals(); }
  std::shared_ptr<Derived> clone() const { return std::make_shared<Derived>(static_cast<const Derived&>(*this)); }
  // The cursor, for the handle's fast paths (bindex_iterator.hpp).
  joinable_const_iterator<T, Cmp>* blockCursor() noexcept { return &m_items; }

protected:
  // On the first item (ascending) or the last one; at end when empty.
  void start(const std::byte* begin, const std::byte* end, int direction) noexcept {
    const std::byte* current = direction >= 1 || begin == end ? begin : end - sizeof(T);
    m_items = joinable_const_iterator<T, Cmp>(begin, end, current, direction);
  }

private:
  joinable_const_iterator<T, Cmp> m_items;
};

template <typename T, typename A, typename Cmp>
class itty_joinable_const : public sorted_array_joinable_const<itty_joinable_const<T, A, Cmp>, T, Cmp> {
public:
  // The item lives on the heap, shared by clones, so that copies keep valid
  // positions.
  itty_joinable_const(const IttyIndex<T, A, Cmp>& index, int direction)
      : m_item(std::make_shared<const T>(index.item())) {
    const auto* begin = reinterpret_cast<const std::byte*>(m_item.get());
    this->start(begin, begin + sizeof(T), direction);
  }

private:
  std::shared_ptr<const T> m_item;
};

template <typename T, std::uint32_t N, typename A, typename Cmp>
class array_joinable_const : public sorted_array_joinable_const<array_joinable_const<T, N, A, Cmp>, T, Cmp> {
public:
  array_joinable_const(const v_sorted_sequence<T, N, A, Cmp>& sequence, int direction) : m_sequence(sequence) {
    this->start(m_sequence.items(), m_sequence.itemsEnd(), direction);
  }

private:
  v_sorted_sequence<T, N, A, Cmp> m_sequence;
};

template <typename T, typename A, typename Cmp>
class sorted_vector_joinable_const
    : public sorted_array_joinable_const<sorted_vector_joinable_const<T, A, Cmp>, T, Cmp> {
public:
  sorted_vector_joinable_const(const v_sorted_vector<T, A, Cmp>& vector, int direction) : m_vector(vector) {
    this->start(m_vector.items(), m_vector.itemsEnd(), direction);
  }

private:
  v_sorted_vector<T, A, Cmp> m_vector;
};

// The first three slots go through these functors, so that the empty kind
// can refuse them.
template <typename Iter>
struct IncrementFunctor {
  static void execute(void* iterator) { ++*static_cast<Iter*>(iterator); }
};
template <typename A>
struct IncrementFunctor<empty_joinable_const<A>> {
  static void execute(void*) { THROWF(InternalException) << "increment out of bounds with empty const iterator"; }
};

template <typename Iter>
struct DecrementFunctor {
  static void execute(void* iterator) { --*static_cast<Iter*>(iterator); }
};
template <typename A>
struct DecrementFunctor<empty_joinable_const<A>> {
  static void execute(void*) { THROWF(InternalException) << "increment out of bounds with empty const iterator"; }
};

template <typename T, typename Iter>
struct ConstDerefFunctor {
  static T execute(const void* iterator) { return **static_cast<const Iter*>(iterator); }
};
template <typename T, typename A>
struct ConstDerefFunctor<T, empty_joinable_const<A>> {
  static T execute(const void*) {
    THROWF(InternalException) << "attempt to dereference end iterator";
    return T{};
  }
};

// The 13 slot functions for an iterator object of type Iter.
template <typename T, typename Iter>
struct joinable_functions {
  static Iter& self(void* iterator) noexcept { return *static_cast<Iter*>(iterator); }
  static const Iter& self(const void* iterator) noexcept { return *static_cast<const Iter*>(iterator); }

  static void increment(void* iterator) { IncrementFunctor<Iter>::execute(iterator); }
  static void decrement(void* iterator) { DecrementFunctor<Iter>::execute(iterator); }
  static T deref(const void* iterator) { return ConstDerefFunctor<T, Iter>::execute(iterator); }
  static bool isEnd(const void* iterator) { return self(iterator).isEnd(); }
  static void stop(void* iterator) { self(iterator).stop(); }
  static bool join(void* iterator, const T& key, int direction) { return self(iterator).join(key, direction); }
  static void joinBound(void* iterator, const T& key) { self(iterator).joinBound(key); }
  static std::optional<T> peek(const void* iterator, const T& key) { return self(iterator).peek(key); }
  static bool limitBy(void* iterator, const T& key) { return self(iterator).limitBy(key); }
  static bool isLimited(const void* iterator) { return self(iterator).isLimited(); }
  static const T* getLimitKey(const void* iterator) { return self(iterator).getLimit(); }
  static std::shared_ptr<void> clone(const void* iterator) { return self(iterator).clone(); }
  static bool nextKeyEquals(const void* iterator) { return self(iterator).nextKeyEquals(); }
};

// Where the kind keeps a sorted-array cursor in the handle's order, the
// handle steps and seeks on it directly while that stays inside the array
// (bindex_iterator.hpp); the empty kind has none.
template <typename T, typename Iter>
struct cursor_functions {
  static FastCursor<T> cursorOf(void* iterator) {
    FastCursor<T> fast;
    if constexpr (requires(Iter& it) {
                    { it.blockCursor() } -> std::same_as<joinable_const_iterator<T, std::less<T>>*>;
                  }) {
      Iter& self = *static_cast<Iter*>(iterator);
      fast.items = self.blockCursor();
      if constexpr (requires(const Iter& it) { it.limitFlag(); }) fast.ownerLimited = self.limitFlag();
    }
    return fast;
  }
};

template <typename T, typename Iter>
Impl<T> makeImpl(std::shared_ptr<void> iterator) {
  return Impl<T>::template make<joinable_functions<T, Iter>, cursor_functions<T, Iter>>(std::move(iterator));
}

}  // namespace kvl::bindex::iterator
