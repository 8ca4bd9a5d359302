// bindex::MorphingBIndexDefinition<T, A, Cmp>: names the seven containers of
// a morphing index over items T (reference word A, order Cmp) in kind order
// (bindex_types.hpp); the kind of a container is its index in that list.
// Declarations only: including it compiles no container.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>

#include "core/collections/b_index/bindex_types.hpp"

namespace kvl {

template <typename A>
class empty_index;
template <typename T, typename A, typename Cmp>
class IttyIndex;
template <typename T, std::uint32_t N, typename A, typename Cmp>
class v_sorted_sequence;
template <typename T, typename A, typename Cmp>
class v_sorted_vector;
template <typename T, typename A, typename Cmp>
class v_bindex;

namespace bindex {

template <typename... Ts>
struct type_list {
  static constexpr std::size_t size = sizeof...(Ts);
  template <std::size_t K>
  using at = std::tuple_element_t<K, std::tuple<Ts...>>;
  // F<Ts...>
  template <template <typename...> class F>
  using apply = F<Ts...>;
};

template <typename T, typename A, typename Cmp>
struct MorphingBIndexDefinition {
  using item_type = T;
  using address_type = A;
  using comp_type = Cmp;

  using empty_type = empty_index<A>;
  using itty_type = IttyIndex<T, A, Cmp>;
  template <std::uint32_t N>
  using sequence_type = v_sorted_sequence<T, N, A, Cmp>;
  using vector_type = v_sorted_vector<T, A, Cmp>;
  using bindex_type = v_bindex<T, A, Cmp>;

  using alternatives = type_list<empty_type, itty_type, sequence_type<2>, sequence_type<3>, sequence_type<4>,
                                 vector_type, bindex_type>;
  static_assert(alternatives::size == kTypeCount);
  template <std::size_t K>
  using alternative = typename alternatives::template at<K>;
};

}  // namespace bindex
}  // namespace kvl
