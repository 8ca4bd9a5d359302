// The embedding estimate of a value staged for an immutable memo instance:
// how many persisted allocations the value would need stored on its own, and
// whether writing it inline in the instance's image costs less.
//
// Values are Python objects: every call holds the GIL. A value nested more
// than 1000 levels deep (one that contains itself) fails with
// InputException "maximum recursion depth exceeded while counting the
// objects of a value".
#pragma once

#include <Python.h>

#include <cstdint>

#include "bindings/python/TypeId.hpp"
#include "object_model/value/StorageClass.hpp"

namespace kvl::object_model {

// The number of persisted allocations a Python value would need stored on
// its own (saturating at 0xFFFFFFFF); InputException past 1000 levels of
// nesting (a value that contains itself).
std::uint32_t countSeparateObjects(bindings::TypeId typeId, PyObject* value);

// Storing a value inline in an immutable image against storing it on its
// own: the inline bytes, and the bytes and allocations it would need apart.
struct EmbeddingEstimate {
  bool embeddable = false;
  std::uint64_t embeddedSize = 0;
  std::uint64_t separateBytes = 0;
  std::uint32_t separateObjects = 0;
};
// Strings and bytes (as one-element packed tuples), not yet materialized
// immutable instances (their embedded image) and built-in containers whose
// content packs; anything else is not embeddable.
EmbeddingEstimate estimateEmbedding(bindings::TypeId typeId, StorageClass storageClass, PyObject* value);
// Embeddable, something to save, and the inline bytes (plus half a block per
// 4 KiB of them) below the separate bytes plus 64 per allocation.
bool shouldEmbed(bindings::TypeId typeId, StorageClass storageClass, PyObject* value);

}  // namespace kvl::object_model
