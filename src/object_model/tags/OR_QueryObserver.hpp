// Query observers: objects bound to a begun query tree that report a
// decoration for the key the tree is at. OR_QueryObserver serves split
// queries: it watches the OR join of the split's tag branches and reports
// the tag object of the branch the join's current key came from.
//
// Invariants: an observer watches a node of exactly one begun tree (the
// tree of the iterable or iterator that owns it) and lives no longer than
// that tree; rebind finds the same node, by its unique id, in a new begin
// of the tree (begun copies keep the unique ids of their nodes). The map
// holds one reference per tag object.
//
// Thread safety: none; every caller holds the API lock and the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"

namespace kvl::object_model {

class QueryObserver {
public:
  virtual ~QueryObserver() = default;
  // Borrowed: the decoration of the watched tree's current key.
  virtual PyObject* getDecoration() const = 0;
  // A new observer watching the same place in `top`, a new begin of the
  // watched tree.
  virtual std::unique_ptr<QueryObserver> rebind(FT_Iterator& top) const = 0;
};

class OR_QueryObserver final : public QueryObserver {
public:
  using Decorations = std::unordered_map<std::uint64_t, python::shared_py_object>;

  OR_QueryObserver(FT_JoinORXIterator* join, Decorations decorations)
      : m_join(join), m_decorations(std::move(decorations)) {}

  // InternalException "Split query decoration not found".
  PyObject* getDecoration() const override;
  std::unique_ptr<QueryObserver> rebind(FT_Iterator& top) const override;

  // Collects the branches of a split: each with its tag object.
  class Builder {
  public:
    explicit Builder(bool exclusive) : m_factory(exclusive) {}
    // A null branch is ignored (and its tag object not recorded).
    void add(std::unique_ptr<FT_Iterator> branch, PyObject* tag);
    // The OR join over the branches (null without any) and its observer.
    std::pair<std::unique_ptr<FT_Iterator>, std::unique_ptr<OR_QueryObserver>> release(int direction);

  private:
    FT_OR_ORXIteratorFactory m_factory;
    Decorations m_decorations;
  };

private:
  FT_JoinORXIterator* m_join;  // a node of the watched tree, not owned
  Decorations m_decorations;   // branch unique id -> tag object
};

}  // namespace kvl::object_model
