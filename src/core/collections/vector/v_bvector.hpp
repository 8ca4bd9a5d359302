// v_bvector<T, A>: the persistent vector of fixed-size items T in a
// memspace (A: the address type, 64-bit in every instance). The persisted
// layout, the growth rules, the limits and the thread-safety contract are
// those of bvector_base (bvector_base.hpp); this layer adds the item type:
// items are copied in and out with memcpy (they lie unaligned in blocks),
// and every block is made through T's block factory (BlockFactory.hpp).
//
// Construction:
//     v_bvector<T> v(memspace);                        // new, flags 0
//     v_bvector<T> v(memspace, flags, access);         // bit 0: full-block mode
//     v_bvector<T> v(memspace, v_bvector<T>::unique, id);   // at a unique address;
//                                                      // the owner stores id
//     v_bvector<T> v(memspace, other, id);             // copy, at a unique address
//     v_bvector<T> v(mptr(memspace, address));         // plain open (kvl_ptr)
//     v_bvector<T> v(v_bvector<T>::strict, mptr(...)); // open, record size checked:
//                                                      // BadAddressException
//                                                      // "Invalid address access"
// The vector checks no index on the owners' paths (getBlock); getItem
// refuses an index past the end with InternalException.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <type_traits>
#include <utility>

#include "core/collections/vector/bvector_base.hpp"
#include "core/memory/Address.hpp"

namespace kvl {

template <typename T, typename A = Address>
class v_bvector : public bvector_base {
  // Items are copied as plain bytes (std::pair qualifies though its
  // assignment is user-provided).
  static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>,
                "items are copied as plain bytes");
  static_assert(std::is_same_v<A, Address>, "block vectors use 64-bit addresses");

public:
  using value_type = T;
  static constexpr std::uint32_t ITEM = static_cast<std::uint32_t>(sizeof(T));

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::int64_t;
    using pointer = void;
    using reference = T;

    const_iterator() noexcept = default;
    const_iterator(const v_bvector& vector, std::uint64_t position) : m_base(vector, position) {}

    T operator*() const {
      T item;
      std::memcpy(static_cast<void*>(&item), m_base.data(), sizeof(T));
      return item;
    }
    const_iterator& operator++() {
      m_base.increment();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator previous = *this;
      m_base.increment();
      return previous;
    }
    const_iterator operator+(std::int64_t distance) const {
      const_iterator result = *this;
      result.m_base.advance(distance);
      return result;
    }
    std::uint64_t getPosition() const noexcept { return m_base.getPosition(); }
    // The positions covered by the loaded block.
    std::uint64_t getFirst() const noexcept { return m_base.getFirst(); }
    std::uint64_t getLast() const noexcept { return m_base.getLast(); }
    friend bool operator==(const const_iterator& a, const const_iterator& b) noexcept {
      return a.m_base == b.m_base;
    }

  private:
    iterator_base m_base;
  };

  // A null view (no header); assign a live one later.
  v_bvector() noexcept : bvector_base(ITEM, BlockFactory<T>::table()) {}
  explicit v_bvector(Memspace& memspace, std::uint16_t flags = 0, AccessFlags access = {})
      : bvector_base(memspace, ITEM, BlockFactory<T>::table(), flags, access) {}
  v_bvector(Memspace& memspace, unique_t, std::uint16_t& instanceId, AccessFlags access = {})
      : bvector_base(memspace, ITEM, BlockFactory<T>::table(), unique, instanceId, access) {}
  v_bvector(Memspace& memspace, const v_bvector& other, std::uint16_t& instanceId, AccessFlags access = {})
      : v_bvector(memspace, unique, instanceId, access) {
    appendAll(other);
  }
  explicit v_bvector(mptr ptr, AccessFlags access = {})
      : bvector_base(ptr, ITEM, BlockFactory<T>::table(), false, access) {}
  v_bvector(strict_t, mptr ptr, AccessFlags access = {})
      : bvector_base(ptr, ITEM, BlockFactory<T>::table(), true, access) {}

  v_bvector(v_bvector&&) noexcept = default;
  v_bvector& operator=(v_bvector&&) noexcept = default;

  T getItem(std::uint64_t index) const {
    T item;
    readItem(index, &item);
    return item;
  }
  T operator[](std::uint64_t index) const { return getItem(index); }
  // Appending is setItem(size(), item).
  void setItem(std::uint64_t index, const T& item) { writeItem(index, &item); }
  void push_back(const T& item) { writeItem(size(), &item); }

  const_iterator begin() const { return const_iterator(*this, 0); }
  const_iterator end() const { return const_iterator(*this, size()); }

  // Item by item, with T's equality.
  friend bool operator==(const v_bvector& a, const v_bvector& b)
    requires std::equality_comparable<T>
  {
    const std::uint64_t count = a.size();
    if (count != b.size()) return false;
    const_iterator x = a.begin();
    const_iterator y = b.begin();
    for (std::uint64_t i = 0; i < count; ++i, ++x, ++y) {
      if (!(*x == *y)) return false;
    }
    return true;
  }
};

// The instances whose item types live with the foundations; owners of other
// item types instantiate theirs where they use them.
extern template struct BlockFactory<std::byte>;
extern template struct BlockFactory<std::uint32_t>;
extern template struct BlockFactory<std::uint64_t>;
extern template struct BlockFactory<std::pair<unsigned char, unsigned int>>;
extern template class v_bvector<std::byte>;
extern template class v_bvector<std::uint32_t>;
extern template class v_bvector<std::uint64_t>;
extern template class v_bvector<std::pair<unsigned char, unsigned int>>;

}  // namespace kvl
