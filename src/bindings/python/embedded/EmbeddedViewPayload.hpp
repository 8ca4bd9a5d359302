// What the view types of this directory share (not for other layers): the
// payloads, and the bytes of a view taken from its root's CURRENT mapping.
//
// Invariant: a payload holds an offset from the first byte of its root's
// record and a length, never a pointer into the mapping; the bytes are
// found again at each access (viewBytes), checked to lie inside the record.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {
class Class;
class ImmutableObject;
}  // namespace kvl::object_model

namespace kvl::python {

struct ObjectViewPayload {
  PyObject* root;        // counted: the written immutable memo object
  std::uint64_t offset;  // of the child's field map from the root's record
  std::uint64_t length;  // of the field map
  std::shared_ptr<object_model::Class> cls;
};
struct ObjectView {
  PyObject_HEAD
  ObjectViewPayload payload;
};

struct RootImage {
  object_model::ImmutableObject* host;
  const std::byte* record;
  const std::byte* end;
};
struct ViewBytes {
  const std::byte* at;
  const std::byte* end;
};

// The root's record as mapped now; InternalException "Embedded view root is
// no longer accessible" / "Embedded view root is not written".
RootImage rootImage(PyObject* root);
// [offset, offset + length) of the root's record; InternalException
// "Embedded view lies outside its root's image" when it does not fit.
ViewBytes viewBytes(PyObject* root, std::uint64_t offset, std::uint64_t length);
// The offset of `at` (length bytes) in the root's record, checked as above.
std::uint64_t offsetInRoot(PyObject* root, const std::byte* at, std::uint64_t length);
// The root's fixture, refreshed when a refresh is pending.
swine_ptr<Fixture> rootFixture(PyObject* root);

PyTypeObject& embeddedObjectType();

using ObjectViewMaker = PyObject* (*)(const swine_ptr<Fixture>& fixture, PyObject* root, const std::byte* at,
                                      std::uint64_t length);
// Installs the engine's makers of container views, and `object` for
// embedded objects.
void installEmbeddedContainerMakers(ObjectViewMaker object);

}  // namespace kvl::python
