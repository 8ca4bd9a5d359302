// The functions that name objects and say what a workspace holds: uuid,
// _get_memo_classes, _get_prefixes and _get_prefix_of.
//
// Id texts (uuid): a memo object's is the text of (its prefix UUID, its
// unique address, OBJECT_REF), the one fetch takes back; a query's is its
// query UUID (52 characters); an expired reference's names the object it
// referred to.
#include <Python.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/MemoObjects.hpp"
#include "bindings/python/module/ObjectFunctions.hpp"
#include "bindings/python/module/PyEnum.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/ObjectId.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureCatalog.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::ObjectId;
using object_model::StorageClass;

PyObject* idText(std::uint64_t prefixUUID, std::uint64_t uniqueAddress) {
  const ObjectId id{prefixUUID, uniqueAddress, static_cast<std::uint8_t>(StorageClass::OBJECT_REF)};
  char text[ObjectId::kTextBufferSize];
  const std::size_t length = id.toBase32(text);
  return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
}

// The id text of a written memo object (mutable or immutable).
PyObject* memoIdText(PyObject* object) {
  std::uint64_t uuid = 0;
  std::uint64_t uniqueAddress = 0;
  if (isMutableMemoObject(object)) {
    object_model::Object* payload = liveMemoPayload(object);
    if (!payload) return nullptr;
    if (payload->isMaterialized()) {
      uuid = payload->getFixture()->getUUID();
      uniqueAddress = payload->getUniqueAddress();
    }
  } else {
    object_model::ImmutableObject* payload = liveImmutablePayload(object);
    if (!payload) return nullptr;
    uniqueAddress = payload->getUniqueAddress();
    if (uniqueAddress != 0) uuid = payload->getFixture()->getUUID();
  }
  if (uniqueAddress == 0) THROWF(InputException) << "Cannot get UUID of an uninitialized object";
  return idText(uuid, uniqueAddress);
}

}  // namespace

PyObject* kvl_uuid(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "Invalid number of arguments");
    return nullptr;
  }
  PyObject* object = args[0];
  if (isMemoObject(object)) {
    // Written first, as materialized does (an object inside its own
    // __init__ has no address yet); an intern duplicate names the stored
    // instance it stands for.
    const shared_py_object written(kvl_materialized(nullptr, args, 1));
    if (!written) return nullptr;
    return lockedEntry([&]() -> PyObject* { return memoIdText(written.get()); });
  }
  return lockedEntry([&]() -> PyObject* {
    const bindings::TypeId id = PyTypeManager::get().getTypeId(object);
    switch (id) {
      case bindings::TypeId::OBJECT_ITERABLE: {
        const std::string text = PyObjectIterable::cast(object)->ext()->getUUID();
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
      }
      case bindings::TypeId::KVL_MEMO_EXPIRED_REF: {
        const auto* expired = reinterpret_cast<MemoExpiredRefObject*>(object);
        return idText(expired->prefixUUID, expired->uniqueAddress);
      }
      default:
        THROWF(InputException) << "Unable to generate UUID for: " << Py_TYPE(object)->tp_name << " type";
    }
    return nullptr;
  });
}

}  // namespace kvl::python
