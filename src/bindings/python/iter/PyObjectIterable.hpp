// The Python types ObjectIterable (a query result) and ObjectIterator (its
// iteration) over the engine's query results (object_model/tags), and the
// module functions find and predicate that make them.
//
// A result answers iter, len, truth, subscripts with a slice (sliced once)
// or a tuple of positions, compare and signature; a predicate result
// refuses all but compare and signature (PermissionError). The data filter
// (dataFilterAccepts) is read from the caller's Python context at every
// iteration, count, truth test and subscript, never kept with the result:
// one result used under two accounts shows each its own view. Every slot runs
// under the API lock through runSafe; a result of a closed prefix fails
// with "ObjectIterator is no longer accessible (prefix or snapshot
// closed)". New iterators join their prefix's ObjectIteratorPool.
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/python/PyWrapper.hpp"
#include "object_model/tags/ObjectIterable.hpp"

namespace kvl {
class Snapshot;
}

namespace kvl::python {

using PyObjectIterable = PySharedWrapper<object_model::ObjectIterable>;
using PyObjectIterator = PySharedWrapper<object_model::ObjectIterator>;

// Fill the shells of the two types in place (TypeTable.cpp).
void completeObjectIterableType(PyTypeObject& type);
void completeObjectIteratorType(PyTypeObject& type);

// A new ObjectIterable object over an engine result.
PyObject* newObjectIterable(std::shared_ptr<object_model::ObjectIterable> result);
// Lets members hold query results (their byte form, Member.hpp). At module
// start-up.
void installObjectIterableServices() noexcept;
// Exact type tests (the types are final).
bool isObjectIterable(PyObject* object) noexcept;
bool isObjectIterator(PyObject* object) noexcept;

// The data filter of a query of `cls` (null: no result class) in the
// fixture: the predicates the query must also satisfy for the caller, read
// from the caller's Python context now. PermissionException "data filter
// must be initialized before <use> an access-controlled type" (an
// access-controlled class in a prefix without a data filter; `use` is
// "querying" for queries, "fetching" for fetches by id), "data filter
// predicate is not set" (RELEASE mode, variable unset or None); the errors
// of PredicateFactory::get; a failed read of the variable keeps its Python
// error. A predicate of another prefix is replaced by one that matches
// nothing.
std::vector<std::shared_ptr<object_model::ObjectIterable>> dataFilterAccepts(
    const swine_ptr<Fixture>& fixture, const std::shared_ptr<object_model::Class>& cls, const char* use = "querying");

// The query of `find` in a snapshot (the workspace, or a view for a
// Snapshot's find): terms are the positional arguments; keepAlive (null:
// none) is held by the result and all its copies. API lock held; throws.
PyObject* tryFindIn(Snapshot& snapshot, PyObject* args, const std::optional<std::string>& prefixName,
                    PyObject* keepAlive);
// The `prefix` keyword of find (str or bytes) into `out`; false with a
// TypeError naming `function` otherwise.
bool readFindPrefix(const char* function, PyObject* kwargs, std::optional<std::string>& out);

PyObject* kvl_find(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* kvl_predicate(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace kvl::python
