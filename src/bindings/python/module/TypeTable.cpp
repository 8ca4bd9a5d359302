// The 38 static types of `kovrel.types`, in the order of registration.
// Every one has the default type flags only: none can be subclassed. The six
// embedded view types also carry the garbage-collector flag. Creation from
// Python:
//   kEmpty    a new slot that only allocates an instance (no arguments read,
//             no initialiser run); the instance holds no engine object until
//             a module function or another type fills it;
//   kGeneric  the interpreter's generic new;
//   kNone     no new slot: the type cannot be called.
// Until the layer of a type lands, the type is a shell: its name, doc,
// flags and creation, over an object with no payload. The layer replaces the
// shell by its own type object, which typeObject() then hands out.
#include "bindings/python/module/TypeTable.hpp"

#include <array>
#include <string_view>

#include "bindings/python/collections/PyIndex.hpp"
#include "bindings/python/collections/PyList.hpp"
#include "bindings/python/collections/PyByteArray.hpp"
#include "bindings/python/collections/PySet.hpp"
#include "bindings/python/collections/PyWeakSet.hpp"
#include "bindings/python/collections/PyDict.hpp"
#include "bindings/python/collections/PyTuple.hpp"
#include "bindings/python/embedded/EmbeddedViews.hpp"
#include "bindings/python/iter/PyJoinIterable.hpp"
#include "bindings/python/iter/PyObjectIterable.hpp"
#include "bindings/python/module/PyEnum.hpp"
#include "bindings/python/module/SectionTypes.hpp"
#include "bindings/python/module/SnapshotType.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "bindings/python/types/ObjectIdType.hpp"
#include "bindings/python/types/ObjectTags.hpp"
#include "bindings/python/types/TagObjects.hpp"
#include "bindings/python/types/WeakRefTypes.hpp"

namespace kvl::python {

namespace {

// Decides what makeShell puts into tp_new. Its switch has no default branch, so a new value needs
// its own case there; without one, the types that use it would get no new slot.
enum class Creation { kEmpty, kGeneric, kNone };

// One row of the table below. The pointers go into the type object as they are, so they must
// outlive it, which string literals do. With a dotted name Python splits at the last dot:
// "kovrel.ListIterator" reports module "kovrel" and name "ListIterator", while plain "List"
// reports module "builtins". A null doc leaves __doc__ as None.
struct TypeRecord {
  const char* name;
  const char* doc;
  bool gc;
  Creation creation;
};

// clang-format off
const TypeRecord kTypes[kTypeCount] = {
    {"kovrel.ObjectId", "Type representing generic object ID in kovrel.", false, Creation::kGeneric},
    {"List", "kovrel indexed collection object", false, Creation::kEmpty},
    {"kovrel.ListIterator", "kovrel list iterator", false, Creation::kEmpty},
    {"Index", "kovrel indexing object", false, Creation::kEmpty},
    {"Set", "kovrel set collection object", false, Creation::kEmpty},
    {"kovrel.SetObjectIterator", "kovrel typed query object iterator", false, Creation::kEmpty},
    {"WeakSet", "kovrel weak-set collection object", false, Creation::kEmpty},
    {"kovrel.WeakSetObjectIterator", "kovrel weak-set object iterator", false, Creation::kEmpty},
    {"Tuple", "kovrel tuple", false, Creation::kEmpty},
    {"kovrel.TupleIterator", "kovrel tuple iterator", false, Creation::kEmpty},
    {"Dict", "kovrel dict collection object", false, Creation::kEmpty},
    {"kovrel.DictIterator", "kovrel dict iterator", false, Creation::kEmpty},
    {"kovrel.Tags", "kovrel tag manager object", false, Creation::kEmpty},
    {"kovrel.EmbeddedObject", "kovrel embedded immutable object view", true, Creation::kNone},
    {"kovrel.EmbeddedTuple", "kovrel embedded immutable tuple view", true, Creation::kNone},
    {"kovrel.EmbeddedSet", "kovrel embedded immutable set view", true, Creation::kNone},
    {"kovrel.EmbeddedSetIterator", "kovrel embedded immutable set iterator", true, Creation::kNone},
    {"kovrel.EmbeddedDict", "kovrel embedded immutable dict view", true, Creation::kNone},
    {"kovrel.EmbeddedDictIterator", "kovrel embedded immutable dict iterator", true, Creation::kNone},
    {"Snapshot", "kovrel state snapshot object", false, Creation::kEmpty},
    {"ObjectIterable", "kovrel object iterable", false, Creation::kEmpty},
    {"ObjectIterator", "kovrel object iterator", false, Creation::kEmpty},
    {"JoinIterable", "kovrel join iterable", false, Creation::kEmpty},
    {"JoinIterator", "kovrel join iterator", false, Creation::kEmpty},
    {"ByteArray", "kovrel bytearray", false, Creation::kEmpty},
    {"kovrel.Enum", "Enum object", false, Creation::kEmpty},
    {"kovrel.EnumValue", "Enum value object", false, Creation::kEmpty},
    {"kovrel.EnumValueRepr", "Enum value object", false, Creation::kEmpty},
    {"kovrel.ClassFields", "ClassFields object", false, Creation::kEmpty},
    {"kovrel.FieldDef", "FieldDef object", false, Creation::kEmpty},
    {"kovrel.Class", "kovrel memo class object", false, Creation::kNone},
    {"TagSet", nullptr, false, Creation::kGeneric},
    {"kovrel.AtomicContext", "kovrel atomic operation context", false, Creation::kEmpty},
    {"kovrel.Tag", nullptr, false, Creation::kEmpty},
    {"kovrel.CompositeTag", nullptr, false, Creation::kEmpty},
    {"kovrel.LockedContext", "kovrel locked operation context", false, Creation::kEmpty},
    {"kovrel.ReadOnlyContext", "kovrel read-only context", false, Creation::kEmpty},
    {"WeakProxy", nullptr, false, Creation::kGeneric},
};
// clang-format on

PyObject* newEmpty(PyTypeObject* type, PyObject*, PyObject*) { return type->tp_alloc(type, 0); }

// Frees only the memory. The types are static, so an instance holds no counted reference to its
// type and none is dropped here. A type whose instances own something needs its own dealloc in
// place of this one.
void deallocPlain(PyObject* self) { Py_TYPE(self)->tp_free(self); }

// The object leaves the collector's list before its memory goes; otherwise a collection could walk
// into a freed object. Untracking an object that is not tracked does no harm, so it does not
// matter how far its creation came.
void deallocGC(PyObject* self) {
  PyObject_GC_UnTrack(self);
  Py_TYPE(self)->tp_free(self);
}

// A type with the garbage-collector flag must have a traverse function, even when its instances
// refer to nothing. Returning 0 tells the collector to go on. Once instances hold Python objects,
// this has to be replaced by a function that visits them.
int traverseNothing(PyObject*, visitproc, void*) { return 0; }

// Builds the type by value and does not call PyType_Ready, so the result can still be changed and
// copied. Inherited slots, the base and the type's own type are filled in only when the type is
// made ready, which must happen before the first instance.
PyTypeObject makeShell(const TypeRecord& record) {
  // The object header as the interpreter's macro makes it; every other
  // field starts zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
  type.tp_name = record.name;
  // Room for the object header alone. A layer that adds a payload must raise this size, since
  // PyType_GenericAlloc takes the amount to allocate from it.
  type.tp_basicsize = sizeof(PyObject);
  type.tp_doc = record.doc;
  // Py_TPFLAGS_BASETYPE is left out, and that is what makes a Python class statement deriving from
  // the type fail with TypeError.
  type.tp_flags = Py_TPFLAGS_DEFAULT;
  if (record.gc) {
    type.tp_flags |= Py_TPFLAGS_HAVE_GC;
    type.tp_traverse = &traverseNothing;
    type.tp_dealloc = &deallocGC;
    // Must match the allocation: an object of a collected type has the collector's header in front
    // of it, so the block starts before the object pointer. PyObject_Free would be handed an
    // address inside the block.
    type.tp_free = PyObject_GC_Del;
  } else {
    type.tp_dealloc = &deallocPlain;
    type.tp_free = PyObject_Free;
  }
  // Serves both kinds: it reads the garbage-collector flag from the type, adds the collector's
  // header where needed and fills the instance with zeros. Pointer members of a payload therefore
  // start as null in an instance that nothing has filled yet.
  type.tp_alloc = PyType_GenericAlloc;
  switch (record.creation) {
    case Creation::kEmpty:
      type.tp_new = &newEmpty;
      break;
    case Creation::kGeneric:
      type.tp_new = PyType_GenericNew;
      break;
    case Creation::kNone:
      // tp_new stays null. For a static type directly below object, PyType_Ready does not inherit
      // object's new, so a call from Python raises TypeError and instances come from C++ only.
      break;
  }
  return type;
}

// The shells, complete when the library is loaded (before the module entry
// runs).
std::array<PyTypeObject, kTypeCount> g_shells = [] {
  // Built in a local array and then returned into g_shells. The compiler may build it in place but
  // need not, so a complete function should not keep the address of the shell it is given; the
  // lasting address is the one typeObject() returns.
  std::array<PyTypeObject, kTypeCount> shells{};
  // Each of the kTypeCount rows must be filled: a missing row would be zeroed by the language, and
  // its null name cannot be made into a string_view.
  for (std::size_t i = 0; i < kTypeCount; ++i) {
    shells[i] = makeShell(kTypes[i]);
    // The layers that have landed fill their shells in place.
    const std::string_view name = kTypes[i].name;
    // The names are compared whole, so "Set", "WeakSet" and "TagSet" do not meet, nor do
    // "kovrel.Tag" and "kovrel.Tags". A name changed in the table must be changed here as well;
    // otherwise no test matches and the type silently stays a bare shell. The names are all
    // different, so at most one test holds per row and the order of the tests is free.
    if (name == "List") completeListType(shells[i]);
    if (name == "kovrel.ListIterator") completeListIteratorType(shells[i]);
    if (name == "Index") completeIndexType(shells[i]);
    if (name == "ObjectIterable") completeObjectIterableType(shells[i]);
    if (name == "ObjectIterator") completeObjectIteratorType(shells[i]);
    if (name == "JoinIterable") completeJoinIterableType(shells[i]);
    if (name == "JoinIterator") completeJoinIteratorType(shells[i]);
    if (name == "kovrel.Tags") completeTagsType(shells[i]);
    if (name == "kovrel.Tag") completeTagType(shells[i]);
    if (name == "kovrel.CompositeTag") completeCompositeTagType(shells[i]);
    if (name == "TagSet") completeTagSetType(shells[i]);
    if (name == "kovrel.Enum") completeEnumType(shells[i]);
    if (name == "kovrel.EnumValue") completeEnumValueType(shells[i]);
    if (name == "kovrel.EnumValueRepr") completeEnumValueReprType(shells[i]);
    if (name == "kovrel.ObjectId") completeObjectIdType(shells[i]);
    if (name == "WeakProxy") completeWeakProxyType(shells[i]);
    if (name == "kovrel.Class") completeClassType(shells[i]);
    if (name == "kovrel.ClassFields") completeClassFieldsType(shells[i]);
    if (name == "kovrel.FieldDef") completeFieldDefType(shells[i]);
    if (name == "Tuple") completeTupleType(shells[i]);
    if (name == "kovrel.TupleIterator") completeTupleIteratorType(shells[i]);
    if (name == "ByteArray") completeByteArrayType(shells[i]);
    if (name == "Set") completeSetType(shells[i]);
    if (name == "kovrel.SetObjectIterator") completeSetIteratorType(shells[i]);
    if (name == "WeakSet") completeWeakSetType(shells[i]);
    if (name == "kovrel.WeakSetObjectIterator") completeWeakSetIteratorType(shells[i]);
    if (name == "Dict") completeDictType(shells[i]);
    if (name == "kovrel.DictIterator") completeDictIteratorType(shells[i]);
    if (name == "kovrel.EmbeddedObject") completeEmbeddedObjectType(shells[i]);
    if (name == "kovrel.EmbeddedTuple") completeEmbeddedTupleType(shells[i]);
    if (name == "kovrel.EmbeddedSet") completeEmbeddedSetType(shells[i]);
    if (name == "kovrel.EmbeddedSetIterator") completeEmbeddedSetIteratorType(shells[i]);
    if (name == "kovrel.EmbeddedDict") completeEmbeddedDictType(shells[i]);
    if (name == "kovrel.EmbeddedDictIterator") completeEmbeddedDictIteratorType(shells[i]);
    if (name == "kovrel.AtomicContext") completeAtomicContextType(shells[i]);
    if (name == "kovrel.LockedContext") completeLockedContextType(shells[i]);
    if (name == "kovrel.ReadOnlyContext") completeReadOnlyContextType(shells[i]);
    if (name == "Snapshot") completeSnapshotType(shells[i]);
  }
  return shells;
}();

}  // namespace

// The index is not checked, so it must be below kTypeCount. The pointer stays valid for the life
// of the library, because the array is static and never resized. Positions follow the rows of
// kTypes, so moving a row changes what an index means: 0 is "kovrel.ObjectId" and 37 is
// "WeakProxy".
PyTypeObject* typeObject(std::size_t index) noexcept { return &g_shells[index]; }

}  // namespace kvl::python
