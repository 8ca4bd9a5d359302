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
  for (Entry& entry : *m_entries) {
    // The same name by value under another str object: the newer one is
    // kept, so that neither is served a value the other replaced.
    const int same = entry.name == name ? 1 : PyUnicode_Compare(entry.name, name) == 0;
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    if (!same) continue;
    Py_SETREF(entry.value, Py_NewRef(value));
    Py_SETREF(entry.name, Py_NewRef(name));
    return true;
  }
  if (m_entries->size() >= kEntries) return false;
  m_entries->push_back(Entry{Py_NewRef(name), Py_NewRef(value)});
  return true;
}

void MemberValueCache::clear() noexcept {
  if (!m_entries) return;
  // Detached first: a value's release may run Python code that reads this
  // object again.
  const std::unique_ptr<std::vector<Entry>> entries = std::move(m_entries);
  for (Entry& entry : *entries) {
    Py_DECREF(entry.name);
    Py_DECREF(entry.value);
  }
}

}  // namespace kvl::object_model
