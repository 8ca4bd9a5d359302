// MemberValueCache (MemberValueCache.hpp).
#include "object_model/object/MemberValueCache.hpp"

#include <cassert>

namespace kvl::object_model {

bool MemberValueCache::isCacheable(StorageClass storageClass) noexcept {
  switch (storageClass) {
    case StorageClass::NONE:
    case StorageClass::INT64:
    case StorageClass::FP_NUMERIC64:
    case StorageClass::BOOLEAN:
    case StorageClass::PACK_2:
    case StorageClass::STRING_REF:
    case StorageClass::BYTES:
    case StorageClass::DATE:
    case StorageClass::DATETIME:
    case StorageClass::DATETIME_TZ:
    case StorageClass::TIME:
    case StorageClass::TIME_TZ:
    case StorageClass::DECIMAL:
      return true;
    default:
      return false;
  }
}

bool MemberValueCache::keep(PyObject* name, PyObject* value, std::uint64_t epoch) {
  assert(PyUnicode_CheckExact(name) && value != nullptr);
  if (m_epoch != epoch) {
    clear();
    m_epoch = epoch;
  }
  if (!m_entries) m_entries = std::make_unique<std::vector<Entry>>();
  Entry* same = nullptr;
  for (Entry& entry : *m_entries) {
    if (entry.name == name) {
      same = &entry;
      break;
    }
  }
  if (same) {
    Py_SETREF(same->value, Py_NewRef(value));
    return true;
  }
  // The same name by value under another str object: the newer one is kept,
  // so that neither is served a value the other replaced.
  const Py_hash_t hash = PyObject_Hash(name);
  if (hash == -1) {
    PyErr_Clear();
    return false;
  }
  for (Entry& entry : *m_entries) {
    if (entry.hash != hash) continue;
    const int compared = PyUnicode_Compare(entry.name, name);
    if (compared == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (compared != 0) continue;
    Py_SETREF(entry.value, Py_NewRef(value));
    Py_SETREF(entry.name, Py_NewRef(name));
    return true;
  }
  if (m_entries->size() >= kEntries) return false;
  m_entries->push_back(Entry{Py_NewRef(name), Py_NewRef(value), hash});
  return true;
}

void MemberValueCache::clear() noexcept {
  if (!m_entries) return;
  // Names are exact str and values the unloaders' own immutable types: no
  // release runs Python code that could reach this cache. The room is kept
  // for the next fill.
  for (Entry& entry : *m_entries) {
    Py_DECREF(entry.name);
    Py_DECREF(entry.value);
  }
  m_entries->clear();
}

}  // namespace kvl::object_model
