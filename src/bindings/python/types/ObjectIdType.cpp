/*
 * Gives the type object it is handed a payload of one ObjectId and the slots that work on it, and
 * keeps that type's address in a single global. Until completeObjectIdType has stored the address,
 * ObjectIdObject_new fails and ObjectIdObject_Check is false for everything. Values from Python
 * pass through readUnsigned before init touches the payload, and reduce hands out the same three
 * numbers, so a pickled id is rebuilt through init.
 */
#include "bindings/python/types/ObjectIdType.hpp"

#include <cstdint>

#include "bindings/python/PyToolkit.hpp"

namespace kvl::python {

namespace {

PyTypeObject* g_type = nullptr;

constexpr const char* kArgumentsError =
    "ObjectId takes three ints: prefix UUID and unique address (0 to 2**64-1), storage class (0 to 255)";

// One argument as an unsigned number no greater than max; false with a
// TypeError set otherwise (an overflow is reported the same way, so that a
// caller sees one kind of error for every bad argument).
bool readUnsigned(PyObject* arg, std::uint64_t max, std::uint64_t& value) {
  if (!PyLong_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, kArgumentsError);
    return false;
  }
  const unsigned long long read = PyLong_AsUnsignedLongLong(arg);
  // The error value -1, cast to unsigned, is also 2**64-1, a valid UUID or address, so only a
  // pending Python error tells a failed read from that value. A storage class of 256 reads without
  // error and is caught by max.
  if ((read == static_cast<unsigned long long>(-1) && PyErr_Occurred()) || read > max) {
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, kArgumentsError);
    return false;
  }
  value = read;
  return true;
}

int init(PyObject* self, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) != 3 || (kwargs && PyDict_GET_SIZE(kwargs) != 0)) {
    PyErr_SetString(PyExc_TypeError, kArgumentsError);
    return -1;
  }
  // All three are read into locals first, so a bad third argument cannot leave a half-written id.
  std::uint64_t uuid = 0, address = 0, storageClass = 0;
  if (!readUnsigned(PyTuple_GET_ITEM(args, 0), UINT64_MAX, uuid) ||
      !readUnsigned(PyTuple_GET_ITEM(args, 1), UINT64_MAX, address) ||
      !readUnsigned(PyTuple_GET_ITEM(args, 2), UINT8_MAX, storageClass)) {
    return -1;
  }
  reinterpret_cast<ObjectIdObject*>(self)->id =
      object_model::ObjectId{uuid, address, static_cast<std::uint8_t>(storageClass)};
  return 0;
}

const object_model::ObjectId& idOf(PyObject* self) { return reinterpret_cast<ObjectIdObject*>(self)->id; }

PyObject* repr(PyObject* self) {
  char text[object_model::ObjectId::kTextBufferSize];
  std::size_t length = 0;
  {
    // Only the text conversion holds the lock; the Python string is made from the local buffer
    // after its release.
    const ApiLockGuard lock = PyToolkit::lockApi();
    length = idOf(self).toBase32(text);
  }
  return PyUnicode_FromStringAndSize(text, static_cast<Py_ssize_t>(length));
}

PyObject* richCompare(PyObject* left, PyObject* right, int op) {
  // Raising, rather than returning NotImplemented, stops Python from falling back to identity for
  // ==.
  if (!ObjectIdObject_Check(left) || !ObjectIdObject_Check(right)) {
    PyErr_SetString(PyExc_TypeError, "Invalid object type");
    return nullptr;
  }
  const auto order = idOf(left) <=> idOf(right);
  Py_RETURN_RICHCOMPARE(order, 0, op);
}

PyObject* reduce(PyObject* self, PyObject*) {
  const object_model::ObjectId& id = idOf(self);
  // The casts match K and I, which read exactly these widths from the variable arguments.
  return Py_BuildValue("O(KKI)", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                       static_cast<unsigned long long>(id.m_prefix_uuid),
                       static_cast<unsigned long long>(id.m_unique_address),
                       static_cast<unsigned int>(id.m_storage_class));
}

PyMethodDef g_methods[] = {
    {"__reduce__", &reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void completeObjectIdType(PyTypeObject& type) {
  type.tp_basicsize = sizeof(ObjectIdObject);
  type.tp_init = &init;
  type.tp_repr = &repr;
  type.tp_str = &repr;
  type.tp_richcompare = &richCompare;
  type.tp_hash = PyObject_HashNotImplemented;
  type.tp_methods = g_methods;
  g_type = &type;
}

PyTypeObject* objectIdType() noexcept { return g_type; }

PyObject* ObjectIdObject_new(const object_model::ObjectId& id) {
  if (!g_type) {
    PyErr_SetString(PyExc_RuntimeError, "kovrel.ObjectId type not ready");
    return nullptr;
  }
  // tp_alloc does not run tp_init, so the id is assigned directly below.
  PyObject* object = g_type->tp_alloc(g_type, 0);
  if (!object) return nullptr;
  reinterpret_cast<ObjectIdObject*>(object)->id = id;
  return object;
}

bool ObjectIdObject_Check(PyObject* object) noexcept { return g_type && object && Py_IS_TYPE(object, g_type); }

}  // namespace kvl::python
