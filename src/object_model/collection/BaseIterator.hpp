// BaseIterator: the base of the collection iterators. An iterator reads its
// collection from a position; it keeps the collection's Python object (the
// owner) alive with a strong reference, taken when it is made and dropped
// when it goes, so the collection outlives its iterators. The owner may be
// null for engine-side callers that hold the collection themselves.
//
// The end test is the caller's: the Python iterator type asks isEnd (after a
// pending restore) before each next. A collection that changed calls
// restore on its live iterators (LiveIterators), or, after a detach, only
// sets their restore flag: next and isEnd then restore first.
//
// Iterators are shared objects: the Python iterator holds the strong
// reference, the collection a weak one. Requires the GIL and the API lock.
#pragma once

#include <Python.h>

#include "bindings/python/shared_py_object.hpp"
#include "core/memory/address/AccessOptions.hpp"

namespace kvl::object_model {

class BaseIterator {
public:
  BaseIterator(PyObject* owner, AccessFlags access) noexcept
      : m_owner(python::shared_py_object::borrow(owner)), m_access(access) {}
  BaseIterator(const BaseIterator&) = delete;
  BaseIterator& operator=(const BaseIterator&) = delete;
  virtual ~BaseIterator() = default;

  // A new reference to the next element; requires !isEnd().
  virtual python::shared_py_object next() = 0;
  // Re-positions the iterator after its collection changed.
  virtual void restore() = 0;
  virtual bool isEnd() = 0;

  void setRestoreFlag() noexcept { m_restore = true; }
  bool needsRestore() const noexcept { return m_restore; }

protected:
  // A pending restore, run before reading.
  void settle() {
    if (m_restore) {
      m_restore = false;
      restore();
    }
  }
  AccessFlags getAccess() const noexcept { return m_access; }

private:
  python::shared_py_object m_owner;
  AccessFlags m_access;
  bool m_restore = false;
};

}  // namespace kvl::object_model
