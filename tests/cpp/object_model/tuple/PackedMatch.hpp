// Test helpers for packed images written from Python values: a generator
// of random nested values (Python source defining generate(seed)), and the
// check that a stored item holds a Python value, read through the image's
// own lookups.
#pragma once

#include <Python.h>

#include <vector>

#include "bindings/python/shared_py_object.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/PackedBytes.hpp"
#include "object_model/tuple/o_py_containers.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace kvl::object_model::test {

using python::shared_py_object;


// The seed fixes the whole value, so a failing seed can be replayed. Depth starts at 1 to 4 and
// drops by one per container level, which ends the recursion. Dict keys and set members come from
// key(), which yields only scalars or flat tuples, so they are hashable. Equal keys merge, so a
// dict or set may end up with fewer than n entries. The rare large ranges give strings of up to
// 199 characters and containers of up to 119 items.
inline const char* kRandomValues = R"(
import random
def scalar(r):
    k = r.randrange(8)
    if k == 0: return None
    if k == 1: return r.random() < 0.5
    if k == 2: return r.randrange(-2**63, 2**63)
    if k == 3: return r.randrange(0, 300)
    if k == 4: return r.choice([0.0, 1.5, -2.25, 1e300])
    if k == 5: return ''.join(r.choice('abcé') for _ in range(r.randrange(0, 6 if r.random() < 0.9 else 200)))
    if k == 6: return bytes(r.randrange(256) for _ in range(r.randrange(0, 5)))
    return (r.randrange(4), r.randrange(4))
def key(r):
    return scalar(r) if r.random() < 0.8 else tuple(scalar(r) for _ in range(r.randrange(3)))
def value(r, depth):
    if depth == 0 or r.random() < 0.3: return scalar(r)
    n = r.randrange(0, 10 if r.random() < 0.9 else 120)
    k = r.randrange(4)
    if k == 0: return tuple(value(r, depth - 1) for _ in range(n))
    if k == 1: return [value(r, depth - 1) for _ in range(n)]
    if k == 2: return {key(r): value(r, depth - 1) for _ in range(n)}
    return {key(r) for _ in range(n)}
def generate(seed):
    r = random.Random(seed)
    return value(r, r.randrange(1, 5))
)";

// True when the stored item holds the Python value; containers through the
// image's own lookups.
inline bool matches(PyObject* value, const std::byte* item, const std::byte* limit) {
  // The size covers the item's header as well as its content, so end confines the nested reads
  // below to this one item.
  const std::uint64_t size = o_tuple_item::sizeOf(item, limit);
  const std::byte* end = item + size;
  const int kind = o_tuple_item::kind(item);
  // Lists and tuples are stored under the same kind, so a match does not tell them apart.
  if (PyList_Check(value) || PyTuple_Check(value)) {
    if (kind != packed::kEmbeddedTuple) return false;
    // An embedded container has a kind byte and a four-byte length before its image. For (1, 2)
    // the item is F9 06 00 00 00 and six image bytes: size 11, and validate must return 11 - 5 =
    // 6.
    const std::byte* image = item + 5;
    if (o_tuple<0>::validate(image, end) != size - 5) return false;
    if (o_tuple<0>::count(image, end) != static_cast<std::uint32_t>(Py_SIZE(value))) return false;
    const std::byte* at = o_tuple<0>::itemsBegin(image, end);
    for (Py_ssize_t i = 0; i < Py_SIZE(value); ++i) {
      PyObject* v = PyList_Check(value) ? PyList_GET_ITEM(value, i) : PyTuple_GET_ITEM(value, i);
      if (!matches(v, at, end)) return false;
      // Items vary in length, so the next one is reached only by adding this one's size: in [1,
      // 'a'] the first takes 2 bytes, the second 3.
      at += o_tuple_item::sizeOf(at, end);
    }
    return true;
  }
  if (PyDict_Check(value)) {
    if (kind != packed::kEmbeddedDict) return false;
    const std::byte* image = item + 5;
    if (o_dict::validate(image, end) != size - 5) return false;
    // Equal counts let the one-way lookup below suffice, since it would not notice extra entries
    // in the image.
    if (o_dict::count(image, end) != static_cast<std::uint32_t>(PyDict_Size(value))) return false;
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(value, &pos, &k, &v)) {
      // The key goes through the dict writer's own conversion, and find returns the value's item,
      // or null when the key is absent.
      const std::byte* found = o_dict::find(image, end, o_py_dict::elementFromPythonObject(k));
      if (found == nullptr || !matches(v, found, end)) return false;
    }
    return true;
  }
  // A frozenset does not pass this check and falls through to the scalar conversion, which throws.
  if (PySet_Check(value)) {
    if (kind != packed::kEmbeddedSet) return false;
    const std::byte* image = item + 5;
    if (o_set::validate(image, end) != size - 5) return false;
    if (o_set::count(image, end) != static_cast<std::uint32_t>(PySet_Size(value))) return false;
    shared_py_object it(PyObject_GetIter(value));
    while (shared_py_object member{PyIter_Next(it.get())}) {
      if (!o_set::contains(image, end, o_py_set::elementFromPythonObject(member.get()))) return false;
    }
    return true;
  }
  // Scalars: the item is what the writer's conversion gives.
  return itemBytes(o_py_tuple::elementFromPythonObject(value)) == std::vector<std::byte>(item, end);
}

}  // namespace kvl::object_model::test
