// The three containers that exist only for the small kinds of the morphing
// index (mb_index.hpp), with the item order Cmp over packed items T:
//
//   empty_index<A>                 kind 0: no item, no storage; remembers its
//                                  Memspace; reference word all zero.
//   IttyIndex<T, A, Cmp>           kind 1: one item, no storage; the item is
//                                  the reference word (its first sizeof(T)
//                                  bytes).
//   v_sorted_sequence<T, N, A, Cmp> kinds 2..4: one record of exactly N items
//                                  and nothing else; the reference word is
//                                  the record's address.
//
// Sequence record (packed, no header), written once when it is created:
//
//   offset     width  field
//   0          S      item 0, the smallest
//   S * i      S      item i, ascending by Cmp, up to i = N - 1
//
// All three are immutable in size: every change of content replaces the
// container (the morphing index builds the new one, then frees the old).
// Only updateExisting writes a held item in place (same order position).
// Items equal under Cmp (neither less than the other) are the same item.
//
// Thread safety: none; one thread at a time under the owner's locks.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/collections/b_index/bindex_types.hpp"
#include "core/collections/vector/packed_items.hpp"
#include "core/memory/alloc/mptr.hpp"
#include "core/vspace/v_object.hpp"

namespace kvl {

template <typename A>
class empty_index {
public:
  explicit empty_index(Memspace& memspace) noexcept : m_memspace(&memspace) {}

  Memspace& getMemspace() const noexcept { return *m_memspace; }
  A getAddress() const noexcept { return bindex::reference_word<A>::fromAddress(0); }

private:
  Memspace* m_memspace;
};

template <typename T, typename A, typename Cmp>
class IttyIndex {
public:
  explicit IttyIndex(const T& item) noexcept : m_item(item) {}
  // The index whose reference word is `word`.
  static IttyIndex fromWord(const A& word) noexcept {
    return IttyIndex(bindex::reference_word<A>::template item<T>(word));
  }

  const T& item() const noexcept { return m_item; }
  A getAddress() const noexcept { return bindex::reference_word<A>::fromItem(m_item); }

  bool contains(const T& key) const { return packed_search<T, Cmp>::equal(key, m_item); }
  bool findOne(T& key) const {
    if (!contains(key)) return false;
    key = m_item;
    return true;
  }
  bool updateExisting(const T& item, T* old) {
    if (!contains(item)) return false;
    if (old) *old = m_item;
    m_item = item;
    return true;
  }
  std::uint64_t copyTo(T* out) const {
    *out = m_item;
    return 1;
  }

private:
  T m_item;
};

// The sequence record: N packed items.
template <typename T, std::uint32_t N>
struct o_sorted_sequence {
  std::byte items[sizeof(T) * N];
};

template <typename T, std::uint32_t N, typename A, typename Cmp>
class v_sorted_sequence {
  static_assert(N >= 2 && N <= 4, "the morphing index keeps 2 to 4 items in a sequence");

public:
  static constexpr std::uint32_t kSize = N;
  static constexpr std::uint64_t kRecordSize = sizeof(T) * N;

  v_sorted_sequence() = default;
  // A new record holding the N items, sorted ascending (given in any order).
  v_sorted_sequence(Memspace& memspace, const T* items, AccessFlags access = {}) {
    std::array<T, N> sorted;
    std::copy(items, items + N, sorted.begin());
    std::sort(sorted.begin(), sorted.end(), Cmp());
    m_record = v_object<o_sorted_sequence<T, N>>(memspace, access);
    std::byte* data = m_record.modify()->items;
    for (std::uint32_t i = 0; i < N; ++i) storeLE(data + i * sizeof(T), sorted[i]);
  }
  // Opens the record at an address; nothing is mapped until first use.
  explicit v_sorted_sequence(mptr ptr, AccessFlags access = {}) : m_record(ptr, access) {}

  A getAddress() const noexcept { return bindex::reference_word<A>::fromAddress(m_record.getAddress()); }
  bool isNull() const noexcept { return m_record.isNull(); }

  const std::byte* items() const { return m_record.fetch()->items; }
  const std::byte* itemsEnd() const { return items() + kRecordSize; }
  T at(std::uint32_t index) const { return loadLE<T>(items() + std::size_t{index} * sizeof(T)); }

  std::optional<std::uint32_t> find(const T& key) const {
    const std::byte* begin = items();
    const std::byte* found = packed_search<T, Cmp>::findEqual(begin, begin + kRecordSize, key);
    if (!found) return std::nullopt;
    return static_cast<std::uint32_t>((found - begin) / sizeof(T));
  }
  bool contains(const T& key) const { return find(key).has_value(); }
  bool findOne(T& key) const {
    const std::optional<std::uint32_t> index = find(key);
    if (!index) return false;
    key = at(*index);
    return true;
  }
  // Writes the item over the held one equal to it (the record is made
  // writable first).
  bool updateExisting(const T& item, T* old) {
    const std::optional<std::uint32_t> index = find(item);
    if (!index) return false;
    if (old) *old = at(*index);
    storeLE(m_record.modify()->items + std::size_t{*index} * sizeof(T), item);
    return true;
  }
  std::uint64_t copyTo(T* out) const {
    const std::byte* data = items();
    for (std::uint32_t i = 0; i < N; ++i) out[i] = loadLE<T>(data + i * sizeof(T));
    return N;
  }

  // Frees the record; the handle becomes null.
  void destroy() { m_record.destroy(); }
  void detach() { m_record.detach(); }

private:
  v_object<o_sorted_sequence<T, N>> m_record;
};

}  // namespace kvl
