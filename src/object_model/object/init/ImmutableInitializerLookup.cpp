// tryGetImmutableInitializer and getImmutableInitializer
// (ImmutableInitializerLookup.hpp).
#include "object_model/object/init/ImmutableInitializerLookup.hpp"

#include "bindings/python/PyTypeManager.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"

namespace kvl::object_model {

namespace {

// Borrowed, not owned; while it is null immutableObjectOf finds no object, so every lookup comes
// out empty.
const MemoObjectAccess* g_access = nullptr;

// The object of an immutable memo instance, or null.
ObjectAnyBase* immutableObjectOf(PyObject* value) {
  // The type is checked before objectOf is called, so the installed access is only asked about
  // immutable memo types.
  if (g_access == nullptr || value == nullptr) return nullptr;
  if (!python::PyTypeManager::get().isImmutableMemoType(Py_TYPE(value))) return nullptr;
  return g_access->objectOf(value);
}

// Null covers two cases: the manager has no initializer for the object, or the one it has is not
// an immutable one.
ImmutableObjectInitializer* activeInitializerOf(ObjectAnyBase* object) {
  return dynamic_cast<ImmutableObjectInitializer*>(ObjectInitializerManager::get().tryGetInitializer(object));
}

}  // namespace

void setMemoObjectAccess(const MemoObjectAccess* access) noexcept { g_access = access; }
const MemoObjectAccess* getMemoObjectAccess() noexcept { return g_access; }

ImmutableObjectInitializer* tryGetImmutableInitializer(PyObject* value) {
  ObjectAnyBase* object = immutableObjectOf(value);
  // A non-null object proves that g_access is set, so the second test may use it unchecked.
  if (object == nullptr || g_access->isMaterialized(object)) return nullptr;
  return activeInitializerOf(object);
}

ImmutableObjectInitializer& getImmutableInitializer(PyObject* instance) {
  ObjectAnyBase* object = immutableObjectOf(instance);
  // A view of an embedded child lives in a written record.
  const bool embeddedView = instance != nullptr && python::PyTypeManager::get().isEmbeddedViewType(Py_TYPE(instance));
  if (embeddedView || (object != nullptr && g_access->isMaterialized(object))) {
    THROWF(InputException) << "Only non-materialized immutable memo objects can be embedded";
  }
  // A null instance or a value of another type also ends here with a null initializer, and so gets
  // the "no active initializer" error rather than the one above.
  ImmutableObjectInitializer* initializer = object != nullptr ? activeInitializerOf(object) : nullptr;
  if (initializer == nullptr) {
    THROWF(InputException) << "Non-materialized immutable memo object has no active initializer";
  }
  return *initializer;
}

}  // namespace kvl::object_model
