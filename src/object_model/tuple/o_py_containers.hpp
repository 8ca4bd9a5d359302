// Packed images written from Python values: o_py_tuple (a tuple or list as
// an o_tuple<0>), o_py_dict (a dict as an o_dict) and o_py_set (a set as an
// o_set), and the conversion of one Python value into an o_tuple_item
// Element. Scalars become elements at once; a nested container becomes an
// element in writer form whose writer is the matching writer here, called
// when the enclosing image reaches it.
//
// Conversion (by TypeId): None NONE; int PACKED_INT32 for 0..2^32-1, else
// INT64 ("Python integer is out of int64 range" beyond 64 bits); float
// FP_NUMERIC64; str EMBEDDED_STRING (its UTF-8 bytes); list and tuple
// EMBEDDED_TUPLE; dict EMBEDDED_DICT; set EMBEDDED_SET; the date, time and
// decimal kinds their 64-bit words; bytes EMBEDDED_BYTES; bool BOOLEAN; a
// not yet materialized immutable memo instance EMBEDDED_OBJECT, its field
// map written by the immutable-object layer (embeddedChildWriter); anything
// else "Unsupported o_py_<dict item|set element|tuple element> type: <type>".
//
// Two passes: measure, then write into a buffer of exactly that size; the
// Python values must not change in between. A PackedWriteSession (one per
// materialization; the public calls open one when none is open) remembers
// the measure of every container it met, so a nested container is measured
// once, and bounds the nesting: a container that contains itself fails with
// "maximum recursion depth exceeded while packing a container".
//
// Every call requires the GIL. Elements point into the Python objects,
// which the containers being written hold for the whole write.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "object_model/tuple/o_tuple_item.hpp"

namespace kvl::object_model {

// The offsets, from the first byte of the host record, of the embedded
// objects written into it, in the order written (ascending).
struct ChildOffsetRecorder {
  const std::byte* start = nullptr;
  std::vector<std::uint64_t> offsets;
  // The instance written at each offset (borrowed), for the rebinding of
  // the Python objects into views once the record is complete.
  std::vector<PyObject*> instances;
};

// Measuring and writing an embedded immutable memo instance (the immutable
// record's embeddedChildWriter). Both throw InputException
// "Only non-materialized immutable memo objects can be embedded" for a
// materialized instance and "Non-materialized immutable memo object has no
// active initializer" when it has no initializer.
struct EmbeddedObjectWriter {
  std::uint64_t (*measure)(PyObject* instance);
  // Writes the instance's field map, exactly measure(instance) bytes,
  // handing the recorder (or null) down to its own values.
  void (*write)(std::byte* dest, PyObject* instance, ChildOffsetRecorder* recorder);
};

// One materialization's cache of container measures and its nesting depth.
// Opening a session while one is open on the thread joins that one.
class PackedWriteSession {
public:
  PackedWriteSession();
  ~PackedWriteSession();
  PackedWriteSession(const PackedWriteSession&) = delete;
  PackedWriteSession& operator=(const PackedWriteSession&) = delete;

  struct State {
    std::unordered_map<PyObject*, std::uint64_t> measures;
    int depth = 0;
  };
  static State& current();

private:
  State m_state;
  State* m_previous;
  bool m_owner;
};

// The writer of an EMBEDDED_OBJECT element: records (dest - recorder start)
// when a recorder is given, then writes the instance.
void writeEmbeddedObjectElement(std::byte* dest, PyObject* instance, ChildOffsetRecorder* recorder);

struct o_py_tuple {
  static o_tuple_item::Element elementFromPythonObject(PyObject* value, ChildOffsetRecorder* recorder = nullptr);
  // "o_py_tuple expects a Python tuple or list".
  static std::uint32_t sequenceSize(PyObject* sequence);
  static std::uint64_t itemsByteSize(PyObject* sequence);
  static std::uint64_t measure(PyObject* sequence);
  // Writes measure(sequence) bytes at dest.
  static void write(std::byte* dest, PyObject* sequence, ChildOffsetRecorder* recorder = nullptr);
};

struct o_py_dict {
  static o_tuple_item::Element elementFromPythonObject(PyObject* value, ChildOffsetRecorder* recorder = nullptr);
  static o_tuple_item::Element valueFromPythonDict(PyObject* dict, PyObject* key, ChildOffsetRecorder* recorder);
  // "o_py_dict expects a Python dict".
  static std::uint32_t dictSize(PyObject* dict);
  static std::uint64_t measurePairs(PyObject* dict);
  static std::uint64_t measureCollisionBuckets(PyObject* dict, std::uint64_t slots);
  static std::uint64_t measure(PyObject* dict);
  static void write(std::byte* dest, PyObject* dict, ChildOffsetRecorder* recorder = nullptr);
};

struct o_py_set {
  static o_tuple_item::Element elementFromPythonObject(PyObject* value, ChildOffsetRecorder* recorder = nullptr);
  // "o_py_set expects a Python set" (a frozenset too).
  static std::uint32_t setSize(PyObject* set);
  static std::uint64_t measureElements(PyObject* set);
  static std::uint64_t measureCollisionBuckets(PyObject* set, std::uint64_t slots);
  static std::uint64_t measure(PyObject* set);
  static void write(std::byte* dest, PyObject* set, ChildOffsetRecorder* recorder = nullptr);
};

}  // namespace kvl::object_model
