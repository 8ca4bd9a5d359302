/*
 * Packs Python tuples, lists, dicts and sets into byte images that can be embedded in one another.
 * The work has two passes: measure converts the values to elements and adds up their sizes, then
 * write converts them again and fills exactly that many bytes. Both passes share a per-thread
 * session that remembers each container's measured size and the current nesting depth. Nested
 * containers become elements carrying a size and a write callback, so a parent's write calls its
 * children's. For the two passes to share sizes, the caller must keep one session open around
 * both.
 */
#include "object_model/tuple/o_py_containers.hpp"

#include <string>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/dict/packed_hash.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/tuple/o_tuple.hpp"

namespace kvl::object_model {

using bindings::TypeId;
using packed::HashEntry;
using python::PyTypeManager;
using python::shared_py_object;

namespace {

// Points at the state of the outermost open session on this thread, null when none is open.
// Sessions opened inside it share that state.
thread_local PackedWriteSession::State* t_session = nullptr;

// Deep enough for any value a program means to store; a container that
// contains itself reaches it quickly.
constexpr int kMaxPackedNesting = 1000;

// Starts from the plain dict texts and replaces the ones for measuring, so that failures found in
// a Python dict say so. Texts not named here keep the plain wording.
const packed::HashTexts kPyDictTexts = [] {
  packed::HashTexts texts = packed::kDictTexts;
  texts.blockSize = "Python dict pairs byte size";
  texts.blockOverflow = "Python dict pairs byte size overflow";
  texts.blockOffset = "Python dict pair block";
  texts.bucketSize = "Python dict bucket byte size";
  texts.bucketKeySize = "Python dict bucket key byte size";
  texts.bucketValueSize = "Python dict bucket value byte size";
  texts.bucketBlockOverflow = "Python dict bucket block byte size overflow";
  texts.bucketElementsOverflow = "Python dict bucket elements byte size overflow";
  texts.bucketBlockOffset = "Python dict bucket block";
  return texts;
}();

const packed::HashTexts kPySetTexts = [] {
  packed::HashTexts texts = packed::kSetTexts;
  texts.blockSize = "Python set elements byte size";
  texts.blockOverflow = "Python set elements byte size overflow";
  texts.blockOffset = "Python set item block";
  texts.bucketSize = "Python set bucket byte size";
  texts.bucketKeySize = "Python set bucket item byte size";
  // A set bucket has no value, so the key and value texts name the same thing.
  texts.bucketValueSize = "Python set bucket item byte size";
  texts.bucketBlockOverflow = "Python set bucket block byte size overflow";
  texts.bucketElementsOverflow = "Python set bucket elements byte size overflow";
  texts.bucketBlockOffset = "Python set bucket block";
  return texts;
}();

[[noreturn]] void inputError(const std::string& text) {
  // A pending Python error is dropped first, so that the InputException is the only failure the
  // caller sees.
  PyErr_Clear();
  THROWF(InputException) << text;
  __builtin_unreachable();
}

// One level of container nesting, for the measure of a container.
class Nesting {
public:
  Nesting() : m_state(PackedWriteSession::current()) {
    // Checked before the increment: a refused level never counts, and its destructor does not run.
    // Depth 999 is still let in as the 1000th level; the next one throws.
    if (m_state.depth >= kMaxPackedNesting) {
      THROWF(InputException) << "maximum recursion depth exceeded while packing a container";
    }
    ++m_state.depth;
  }
  ~Nesting() { --m_state.depth; }
  Nesting(const Nesting&) = delete;
  Nesting& operator=(const Nesting&) = delete;

private:
  PackedWriteSession::State& m_state;
};

// The measure of a container, computed once per session.
template <typename F>
std::uint64_t cachedMeasure(PyObject* container, F&& compute) {
  // Joins the session already open, or opens one just for this call, in which case the cached size
  // is gone on return.
  PackedWriteSession session;
  auto& measures = PackedWriteSession::current().measures;
  if (auto it = measures.find(container); it != measures.end()) return it->second;
  std::uint64_t size = 0;
  {
    // The size is stored only after compute returns. A list that contains itself is therefore
    // never found in the cache and goes deeper until Nesting stops it. A throw on the way leaves
    // no entry behind.
    Nesting nesting;
    size = compute();
  }
  measures[container] = size;
  return size;
}

// A writer must fill exactly what its element announced; the session knows
// that size when the element was made in it.
void checkAnnounced(PyObject* container, std::uint64_t size) {
  // A container with no entry was not measured in this session, and nothing is compared. One
  // announced at 40 bytes that now needs 49 throws here, before its writer has touched the
  // destination.
  const auto& measures = PackedWriteSession::current().measures;
  if (auto it = measures.find(container); it != measures.end() && it->second != size) {
    THROWF(InternalException) << "Packed container changed size between measuring and writing";
  }
}

// Fits the container writer to the callback form an element carries. The source is the bare Python
// object, with no reference taken here, so it must live until the write.
void writeTupleElement(std::byte* dest, void* source, ChildOffsetRecorder* recorder) {
  o_py_tuple::write(dest, static_cast<PyObject*>(source), recorder);
}
void writeDictElement(std::byte* dest, void* source, ChildOffsetRecorder* recorder) {
  o_py_dict::write(dest, static_cast<PyObject*>(source), recorder);
}
void writeSetElement(std::byte* dest, void* source, ChildOffsetRecorder* recorder) {
  o_py_set::write(dest, static_cast<PyObject*>(source), recorder);
}
void writeObjectElement(std::byte* dest, void* source, ChildOffsetRecorder* recorder) {
  writeEmbeddedObjectElement(dest, static_cast<PyObject*>(source), recorder);
}

// The type id of a value: the exact built-in types that fill most values
// first (the toolkit registers them under these ids and nothing else), then
// the toolkit's maps.
std::optional<TypeId> typeIdOf(const PyTypeManager& types, PyObject* value) {
  // A null value has no type; elementFrom then reports it as "NULL" instead of reading its type
  // name.
  if (value == nullptr) return std::nullopt;
  const PyTypeObject* type = Py_TYPE(value);
  if (type == &PyUnicode_Type) return TypeId::STRING;
  // The match is on the exact type. A bool is a subclass of int, so it does not stop here and gets
  // its id from the toolkit's lookup.
  if (type == &PyLong_Type) return TypeId::INTEGER;
  if (type == &PyTuple_Type) return TypeId::TUPLE;
  if (type == &PyDict_Type) return TypeId::DICT;
  if (type == &PyList_Type) return TypeId::LIST;
  if (type == &PyFloat_Type) return TypeId::FLOAT;
  return types.tryGetTypeId(value);
}

// The conversion table, with the failure text of the calling writer.
o_tuple_item::Element elementFrom(PyObject* value, ChildOffsetRecorder* recorder, const char* unsupported) {
  const PyTypeManager& types = PyTypeManager::get();
  // Nested containers are measured while their element is made, which needs an open session; the
  // public callers open one.
  const std::optional<TypeId> id = typeIdOf(types, value);
  if (!id) {
    inputError(std::string(unsupported) + (value == nullptr ? "NULL" : Py_TYPE(value)->tp_name));
  }
  switch (*id) {
    case TypeId::NONE: return o_tuple_item::makeNone();
    case TypeId::INTEGER: {
      const long long v = PyLong_AsLongLong(value);
      // -1 is also a valid integer, so only a pending Python error tells an overflow such as 2**63
      // from a real -1.
      if (v == -1 && PyErr_Occurred()) inputError("Python integer is out of int64 range");
      return o_tuple_item::makeInt(v);
    }
    case TypeId::FLOAT: return o_tuple_item::makeDouble(PyFloat_AsDouble(value));
    case TypeId::STRING: return o_tuple_item::makeEmbeddedString(types.extractString(value));
    case TypeId::LIST:
    case TypeId::TUPLE:
      // The child is measured now and written later through the callback, which converts it again.
      // The cached size is what lets checkAnnounced notice a change in between.
      return o_tuple_item::makeEmbeddedTupleFromPython(o_py_tuple::measure(value), writeTupleElement, value,
                                                       recorder);
    case TypeId::DICT:
      return o_tuple_item::makeEmbeddedDictFromPython(o_py_dict::measure(value), writeDictElement, value, recorder);
    case TypeId::SET:
      return o_tuple_item::makeEmbeddedSetFromPython(o_py_set::measure(value), writeSetElement, value, recorder);
    case TypeId::DATETIME: return o_tuple_item::makeDateTime(types.extractUInt64(*id, value));
    case TypeId::DATETIME_TZ: return o_tuple_item::makeDateTimeTz(types.extractUInt64(*id, value));
    case TypeId::DATE: return o_tuple_item::makeDate(types.extractUInt64(*id, value));
    case TypeId::TIME: return o_tuple_item::makeTime(types.extractUInt64(*id, value));
    case TypeId::TIME_TZ: return o_tuple_item::makeTimeTz(types.extractUInt64(*id, value));
    case TypeId::DECIMAL: return o_tuple_item::makeDecimal(types.extractUInt64(*id, value));
    case TypeId::BYTES: {
      const auto [data, size] = types.extractBytes(value);
      return o_tuple_item::makeEmbeddedBytes(data, size);
    }
    case TypeId::BOOLEAN: return o_tuple_item::makeBool(value == Py_True);
    case TypeId::MEMO_IMMUTABLE_OBJECT: {
      // Goes through cachedMeasure like the containers, so embedded objects count towards the
      // nesting limit and are measured once per session.
      const std::uint64_t length = cachedMeasure(value, [&] { return embeddedChildWriter().measure(value); });
      return o_tuple_item::makeEmbeddedObjectFromPython(length, writeObjectElement, value, recorder);
    }
    // Types the toolkit knows but that have no packed form end here, with the same text as unknown
    // types.
    default: inputError(std::string(unsupported) + Py_TYPE(value)->tp_name);
  }
}

constexpr const char* kTupleUnsupported = "Unsupported o_py_tuple element type: ";
constexpr const char* kDictUnsupported = "Unsupported o_py_dict item type: ";
constexpr const char* kSetUnsupported = "Unsupported o_py_set element type: ";

std::vector<o_tuple_item::Element> sequenceElements(PyObject* sequence, ChildOffsetRecorder* recorder) {
  // The count is fixed before any item is converted, so items appended to a list meanwhile are not
  // read.
  const std::uint32_t count = o_py_tuple::sequenceSize(sequence);
  std::vector<o_tuple_item::Element> elements;
  elements.reserve(count);
  for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(count); ++i) {
    // A list may shrink while its items are converted (Python code runs in
    // some conversions): read through the checked accessor.
    if (i >= Py_SIZE(sequence)) inputError("o_py_tuple expects a Python tuple or list");
    PyObject* item = PyTuple_Check(sequence) ? PyTuple_GET_ITEM(sequence, i) : PyList_GET_ITEM(sequence, i);
    elements.push_back(elementFrom(item, recorder, kTupleUnsupported));
  }
  return elements;
}

std::vector<HashEntry> dictEntries(PyObject* dict, ChildOffsetRecorder* recorder) {
  const std::uint32_t count = o_py_dict::dictSize(dict);
  std::vector<HashEntry> entries;
  entries.reserve(count);
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  // The references are borrowed, and a conversion may run Python code that changes the dict. The
  // count and size check after the loop turns a resize into an error.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    HashEntry entry;
    entry.value = elementFrom(value, recorder, kDictUnsupported);
    entry.key = elementFrom(key, recorder, kDictUnsupported);
    entries.push_back(entry);
  }
  if (entries.size() != count || PyDict_Size(dict) != static_cast<Py_ssize_t>(count)) {
    inputError("Unable to iterate Python dict");
  }
  return entries;
}

std::vector<HashEntry> setEntries(PyObject* set, ChildOffsetRecorder* recorder) {
  const std::uint32_t count = o_py_set::setSize(set);
  shared_py_object iterator(PyObject_GetIter(set));
  if (!iterator) inputError("o_py_set expects a Python set");
  std::vector<HashEntry> entries;
  entries.reserve(count);
  // PyIter_Next returns null both at the end and on failure, so the loop alone cannot tell them
  // apart. The check after it looks for a pending error and for a wrong count.
  while (shared_py_object item{PyIter_Next(iterator.get())}) {
    HashEntry entry;
    // The entry's value stays unset. Sets are handled with pairs false, which keeps the writer
    // from reading it.
    entry.key = elementFrom(item.get(), recorder, kSetUnsupported);
    entries.push_back(entry);
  }
  if (PyErr_Occurred() || entries.size() != count) inputError("Unable to iterate Python set");
  return entries;
}

// Writes a dict or set image from its entries; the measure comes from the
// entries made without a recorder (hashing a key in writer form writes it
// into scratch, which must record nothing).
void writeHashImage(std::byte* dest, PyObject* container, const std::vector<HashEntry>& measured,
                    const std::vector<HashEntry>& entries, bool pairs, const packed::HashTexts& pyTexts,
                    const packed::HashTexts& texts) {
  // All sizes come from the measured list, the bytes from the other. Both must describe the same
  // items in the same order.
  const auto count = static_cast<std::uint32_t>(measured.size());
  const std::uint32_t block = packed::checkedUint32Size(packed::measureBlock(measured, pairs, pyTexts), pyTexts.blockSize);
  const std::uint64_t slots = packed::hashIndexSize(count);
  const std::uint32_t buckets =
      packed::checkedUint32Size(packed::measureBuckets(measured, slots, pairs, pyTexts), pyTexts.bucketSize);
  // The whole image is the three header numbers, the block, 4 bytes per index slot and the
  // buckets. Eight slots, for example, add 32 bytes.
  checkAnnounced(container, packed::vsize(count) + packed::vsize(block) + packed::vsize(buckets) +
                                std::uint64_t{block} + 4 * slots + buckets);
  std::byte* at = packed::writeHeader(dest, count, block, buckets);
  std::byte* blockEnd = at + block;
  for (const HashEntry& entry : entries) {
    const std::uint64_t size =
        o_tuple_item::measure(entry.key) + (pairs ? o_tuple_item::measure(entry.value) : 0);
    // Tested before each write, so an entry that grew since measuring cannot run past the block
    // into the space behind it.
    if (size > static_cast<std::uint64_t>(blockEnd - at)) THROWF(InternalException) << texts.changed;
    o_tuple_item::write(at, entry.key);
    // The value follows its key directly. With a key of 3 bytes and a value of 9, the value starts
    // at at + 3 and the next entry at at + 12.
    if (pairs) o_tuple_item::write(at + o_tuple_item::measure(entry.key), entry.value);
    at += size;
  }
  // Entries that shrank would leave a gap, and the header already states the block's size, so the
  // end must match exactly.
  if (at != blockEnd) THROWF(InternalException) << texts.changed;
  packed::finishConstruction(dest, at, block, slots, buckets, pairs, texts);
}

}  // namespace

// Only the first session on a thread installs its state. An inner one leaves the pointer alone, so
// sizes and depth carry on across nested calls.
PackedWriteSession::PackedWriteSession() : m_previous(t_session), m_owner(t_session == nullptr) {
  if (m_owner) t_session = &m_state;
}

PackedWriteSession::~PackedWriteSession() {
  // Only the owner resets the pointer; if an inner session did, the outer one would lose its sizes
  // halfway.
  if (m_owner) t_session = m_previous;
}

PackedWriteSession::State& PackedWriteSession::current() {
  if (t_session == nullptr) THROWF(InternalException) << "No packed write session is open";
  return *t_session;
}

void writeEmbeddedObjectElement(std::byte* dest, PyObject* instance, ChildOffsetRecorder* recorder) {
  const EmbeddedObjectWriter& writer = embeddedChildWriter();
  if (recorder != nullptr) {
    // Offsets count from the recorder's start: an object written 40 bytes after it records 40.
    // Both lists grow together, so equal positions belong to the same object, and a parent is
    // recorded before the children written inside it.
    recorder->offsets.push_back(static_cast<std::uint64_t>(dest - recorder->start));
    recorder->instances.push_back(instance);
  }
  writer.write(dest, instance, recorder);
}

// --- o_py_tuple ---

o_tuple_item::Element o_py_tuple::elementFromPythonObject(PyObject* value, ChildOffsetRecorder* recorder) {
  // If this opens the session itself, the sizes measured here are forgotten on return and a later
  // write has nothing to compare with. Hold a session open around making and writing an element to
  // keep that check.
  PackedWriteSession session;
  return elementFrom(value, recorder, kTupleUnsupported);
}

std::uint32_t o_py_tuple::sequenceSize(PyObject* sequence) {
  // Subclasses of tuple and list pass too. Other sequences are refused, because the items are read
  // with the tuple and list macros.
  if (sequence == nullptr || !(PyTuple_Check(sequence) || PyList_Check(sequence))) {
    inputError("o_py_tuple expects a Python tuple or list");
  }
  return packed::checkedUint32Size(static_cast<std::uint64_t>(Py_SIZE(sequence)), "Python tuple size");
}

// Adds up the items alone, without the tuple's own header, which measure adds. A null recorder is
// passed because nothing is written yet.
std::uint64_t o_py_tuple::itemsByteSize(PyObject* sequence) {
  PackedWriteSession session;
  std::uint64_t bytes = 0;
  for (const auto& element : sequenceElements(sequence, nullptr)) bytes += o_tuple_item::measure(element);
  return bytes;
}

std::uint64_t o_py_tuple::measure(PyObject* sequence) {
  // Under an outer session a nested sequence is measured once, however many levels above it ask.
  // Without the cache, each level's write would measure everything below it again.
  return cachedMeasure(sequence, [&] {
    const std::uint32_t count = sequenceSize(sequence);
    return o_tuple<0>::measure(count, packed::checkedUint32Size(itemsByteSize(sequence), "Python tuple byte size"));
  });
}

void o_py_tuple::write(std::byte* dest, PyObject* sequence, ChildOffsetRecorder* recorder) {
  PackedWriteSession session;
  // The elements are made again rather than kept from measuring, since each carries the recorder
  // it will write with. Their total is checked before the first byte goes out.
  const std::vector<o_tuple_item::Element> elements = sequenceElements(sequence, recorder);
  std::uint64_t bytes = 0;
  for (const auto& element : elements) bytes += o_tuple_item::measure(element);
  checkAnnounced(sequence, o_tuple<0>::measure(elements.size(), bytes));
  o_tuple<0>::write(dest, elements);
}

// --- o_py_dict ---

o_tuple_item::Element o_py_dict::elementFromPythonObject(PyObject* value, ChildOffsetRecorder* recorder) {
  PackedWriteSession session;
  return elementFrom(value, recorder, kDictUnsupported);
}

o_tuple_item::Element o_py_dict::valueFromPythonDict(PyObject* dict, PyObject* key, ChildOffsetRecorder* recorder) {
  // Returns a borrowed reference, and null both for a missing key and for a failed lookup. The two
  // cases give the same error.
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr) inputError("Unable to read Python dict value");
  return elementFromPythonObject(value, recorder);
}

std::uint32_t o_py_dict::dictSize(PyObject* dict) {
  if (dict == nullptr || !PyDict_Check(dict)) inputError("o_py_dict expects a Python dict");
  const Py_ssize_t size = PyDict_Size(dict);
  if (size < 0) inputError("Unable to read Python dict size");
  return packed::checkedUint32Size(static_cast<std::uint64_t>(size), "Python dict size");
}

std::uint64_t o_py_dict::measurePairs(PyObject* dict) {
  PackedWriteSession session;
  return packed::measureBlock(dictEntries(dict, nullptr), true, kPyDictTexts);
}

// The result depends on the slot count, so it matches the written image only when slots is the
// value hashIndexSize gives for this dict, which the writer uses.
std::uint64_t o_py_dict::measureCollisionBuckets(PyObject* dict, std::uint64_t slots) {
  PackedWriteSession session;
  return packed::measureBuckets(dictEntries(dict, nullptr), slots, true, kPyDictTexts);
}

std::uint64_t o_py_dict::measure(PyObject* dict) {
  return cachedMeasure(dict, [&] { return packed::measureImage(dictEntries(dict, nullptr), true, kPyDictTexts); });
}

void o_py_dict::write(std::byte* dest, PyObject* dict, ChildOffsetRecorder* recorder) {
  PackedWriteSession session;
  // Without a recorder one conversion serves for both sizes and bytes. With one, the dict is
  // converted a second time, and nested containers then take their sizes from the session.
  const auto measured = dictEntries(dict, nullptr);
  writeHashImage(dest, dict, measured, recorder ? dictEntries(dict, recorder) : measured, true, kPyDictTexts,
                 packed::kDictTexts);
}

// --- o_py_set ---

o_tuple_item::Element o_py_set::elementFromPythonObject(PyObject* value, ChildOffsetRecorder* recorder) {
  PackedWriteSession session;
  return elementFrom(value, recorder, kSetUnsupported);
}

std::uint32_t o_py_set::setSize(PyObject* set) {
  // PySet_Check accepts set and its subclasses but not frozenset, which is therefore refused here.
  if (set == nullptr || !PySet_Check(set)) inputError("o_py_set expects a Python set");
  const Py_ssize_t size = PySet_Size(set);
  if (size < 0) inputError("Unable to read Python set size");
  return packed::checkedUint32Size(static_cast<std::uint64_t>(size), "Python set size");
}

std::uint64_t o_py_set::measureElements(PyObject* set) {
  PackedWriteSession session;
  return packed::measureBlock(setEntries(set, nullptr), false, kPySetTexts);
}

// As with dicts, slots must be the writer's own index size for the result to match the image.
std::uint64_t o_py_set::measureCollisionBuckets(PyObject* set, std::uint64_t slots) {
  PackedWriteSession session;
  return packed::measureBuckets(setEntries(set, nullptr), slots, false, kPySetTexts);
}

std::uint64_t o_py_set::measure(PyObject* set) {
  return cachedMeasure(set, [&] { return packed::measureImage(setEntries(set, nullptr), false, kPySetTexts); });
}

void o_py_set::write(std::byte* dest, PyObject* set, ChildOffsetRecorder* recorder) {
  PackedWriteSession session;
  // Measured without the recorder for the same reason as a dict: only the final write may record
  // offsets. Iterating twice relies on the set staying unchanged between the passes.
  const auto measured = setEntries(set, nullptr);
  writeHashImage(dest, set, measured, recorder ? setEntries(set, recorder) : measured, false, kPySetTexts,
                 packed::kSetTexts);
}

}  // namespace kvl::object_model
