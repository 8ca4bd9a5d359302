// Tagging memo objects from Python: `tags(...)` makes a kovrel.Tags object
// over a fixed set of targets (memo objects, and query results whose every
// object is a target); its add/remove methods and its + and - operators
// change the tags of every target.
//
// ObjectTagManager classifies each tag value:
//   composite-like  a CompositeTag, or a tuple of more than one item: one
//                   nested tag (its last part under the keys of the others);
//   collection      not a str, not composite-like, iterable (list, set, a
//                   one-item tuple ...): each item a tag;
//   plain           anything else, handed to the tag index as it is.
// The first non-passive tagging of an object that holds no tag reference
// yet also gives it the type tags of its class chain. Every prefix
// involved is marked modified once per manager.
//
// Invariants: targets never change after construction; an inactive
// manager (no targets) does nothing and refuses nothing; a value that
// fails validation (a composite inside a composite) fails before anything
// of its call is added.
//
// Thread safety: GIL and API lock held (add/remove under a MutationGuard
// too); the tag indexes batch under their own locks.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {
class Class;
class TagIndex;
}  // namespace kvl::object_model

namespace kvl::python {

class ObjectTagManager {
public:
  struct ObjectInfo {
    shared_py_object object;
    swine_ptr<Fixture> fixture;
    object_model::TagIndex* index = nullptr;
    std::shared_ptr<object_model::Class> cls;
    bool writable = false;
    bool tagged = false;

    explicit ObjectInfo(PyObject* memo);
    void add(PyObject* const* values, std::size_t count, bool passive);
    void remove(PyObject* const* values, std::size_t count);
  };

  // `objects`: memo objects (materialised); `queries`: ObjectIterable
  // objects.
  ObjectTagManager(std::vector<PyObject*> objects, std::vector<PyObject*> queries, bool passive);

  void add(PyObject* const* values, std::size_t count);
  void remove(PyObject* const* values, std::size_t count);
  bool isInactive() const noexcept { return m_inactive; }

private:
  void apply(PyObject* const* values, std::size_t count, bool adding);
  void validateQueryTargets() const;
  void markUpdated();

  bool m_inactive = true;
  std::vector<ObjectInfo> m_objects;
  std::vector<shared_py_object> m_queries;
  bool m_writable = true;
  bool m_passive = false;
  std::vector<weak_swine_ptr<Fixture>> m_fixtures;
  bool m_updated = false;
};

// Each composite-like item of a composite value: InputException "Nested
// composite tags are not supported".
void validateCompositeTag(PyObject* value);

// Fill the shell of kovrel.Tags in place (TypeTable.cpp).
void completeTagsType(PyTypeObject& type);

PyObject* kvl_tags(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace kvl::python
