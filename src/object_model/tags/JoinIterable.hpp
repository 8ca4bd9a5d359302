// Joins: for every object T of the `on` query, every combination of objects,
// one from each joined query, that all carry T as a tag. A result is a tuple
// with one object per joined query (T is not in it).
//
// TagProduct walks the combinations. For the current tag object it collects
// the matches of every factor once into one flat key list (factor after
// factor, each in descending key order) and then hands out combinations by
// counter arithmetic, the first factor turning fastest: with matches a1, a2
// and b1, b2 the tuples come as (a1, b1), (a2, b1), (a1, b2), (a2, b2). A tag
// object that some factor lacks is skipped; an empty factor empties the join.
//
// JoinIterable is the recipe: the joined queries and `on` as query results.
// Every iteration, count and emptiness test begins fresh streams of those
// recipes, seen through the view the caller gives (the data filter of the
// moment), so it reflects the prefix at that moment.
//
// Invariants: a product whose state is empty is at its end; when it is not
// at its end, every factor has at least one match for the current tag
// object and the counters are below the factors' match counts. The fixture
// is held weakly: once the prefix or snapshot closes, iteration fails with
// "JoinIterator is no longer accessible (prefix or snapshot closed)".
//
// Thread safety: none of its own; every caller holds the API lock and the
// GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_Iterator.hpp"
#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

class ObjectIterable;

class TagProduct {
public:
  // The objects carrying the tag object whose key is given; null: none.
  using TagFunction = std::function<std::unique_ptr<FT_Iterator>(UniqueAddress key, int direction)>;

  // Factors may be null (an empty joined query); `tags` null: no tag object.
  TagProduct(TagFunction tagFunction, std::vector<std::unique_ptr<FT_Iterator>> factors,
             std::unique_ptr<FT_Iterator> tags);
  TagProduct(const TagProduct&) = delete;
  TagProduct& operator=(const TagProduct&) = delete;

  bool isEnd() const noexcept { return !m_state; }
  // The keys of the current combination, one per factor, then a step.
  void next(std::vector<UniqueAddress>& out);
  // A new product over the same queries at its first combination.
  std::unique_ptr<TagProduct> begin() const;
  std::size_t getFactorCount() const noexcept { return m_factors.size(); }
  // Lets go of the index data the streams hold; they rejoin at their keys.
  // The matches of the current tag object are kept as keys.
  void detach();

private:
  struct State {
    std::vector<UniqueAddress> keys;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // offset, count
    std::vector<std::size_t> counters;
    bool exhausted = true;
  };
  void seek();

  TagFunction m_tagFunction;
  std::vector<std::unique_ptr<FT_Iterator>> m_factors;
  std::unique_ptr<FT_Iterator> m_tags;
  std::unique_ptr<State> m_state;
};

class JoinIterator;

class JoinIterable {
public:
  using Query = std::shared_ptr<ObjectIterable>;
  // The query as the caller may see it now (the data filter of the moment).
  using View = std::function<std::shared_ptr<const ObjectIterable>(const Query&)>;

  // The joined queries and `on` share the fixture's prefix.
  JoinIterable(const swine_ptr<Fixture>& fixture, std::vector<Query> factors, Query on, View view);
  JoinIterable(const JoinIterable&) = delete;
  JoinIterable& operator=(const JoinIterable&) = delete;
  virtual ~JoinIterable();

  // InputException "JoinIterator is no longer accessible (prefix or
  // snapshot closed)".
  swine_ptr<Fixture> getFixture() const;
  bool isEmpty() const;
  // The number of tuples; loads no object.
  std::uint64_t getSize() const;
  std::shared_ptr<JoinIterator> iter() const;
  std::size_t getFactorCount() const noexcept { return m_factors.size(); }

protected:
  friend class JoinIterator;
  // A product over fresh streams of the recipes, at its first combination.
  std::unique_ptr<TagProduct> beginProduct() const;

  weak_swine_ptr<Fixture> m_fixture;
  std::vector<Query> m_factors;
  Query m_on;
  View m_view;
};

class JoinIterator final : public JoinIterable {
public:
  explicit JoinIterator(const JoinIterable& source);
  ~JoinIterator() override;

  // A new reference to the next result tuple, null at the end.
  python::shared_py_object next();
  void detach();

private:
  python::shared_py_object unload(const std::vector<UniqueAddress>& keys) const;

  std::vector<std::shared_ptr<const ObjectIterable>> m_views;
  std::unique_ptr<TagProduct> m_product;
};

}  // namespace kvl::object_model
