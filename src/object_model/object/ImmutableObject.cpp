// ImmutableObject (ImmutableObject.hpp).
#include "object_model/object/ImmutableObject.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/class/ContentIndex.hpp"
#include "object_model/dict/o_dict.hpp"
#include "object_model/object/EmbeddedLoaders.hpp"
#include "object_model/object/InternContent.hpp"
#include "object_model/object/LiveObjects.hpp"
#include "object_model/object/ObjectHeader.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/object/init/ObjectInitializer.hpp"
#include "object_model/object/o_immutable_object.hpp"
#include "object_model/object/o_object.hpp"
#include "object_model/object/o_packed_offset_index.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "object_model/set/o_set.hpp"
#include "object_model/tuple/o_tuple.hpp"
#include "object_model/value/Member.hpp"
#include "object_model/value/MemberRecords.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

namespace {

using python::PyTypeManager;

// Process-wide switch. It makes materialize fail after the children's holds are taken, so the
// rollback then has both those holds and the new record to undo.
bool s_failAfterAllocation = false;
// Until a maker is set, makeEmbeddedObjectView returns null.
EmbeddedViewMaker g_viewMaker = nullptr;
// While this is null, materialize leaves the embedded child instances bound as they were.
EmbeddedRebinder g_rebinder = nullptr;

using Live = LiveObjects<ImmutableObject>;
// The unique address of a materialized immutable memo instance, for the
// intern content of values that hold one.
std::uint64_t uniqueAddressOfInstance(PyObject* value) {
  const MemoObjectAccess* access = getMemoObjectAccess();
  // Zero stands for "no unique address yet": no access hook is installed, the value is not an
  // ImmutableObject, or it is still staged.
  if (access == nullptr) return 0;
  auto* object = dynamic_cast<ImmutableObject*>(access->objectOf(value));
  return object != nullptr && object->isMaterialized() ? object->getUniqueAddress() : 0;
}


// UNDEFINED and DELETED mark an absent value, and a PACK_2 word carries its slot codes in its own
// bits, so these three must not reach unrefMember.
bool holdsReference(std::uint8_t storageClass) {
  const auto sc = static_cast<StorageClass>(storageClass);
  return sc != StorageClass::UNDEFINED && sc != StorageClass::DELETED && sc != StorageClass::PACK_2;
}

// unrefFieldMapValues: the references held by a child's fixed values.
void unrefFieldMapValues(const swine_ptr<Fixture>& fixture, const std::byte* map, const std::byte* limit) {
  o_embedded_object::forEachFixedValue(map, limit, [&](std::uint32_t, std::uint8_t sc, std::uint64_t word) {
    if (holdsReference(sc)) unrefMember(fixture, static_cast<StorageClass>(sc), word);
  });
}

// An embedded item and the end of the image it lies in.
struct EmbeddedItem {
  const std::byte* item;
  const std::byte* limit;
};

// The value items of a field map's extra pairs, in order.
void appendExtraPairValues(const std::byte* map, const std::byte* limit, std::vector<EmbeddedItem>& out) {
  const std::byte* extra = o_embedded_object::getExtraDict(map, limit);
  const std::byte* pair = o_dict::pairsBegin(extra, limit);
  const std::byte* end = o_dict::pairsEnd(extra, limit);
  while (pair < end) {
    // The end of the pairs is kept as the limit of each item, so a later read of the item is
    // bounded by its own dict and not by the whole record.
    out.push_back({o_dict::pairValue(pair, end), end});
    pair += o_dict::pairSize(pair, end);
  }
}

// The references held by embedded items: children inside containers, at
// every depth. Containers nest as deep as their staging allowed, so the
// walk keeps its pending items on a work list (a stack taken in document
// order), not on the C++ stack.
void unrefEmbeddedItems(const swine_ptr<Fixture>& fixture, std::vector<EmbeddedItem> items) {
  // Items are taken from the back, so the list is reversed first. With [A, B] the stack becomes
  // [B, A] and A comes out first. If A contains a1 and a2, the insert at the end of the round
  // gives [B, a2, a1], so A's content is finished before B starts.
  std::reverse(items.begin(), items.end());
  std::vector<EmbeddedItem> inner;
  while (!items.empty()) {
    const EmbeddedItem next = items.back();
    items.pop_back();
    inner.clear();
    const auto element = o_tuple_item::elementFromItem(next.item, next.limit, "Unsupported embedded item kind");
    const std::byte* image = element.bytes();
    const std::byte* end = image + element.length;
    switch (element.kind) {
      case packed::kEmbeddedTuple: {
        const std::byte* at = o_tuple<0>::itemsBegin(image, end);
        const std::byte* stop = o_tuple<0>::itemsEnd(image, end);
        for (; at < stop; at += o_tuple_item::sizeOf(at, stop)) inner.push_back({at, stop});
        break;
      }
      case packed::kEmbeddedSet: {
        const std::byte* at = o_set::elementsBegin(image, end);
        const std::byte* stop = o_set::elementsEnd(image, end);
        for (; at < stop; at += o_tuple_item::sizeOf(at, stop)) inner.push_back({at, stop});
        break;
      }
      case packed::kEmbeddedDict: {
        const std::byte* at = o_dict::pairsBegin(image, end);
        const std::byte* stop = o_dict::pairsEnd(image, end);
        for (; at < stop; at += o_dict::pairSize(at, stop)) {
          // A pair begins with its key item, so `at` is also the start of the key. Key and value
          // are both queued, since either may be a container with something to release inside.
          inner.push_back({at, stop});
          inner.push_back({o_dict::pairValue(at, stop), stop});
        }
        break;
      }
      case packed::kEmbeddedObject:
        // The child's fixed values are released at once, while its extra pairs join the work list,
        // because they may nest further.
        unrefFieldMapValues(fixture, image, end);
        appendExtraPairValues(image, end, inner);
        break;
      default:
        break;
    }
    items.insert(items.end(), inner.rbegin(), inner.rend());
  }
}

// Leaves the fixed values of `map` itself alone. releaseMembers handles those separately, and the
// rollback in materialize must not touch them because the initializer still owns them.
void unrefExtraPairs(const swine_ptr<Fixture>& fixture, const std::byte* map, const std::byte* limit) {
  std::vector<EmbeddedItem> values;
  appendExtraPairValues(map, limit, values);
  unrefEmbeddedItems(fixture, std::move(values));
}

// The storage class under which the schema statistics count a value
// written as an extra pair, from the class it was staged with or from the
// kind of its stored item (the two must agree for destroy to take back
// what materialization counted; a list is written, and counted, as a
// tuple).
std::uint8_t extraPairStatsClass(std::uint8_t kind) {
  switch (static_cast<StorageClass>(kind)) {
    // For example, a string staged as STR64 and stored as EMBEDDED_STRING gives STRING_REF both
    // times, so the later removal meets the count that was added.
    case StorageClass::STRING_REF: case StorageClass::POOLED_STRING: case StorageClass::STR64:
    case StorageClass::EMBEDDED_STRING:
      return toInt(StorageClass::STRING_REF);
    case StorageClass::BYTES: case StorageClass::BYTES_ARRAY: case StorageClass::EMBEDDED_BYTES:
      return toInt(StorageClass::BYTES);
    case StorageClass::KVL_LIST: case StorageClass::KVL_TUPLE: case StorageClass::EMBEDDED_TUPLE:
      return toInt(StorageClass::KVL_TUPLE);
    case StorageClass::KVL_SET: case StorageClass::EMBEDDED_SET:
      return toInt(StorageClass::KVL_SET);
    case StorageClass::KVL_DICT: case StorageClass::EMBEDDED_DICT:
      return toInt(StorageClass::KVL_DICT);
    default:  // OBJECT_REF and EMBEDDED_OBJECT: an embedded child
      return toInt(StorageClass::EMBEDDED_OBJECT);
  }
}

// Null when the fixture has no tag index. Callers then skip their tag work.
TagIndex* tagIndexOf(Fixture& fixture) { return fixture.getResourceManager().trySelect<TagIndex>(); }

// A word of an embedded child's fixed-value tables that holds something,
// by its place in the record.
struct HeldWord {
  std::size_t at;  // offset of the u64 word from the record's first byte
  StorageClass storageClass;
  std::uint64_t word;
};

// The words of the children's fixed values (every child, at every depth)
// that hold a record or a reference.
std::vector<HeldWord> childHeldWords(const std::byte* record, const std::byte* limit) {
  std::vector<HeldWord> held;
  const std::byte* index = o_immutable_object::getOffsetIndex(record, limit);
  const auto last = o_packed_offset_index::end(index, limit);
  for (auto it = o_packed_offset_index::begin(index, limit); it != last; ++it) {
    const std::byte* pos = o_embedded_object::getPosVT(record + *it, limit);
    // The layout's offsets are relative to `pos`. The index table starts where the positional part
    // ends, so walkPos has to run first to supply posEnd.
    ObjectLayout layout = ObjectLayout::walkPos(pos, limit);
    layout.walkIndex(pos, limit, layout.posEnd);
    const auto visit = [&](std::uint8_t sc, const std::byte* word) {
      const auto storageClass = static_cast<StorageClass>(sc);
      // Words that hold no record can stay as copied: they mean the same in the host record as in
      // the child's initializer.
      if (!memberHoldsRecord(storageClass)) return;
      held.push_back({static_cast<std::size_t>(word - record), storageClass, loadLE<std::uint64_t>(word)});
    };
    for (std::uint32_t i = 0; i < layout.posCount; ++i) {
      // Storage classes and words lie in separate arrays: entry i has its class byte at posClasses
      // + i and its word at posValues + 8 * i. For i = 2 these are the third class byte and the
      // word 16 bytes into the values.
      visit(std::to_integer<std::uint8_t>(pos[layout.posClasses + i]), pos + layout.posValues + 8ULL * i);
    }
    for (std::uint32_t i = 0; i < layout.indexCount; ++i) {
      const std::byte* item = pos + layout.indexItems + sizeof(XValue) * i;
      XValue value;
      // Copied out, since an item inside the record has no promised alignment for an XValue.
      std::memcpy(static_cast<void*>(&value), item, sizeof(XValue));
      // The value word is the last eight bytes of an XValue. Its address is passed, not just its
      // content, because holdChildMembers later overwrites the word in place.
      visit(value.storageClass(), item + (sizeof(XValue) - sizeof(std::uint64_t)));
    }
  }
  return held;
}

// A member word of the same value as `held`, with a hold of its own: a
// record that belongs to its member alone (MemberRecords.hpp) is copied;
// anything counted is made again from the value it stands for, as staging
// made it (an object or collection gains one reference).
std::uint64_t holdAgain(const swine_ptr<Fixture>& fixture, const HeldWord& held, AccessFlags access) {
  Memspace& memspace = *fixture;
  switch (held.storageClass) {
    case StorageClass::STRING_REF:
    case StorageClass::CALLABLE: {
      // The lock handed to the read stays alive until the new record is made, so the source bytes
      // remain available while they are copied.
      MemLock lock;
      return createStringRecord(memspace, readStringRecord(memspace, held.word, lock), access);
    }
    case StorageClass::BYTES:
    case StorageClass::KVL_SERIALIZED: {
      MemLock lock;
      return createBytesRecord(memspace, readBytesRecord(memspace, held.word, lock), access);
    }
    case StorageClass::OBJECT_LONG_WEAK_REF:
      return createLongWeakRef(memspace, readLongWeakRef(memspace, held.word));
    default: {
      // The stored value is loaded as a Python object and a member is created from it under the
      // same storage class. The loaded object is only needed for this round trip and is released
      // on return. A failed load becomes an exception, so that holdChildMembers rolls back.
      const python::shared_py_object value(unloadMember(fixture, held.storageClass, held.word, 0, access));
      if (!value) THROWF(InternalException) << "Embedded member could not be read";
      const bindings::TypeId id = PyTypeManager::get().getTypeId(value.get());
      return createMember<std::uint64_t>(fixture, id, value.get(), held.storageClass, access);
    }
  }
}

// An embedded child is written from the staged members of its own
// initializer, which keeps them: it releases them when its instance goes
// unwritten, and writes them again wherever that instance is embedded or
// stored next. The copy in the host record therefore takes holds of its
// own (holdAgain), which destroy gives back (unrefEmbeddedItems). All or
// nothing: what was taken before a failure is released again.
void holdChildMembers(const swine_ptr<Fixture>& fixture, std::byte* record, std::uint64_t size, AccessFlags access) {
  const std::vector<HeldWord> held = childHeldWords(record, record + size);
  if (held.empty()) return;
  std::vector<std::uint64_t> taken;
  // Reserving up front means push_back cannot fail for want of memory after holdAgain has taken a
  // hold. Such a hold would be missing from `taken`, and the catch block would not release it.
  taken.reserve(held.size());
  try {
    for (const HeldWord& each : held) taken.push_back(holdAgain(fixture, each, access));
  } catch (...) {
    // taken[i] was made from held[i], so the storage class comes from the same position. Only the
    // words in `taken` are released: the record still contains the initializer's words at this
    // point, and those are not ours to drop.
    for (std::size_t i = 0; i < taken.size(); ++i) unrefMember(fixture, held[i].storageClass, taken[i]);
    throw;
  }
  // The record is patched only when every hold has succeeded, so it never mixes its own words with
  // borrowed ones.
  for (std::size_t i = 0; i < held.size(); ++i) storeLE<std::uint64_t>(record + held[i].at, taken[i]);
}

}  // namespace

void setEmbeddedViewMaker(EmbeddedViewMaker maker) noexcept { g_viewMaker = maker; }
void setEmbeddedRebinder(EmbeddedRebinder rebinder) noexcept { g_rebinder = rebinder; }

PyObject* makeEmbeddedObjectView(const swine_ptr<Fixture>& fixture, PyObject* root, std::uint64_t fieldMap) {
  if (root == nullptr) {
    THROWF(InternalException) << "Embedded object retrieval requires an initialized root language object";
  }
  return g_viewMaker ? g_viewMaker(fixture, root, fieldMap) : nullptr;
}

std::uint8_t safeNumTypeTags(std::uint32_t n) {
  // The count is stored in a single byte: 255 passes, 256 is refused. materialize uses this for
  // the host's own tags and again for the sum that includes its children's tags.
  if (n >= 256) THROWF(InputException) << "Too many base classes";
  return static_cast<std::uint8_t>(n);
}

// Searches lists, tuples, dict keys and values, and sets at every depth, and throws on a memo
// object that is not an immutable instance of an intern class. Values that are neither containers
// nor memo objects pass unexamined.
void validateInternMemoReference(const swine_ptr<Fixture>& fixture, PyObject* value) {
  PyTypeManager& types = PyTypeManager::get();
  PyTypeObject* type = Py_TYPE(value);
  if (PyList_Check(value) || PyTuple_Check(value)) {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
      validateInternMemoReference(fixture, PySequence_Fast_GET_ITEM(value, i));
    }
    return;
  }
  if (PyDict_Check(value)) {
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* item;
    while (PyDict_Next(value, &pos, &key, &item)) {
      validateInternMemoReference(fixture, key);
      validateInternMemoReference(fixture, item);
    }
    return;
  }
  if (PyAnySet_Check(value)) {
    PyObject* iterator = PyObject_GetIter(value);
    if (!iterator) {
      PyErr_Clear();
      return;
    }
    PyObject* item;
    // The iterator and the current item are owned references held by plain pointers, so an
    // exception from the nested check must release both before it goes on.
    try {
      while ((item = PyIter_Next(iterator)) != nullptr) {
        validateInternMemoReference(fixture, item);
        Py_DECREF(item);
      }
    } catch (...) {
      Py_XDECREF(item);
      Py_DECREF(iterator);
      throw;
    }
    Py_DECREF(iterator);
    PyErr_Clear();
    return;
  }
  if (!types.isMemoType(type) && !types.isEmbeddedViewType(type)) return;
  if (!types.isImmutableMemoType(type) && !types.isEmbeddedViewType(type)) {
    THROWF(InputException) << "intern object reference must point to an immutable memo object";
  }
  const MemoObjectAccess* access = getMemoObjectAccess();
  auto* object = access ? dynamic_cast<ImmutableObject*>(access->objectOf(value)) : nullptr;
  if (object == nullptr) return;  // an embedded view: its class is checked by its host
  std::shared_ptr<Class> cls;
  // A stored object names its class directly, while a staged one is asked through its initializer.
  // Either way an absent or non-intern class is refused below.
  if (object->isMaterialized()) {
    cls = object->getClassPtr();
  } else {
    ImmutableObjectInitializer* init = tryGetImmutableInitializer(value);
    if (init == nullptr) THROWF(InputException) << "Non-materialized intern memo object has no initializer";
    cls = init->getClassPtr();
  }
  if (!cls || !cls->isIntern()) THROWF(InputException) << "intern object reference must point to an intern memo class";
}

// --- construction ---

void ImmutableObject::failAfterAllocationForTest(bool fail) noexcept { s_failAfterAllocation = fail; }

// Creates a staged object: there is no record yet, and members collect in an initializer
// registered under this object's address. m_class takes a copy of `cls` before the body moves the
// pointer into the initializer.
ImmutableObject::ImmutableObject(std::shared_ptr<Class> cls) : m_class(cls) {
  // Called for its side effect; the index is not used here. The first call installs the hooks and
  // collector operations.
  getGC0OpIndex();  // the memo objects' rows hand immutable records over
  setInternUniqueAddressOf(&uniqueAddressOfInstance);
  ObjectInitializerManager::get().addImmutableInitializer(this, std::move(cls));
}

ImmutableObject::ImmutableObject(const swine_ptr<Fixture>& fixture, std::uint64_t address, std::shared_ptr<Class> hint)
    : m_fixture(fixture) {
  setInternUniqueAddressOf(&uniqueAddressOfInstance);
  // The record is opened and checked before its class reference is read, and registration comes
  // last, so a damaged or missing record throws before the collector learns of this object.
  open(*fixture, address);
  const std::uint32_t classRef = o_immutable_object::getClassRef(record(), limit());
  m_class = getClassFactory(*fixture).getTypeOfRecord(classRef, std::move(hint));
  registerWithCollector(*fixture, false);
}

void ImmutableObject::open(Fixture& fixture, std::uint64_t address) {
  std::uint64_t size = 0;
  if (!fixture.isAllocated(address, ObjectRecord::kRealm, &size)) {
    THROWF(BadAddressException) << "Invalid address access";
  }
  m_record = Record(fixture, address);
  m_size = size;
  const std::byte* at = record();
  // The size test comes first, so the header of a record too short to hold one is never read.
  if (size < o_immutable_object::kFieldMapOffset || !o_object_base::at(at).isImmutableImage()) {
    // The handle is emptied before throwing, so this object does not count as materialized with a
    // record it has refused.
    m_record = Record();
    THROWF(InternalException) << "Immutable record is damaged: not an immutable record";
  }
  o_immutable_object::check(at, at + size);
  // Kept so that requireStillStored can later compare the identity seen at opening with what then
  // lies at the address.
  m_uniqueAddress = o_object_base::at(at).getUniqueAddress(address);
}

void ImmutableObject::requireStillStored() const {
  if (!isMaterialized()) return;
  const swine_ptr<Fixture> fixture = m_fixture.lock();
  // The comparison below is made only for a fixture that is not open for read-write access.
  if (!fixture || fixture->getAccessType() == AccessType::READ_WRITE) return;
  const std::uint64_t address = m_record.getAddress();
  std::uint64_t size = 0;
  bool stored = false;
  try {
    stored = fixture->isAllocated(address, ObjectRecord::kRealm, &size);
  } catch (const BadAddressException&) {
  }
  if (stored && size == m_size) {
    const o_object_base& base = o_object_base::at(record());
    // The address alone proves nothing, since it may have been freed and used again. A new record
    // of the same size still differs in its instance id, which is part of the unique address.
    if (base.isImmutableImage() && base.getUniqueAddress(address) == m_uniqueAddress) return;
  }
  THROWF(InputException) << "Invalid UUID or object has been deleted";
}

ImmutableObject::~ImmutableObject() {
  if (isMaterialized()) {
    try {
      // With noDrop false, leaving may delete a record that nothing refers to any more. destroy
      // passes true because it removes the record itself. Exceptions stop here, as a destructor
      // must not let them out.
      unregister(false);
    } catch (...) {
    }
    return;
  }
  // Closing releases the staged members; a destructor must not raise (the
  // prefix of the class may be closed by now).
  try {
    if (ObjectInitializer* init = ObjectInitializerManager::get().tryGetInitializer(this)) init->close();
  } catch (...) {
  }
}

ImmutableObjectInitializer& ImmutableObject::initializer() const {
  // The cast holds because the staging constructor registers an ImmutableObjectInitializer for
  // `this`. The manager looks objects up by non-const pointer, hence the const_cast.
  return static_cast<ImmutableObjectInitializer&>(
      ObjectInitializerManager::get().getInitializer(const_cast<ImmutableObject*>(this)));
}

const std::byte* ImmutableObject::record() const { return reinterpret_cast<const std::byte*>(m_record.fetch()); }

std::uint64_t ImmutableObject::getAddress() const {
  if (!isMaterialized()) {
    THROWF(InternalException)
        << "Object instance does not exist yet (did you forget to use kvl.materialized(self) in constructor ?)";
  }
  return m_record.getAddress();
}

std::uint64_t ImmutableObject::getUniqueAddress() const {
  if (!isMaterialized()) return 0;
  return o_object_base::at(record()).getUniqueAddress(m_record.getAddress());
}

swine_ptr<Fixture> ImmutableObject::getFixture() const {
  // The object does not keep its fixture alive: m_fixture has to be locked, which gives null once
  // the fixture is gone. The returned pointer keeps it alive for the caller's work.
  swine_ptr<Fixture> fixture = isMaterialized() ? m_fixture.lock() : initializer().getFixture();
  if (!fixture) THROWF(InternalException) << "Object is no longer accessible";
  return fixture;
}

const std::shared_ptr<Class>& ImmutableObject::getClassPtr() {
  if (!isMaterialized()) return initializer().getClassPtr();
  return m_class;
}

// --- materialization ---

ImmutableObject::Materialized ImmutableObject::materialize() {
  // The order matters throughout: collect the members, look for an equal intern object, write the
  // record and take the children's holds, register with the collector, then add child tags, index
  // the content and rebind the children. A repeated call does nothing and returns an empty result.
  if (isMaterialized()) return {};
  ImmutableObjectInitializer& init = initializer();
  const swine_ptr<Fixture> fixture = init.getFixture();
  init.collect();
  const std::shared_ptr<Class> cls = init.getClassPtr();
  if (cls->isIntern()) {
    // Looked up before anything is allocated. On a match this object gets no record; the result
    // carries the existing object's unique address and true, so the caller can switch to it.
    if (const auto existing = cls->getContentIndex().findExisting(init)) {
      // The duplicate's staged members go with its initializer.
      init.close();
      return {existing->getValue(), true};
    }
  }
  // One tag for each level of the class chain: a depth of 2 gives 3. The limit is checked before
  // allocation, while there is nothing to undo.
  const std::uint8_t typeTags = safeNumTypeTags(cls->getDepth() + 1);
  const EmbeddedSource source = init.embeddedSource();
  AccessFlags access;
  if (cls->isNoCache()) access = AccessFlags(AccessOptions::no_cache);
  fixture->onUpdated();
  // The record counts its type tags among its tag references from the
  // start (o_immutable_object.hpp): the tag index stores them uncounted.
  const std::uint64_t staged = init.getRefCounts();
  // The counts share one word, object references in the upper 32 bits and tag references in the
  // lower. Staged counts of 0x1_00000002 plus 3 type tags give 0x1_00000005, one object and five
  // tag references. A sum beyond 32 bits would carry into the object count, so it is refused
  // first.
  if ((staged & 0xffffffffu) + typeTags > 0xffffffffu) THROWF(InternalException) << "Too many tag references";
  const std::uint64_t counts = staged + typeTags;
  // measure and write must be given the same class reference, counts, tag number and content,
  // because the record is allocated at exactly this size.
  const std::uint64_t size = o_immutable_object::measure(source.classRef, counts, typeTags, source.content);
  // Written in place: the handle is what the memspace lists as modified.
  const std::uint16_t instanceId = m_record.createNewUnique(*fixture, size, access);
  // Tells the catch block who owns the words inside the embedded children. Until holdChildMembers
  // has returned they are borrowed from the children's initializers, and releasing them would drop
  // references that are still in use.
  bool childrenHeld = false;
  ChildOffsetRecorder children;
  try {
    auto* at = reinterpret_cast<std::byte*>(m_record.modify());
    o_immutable_object::write(at, size, source.classRef, counts, typeTags, source.content, &children);
    o_object_base::at(at).setInstanceId(instanceId);
    holdChildMembers(fixture, at, size, access);
    childrenHeld = true;
    if (s_failAfterAllocation) THROWF(InternalException) << "Injected failure after allocation";
    cls->updateIndexStats(source.content.fixed.data(), source.content.fixed.size(), true);
    // Values written as extra pairs are not part of `fixed`, so they are counted one by one.
    // releaseMembers takes the same counts back from the stored pairs.
    for (const StagedValue& staged : source.content.staged) {
      if (staged.object != nullptr && staged.storageClass != StorageClass::DELETED) {
        cls->addMemberStats(staged.positionKey, extraPairStatsClass(toInt(staged.storageClass)), 0);
      }
    }
    cls->incRef();
  } catch (...) {
    if (childrenHeld) {
      const auto* at = reinterpret_cast<const std::byte*>(m_record.modify());
      // Only the children's own holds are returned. The host's fixed values still belong to its
      // initializer, which has not been marked materialized and will release them itself.
      unrefExtraPairs(fixture, at + o_immutable_object::kFieldMapOffset, at + size);
    }
    m_record.destroy();
    throw;
  }
  m_size = size;
  m_uniqueAddress = getUniqueAddress();
  m_fixture = fixture;
  m_class = cls;
  // Ownership of the staged members has passed to the record. The initializer must know this
  // before it is closed at the end.
  init.markMaterialized();
  registerWithCollector(*fixture, true);
  if (cls->isSingleton()) {
    // The class refers to its singleton by address, so one object reference is counted for it.
    // Without it the record could be dropped along with the last language object.
    incRef(false);
    cls->setSingletonInstance(getUniqueAddress());
  }
  if (m_lang != nullptr) {
    const std::uint32_t given = processEmbeddedObjects(m_lang);
    auto* at = reinterpret_cast<std::byte*>(m_record.modify());
    // The tag count byte was written for the host alone and now takes in the children's tags too.
    // A host with 3 tags and two children with 2 each ends at 7; the header's tag references rise
    // by the same 4.
    at[o_immutable_object::kTypeTagCountOffset] = std::byte{safeNumTypeTags(std::uint32_t{typeTags} + given)};
    // The children's type tags count on the host as its own do.
    o_object_header& header = writeHeader();
    for (std::uint32_t i = 0; i < given; ++i) header.incRef(true);
  }
  if (cls->isIntern()) {
    // From here on a later equal object can find this one through findExisting, so the content is
    // indexed after the record and its tag counts are complete.
    cls->getContentIndex().addContent(fieldMap(), limit(), UniqueAddress::fromValue(getUniqueAddress()));
  }
  if (m_lang != nullptr && g_rebinder != nullptr && !children.instances.empty()) {
    // Rebinding a child lets go of its staged values, which may hold the
    // last reference to a child nested in it: every one is held until the
    // walk ends. The host's own staged values still hold them all here.
    for (PyObject* instance : children.instances) Py_INCREF(instance);
    for (std::size_t i = 0; i < children.instances.size(); ++i) {
      g_rebinder(fixture, m_lang, children.offsets[i], children.instances[i]);
    }
    for (PyObject* instance : children.instances) Py_DECREF(instance);
  }
  init.close();
  return {};
}

// --- member reads ---

PyObject* tryGetMember(const swine_ptr<Fixture>& fixture, PyObject* root, const std::byte* fieldMap,
                       const std::byte* limit, std::uint32_t index, std::uint32_t fidelity, AccessFlags access,
                       bool* deleted) {
  // Member indexes start at 1, and 0 means no member. Of index - 1, the low six bits are the slot
  // and the rest is the key: index 130 gives 129, so key 2 and slot 1.
  if (index == 0) return nullptr;
  const std::uint32_t key = (index - 1) >> 6;
  const unsigned slot = (index - 1) & 63;
  const bool packed = fidelity == 2;
  const auto raw = objectFixedValueTables().find(o_embedded_object::getPosVT(fieldMap, limit), limit, key);
  // A packed slot is read from its code (a full BOOLEAN member's word
  // differs from the slot's code).
  if (raw && packed && raw->storageClass == StorageClass::PACK_2 && slot <= 20) {
    // The top bit of a group says that the slot is set, and the lower two are its code, with 3
    // meaning deleted. For slot 1 of the word 0b101000, shifting by 3 gives 0b101: set, with code
    // 1. A group of 0b111 is a deletion, and 0b011 was never set.
    const std::uint64_t group = (raw->value >> (3 * slot)) & 7;
    if ((group & 4) == 0) return nullptr;
    if ((group & 3) == 3) {
      if (deleted) *deleted = true;
      return nullptr;
    }
    return unloadMember(fixture, StorageClass::PACK_2, raw->value, slot, access);
  }
  // A packed member is looked for only in its slot; the table's other storage classes and the
  // extra pairs belong to full members.
  if (packed) return nullptr;
  if (raw && raw->storageClass != StorageClass::PACK_2 && raw->storageClass != StorageClass::UNDEFINED &&
      raw->storageClass != StorageClass::DELETED) {
    return unloadMember(fixture, raw->storageClass, raw->value, 0, access);
  }
  // An empty or deleted table entry: the value may be an extra pair.
  if (const std::byte* item = o_embedded_object::findExtra(fieldMap, limit, key)) {
    return unloadEmbeddedInstance(fixture, root, {item, static_cast<std::size_t>(limit - item)});
  }
  // Reported only after the extra pairs were searched, since a value found there takes precedence
  // over the table's deletion marker.
  if (deleted && raw && raw->storageClass == StorageClass::DELETED) *deleted = true;
  return nullptr;
}

PyObject* ImmutableObject::tryGetByName(const std::string& name, bool* deleted) {
  return tryGetByMemberID(getClassPtr()->findField(name).m_id, deleted);
}

PyObject* ImmutableObject::tryGetByMemberID(const MemberID& id, bool* deleted) {
  if (deleted) *deleted = false;
  const swine_ptr<Fixture> fixture = getFixture();
  AccessFlags access;
  if (getClassPtr()->isNoCache()) access = AccessFlags(AccessOptions::no_cache);
  PyObject* result = nullptr;
  bool wasDeleted = false;
  id.forEach([&](const MemberID::Pair& pair) {
    // forEach runs through every pair, so once one has given a value the rest are passed over. The
    // first pair in order that yields a value wins.
    if (result != nullptr || pair.m_index == 0) return;
    const std::uint32_t key = (pair.m_index - 1) >> 6;
    const unsigned slot = (pair.m_index - 1) & 63;
    const bool packed = pair.m_fidelity == 2;
    if (!isMaterialized()) {
      ImmutableObjectInitializer& init = initializer();
      // The staging key has the slot in its upper half and the table key in its lower: slot 1 with
      // key 2 is 0x1_00000002. The initializer is asked with this form, while the stored tables
      // are searched by key alone.
      const std::uint64_t stage = std::uint64_t{slot} << 32 | key;
      if (!packed) {
        if (PyObject* staged = init.getPyValue(stage)) {
          result = staged;
          return;
        }
      }
      std::uint8_t sc = 0;
      std::uint64_t word = 0;
      if (!init.tryGetMember(stage, sc, word)) return;
      if (packed) {
        // A staged packed word uses the same three-bit groups as a stored one, so reads give the
        // same answer before and after materialization.
        const std::uint64_t group = (word >> (3 * slot)) & 7;
        if ((group & 4) == 0) return;
        if ((group & 3) == 3) {
          wasDeleted = true;
          return;
        }
        result = unloadMember(fixture, StorageClass::PACK_2, word, slot, access);
        return;
      }
      if (sc == toInt(StorageClass::DELETED)) wasDeleted = true;
      if (sc == toInt(StorageClass::DELETED) || sc == toInt(StorageClass::UNDEFINED)) return;
      result = unloadMember(fixture, static_cast<StorageClass>(sc), word, 0, access);
      return;
    }
    result = tryGetMember(fixture, m_lang, fieldMap(), limit(), pair.m_index, pair.m_fidelity, access, &wasDeleted);
  });
  // One pair may be deleted while another still has a value, so the deletion is reported only when
  // no pair gave a result.
  if (deleted && result == nullptr) *deleted = wasDeleted;
  return result;
}

// Visits each embedded child with its offset from the start of the host record and its class. A
// host without children returns before the class factory is fetched. An unknown class throws in
// the middle of the walk, so what earlier visits did stays done.
template <typename F>
void ImmutableObject::forEachChild(Fixture& fixture, F&& visit) const {
  const std::byte* index = o_immutable_object::getOffsetIndex(record(), limit());
  if (o_packed_offset_index::total(index, limit()) == 0) return;
  ClassFactory& factory = getClassFactory(fixture);
  for (auto it = o_packed_offset_index::begin(index, limit()); it != o_packed_offset_index::end(index, limit()); ++it) {
    const std::uint64_t offset = *it;
    const std::uint32_t classRef = o_embedded_object::getClassRef(record() + offset, limit());
    const std::shared_ptr<Class> cls = factory.getTypeByClassRef(classRef);
    if (!cls) THROWF(InternalException) << "Class not found for the embedded object at offset " << offset;
    visit(offset, cls);
  }
}

// Puts the children into the content and tag indexes and returns how many type tags that made,
// which materialize adds to the host's counts. A host without children needs no root object.
std::uint32_t ImmutableObject::processEmbeddedObjects(PyObject* root) {
  const swine_ptr<Fixture> fixture = getFixture();
  const std::byte* index = o_immutable_object::getOffsetIndex(record(), limit());
  if (root == nullptr) {
    if (o_packed_offset_index::total(index, limit()) != 0) {
      THROWF(InternalException)
          << "Embedded immutable type tag assignment requires an initialized root language object";
    }
    return 0;
  }
  std::uint32_t count = 0;
  TagIndex* tags = tagIndexOf(*fixture);
  const std::uint16_t instanceId = o_object_base::at(record()).getInstanceId();
  forEachChild(*fixture, [&](std::uint64_t offset, const std::shared_ptr<Class>& cls) {
    const std::uint64_t childAddress = getAddress() + offset;
    // A child has no instance id of its own, so its unique address joins its own address with the
    // host's id. The removal methods have to build it the same way to find these entries.
    const UniqueAddress child(Address(childAddress), instanceId);
    if (cls->isIntern()) cls->getContentIndex().addContent(record() + offset, limit(), child);
    python::shared_py_object view(makeEmbeddedObjectView(fixture, root, childAddress));
    if (!cls->hasDefaultTags() || tags == nullptr) return;
    // One tag for the child's class and one for each of its bases, so a class with two bases adds
    // 3 to the count. removeChildTags walks the same chain.
    for (const Class* c = cls.get(); c != nullptr; c = c->getBaseClass().get()) {
      tags->addUncountedTypeTag(child.getValue(), c->getAddress());
      ++count;
    }
  });
  return count;
}

std::uint64_t ImmutableObject::getEmbeddedObjectAtOffset(std::uint64_t offset) const {
  if (!isMaterialized() ||
      !o_packed_offset_index::contains(o_immutable_object::getOffsetIndex(record(), limit()), limit(), offset)) {
    THROWF(BadAddressException) << "Invalid embedded immutable object offset: " << offset;
  }
  return getAddress() + offset;
}

// --- references ---

// The header's counts are the one part of the record that changes: read
// and written as the group of live objects of the record says
// (LiveObjects.hpp).
const o_object_header& ImmutableObject::readHeader() const {
  // Dropping a mapping changes no content.
  if (m_link.outdated()) const_cast<Record&>(m_record).detach();
  // After a detach, record() maps the record again, so counts changed through another live object
  // of the same record are seen.
  return o_object_base::at(record()).header();
}

o_object_header& ImmutableObject::writeHeader() {
  // The refresh has to come before modify, or the new count would be worked out from an outdated
  // mapping. wrote() then tells the other live objects of this record that theirs is outdated.
  readHeader();
  m_link.wrote();
  return o_object_base::at(reinterpret_cast<std::byte*>(m_record.modify())).header();
}

void ImmutableObject::incRef(bool isTag) {
  // Counts taken while staged are kept by the initializer, and materialize writes them into the
  // new record. decRef has no staged form and throws instead.
  if (!isMaterialized()) return initializer().incRef(isTag);
  if (isTag && !countsTags()) return;
  writeHeader().incRef(isTag);
}

bool ImmutableObject::decRef(bool isTag) {
  if (!isMaterialized()) THROWF(InternalException) << "decRef of an object not materialized";
  // A record that does not count tags ignores tag references in both directions, so the counts
  // stay balanced. False here means that nothing was changed.
  if (isTag && !countsTags()) return false;
  return writeHeader().decRef(isTag);
}

bool ImmutableObject::countsTags() const {
  // Called to refresh an outdated mapping; the returned header is not needed.
  readHeader();
  return o_immutable_object::countsTags(record());
}

std::uint64_t ImmutableObject::getRefCounts() const {
  if (!isMaterialized()) return initializer().getRefCounts();
  const o_object_header& header = readHeader();
  // Packed as materialize expects the staged counts: 2 object and 3 tag references give
  // 0x2_00000003.
  return std::uint64_t{header.getObjectRefs()} << 32 | header.getTagRefs();
}

FieldLayout ImmutableObject::getFieldLayout() const {
  FieldLayout layout;
  if (!isMaterialized()) return layout;
  const std::byte* pos = o_embedded_object::getPosVT(fieldMap(), limit());
  const std::uint32_t posCount = ObjectLayout::walkPos(pos, limit()).posCount;
  o_embedded_object::forEachFixedValue(fieldMap(), limit(), [&](std::uint32_t key, std::uint8_t storageClass,
                                                                std::uint64_t) {
    // The walk gives the positional entries first and then the index items, without marking the
    // change, so the number of entries already stored decides. With posCount 2 and five visits,
    // the first two go to posVt and the other three to indexVt. kvIndex stays empty here.
    if (layout.posVt.size() < posCount) {
      layout.posVt.push_back(storageClass);
    } else {
      layout.indexVt.emplace_back(key, storageClass);
    }
  });
  return layout;
}

bool ImmutableObject::hasRefs() const {
  if (!isMaterialized()) return false;
  readHeader();
  return o_immutable_object::hasRefs(record());
}

// --- deletion ---

void ImmutableObject::removeInternContents(Fixture& fixture) {
  // Has to run while the record is intact, because the content index is given the field map itself
  // to find the entry to remove.
  if (m_class->isIntern() && m_class->hasContentIndex()) {
    m_class->getContentIndex().removeContent(fieldMap(), limit(), UniqueAddress::fromValue(getUniqueAddress()));
  }
  const std::uint16_t instanceId = o_object_base::at(record()).getInstanceId();
  forEachChild(fixture, [&](std::uint64_t offset, const std::shared_ptr<Class>& cls) {
    if (!cls->isIntern() || !cls->hasContentIndex()) return;
    cls->getContentIndex().removeContent(record() + offset, limit(),
                                         UniqueAddress(Address(getAddress() + offset), instanceId));
  });
}

// Takes back the type tags that processEmbeddedObjects gave the children. The header's tag count
// is left as it is, since destroy removes the whole record right after.
void ImmutableObject::removeChildTags(Fixture& fixture) {
  TagIndex* tags = tagIndexOf(fixture);
  if (tags == nullptr) return;
  const std::uint16_t instanceId = o_object_base::at(record()).getInstanceId();
  forEachChild(fixture, [&](std::uint64_t offset, const std::shared_ptr<Class>& cls) {
    if (!cls->hasDefaultTags()) return;
    const UniqueAddress child(Address(getAddress() + offset), instanceId);
    for (const Class* c = cls.get(); c != nullptr; c = c->getBaseClass().get()) {
      tags->removeTypeTag(child.getValue(), c->getAddress());
    }
  });
}

void ImmutableObject::releaseMembers(const swine_ptr<Fixture>& owner, Class& cls) {
  const auto release = [&](std::uint32_t key, std::uint8_t sc, std::uint64_t word) {
    // Absent values were neither counted nor referenced. A PACK_2 word goes on to the statistics
    // but is then held back by holdsReference.
    if (sc == toInt(StorageClass::UNDEFINED) || sc == toInt(StorageClass::DELETED)) return;
    cls.removeMemberStats(key, sc, word);
    if (holdsReference(sc)) unrefMember(owner, static_cast<StorageClass>(sc), word);
  };
  o_embedded_object::forEachFixedValue(fieldMap(), limit(), release);
  // The staged values written as extra pairs.
  const std::byte* extra = o_embedded_object::getExtraDict(fieldMap(), limit());
  const std::byte* pair = o_dict::pairsBegin(extra, limit());
  const std::byte* end = o_dict::pairsEnd(extra, limit());
  while (pair < end) {
    // A pair starts with the kind byte of its key, and for a packed integer the varint follows
    // directly, hence pair + 1. A key of another kind is counted under 0.
    const std::byte* at = pair + 1;
    const std::uint8_t kind = o_tuple_item::kind(pair);
    const std::uint32_t key = kind == packed::kPackedInt32 ? packed::readVarint(at, end) : 0;
    const std::uint8_t valueKind = o_tuple_item::kind(o_dict::pairValue(pair, end));
    cls.removeMemberStats(key, extraPairStatsClass(valueKind), 0);
    pair += o_dict::pairSize(pair, end);
  }
  // The loop above only corrects the statistics. The references are released afterwards in one
  // walk, which also reaches children nested in containers.
  unrefExtraPairs(owner, fieldMap(), limit());
}

void ImmutableObject::destroy() {
  // Leaves the collector first, with noDrop set, so that it does not try to drop the record that
  // is removed below.
  unregister(true);
  if (!isMaterialized()) return;
  const swine_ptr<Fixture> fixture = getFixture();
  Class& cls = *m_class;
  fixture->onUpdated();
  // The index entries, tags and members are all found by reading the record, so these steps come
  // before m_record.destroy(). The class reference given back after them is the one materialize
  // took.
  removeInternContents(*fixture);
  removeChildTags(*fixture);
  if (TagIndex* tags = tagIndexOf(*fixture); tags != nullptr && cls.hasDefaultTags()) {
    for (const Class* c = &cls; c != nullptr; c = c->getBaseClass().get()) {
      tags->removeTypeTag(getUniqueAddress(), c->getAddress());
    }
  }
  releaseMembers(fixture, cls);
  cls.decRef();
  m_record.destroy();
  m_size = 0;
}

void ImmutableObject::detach() {
  if (!isMaterialized()) return;
  m_record.detach();
  // Marks the other live objects of this record as outdated, so their next header read maps it
  // again too.
  m_link.wrote();
}

// --- the collector ---

void ImmutableObject::registerWithCollector(Fixture& fixture, bool isNew) {
  // The collector is handed the address of m_record itself, so this object must be unregistered
  // before it goes away.
  Live::enter(*this, fixture, m_record.getAddress(), static_cast<vtypeless*>(&m_record), getGC0OpIndex(), isNew);
}

void ImmutableObject::unregister(bool noDrop) { Live::leave(*this, m_fixture, noDrop); }

void ImmutableObject::invalidate() noexcept {
  // Cuts the tie to the record without touching storage: no reference is released and nothing is
  // deleted. With the handle empty, the destructor no longer takes the path for a materialized
  // object.
  Live::forget(*this);
  m_record = Record();
  m_size = 0;
}

void ImmutableObject::dropByAddress(swine_ptr<Fixture>& fixture, std::uint64_t address) {
  // An address alone does not tell the two record forms apart, so the header is read first and the
  // matching type is opened to destroy the record by its own rules.
  Record probe(*fixture, address);
  if (o_object_base::at(reinterpret_cast<const std::byte*>(probe.fetch())).isImmutableImage()) {
    ImmutableObject(fixture, address).destroy();
  } else {
    Object(fixture, address).destroy();
  }
}

ImmutableObject* ImmutableObject::findLive(const Fixture& fixture, std::uint64_t address) {
  return Live::find(fixture, address);
}

void ImmutableObject::releaseReference(const swine_ptr<Fixture>& fixture, std::uint64_t address) {
  // A live object is preferred, so the count changes through its own mapping and the object stays
  // in use. Otherwise the record is opened just for this call.
  if (ImmutableObject* live = findLive(*fixture, address)) {
    live->decRef(false);
    return;
  }
  ImmutableObject object(fixture, address);
  object.decRef(false);
  // Leaving scope deletes the object when nothing refers to it any more.
}

std::uint64_t ImmutableObject::createEmbeddedObjectRef(const swine_ptr<Fixture>& target, std::uint64_t fieldMap) {
  if (getFixture().get() != target.get()) {
    THROWF(InputException) << "Embedded immutable object references cannot cross prefixes";
  }
  // An address below the host would wrap round in the subtraction that follows. Offset 0 is the
  // record's own header and not a child, so asking for it raises the usual error.
  if (fieldMap < getAddress()) getEmbeddedObjectAtOffset(0);  // refuses
  getEmbeddedObjectAtOffset(fieldMap - getAddress());
  // The host is counted in place of the child, because the child is part of the host's record and
  // lives exactly as long.
  incRef(false);
  // The shift leaves the low 14 bits for the host's instance id: address 0x1000 with id 5 gives
  // 0x4000005. An id of 16384 or more would run into the address bits.
  return fieldMap << 14 | o_object_base::at(record()).getInstanceId();
}

std::uint32_t ImmutableObject::getGC0OpIndex() {
  // A function-local static runs its initializer once, even when threads meet here, so the hooks
  // and the collector operations are registered a single time and later calls return the same
  // index.
  static const std::uint32_t index = [] {
    ImmutableMemoHooks hooks;
    hooks.dropByAddress = &ImmutableObject::dropByAddress;
    hooks.release = &ImmutableObject::releaseReference;
    setImmutableMemoHooks(hooks);
    const GC0_Ops ops = Live::collectorOps(&ImmutableObject::dropByAddress);
    return GC0::getSharedState()->addOps(toInt(StorageClass::OBJECT_REF), ops);
  }();
  return index;
}

}  // namespace kvl::object_model
