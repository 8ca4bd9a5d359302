/*
 * Keeps what a decorated memo type needs at run time: its owned Python references, the lookup from
 * init variable to migration, and the call that computes a dynamic prefix. init() must run after
 * m_migrations is filled and before forEachMissingMigration(), which searches the index that
 * init() builds.
 */
#include "bindings/python/MemoTypeDecoration.hpp"

#include <utility>

#include "bindings/python/shared_py_object.hpp"
#include "core/utils/Exception.hpp"

namespace kvl::python {

DecorationRef& DecorationRef::operator=(DecorationRef&& other) noexcept {
  if (this != &other) {
    reset();
    m_object = std::exchange(other.m_object, nullptr);
  }
  return *this;
}

void DecorationRef::reset() noexcept {
  // The member is cleared before the decref because dropping a last reference can run Python code
  // that reaches this object again; it then finds null, and a second reset() does nothing.
  PyObject* object = std::exchange(m_object, nullptr);
  // A decoration may go with the type manager after the interpreter: the
  // reference then goes with the interpreter's memory.
  if (object && Py_IsInitialized() && !Py_IsFinalizing()) Py_DECREF(object);
}

void MemoTypeDecoration::init() {
  m_migrationIndex.clear();
  for (std::size_t i = 0; i < m_migrations.size(); ++i) {
    for (const std::string& name : m_migrations[i].m_vars) {
      if (!m_migrationIndex.emplace(name, i).second) {
        THROWF(InternalException) << "Duplicate migration for variable: " << name;
      }
    }
  }
}

std::string MemoTypeDecoration::callDynPrefix(PyObject* args, PyObject* kwargs) const {
  if (!m_dynPrefix) return {};
  shared_py_object result(PyObject_Call(m_dynPrefix.get(), args, kwargs));
  if (!result || result.get() == Py_None) return {};
  if (!PyUnicode_Check(result.get())) {
    PyErr_SetString(PyExc_TypeError, "py_dyn_prefix must return a str or None");
    return {};
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(result.get(), &size);
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(size));
}

void MemoTypeDecoration::forEachMissingMigration(const std::unordered_set<std::string>& present,
                                                 const std::function<bool(const Migration&)>& action) const {
  for (const std::string& name : m_initVars) {
    if (present.count(name) != 0) continue;
    // A missing variable without a migration is passed over. A migration is handed out once per
    // missing variable it serves: with m_vars {a, b} and both missing, the action sees it twice.
    const auto found = m_migrationIndex.find(name);
    if (found == m_migrationIndex.end()) continue;
    if (!action(m_migrations[found->second])) return;
  }
}

}  // namespace kvl::python
