#include "object_model/collection/ItemValues.hpp"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "object_model/collection/CollectionKinds.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/tuple/Tuple.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/StoredText.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

using python::PyToolkit;
using python::PyTypeManager;
using python::shared_py_object;

o_typed_item makeItemMember(const swine_ptr<Fixture>& fixture, PyObject* value, AccessFlags access) {
  const TypeId id = PyTypeManager::get().getTypeId(value);
  const StorageClass storageClass = getMemberStorageClass(id, false, fixture, value);
  fixture->onUpdated();
  return createMember<o_typed_item>(fixture, id, value, storageClass, access);
}

void releaseItemMember(const swine_ptr<Fixture>& fixture, const o_typed_item& item) {
  unrefMember(fixture, static_cast<StorageClass>(item.storageClass()), item.value());
}

shared_py_object loadItem(const swine_ptr<Fixture>& fixture, const o_typed_item& item, AccessFlags access) {
  return shared_py_object(
      unloadMember(fixture, static_cast<StorageClass>(item.storageClass()), item.value(), 0, access));
}

shared_py_object importItem(const swine_ptr<Fixture>& fixture, PyObject* value) {
  if (PyTypeManager::get().tryGetTypeId(value) != TypeId::KVL_TUPLE) return shared_py_object::borrow(value);
  const CollectionBinding& binding = getCollectionBinding(StorageClass::KVL_TUPLE);
  const auto* tuple = binding.extract ? static_cast<const Tuple*>(binding.extract(value)) : nullptr;
  if (!tuple || tuple->getFixture()->getUUID() == fixture->getUUID()) return shared_py_object::borrow(value);
  const std::uint64_t n = tuple->size();
  shared_py_object copy(PyTuple_New(static_cast<Py_ssize_t>(n)));
  if (!copy) PyToolkit::throwErrorWithPyErrorCheck("Unable to copy a tuple: ", "no tuple");
  for (std::uint64_t i = 0; i < n; ++i) {
    const shared_py_object item = tuple->getItem(i);
    PyTuple_SET_ITEM(copy.get(), static_cast<Py_ssize_t>(i), importItem(fixture, item.get()).steal());
  }
  return copy;
}

ItemMatcher::ItemMatcher(const swine_ptr<Fixture>& fixture, PyObject* value, AccessFlags access)
    : m_fixture(fixture), m_value(value), m_access(access) {
  // The usual probes (a set's or dict's keys are mostly ints and strs) are known by
  // their exact type without the type table's lookup.
  const auto id = PyLong_CheckExact(value) ? std::optional<TypeId>(TypeId::INTEGER)
                  : PyUnicode_CheckExact(value) ? std::optional<TypeId>(TypeId::STRING)
                  : value == Py_None      ? std::optional<TypeId>(TypeId::NONE)
                                          : PyTypeManager::get().tryGetTypeId(value);
  if (!id) return;
  if (*id == TypeId::STRING && PyUnicode_CheckExact(value)) {
    // A str that cannot be encoded (a lone surrogate) is compared the slow
    // way, where it fails as it did.
    m_utf8 = PyUnicode_AsUTF8AndSize(value, &m_utf8_size);
    if (!m_utf8) PyErr_Clear();
    return;
  }
  switch (*id) {
    case TypeId::NONE:
      m_probe = o_typed_item(toInt(StorageClass::NONE), 0);
      m_has_probe = true;
      break;
    case TypeId::BOOLEAN:
      m_probe = o_typed_item(toInt(StorageClass::BOOLEAN), value == Py_True ? 2 : 1);
      m_has_probe = true;
      break;
    case TypeId::INTEGER: {
      int overflow = 0;
      const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
      if (n == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        break;
      }
      if (overflow) break;
      m_probe = o_typed_item(toInt(StorageClass::INT64), static_cast<std::uint64_t>(n));
      m_has_probe = true;
      break;
    }
    default:
      break;
  }
}

bool ItemMatcher::matches(const o_typed_item& item) const {
  if (m_has_probe && m_probe == item) return true;
  if (m_utf8 && item.storageClass() == toInt(StorageClass::STRING_REF)) {
    // Stored strs are valid UTF-8 (they were encoded so): equal bytes are
    // equal strs, and no other bytes are.
    MemLock lock;
    return readStringRecord(*m_fixture, item.value(), lock) ==
           std::string_view(m_utf8, static_cast<std::size_t>(m_utf8_size));
  }
  const shared_py_object loaded = loadItem(m_fixture, item, m_access);
  return loaded.get() == m_value || PyToolkit::compare(loaded.get(), m_value);
}

int compareStoredStr(Memspace& memspace, const o_typed_item& member, PyObject* value, StringRecordPages* pages) {
  if (member.storageClass() != toInt(StorageClass::STRING_REF) || !PyUnicode_CheckExact(value)) return -1;
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (!utf8) {
    PyErr_Clear();
    return -1;
  }
  // Stored strs are valid UTF-8 (they were encoded so): equal bytes are
  // equal strs, and no other bytes are.
  const std::string_view probe(utf8, static_cast<std::size_t>(size));
  if (pages) {
    if (const std::optional<std::string_view> stored = pages->read(memspace, member.value())) {
      return *stored == probe ? 1 : 0;
    }
  }
  MemLock lock;
  return readStringRecord(memspace, member.value(), lock) == probe ? 1 : 0;
}

int compareStoredInt(const o_typed_item& member, PyObject* value) noexcept {
  if (member.storageClass() != toInt(StorageClass::INT64) || !PyLong_CheckExact(value)) return -1;
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (n == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  // An int beyond 64 bits equals no stored int.
  if (overflow) return 0;
  return member.value() == static_cast<std::uint64_t>(n) ? 1 : 0;
}

namespace {

// An int's digits, least significant first, hold the magnitude in
// PyLong_SHIFT bits each; lv_tag holds the digit count above
// _PyLong_NON_SIZE_BITS and the sign (0 positive, 2 negative) below
// (cpython/longintrepr.h). The count may be below the allocation's, as
// after CPython's own normalisation.
constexpr int kWideDigits = (64 + PyLong_SHIFT - 1) / PyLong_SHIFT;

void writeInt(PyObject* object, std::int64_t value) noexcept {
  auto* number = reinterpret_cast<PyLongObject*>(object);
  std::uint64_t magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::uintptr_t digits = 0;
  while (magnitude != 0) {
    number->long_value.ob_digit[digits++] = static_cast<digit>(magnitude & PyLong_MASK);
    magnitude >>= PyLong_SHIFT;
  }
  assert(digits > 0 && digits <= kWideDigits);
  number->long_value.lv_tag = (digits << _PyLong_NON_SIZE_BITS) | (value < 0 ? 2 : 0);
}

}  // namespace

SpareRing::~SpareRing() {
  if (!Py_IsInitialized() || !PyGILState_Check()) return;
  for (PyObject* spare : m_spares) Py_XDECREF(spare);
}

PyObject* SpareInt::make(std::int64_t value) {
#ifdef Py_GIL_DISABLED
  // Another thread may take a reference at any time: nothing is reused.
  return PyLong_FromLongLong(value);
#else
  // The small ints are shared objects: never rewritten, and given as the
  // interpreter gives them.
  if (value >= -5 && value <= 256) return PyLong_FromLongLong(value);
  PyObject*& spare = takeSlot();
  if (spare && Py_REFCNT(spare) == 1) {
    writeInt(spare, value);
    return Py_NewRef(spare);
  }
  // UINT64_MAX takes kWideDigits digits: any word fits in the object.
  PyObject* fresh = PyLong_FromUnsignedLongLong(UINT64_MAX);
  if (!fresh) return nullptr;
  assert(PyLong_CheckExact(fresh) && Py_REFCNT(fresh) == 1);
  writeInt(fresh, value);
  Py_XSETREF(spare, Py_NewRef(fresh));
  return fresh;
#endif
}

PyObject* SpareStr::makeFresh(const char* data, std::size_t size) {
#ifdef Py_GIL_DISABLED
  return decodeStoredText(data, size);
#else
  if (size <= 1 || !isAsciiText(data, size)) return decodeStoredText(data, size);
  PyObject*& spare = takeSlot();
  if (reclaim(spare, size)) {
    std::memcpy(textOf(spare), data, size);
    return Py_NewRef(spare);
  }
  PyObject* fresh = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
  if (!fresh) return nullptr;
  std::memcpy(textOf(fresh), data, size);
  Py_XSETREF(spare, Py_NewRef(fresh));
  return fresh;
#endif
}

PyObject* loadItemWith(const swine_ptr<Fixture>& fixture, const o_typed_item& item, AccessFlags access,
                       SpareInt& ints) {
  if (item.storageClass() == toInt(StorageClass::INT64)) {
    PyObject* result = ints.make(static_cast<std::int64_t>(item.value()));
    if (!result) PyToolkit::throwErrorWithPyErrorCheck("Unable to load an int: ", "no int");
    return result;
  }
  return loadItem(fixture, item, access).steal();
}

bool itemsEqual(const swine_ptr<Fixture>& fa, const o_typed_item& a, const swine_ptr<Fixture>& fb,
                const o_typed_item& b, AccessFlags access) {
  if (a == b && fa->getUUID() == fb->getUUID()) return true;
  const shared_py_object x = loadItem(fa, a, access);
  const shared_py_object y = loadItem(fb, b, access);
  return x.get() == y.get() || PyToolkit::compare(x.get(), y.get());
}

}  // namespace kvl::object_model
