/*
 * Ties a Python memo type to its class lazily: init only swaps the type and empties the cached
 * class, and the next getClass or getField runs the resolver.
 */
#include "object_model/class/ClassFields.hpp"

#include "bindings/python/PyToolkit.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"

namespace kvl::object_model {

ClassFields::~ClassFields() {
  // At process exit the interpreter may be gone before the last holder.
  if (m_type && python::PyToolkit::isPythonAlive()) Py_DECREF(m_type);
}

void ClassFields::init(PyObject* type) {
  if (!type || !PyType_Check(type) || !python::PyToolkit::isMemoType(reinterpret_cast<PyTypeObject*>(type))) {
    THROWF(InputException) << "Expected Memo type object";
  }
  // Taken before the old reference is released at the end, so passing the type already held cannot
  // free it.
  Py_INCREF(type);
  PyTypeObject* previous = m_type;
  m_type = reinterpret_cast<PyTypeObject*>(type);
  m_class.reset();
  Py_XDECREF(previous);
}

const std::shared_ptr<Class>& ClassFields::getClass() {
  if (!m_type) THROWF(InternalException) << "ClassFields: no memo type";
  if (!m_class) {
    // If the resolver throws or returns null, m_class stays empty and the next call asks again.
    m_class = m_resolver(m_type);
    if (!m_class) THROWF(InternalException) << "ClassFields: no class for " << m_type->tp_name;
  }
  return m_class;
}

std::optional<FieldDef> ClassFields::getField(const std::string& name) {
  // Throws when init has not set a type, even for an unknown name.
  Class& type = *getClass();
  const std::optional<ClassMember> member = type.getMember(name);
  if (!member) return std::nullopt;
  return FieldDef{type.getUID(), member->m_index, member->m_fidelity, member->m_name};
}

}  // namespace kvl::object_model
