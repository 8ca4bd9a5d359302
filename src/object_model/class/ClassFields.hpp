// ClassFields: the reflection object behind a memo type's __fields__: the
// memo type and, once first needed, its class in the prefix of the type's
// scope; FieldDef: one field of it as Python code sees it (kovrel.FieldDef).
//
// The class is found through a resolver that the module gives (the fixture
// of the type's scope and its class factory, which creates the class when
// the prefix has none yet), then kept.
//
// Reference counts: the object holds one reference to its type; init
// releases the previous one, the destructor the last one while the
// interpreter lives. Requires the GIL and the API lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kvl::object_model {

class Class;

struct FieldDef {
  std::uint32_t m_class_uid = 0;
  std::uint32_t m_member_index = 0;
  std::uint32_t m_fidelity = 0;
  std::string m_name;
  bool operator==(const FieldDef&) const = default;
};

class ClassFields {
public:
  // The class of a memo type (never null: the resolver raises instead).
  using ClassResolver = std::function<std::shared_ptr<Class>(PyTypeObject* type)>;

  explicit ClassFields(ClassResolver resolver) : m_resolver(std::move(resolver)) {}
  ClassFields(const ClassFields&) = delete;
  ClassFields& operator=(const ClassFields&) = delete;
  ~ClassFields();

  // Holds the memo type (borrowed here); anything else: InputException
  // "Expected Memo type object", nothing changed.
  void init(PyObject* type);
  PyTypeObject* getType() const noexcept { return m_type; }
  // The field's primary slot as a FieldDef; none for a name the class has
  // never stored.
  std::optional<FieldDef> getField(const std::string& name);
  const std::shared_ptr<Class>& getClass();

private:
  ClassResolver m_resolver;
  PyTypeObject* m_type = nullptr;
  std::shared_ptr<Class> m_class;
};

}  // namespace kvl::object_model
