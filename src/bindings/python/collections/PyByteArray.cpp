/*
 * Gives the Python type ByteArray its behaviour over the persistent byte array of the object
 * model: the slots, the method table and the module function that builds an array from bytes.
 * Reads go through readArray inside lockedEntry, which refreshes the prefix before the payload is
 * touched; changes go through guardedEntry, then the fixture lock, then modifyExt. Text methods
 * work on a bytes copy, and those that yield bytes come back through makeByteArray as a new array
 * in the current prefix. completeByteArrayType has to run first, because allocation, type checks
 * and the collection binding depend on the type pointer it stores.
 */
#include "bindings/python/collections/PyByteArray.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/TypeId.hpp"
#include "bindings/python/collections/CollectionObject.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/bytearray/ByteArray.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

using object_model::ByteArray;
using ByteArrayObject = CollectionObject<ByteArray>;

// Null until completeByteArrayType stores the caller's type object here. The wrap and extract
// templates take the address of this variable, not its value, so they see the pointer as it stands
// when they are called.
PyTypeObject* g_byteArrayType = nullptr;

// The payload without a refresh; throws for an object whose payload was not built. The mutators
// use it to reach the fixture they then lock, while reads go through readArray.
ByteArray& arrayOf(PyObject* self) { return ByteArrayObject::cast(self)->ext(); }

// The array's reading fixture, refreshed when due; the array itself.
ByteArray& readArray(PyObject* self) {
  // Called for its effects: it throws when the payload is unbuilt or the prefix closed, and
  // performs a pending refresh, so that the bytes read next are current. The payload sits in place
  // inside the object, so the reference returned below stays good across later refreshes.
  ByteArrayObject::cast(self)->readFixture();
  return arrayOf(self);
}

// False with ValueError set for an int that is no byte; other types pass
// on to the engine's own refusal.
bool checkByteValue(PyObject* value) {
  // PyLong_Check also accepts subclasses of int, so True passes as the byte 1.
  if (!PyLong_Check(value)) return true;
  int overflow = 0;
  // An int beyond 64 bits, such as 10**30, gives -1 here with overflow set and no Python error, so
  // it reaches the range test below instead of leaving as an OverflowError.
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  // A genuine -1 also returns -1, but with no error pending; it goes on to the range test and
  // becomes the ValueError.
  if (n == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || n < 0 || n > 255) {
    PyErr_SetString(PyExc_ValueError, "byte must be in range(0, 256)");
    return false;
  }
  return true;
}

// A new ByteArray of the fixture holding the bytes, in the language cache.
PyObject* makeByteArray(const swine_ptr<Fixture>& fixture, std::span<const std::byte> bytes) {
  // Declared before the object, so on a failure the half-made object is released while the lock is
  // still held. kvl_bytearray already holds a lock on the same fixture when it calls this, so the
  // two nest.
  const FixtureLock lock(fixture);
  shared_py_object object(ByteArrayObject_new());
  if (!object) return nullptr;
  fixture->onUpdated();
  // Until this call the object is an empty shell whose deallocation destroys no payload; construct
  // marks it filled once the engine array exists.
  const ByteArray& built = ByteArrayObject::cast(object.get())->construct(fixture, bytes, AccessFlags{});
  fixture->onUpdated();
  // Has to follow construct, since the address exists from then on. Under this entry a later load
  // of the stored array can find the same Python object.
  fixture->getLangCacheView().add(built.getAddress(), object.get());
  return object.steal();
}

// A view into the bytes object, not a copy: the caller keeps that object alive while the span is
// used. The macros check no type, so callers test PyBytes_Check first.
std::span<const std::byte> bytesOf(PyObject* bytes) {
  return {reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(bytes)),
          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

// A bytes object holding a copy of the array.
shared_py_object copyOf(PyObject* self) {
  const ByteArray& array = readArray(self);
  const std::uint64_t size = array.size();
  // A null source asks for an uninitialised buffer of that size. Writing into it on the next line
  // is allowed because nobody else has seen the new object yet. If allocation fails, the null
  // result is returned with the Python error pending.
  shared_py_object copy(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (copy) array.copyTo(reinterpret_cast<std::byte*>(PyBytes_AS_STRING(copy.get())), 0, size);
  return copy;
}

// The interpreter also calls this to resolve negative indexes: with 5 bytes, b[-1] reaches the
// item slots as 4.
Py_ssize_t byteArrayLength(PyObject* self) {
  return lockedEntry([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(readArray(self).size()); });
}

// The size is read afresh on every call, so a loop over the array follows changes made between two
// steps.
PyObject* byteArrayItem(PyObject* self, Py_ssize_t index) {
  return lockedEntry([&]() -> PyObject* {
    const ByteArray& array = readArray(self);
    // Anything negative still here is past the end as well.
    const auto at = static_cast<std::uint64_t>(index);
    // With 5 bytes, b[-7] arrives as -2 and turns into 18446744073709551614, which this one
    // comparison rejects together with ordinary indexes past the end. The error text shows that
    // unsigned number.
    if (at >= array.size()) {
      PyErr_Format(PyExc_IndexError, "Index out of range: %llu", static_cast<unsigned long long>(at));
      return nullptr;
    }
    return PyLong_FromLong(array.at(at));
  });
}

// Serves both assignment and deletion: the interpreter passes a null value for del, which is
// turned away before any lock is taken.
int byteArraySetItem(PyObject* self, Py_ssize_t index, PyObject* value) {
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "ByteArray object doesn't support item deletion");
    return -1;
  }
  return guardedEntry([&]() -> int {
    // Held in a local because the lock below works on this fixture until the call ends.
    const swine_ptr<Fixture> fixture = arrayOf(self).getFixture();
    const FixtureLock lock(fixture);
    // Tested before modifyExt, so an int outside the byte range is refused without registering the
    // array with an atomic section. A value that is no int passes here and is refused by setItem.
    if (!checkByteValue(value)) return -1;
    // No bounds check on this side: a negative index becomes a huge unsigned one, and the engine
    // refuses it like any position past the end.
    ByteArrayObject::cast(self)->modifyExt().setItem(static_cast<std::uint64_t>(index), value);
    return 0;
  });
}

PyObject* byteArrayRichCompare(PyObject* self, PyObject* other, int op) {
  // Needs no lock, as it looks at nothing but the type pointer. After NotImplemented from both
  // sides the interpreter falls back to identity, so == with a bytes object gives False and !=
  // gives True.
  if ((op != Py_EQ && op != Py_NE) || !ByteArrayObject_Check(other)) Py_RETURN_NOTIMPLEMENTED;
  return lockedEntry([&]() -> PyObject* {
    // Both arrays are refreshed, each through its own fixture, since they may belong to different
    // prefixes.
    const bool equal = readArray(self).equals(readArray(other));
    // One comparison serves both operators: for != with equal contents it is false == true, giving
    // False, and with different contents false == false, giving True.
    return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
  });
}

// The ordinary lookup, with the text of a failed one replaced. Errors other than AttributeError
// pass through untouched.
PyObject* byteArrayGetAttr(PyObject* self, PyObject* name) {
  PyObject* result = PyObject_GenericGetAttr(self, name);
  if (!result && PyUnicode_Check(name) && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_AttributeError, "ByteArray object has no attribute '%U'", name);
  }
  return result;
}

PyObject* byteArrayAppend(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "append() takes exactly one argument");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = arrayOf(self).getFixture();
    const FixtureLock lock(fixture);
    // The same order as in assignment: the lock first, so a prefix that refuses changes reports
    // that before the value is looked at, then the value, then modifyExt.
    if (!checkByteValue(args[0])) return nullptr;
    ByteArrayObject::cast(self)->modifyExt().append(args[0]);
    Py_RETURN_NONE;
  });
}

PyObject* byteArrayExtend(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "extend() takes one argument.");
    return nullptr;
  }
  // Obtained before the guard and the fixture lock are taken, so an argument that cannot be
  // iterated fails without touching the array. The items themselves are drawn later, under both.
  const shared_py_object items(PyObject_GetIter(args[0]));
  if (!items) {
    // Replaces whatever error PyObject_GetIter raised, including one from the argument's own
    // __iter__.
    PyErr_SetString(PyExc_TypeError, "extend() argument must be iterable.");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = arrayOf(self).getFixture();
    const FixtureLock lock(fixture);
    // Registered once for the whole call and before the first item is drawn, so an empty iterable
    // counts as a change too. The reference holds for the whole loop because the payload lives
    // inside the object.
    ByteArray& array = ByteArrayObject::cast(self)->modifyExt();
    // An item that is no byte ends the call; those before it stay.
    while (const shared_py_object item{PyIter_Next(items.get())}) {
      // extend([1, 2, 300]) therefore appends 1 and 2 and then raises the ValueError.
      if (!checkByteValue(item.get())) return nullptr;
      array.append(item.get());
    }
    // PyIter_Next returns null both at the end and when the iterator raised; the pending error
    // tells the two apart. Items appended before such an error stay.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* byteArrayInsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "insert() takes exactly two argument");
    return nullptr;
  }
  // PyLong_AsInt alone would also take objects with __index__; this test limits the position to
  // real ints.
  if (!PyLong_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "insert() takes an integer as first argument");
    return nullptr;
  }
  // A position that does not fit a C int raises OverflowError here, before any lock. As -1 is also
  // a valid position, the pending error decides on the next line.
  const int position = PyLong_AsInt(args[0]);
  if (position == -1 && PyErr_Occurred()) return nullptr;
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = arrayOf(self).getFixture();
    const FixtureLock lock(fixture);
    if (!checkByteValue(args[1])) return nullptr;
    ByteArray& array = ByteArrayObject::cast(self)->modifyExt();
    // A negative position counts from the end once; still negative, it is
    // out of range as a large unsigned one.
    std::int64_t at = position;
    // With 5 bytes, -2 becomes 3 and the value goes before the byte at 3; -7 becomes -2, which the
    // cast below turns into a huge position that the engine refuses. The size is read under the
    // fixture lock, so it still holds when insert runs.
    if (at < 0) at += static_cast<std::int64_t>(array.size());
    array.insert(static_cast<std::uint64_t>(at), args[1]);
    Py_RETURN_NONE;
  });
}

PyObject* byteArrayCount(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "count() takes exactly one argument");
    return nullptr;
  }
  PyObject* value = args[0];
  return lockedEntry([&]() -> PyObject* {
    const ByteArray& array = readArray(self);
    if (PyLong_Check(value)) {
      // Must precede the narrowing cast below: without it 300 would be cut to 44 and the wrong
      // byte counted.
      if (!checkByteValue(value)) return nullptr;
      return PyLong_FromUnsignedLongLong(array.countByte(static_cast<std::uint8_t>(PyLong_AsLong(value))));
    }
    if (PyBytes_Check(value)) {
      // The span points into the caller's argument, which stays alive for the duration of the
      // call.
      const std::span<const std::byte> pattern = bytesOf(value);
      return PyLong_FromUnsignedLongLong(array.countBytes(pattern.data(), pattern.size()));
    }
    // The pattern array is refreshed through its own fixture as well, so a closed or unbuilt
    // pattern raises instead of being counted.
    if (ByteArrayObject_Check(value)) return PyLong_FromUnsignedLongLong(array.countArray(readArray(value)));
    PyErr_SetString(PyExc_TypeError, "count() takes an integer, bytearray or bytes as argument");
    return nullptr;
  });
}

// --- forwarded methods of bytes -------------------------------------------

struct Forwarder {
  // Used twice: as the method's name on ByteArray and as the attribute looked up on the bytes
  // copy, so it has to be a method that bytes has.
  const char* name;
  // The bytes result becomes a new ByteArray (else it is returned as is).
  bool makesArray;
  // The method table keeps this pointer rather than a copy, so the text needs static lifetime, as
  // a string literal has.
  const char* doc;
};

// clang-format off
constexpr Forwarder kForwarders[] = {
    {"capitalize", true,
     "Capitalize ByteArray"},
    {"removeprefix", true,
     "Remove prefix from ByteArray"},
    {"removesuffix", true,
     "Remove suffix from ByteArray"},
    {"decode", false,
     "Return a string decoded from the ByteArray.                                   The bytes in the ByteArray are decoded into characters using the given encoding.                                   Errors are handled according to the errors argument.                                   The encoding defaults to 'utf-8'.                                   The errors argument defaults to 'strict'.                                   Returns a string."},
    {"endswith", false,
     "Return True if ByteArray ends with the specified suffix, False otherwise.                                     With optional start, test beginning at that position.                                     With optional end, stop comparing at that position.                                     suffix can also be a tuple of suffixes to look for."},
    {"find", false,
     "Return the lowest index in the ByteArray where substring sub is found, such that sub is contained within s[start:end].                                 Optional arguments start and end are interpreted as in slice notation.                                 Return -1 on failure."},
    {"index", false,
     "Return the lowest index in the ByteArray where substring sub is found, such that sub is contained within s[start:end].                                  Optional arguments start and end are interpreted as in slice notation.                                  Return -1 on failure."},
    {"join", true,
     "Return a string which is the concatenation of the strings in the sequence seq.                                The separator between elements is the string providing this method.                                The sequence seq must be of type list, tuple, or set.                                If seq is a list, tuple or set, the elements must be strings.                                If the elements are not strings, this method raises a TypeError."},
    {"partition", false,
     "Return a 3-tuple containing the part before the first occurrence of separator, the separator itself, and the part after it.                                       If the separator is not found, return a 3-tuple containing the string itself, followed by two empty strings."},
    {"replace", true,
     "Return a copy of the string with all occurrences of substring old replaced by new.                                    If the optional argument count is given, only the first count occurrences are replaced."},
    {"rfind", false,
     "Return the highest index in the ByteArray where substring sub is found, such that sub is contained within s[start:end].                                   Optional arguments start and end are interpreted as in slice notation. Return -1 on failure."},
    {"rindex", false,
     "Return the highest index in the ByteArray where substring sub is found, such that sub is contained within s[start:end].                                   Optional arguments start and end are interpreted as in slice notation. Return -1 on failure."},
    {"rpartition", false,
     "Return a 3-tuple containing the part before the separator, the separator itself, and the part after it.                                       If the separator is not found, return a 3-tuple containing two empty strings followed by the string itself."},
    {"startswith", false,
     "Return True if ByteArray starts with str, False otherwise"},
    {"translate", true,
     "Return a copy of the string in which each character has been mapped through the given translation table.                                      The table must implement lookup/indexing via __getitem__(), for instance a dictionary or list,                                      mapping Unicode ordinals to Unicode ordinals, strings, or None.                                      Unmapped characters are left untouched. Characters mapped to None are deleted."},
    {"center", true,
     "Return a centered string of length width. Padding is done using the specified fill character (default is a space)."},
    {"ljust", true,
     "Return a left-justified string of length width. Padding is done using the specified fill character (default is a space)."},
    {"lstrip", true,
     "Return a copy of the string with leading whitespace removed."},
    {"rjust", true,
     "Return a right-justified string of length width. Padding is done using the specified fill character (default is a space)."},
    {"rstrip", true,
     "Return a copy of the string with trailing whitespace removed."},
    {"split", false,
     "Return a list of the words in the string, using sep as the delimiter string."},
    {"strip", true,
     "Return a copy of the string with leading and trailing whitespace removed."},
    {"expandtabs", true,
     "Return a copy where all ASCII tab characters are replaced by one or more ASCII spaces"},
    {"isalnum", false,
     "Return True if all characters in the string are alphanumeric and there is at least one character, False otherwise."},
    {"isalpha", false,
     "Return True if all characters in the string are alphabetic and there is at least one character, False otherwise."},
    {"isascii", false,
     "Return True if all characters in the string are ASCII, False otherwise."},
    {"isdigit", false,
     "Return True if all characters in the string are digits and there is at least one character, False otherwise."},
    {"islower", false,
     "Return True if all cased characters in the string are lowercase and there is at least one cased character, False otherwise."},
    {"isspace", false,
     "Return True if there are only whitespace characters in the string and there is at least one character, False otherwise."},
    {"istitle", false,
     "Return True if the string is a titlecased string and there is at least one character, for example uppercase characters may only follow uncased characters and lowercase characters only cased ones. Return False otherwise."},
    {"isupper", false,
     "Return True if all cased characters in the string are uppercase and there is at least one cased character, False otherwise."},
    {"lower", true,
     "Return a copy of the string converted to lowercase."},
    {"splitlines", false,
     "Return a list of the lines in the string, breaking at line boundaries."},
    {"swapcase", true,
     "Return a copy of the string with uppercase characters converted to lowercase and vice versa."},
    {"title", true,
     "Return a version of the string where each word is titlecased."},
    {"upper", true,
     "Return a copy of the string converted to uppercase."},
    {"zfill", true,
     "Return a copy of the string left filled with ASCII '0' digits to make a string of length width."},
};
// clang-format on

constexpr std::size_t kForwarderCount = sizeof(kForwarders) / sizeof(kForwarders[0]);

// A C method receives no data about its table row, so the row number is a template argument and
// every row gets a function of its own. The array is copied into bytes, the method of that name is
// called on the copy, and the result is wrapped where the row asks for it.
template <std::size_t I>
PyObject* forward(PyObject* self, PyObject* args, PyObject* kwargs) {
  constexpr Forwarder forwarder = kForwarders[I];
  const auto call = [&]() -> PyObject* {
    shared_py_object method;
    {
      // Our reference to the copy ends with this block; the bound method holds its own, which
      // keeps the bytes alive through the call below. Working on a copy also means that Python
      // code run by the call cannot alter the bytes being searched.
      const shared_py_object copy = copyOf(self);
      if (!copy) return nullptr;
      method = shared_py_object(PyObject_GetAttrString(copy.get(), forwarder.name));
    }
    if (!method) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "ByteArray object has no attribute '%s'", forwarder.name);
      }
      return nullptr;
    }
    // The arguments pass through unconverted, so a ByteArray among them reaches the bytes method
    // as a ByteArray. kwargs is null when the call has no keywords, which PyObject_Call accepts.
    shared_py_object result(PyObject_Call(method.get(), args, kwargs));
    // Covers three cases: a failed call, where null goes back with its error pending; a row that
    // returns results unchanged, such as the tuple of partition; and a result that is not bytes.
    if (!result || !forwarder.makesArray || !PyBytes_Check(result.get())) return result.steal();
    // result owns the bytes behind the span and outlives the call, so the array is built from live
    // memory.
    return makeByteArray(PyWorkspace::getWorkspace().getCurrentFixture(), bytesOf(result.get()));
  };
  // Making an array is a change of the current prefix: under the mutation
  // guard, as every maker.
  if constexpr (forwarder.makesArray) return guardedEntry(call);
  // Chosen per row at compile time: find and decode end up here and only read, while upper and
  // strip take the guarded path above.
  return lockedEntry(call);
}

// The flags beside each entry tell the interpreter which signature to cast back to, so they must
// match the function: METH_FASTCALL for an argument array with its count, METH_VARARGS with
// METH_KEYWORDS for a tuple and a dict. The step through void (*)() keeps the compiler from
// warning about mismatched function types.
template <typename F>
PyCFunction asMethod(F* function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// append, extend, insert, the forwarders in table order, count, the end.
template <std::size_t... I>
std::array<PyMethodDef, kForwarderCount + 5> makeMethods(std::index_sequence<I...>) {
  // The five beyond the forwarders are append, extend, insert, count and the null entry that ends
  // the table, so 37 forwarders make 42 entries. A further method written here needs that number
  // raised in the return type and in g_methods alike.
  return {{
      {"append", asMethod(&byteArrayAppend), METH_FASTCALL, "Append an item to the container."},
      {"extend", asMethod(&byteArrayExtend), METH_FASTCALL,
       "Add the elements of a any iterable, to the end of the current BytesArray."},
      {"insert", asMethod(&byteArrayInsert), METH_FASTCALL, "Insert the elements to position in ByteArray"},
      {kForwarders[I].name, asMethod(&forward<I>), METH_VARARGS | METH_KEYWORDS, kForwarders[I].doc}...,
      {"count", asMethod(&byteArrayCount), METH_FASTCALL, "Count occurences of byte in ByteArray"},
      {nullptr, nullptr, 0, nullptr},
  }};
}

// Has static lifetime because the type and its method objects keep pointers into it, and is not
// const because tp_methods takes a mutable pointer.
std::array<PyMethodDef, kForwarderCount + 5> g_methods = makeMethods(std::make_index_sequence<kForwarderCount>());

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// Slots not named here stay null, which has visible effects: without sq_contains, the in operator
// walks the items through sq_item, and without sq_concat the type offers no + of its own.
PySequenceMethods g_sequence = [] {
  PySequenceMethods methods{};
  methods.sq_length = &byteArrayLength;
  methods.sq_item = &byteArrayItem;
  methods.sq_ass_item = &byteArraySetItem;
  return methods;
}();
#pragma GCC diagnostic pop

}  // namespace

// Must run before the type is made ready, since that step builds the type's attributes from these
// slots and methods. The type object is kept by address and has to outlive its instances.
void completeByteArrayType(PyTypeObject& type) {
  g_byteArrayType = &type;
  // Covers the object header, the payload held in place and the filled flag, so tp_alloc reserves
  // room for an engine array that construct builds later.
  type.tp_basicsize = sizeof(ByteArrayObject);
  type.tp_new = &ByteArrayObject::tpNew;
  type.tp_dealloc = &ByteArrayObject::dealloc;
  type.tp_as_sequence = &g_sequence;
  // tp_hash is left unset here: a type that defines its own comparison does not inherit object's
  // hash, so arrays cannot serve as keys of a built-in dict.
  type.tp_richcompare = &byteArrayRichCompare;
  type.tp_getattro = &byteArrayGetAttr;
  type.tp_methods = g_methods.data();
}

// Needs completeByteArrayType to have run, because registerType below receives the pointer's
// current value. The binding links the engine's storage class with this type in both directions:
// wrap turns a stored address into a Python object, extract gives the payload back.
void installByteArrayType() {
  object_model::CollectionBinding binding;
  binding.wrap = &ByteArrayObject::wrap<&g_byteArrayType>;
  binding.extract = &ByteArrayObject::extract<&g_byteArrayType>;
  object_model::setCollectionBinding(object_model::StorageClass::BYTES_ARRAY, binding);
  PyTypeManager::get().registerType(bindings::TypeId::KVL_BYTES_ARRAY, g_byteArrayType);
}

// Gives back an unfilled shell; makeByteArray is the caller here that builds the payload. Null
// with the Python error set when allocation fails.
PyObject* ByteArrayObject_new() { return ByteArrayObject::allocate(g_byteArrayType); }

// Accepts null and answers false for it. Before the type is completed the stored pointer is null
// too, so no object matches.
bool ByteArrayObject_Check(PyObject* object) noexcept { return object && Py_TYPE(object) == g_byteArrayType; }

// The fixture is fetched and locked before the argument's type is looked at, so a prefix that
// refuses changes reports that first, even for a wrong argument. The argument must be a bytes
// object, in spite of the error text.
PyObject* kvl_bytearray(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 1) {
    PyErr_SetString(PyExc_TypeError, "make_bytearray() takes exacly 1 arguments");
    return nullptr;
  }
  return guardedEntry([&]() -> PyObject* {
    const swine_ptr<Fixture> fixture = PyWorkspace::getWorkspace().getCurrentFixture();
    const FixtureLock lock(fixture);
    if (!PyBytes_Check(args[0])) {
      PyErr_SetString(PyExc_TypeError, "bytearray() argument needs to be bytearray");
      return nullptr;
    }
    return makeByteArray(fixture, bytesOf(args[0]));
  });
}

}  // namespace kvl::python
