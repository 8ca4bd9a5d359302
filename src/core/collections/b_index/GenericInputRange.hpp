// bindex::GenericInputRange<SourceIt, Definition>: the input range of the
// bulk operations of a morphing index (IInputRange.hpp) over a half-open run
// [begin, end) of a forward iterator yielding items. The tag index hands it
// the pairs of one key through ConverterIteratorAdapter with GetPairSecond,
// which yields each pair's item. The range owns nothing.
//
// Per container kind (n = the number of items in the range):
//
//   kind            bulkInsert                 bulkErase              countNew / countExisting
//   0 to 4          {0, 0} for an empty range; 0 for an empty range;  items not held / held,
//                   else refused               else refused           up to the limit
//   sorted vector   merges the k absent items, sorts a copy, erases   (kind 0: min(limit, n) / 0)
//                   growing by k: {n, k}       the held ones
//   b-index         v_bindex::bulkInsert with  v_bindex::bulkErase
//                   present items skipped
//
// The refusals are InternalException "Insert not supported in immutable
// container" and "Erase not supported in immutable container"; the
// container is unchanged. The callback sees each item inserted or erased.
// Immutable kinds change only by morphing (mb_index.hpp).
//
// Thread safety: none; a range lives for one step of its caller.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "core/collections/b_index/IInputRange.hpp"
#include "core/collections/b_index/bindex_interface_impl.hpp"
#include "core/collections/b_index/sorted_vector_bulk.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::bindex {

// Yields Converter()(*it) for each element of the underlying iterator.
template <typename It, typename Converter>
class ConverterIteratorAdapter {
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::decay_t<decltype(Converter()(*std::declval<It>()))>;
  using difference_type = typename std::iterator_traits<It>::difference_type;
  using pointer = void;
  using reference = value_type;

  ConverterIteratorAdapter() = default;
  explicit ConverterIteratorAdapter(It it) : m_it(std::move(it)) {}

  value_type operator*() const { return Converter()(*m_it); }
  ConverterIteratorAdapter& operator++() {
    ++m_it;
    return *this;
  }
  ConverterIteratorAdapter operator++(int) {
    ConverterIteratorAdapter before = *this;
    ++m_it;
    return before;
  }
  friend bool operator==(const ConverterIteratorAdapter& a, const ConverterIteratorAdapter& b) {
    return a.m_it == b.m_it;
  }

private:
  It m_it{};
};

struct GetPairSecond {
  template <typename Pair>
  auto operator()(const Pair& pair) const {
    return pair.second;
  }
};

namespace detail {

// Overrides the four operations of the facet of container C, handing them to
// the range's own templates.
template <typename Range, typename Base, typename C, typename T>
class input_range_facet : public Base {
public:
  using ItemCallback = typename IContainerInputRange<C, T>::ItemCallback;

  std::pair<std::uint32_t, std::uint32_t> bulkInsert(C& container, const ItemCallback& callback) override {
    return range().insertInto(container, callback);
  }
  std::uint64_t bulkErase(C& container, const ItemCallback& callback) override {
    return range().eraseFrom(container, callback);
  }
  std::uint64_t countNew(const C& container, std::uint64_t limit) override {
    return range().template count<C>(container, limit, false);
  }
  std::uint64_t countExisting(const C& container, std::uint64_t limit) override {
    return range().template count<C>(container, limit, true);
  }

private:
  Range& range() noexcept { return static_cast<Range&>(*this); }
};

// Base, with the facet of every container of the list overridden.
template <typename Range, typename T, typename Base, typename List>
struct facet_chain;

template <typename Range, typename T, typename Base>
struct facet_chain<Range, T, Base, type_list<>> {
  using type = Base;
};

template <typename Range, typename T, typename Base, typename C, typename... Cs>
struct facet_chain<Range, T, Base, type_list<C, Cs...>> {
  using type = typename facet_chain<Range, T, input_range_facet<Range, Base, C, T>, type_list<Cs...>>::type;
};

template <typename C>
struct is_immutable : std::false_type {};
template <typename A>
struct is_immutable<empty_index<A>> : std::true_type {};
template <typename T, typename A, typename Cmp>
struct is_immutable<IttyIndex<T, A, Cmp>> : std::true_type {};
template <typename T, std::uint32_t N, typename A, typename Cmp>
struct is_immutable<v_sorted_sequence<T, N, A, Cmp>> : std::true_type {};

}  // namespace detail

template <typename SourceIt, typename Definition>
class GenericInputRange
    : public detail::facet_chain<GenericInputRange<SourceIt, Definition>, typename Definition::item_type,
                                 IInputRange<Definition>, typename Definition::alternatives>::type {
public:
  using T = typename Definition::item_type;
  using ItemCallback = std::function<void(const T&)>;

  GenericInputRange(SourceIt begin, SourceIt end) : m_begin(std::move(begin)), m_end(std::move(end)) {}

  std::uint64_t length() const { return static_cast<std::uint64_t>(std::distance(m_begin, m_end)); }
  bool isEmpty() const { return m_begin == m_end; }

  template <typename C>
  std::pair<std::uint32_t, std::uint32_t> insertInto(C& container, const ItemCallback& callback) {
    const auto n = static_cast<std::uint32_t>(length());
    if constexpr (detail::is_immutable<C>::value) {
      if (n != 0) THROWF(InternalException) << "Insert not supported in immutable container";
      return {0, 0};
    } else if constexpr (std::is_same_v<C, typename Definition::vector_type>) {
      return {n, sortedVectorBulkInsert(container, m_begin, m_end, n, callback)};
    } else {
      std::vector<T> items = copy();
      return {n, container.bulkInsert(std::span<T>(items), true, false, callback).second};
    }
  }

  template <typename C>
  std::uint64_t eraseFrom(C& container, const ItemCallback& callback) {
    if constexpr (detail::is_immutable<C>::value) {
      if (!isEmpty()) THROWF(InternalException) << "Erase not supported in immutable container";
      return 0;
    } else if constexpr (std::is_same_v<C, typename Definition::vector_type>) {
      std::vector<T> items = copy();
      std::sort(items.begin(), items.end(), typename Definition::comp_type());
      return container.eraseSorted(items.data(), items.size(), callback);
    } else {
      std::vector<T> items = copy();
      return container.bulkErase(std::span<T>(items), callback);
    }
  }

  // Range items held (`held` set) or not held by the container, up to limit.
  template <typename C>
  std::uint64_t count(const C& container, std::uint64_t limit, bool held) const {
    std::uint64_t result = 0;
    for (SourceIt it = m_begin; it != m_end && result < limit; ++it) {
      if (container_ops<T, C>::contains(container, *it) == held) ++result;
    }
    return result;
  }

private:
  std::vector<T> copy() const { return std::vector<T>(m_begin, m_end); }

  SourceIt m_begin;
  SourceIt m_end;
};

}  // namespace kvl::bindex
