// The Python values of the members stored inside immutable records (the
// extra pairs of a field map, the items of packed tuples, sets and dicts):
// unloadEmbeddedInstance reads one stored item and gives its Python value.
//
//   1 NONE None; 2 STRING_REF and 247 EMBEDDED_STRING str (packed length,
//   UTF-8; "Failed to convert embedded string"); 4 INT64 int (signed);
//   5 PTIME64 int (unsigned); 6 FP_NUMERIC64 float; 7 DATE ... 12 DECIMAL
//   the value of the word (the members' decoders); 23 BYTES and 248
//   EMBEDDED_BYTES bytes (u32 length; "Failed to convert embedded bytes");
//   28 BOOLEAN bool (non-zero True); 253 PACKED_INT32 int;
//   249 EMBEDDED_TUPLE, 250 EMBEDDED_SET, 251 EMBEDDED_DICT and
//   252 EMBEDDED_OBJECT a view over the root memo object (u32 size, then
//   the image; views through the installed EmbeddedViewMakers); without a
//   root: "Embedded tuple retrieval requires a root memo object" and its
//   set, dict and object twins.
// Any other storage class: "Unsupported embedded immutable member storage
// class: <name>". All refusals are InputException; bytes that end early
// fail "Packed image runs past its end" (InternalException), never a read
// past the span.
//
// Requires the GIL and the API lock. Results are new references.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/memory/address/swine_ptr.hpp"

namespace kvl {
class Fixture;
}

namespace kvl::object_model {

// The views of embedded containers and children, given the root memo object
// and the address of the image (for an object: of its field map). Installed
// by the Python layer (or a test); an absent maker refuses with
// InternalException "Embedded views are not installed".
struct EmbeddedViewMakers {
  using Maker = PyObject* (*)(const swine_ptr<Fixture>& fixture, PyObject* root, const std::byte* image,
                              std::uint64_t length);
  Maker tuple = nullptr;
  Maker set = nullptr;
  Maker dict = nullptr;
  Maker object = nullptr;
};
void setEmbeddedViewMakers(const EmbeddedViewMakers& makers) noexcept;

PyObject* unloadEmbeddedInstance(const swine_ptr<Fixture>& fixture, PyObject* root, std::span<const std::byte> member);

}  // namespace kvl::object_model
