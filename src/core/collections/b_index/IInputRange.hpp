// The input of the bulk operations of a morphing index (bulkInsert,
// bulkErase, countNew, countExisting, mb_index.hpp): not a container but a
// range object that knows, for each of the seven container kinds, how to
// insert its items into, erase them from or count them against a container
// of that kind.
//
// IInputRange<Definition> is one object with seven facets
// IContainerInputRange<Container, T>, one per container of the definition
// (MorphingBIndexDefinition.hpp) in kind order; the morphing index hands its
// current container to the facet of its kind. GenericInputRange.hpp is the
// implementation over an iterator range.
//
// Callbacks: an empty function is no callback. Counts stop at `limit`.
//
// Thread safety: none; a range lives for one step of its caller.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "core/collections/b_index/MorphingBIndexDefinition.hpp"

namespace kvl::bindex {

template <typename Container, typename T>
class IContainerInputRange {
public:
  using ItemCallback = std::function<void(const T&)>;

  virtual ~IContainerInputRange() = default;
  // {items in the range, items inserted}; the callback sees each inserted item.
  virtual std::pair<std::uint32_t, std::uint32_t> bulkInsert(Container& container, const ItemCallback& callback) = 0;
  // Items erased; the callback sees each erased item.
  virtual std::uint64_t bulkErase(Container& container, const ItemCallback& callback) = 0;
  // Range items not held by / held by the container, counted up to `limit`.
  virtual std::uint64_t countNew(const Container& container, std::uint64_t limit) = 0;
  virtual std::uint64_t countExisting(const Container& container, std::uint64_t limit) = 0;
};

template <typename T>
struct input_range_of {
  template <typename... Containers>
  class type : public IContainerInputRange<Containers, T>... {};
};

template <typename Definition>
class IInputRange : public Definition::alternatives::template apply<
                        input_range_of<typename Definition::item_type>::template type> {};

}  // namespace kvl::bindex
