// The initializer of a not yet materialized immutable memo instance, found
// from its Python object: what the immutable image asks of a value it embeds
// and what the embedding estimate counts.
//
// The in-memory object inside a memo wrapper, and whether it is
// materialized, are the objects layer's: it installs MemoObjectAccess. Until
// it does, no instance has an initializer. A lookup searches the active
// initializers of the process-wide manager by owner and moves the one found
// to the front (ObjectInitializerManager::tryGetInitializer).
//
// Errors (getImmutableInitializer): InputException "Only non-materialized
// immutable memo objects can be embedded" for a materialized instance,
// "Non-materialized immutable memo object has no active initializer" when
// the manager holds no immutable initializer for it.
//
// Thread safety: none; every call holds the API lock and the GIL.
#pragma once

#include <Python.h>

namespace kvl::object_model {

class ObjectAnyBase;
class ImmutableObjectInitializer;

struct MemoObjectAccess {
  // The object inside a memo wrapper, or null for anything else.
  ObjectAnyBase* (*objectOf)(PyObject* instance);
  // Whether the object has its address (is materialized).
  bool (*isMaterialized)(const ObjectAnyBase* object);
};
// Installs the access (null removes it); it must outlive every lookup.
void setMemoObjectAccess(const MemoObjectAccess* access) noexcept;
const MemoObjectAccess* getMemoObjectAccess() noexcept;

// The active initializer of an immutable memo instance not yet
// materialized; null for anything else.
ImmutableObjectInitializer* tryGetImmutableInitializer(PyObject* value);
// As above, refusing with the errors on top.
ImmutableObjectInitializer& getImmutableInitializer(PyObject* instance);

}  // namespace kvl::object_model
