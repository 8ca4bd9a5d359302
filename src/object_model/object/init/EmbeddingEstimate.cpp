// countSeparateObjects and the embedding estimate (EmbeddingEstimate.hpp).
#include "object_model/object/init/EmbeddingEstimate.hpp"

#include <algorithm>
#include <initializer_list>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/serialization/packed_int.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/tuple/o_py_containers.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace kvl::object_model {

using bindings::TypeId;

namespace {

// Bounds the recursion of countTyped and countValue, which call each other once per nesting level;
// without it a list that contains itself would recurse until the native stack ran out.
constexpr int kMaxCountNesting = 1000;

// The sum is formed in 64 bits so that a carry past 32 bits can be seen: 0xFFFFFFFF plus 1 stays
// 0xFFFFFFFF instead of wrapping to 0, which would make a huge value look free to store.
std::uint32_t saturatingAdd(std::uint32_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(sum);
}

std::uint32_t countValue(PyObject* value, int depth);

std::uint32_t countTyped(TypeId id, PyObject* value, int depth) {
  // The outermost value has depth 0, so depths 0 to 999 pass and the first typed value at depth
  // 1000 throws. Strings and other leaves are checked too, since the test comes before the switch.
  if (depth >= kMaxCountNesting) {
    THROWF(InputException) << "maximum recursion depth exceeded while counting the objects of a value";
  }
  switch (id) {
    case TypeId::STRING:
    case TypeId::BYTES:
      return 1;
    case TypeId::LIST: {
      const Py_ssize_t length = PyList_GET_SIZE(value);
      std::uint32_t count = 0;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) {
        count = saturatingAdd(count, countValue(PyList_GET_ITEM(value, i), depth + 1));
      }
      // One allocation per started group of 256 items, and one for an empty list: 256 items give
      // 255 / 256 + 1 = 1, 257 items give 256 / 256 + 1 = 2.
      return saturatingAdd(count, length == 0 ? 1 : static_cast<std::uint64_t>(length - 1) / 256 + 1);
    }
    case TypeId::TUPLE: {
      const auto length = static_cast<std::uint64_t>(PyTuple_GET_SIZE(value));
      std::uint32_t count = 0;
      for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(value); ++i) {
        count = saturatingAdd(count, countValue(PyTuple_GET_ITEM(value, i), depth + 1));
      }
      // The tuple record: 12 + packed count + 9 per item, in 4 KiB blocks.
      const std::uint64_t record =
          12 + o_packed_int<std::uint32_t, 0>::sizeOf(static_cast<std::uint32_t>(length)) + 9 * length;
      // Rounded up to whole blocks: 500 items take 4512 bytes plus the packed count, just over
      // 4096, so the tuple itself counts as 2.
      return saturatingAdd(count, std::max<std::uint64_t>(1, (record + 4095) / 4096));
    }
    case TypeId::DICT: {
      // Starts at 1 for the dict itself, whatever its size; keys and values then add their own
      // allocations.
      std::uint32_t count = 1;
      PyObject* key = nullptr;
      PyObject* item = nullptr;
      Py_ssize_t position = 0;
      while (PyDict_Next(value, &position, &key, &item)) {
        count = saturatingAdd(count, countValue(key, depth + 1));
        count = saturatingAdd(count, countValue(item, depth + 1));
      }
      return count;
    }
    case TypeId::SET: {
      std::uint32_t count = 1;
      python::shared_py_object iterator(PyObject_GetIter(value));
      if (!iterator) THROWF(InputException) << "Unable to iterate Python set";
      while (python::shared_py_object item{PyIter_Next(iterator.get())}) {
        count = saturatingAdd(count, countValue(item.get(), depth + 1));
      }
      // PyIter_Next returns null both at the end and on an error, so only this check tells a
      // finished set from a broken iteration with a count that is too low.
      if (PyErr_Occurred()) THROWF(InputException) << "Unable to iterate Python set";
      return count;
    }
    case TypeId::MEMO_IMMUTABLE_OBJECT: {
      ImmutableObjectInitializer* initializer = tryGetImmutableInitializer(value);
      // Without an active initializer, as for an instance already materialized, nothing is added
      // and its values are not visited.
      if (initializer == nullptr) return 0;
      std::uint32_t count = 1;
      for (const auto& entry : initializer->getPyValues()) {
        count = saturatingAdd(count, countValue(entry.object, depth + 1));
      }
      return count;
    }
    default:
      // Type id 16 counts as one allocation, in line with estimateEmbedding, which handles it
      // together with BYTES. Other types add nothing.
      return static_cast<std::uint16_t>(id) == 16 ? 1 : 0;
  }
}

// A value whose type has no id adds 0 rather than failing, so a count can be had for content that
// could not be stored.
std::uint32_t countValue(PyObject* value, int depth) {
  const std::optional<TypeId> id = python::PyTypeManager::get().tryGetTypeId(value);
  return id ? countTyped(*id, value, depth) : 0;
}

}  // namespace

std::uint32_t countSeparateObjects(TypeId typeId, PyObject* value) { return countTyped(typeId, value, 0); }

// --- the embedding estimate ---

namespace {

// A one-element packed tuple holding the bytes as its item, against a record
// of the bytes behind their packed length.
EmbeddingEstimate estimateBytes(const o_tuple_item::Element& element, std::uint64_t length) {
  EmbeddingEstimate estimate;
  estimate.embeddable = true;
  estimate.embeddedSize = o_tuple<0>::measure(1, o_tuple_item::measure(element));
  estimate.separateBytes = length + o_packed_int<std::uint32_t, 0>::sizeOf(static_cast<std::uint32_t>(length));
  estimate.separateObjects = 1;
  return estimate;
}

bool isOneOf(StorageClass storageClass, std::initializer_list<StorageClass> classes) {
  return std::find(classes.begin(), classes.end(), storageClass) != classes.end();
}

}  // namespace

// The storage class and the type id must both match a branch; any other pair falls through to a
// default estimate, whose embeddable is false. Only strings and bytes fill separateBytes. For
// instances and containers it stays 0, and their separate cost is expressed through the allocation
// count alone.
EmbeddingEstimate estimateEmbedding(TypeId typeId, StorageClass storageClass, PyObject* value) {
  using SC = StorageClass;
  if (isOneOf(storageClass, {SC::STRING_REF, SC::POOLED_STRING, SC::STR64}) && typeId == TypeId::STRING) {
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &length);
    if (text == nullptr) {
      // The Python error, raised for instance by a lone surrogate, is cleared so that the
      // InputException is the only error left pending.
      PyErr_Clear();
      THROWF(InputException) << "Unable to read a str value";
    }
    return estimateBytes(o_tuple_item::makeEmbeddedString(text, static_cast<std::uint64_t>(length)),
                         static_cast<std::uint64_t>(length));
  }
  const bool bytesType = typeId == TypeId::BYTES || static_cast<std::uint16_t>(typeId) == 16;
  if (isOneOf(storageClass, {SC::BYTES, SC::BYTES_ARRAY}) && bytesType) {
    // The -1 marks a value that is neither bytes nor bytearray; an empty one has length 0 and is
    // still estimated.
    Py_ssize_t length = -1;
    if (PyBytes_Check(value)) length = PyBytes_GET_SIZE(value);
    if (PyByteArray_Check(value)) length = PyByteArray_GET_SIZE(value);
    if (length < 0) return {};
    // The length alone is passed, with no data pointer, because the element is only measured here.
    return estimateBytes(o_tuple_item::makeEmbeddedBytes(nullptr, static_cast<std::uint64_t>(length)),
                         static_cast<std::uint64_t>(length));
  }
  EmbeddingEstimate estimate;
  if (storageClass == SC::OBJECT_REF && typeId == TypeId::MEMO_IMMUTABLE_OBJECT) {
    ImmutableObjectInitializer* initializer = tryGetImmutableInitializer(value);
    if (initializer == nullptr) return estimate;
    const EmbeddedSource source = initializer->embeddedSource();
    estimate.embeddedSize = o_embedded_object::measure(source.classRef, source.content);
    // The instance itself and what its values would store apart.
    estimate.separateObjects = countSeparateObjects(typeId, value);
    estimate.embeddable = true;
    return estimate;
  }
  std::uint64_t (*measure)(PyObject*) = nullptr;
  if ((storageClass == SC::KVL_LIST || storageClass == SC::KVL_TUPLE) &&
      (typeId == TypeId::LIST || typeId == TypeId::TUPLE)) {
    measure = &o_py_tuple::measure;
  } else if (storageClass == SC::KVL_DICT && typeId == TypeId::DICT) {
    measure = &o_py_dict::measure;
  } else if (storageClass == SC::KVL_SET && typeId == TypeId::SET) {
    measure = &o_py_set::measure;
  } else {
    return estimate;
  }
  try {
    // The session ends with the try block, before the objects are counted.
    PackedWriteSession session;
    estimate.embeddedSize = measure(value);
  } catch (const InputException&) {
    // Content that cannot be packed (a mutable memo object, an unsupported
    // type): the container is stored on its own.
    return estimate;
  }
  // Counted outside the try, so the nesting error of countSeparateObjects reaches the caller
  // instead of turning into "not embeddable".
  estimate.separateObjects = countSeparateObjects(typeId, value);
  estimate.embeddable = true;
  return estimate;
}

bool shouldEmbed(TypeId typeId, StorageClass storageClass, PyObject* value) {
  const EmbeddingEstimate estimate = estimateEmbedding(typeId, storageClass, value);
  if (!estimate.embeddable || (estimate.separateBytes == 0 && estimate.separateObjects == 0)) return false;
  // The division drops the remainder, so the surcharge starts at 4096 inline bytes. A list of 3
  // strings counts 4 allocations and is embedded below 4 * 64 = 256 bytes. At 5000 inline bytes
  // the cost is 5000 + 2048 = 7048, which takes at least 111 allocations (7104) to beat.
  return estimate.embeddedSize + (estimate.embeddedSize / 4096) * 2048 <
         estimate.separateBytes + 64 * std::uint64_t{estimate.separateObjects};
}

}  // namespace kvl::object_model
