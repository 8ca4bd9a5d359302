// Test stand-ins for the layers above the object initializers (classes and
// memo objects), so that immutable records and embedding estimates run
// through the real initializers and their lookup:
//   - a class is an opaque pointer to its class ref; the class services
//     answer that ref and no fixture;
//   - a memo instance (a stand-in immutable type of MemoStandIns.hpp) is its
//     own object; those marked materialized are refused.
// StandInMemoLayer installs both for its lifetime and closes every
// initializer still active in the process-wide manager when it goes.
// Requires the GIL.
#pragma once

#include <Python.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>

#include "bindings/python/MemoStandIns.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"

namespace kvl::test {

class StandInClassServices : public object_model::InitializerClassServices {
public:
  // A class whose class ref is `classRef`.
  std::shared_ptr<object_model::Class> make(std::uint32_t classRef) {
    m_refs.push_back(classRef);
    return std::shared_ptr<object_model::Class>(m_holder, reinterpret_cast<object_model::Class*>(&m_refs.back()));
  }
  swine_ptr<Fixture> fixtureOf(const object_model::Class&) const override { return {}; }
  Rebound classIn(const std::shared_ptr<object_model::Class>&, const swine_ptr<Fixture>&) const override {
    throw std::logic_error("stand-in classes live in no prefix");
  }
  std::uint32_t classRefOf(const object_model::Class& cls) const override {
    return *reinterpret_cast<const std::uint32_t*>(&cls);
  }

private:
  std::shared_ptr<int> m_holder = std::make_shared<int>(0);
  std::deque<std::uint32_t> m_refs;
};

class StandInMemoLayer {
public:
  StandInMemoLayer() {
    installMemoStandIns();
    s_materialized.clear();
    object_model::setInitializerClassServices(&classes);
    object_model::setMemoObjectAccess(&kAccess);
    m_type = makeStandInType("t.Frozen", &standin::immutableMemoDealloc);
  }
  ~StandInMemoLayer() {
    auto& manager = object_model::ObjectInitializerManager::get();
    while (manager.activeCount() > 0) manager.closeAt(0);
    object_model::setMemoObjectAccess(nullptr);
    object_model::setInitializerClassServices(nullptr);
    s_materialized.clear();
  }
  StandInMemoLayer(const StandInMemoLayer&) = delete;
  StandInMemoLayer& operator=(const StandInMemoLayer&) = delete;

  // A new stand-in immutable instance (no initializer yet).
  python::shared_py_object instance() const { return python::shared_py_object(PyObject_CallNoArgs(m_type.get())); }
  // A new instance with an active immutable initializer of a class with the
  // class ref; the initializer is returned through `out`.
  python::shared_py_object staged(std::uint32_t classRef, object_model::ImmutableObjectInitializer*& out) {
    python::shared_py_object object = instance();
    out = &object_model::ObjectInitializerManager::get().addImmutableInitializer(objectOf(object.get()),
                                                                                 classes.make(classRef));
    return object;
  }
  static void markMaterialized(PyObject* instance) { s_materialized.insert(instance); }

  StandInClassServices classes;

private:
  static object_model::ObjectAnyBase* objectOf(PyObject* instance) {
    return reinterpret_cast<object_model::ObjectAnyBase*>(instance);
  }
  static bool isMaterialized(const object_model::ObjectAnyBase* object) {
    return s_materialized.count(reinterpret_cast<const void*>(object)) != 0;
  }
  static inline std::set<const void*> s_materialized;
  static constexpr object_model::MemoObjectAccess kAccess = {&objectOf, &isMaterialized};

  python::shared_py_object m_type;
};

}  // namespace kvl::test
