// TypeTags: the type tags of a memo object, one per class of its base chain
// (the class, then each base), kept in the prefix's tag index
// (tags/TagIndex.hpp) under each class's record address.
//
// The memo type adds them once an object is materialized by its __init__
// (an object materialized earlier, by kvl.materialized(self) or by being
// stored in another object, gets none), unless its class was declared
// no_default_tags. The tag index raises the object's tag-reference count
// for each one it stores; the image's type-tag count (depth + 1, written
// whether or not tags are added) tells those references from the user's
// own tags. Destroying an object that holds tag references removes its type
// tags; one without tags leaves the index alone.
//
// Thread safety: none; callers hold the API lock, the GIL and the fixture
// lock (shared).
#pragma once

#include <Python.h>

#include <cstdint>

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

class Class;

// Queues a type tag of `instance` (a materialized memo object of the
// fixture whose class is `cls`) per class of the chain; nothing for a
// no_default_tags class.
void addTypeTags(Fixture& fixture, PyObject* instance, const Class& cls);
// Queues the removal of the type tags of the object with that unique
// address, per class of the chain.
void removeTypeTags(Fixture& fixture, std::uint64_t uniqueAddress, const Class& cls);

}  // namespace kvl::object_model
