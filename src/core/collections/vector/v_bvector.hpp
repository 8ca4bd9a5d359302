// v_bvector<T, A>: the persistent vector of fixed-size items T in a
// memspace (A: the address type, 64-bit in every instance). The persisted
// layout, the growth rules, the limits and the thread-safety contract are
// those of bvector_base (bvector_base.hpp); this layer adds the item type:
// items are copied in and out as bytes (they lie unaligned in blocks) by
// ItemBytes<T>, which writes only defined bytes: a type with padding (a
// std::pair) is stored member by member over zeros, so that no file holds
// stack garbage; every block is made through T's block factory
// (BlockFactory.hpp).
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
#include "core/memory/address/Address.hpp"

namespace kvl {

// An item's persisted bytes. Types whose every byte is a value byte are
// copied whole; others need a specialisation that names their members.
template <typename T>
struct ItemBytes {
  static_assert(std::has_unique_object_representations_v<T>,
                "an item type with padding needs an ItemBytes specialisation");
  static void store(const T& item, std::byte* out) noexcept { std::memcpy(out, &item, sizeof(T)); }
  static T load(const std::byte* in) noexcept {
    T item;
    std::memcpy(&item, in, sizeof(T));
    return item;
  }
};

// (first, second) at their offsets in the pair, the padding zero.
template <typename A, typename B>
struct ItemBytes<std::pair<A, B>> {
  using Pair = std::pair<A, B>;
  static void store(const Pair& item, std::byte* out) noexcept {
    std::memset(out, 0, sizeof(Pair));
    ItemBytes<A>::store(item.first, out + offsetof(Pair, first));
    ItemBytes<B>::store(item.second, out + offsetof(Pair, second));
  }
  static Pair load(const std::byte* in) noexcept {
    return Pair(ItemBytes<A>::load(in + offsetof(Pair, first)), ItemBytes<B>::load(in + offsetof(Pair, second)));
  }
};

template <typename T, typename A = Address>
class v_bvector : public bvector_base {
  static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>,
                "items are plain values");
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

    T operator*() const { return ItemBytes<T>::load(reinterpret_cast<const std::byte*>(m_base.data())); }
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
    // The current item's bytes; the block's items up to getLast() follow
    // it, ITEM bytes each.
    const std::byte* data() const noexcept { return m_base.data(); }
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
    std::byte bytes[sizeof(T)];
    readItem(index, bytes);
    return ItemBytes<T>::load(bytes);
  }
  T operator[](std::uint64_t index) const { return getItem(index); }
  // Items [first, first + count) into `out` (see bvector_base::readItems).
  void getItems(std::uint64_t first, std::size_t count, T* out) const {
    constexpr std::size_t kRun = 64;
    std::byte bytes[kRun * sizeof(T)];
    while (count != 0) {
      const std::size_t run = count < kRun ? count : kRun;
      readItems(first, run, bytes);
      for (std::size_t i = 0; i < run; ++i) out[i] = ItemBytes<T>::load(bytes + i * sizeof(T));
      first += run;
      out += run;
      count -= run;
    }
  }
  // Appending is setItem(size(), item).
  void setItem(std::uint64_t index, const T& item) { writeItem(index, bytesOf(item).data); }
  void push_back(const T& item) { writeItem(size(), bytesOf(item).data); }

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

private:
  struct Bytes {
    std::byte data[sizeof(T)];
  };
  static Bytes bytesOf(const T& item) noexcept {
    Bytes bytes;
    ItemBytes<T>::store(item, bytes.data);
    return bytes;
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
