/*
 * Keeps objects of one prefix ordered by a 64-bit key, with entries for null keys beside them.
 * Adds and removes collect in an in-memory IndexBuilder, and a flush applies them in batches to
 * the RangeTree whose address the index record holds; size, range and sort flush first so that
 * they see pending changes. The first key that is not None fixes whether words are signed or
 * unsigned, and separate committed and current copies of that type let a rollback return to the
 * stored one. The collector drives commit, detach, revert and destroy through a table of
 * callbacks.
 */
#include "object_model/index/Index.hpp"

#include <cassert>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "bindings/python/types/ValueWords.hpp"
#include "core/collections/range_tree/RT_SortIterator.hpp"
#include "core/collections/range_tree/RangeIteratorFactory.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"
#include "object_model/object/Object.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

using python::kValueWordKinds;
using python::PyTypeManager;
using python::shared_py_object;
using python::ValueWordKind;
namespace rec = index_record;

namespace {

// The word kind (+1) of a key for an index of words whose keys are of kind
// `held` (+1; 0: none yet): a key of another kind would file out of value
// order among them, and a value that is not a word has none.
std::uint8_t wordKindOf(bindings::TypeId id, PyObject* key, std::uint8_t held) {
  // The result is the kind plus one, which leaves 0 free for "none yet": kind 2 gives 3, and
  // callers subtract 1 before packing. With `held` 0 any word kind passes; with `held` 3 a key of
  // kind 0 has tag 1 and is refused.
  const std::optional<ValueWordKind> kind = python::valueWordKindOf(id);
  const auto tag = kind ? static_cast<std::uint8_t>(static_cast<int>(*kind) + 1) : std::uint8_t{0};
  if (held != 0 && tag != held) {
    const char* heldName = python::valueWordKindName(static_cast<ValueWordKind>(held - 1));
    if (kind) {
      THROWF(InputException) << "Index of " << heldName << " keys does not allow keys of kind "
                             << python::valueWordKindName(*kind);
    }
    THROWF(InputException) << "Index of " << heldName << " keys does not allow keys of type: "
                           << Py_TYPE(key)->tp_name;
  }
  if (tag == 0) {
    THROWF(InputException) << "Unable to convert object of type " << Py_TYPE(key)->tp_name << " to UInt64";
  }
  return tag;
}

}  // namespace

std::uint16_t getIndexDataType(bindings::TypeId typeId) {
  using bindings::TypeId;
  switch (typeId) {
    case TypeId::INTEGER:
      return rec::kInt64;
    case TypeId::DATETIME:
    case TypeId::DATETIME_TZ:
    case TypeId::DATE:
    case TypeId::TIME:
    case TypeId::TIME_TZ:
    case TypeId::DECIMAL:
      return rec::kUInt64;
    default:
      THROWF(InputException) << "Unsupported index key type: " << static_cast<unsigned>(typeId);
  }
  return 0;  // not reached
}

// The pending changes of an index whose keys are K: pairs and null entries
// to add and to remove, and a strong reference to every object they name
// (taken once per object, however often it is named before the flush).
template <typename K>
class IndexBuilder {
public:
  using Pair = BlockItemT<K>;

  bool empty() const noexcept {
    return m_adds.empty() && m_removes.empty() && m_nullAdds.empty() && m_nullRemoves.empty();
  }
  void clear() noexcept {
    m_adds.clear();
    m_removes.clear();
    m_nullAdds.clear();
    m_nullRemoves.clear();
    m_objects.clear();
  }
  // Keyed by the same unique address value that the pairs carry, because onInsert in flushInto
  // finds the object by it. A repeated address keeps the reference taken first.
  void remember(std::uint64_t address, PyObject* object) {
    m_objects.try_emplace(address, shared_py_object::borrow(object));
  }
  void add(K key, std::uint64_t address) { m_adds.insert(pair(key, address)); }
  // A pending add of the pair is cancelled, and the pair is removed from
  // the tree as well: it may be there already (removes run first, so a
  // later add still wins).
  void remove(K key, std::uint64_t address) {
    const Pair p = pair(key, address);
    m_adds.erase(p);
    m_removes.insert(p);
  }
  void addNull(std::uint64_t address) { m_nullAdds.insert(address); }
  void removeNull(std::uint64_t address) {
    m_nullAdds.erase(address);
    m_nullRemoves.insert(address);
  }
  // A builder of the other key width takes over the null entries and the
  // objects (keyed sets are empty while the type is undetermined).
  template <typename Other>
  void takeNullsOf(IndexBuilder<Other>& other) {
    assert(other.m_adds.empty() && other.m_removes.empty());
    m_nullAdds = std::move(other.m_nullAdds);
    m_nullRemoves = std::move(other.m_nullRemoves);
    m_objects = std::move(other.m_objects);
  }

  // Removes, null removes, adds, null adds, in this order; every pair or
  // entry actually inserted takes a reference on its object, every one
  // erased drops one. Then the objects are let go.
  void flushInto(RangeTree<K>& tree, const swine_ptr<Fixture>& fixture) {
    const typename RangeTree<K>::Callback onInsert = [this](UniqueAddress a) {
      const auto it = m_objects.find(a.getValue());
      assert(it != m_objects.end());
      incRefAnyObject(it->second.get());
    };
    const typename RangeTree<K>::Callback onErase = [&fixture](UniqueAddress a) {
      releaseObjectRefMember(fixture, a.getAddress().getValue());
    };
    if (!m_removes.empty()) {
      std::vector<Pair> batch(m_removes.begin(), m_removes.end());
      m_removes.clear();
      tree.bulkErase(batch.begin(), batch.end(), &onErase);
    }
    if (!m_nullRemoves.empty()) {
      std::vector<UniqueAddress> batch = addresses(m_nullRemoves);
      m_nullRemoves.clear();
      if (auto nulls = tree.nullIndex(false)) {
        const std::uint64_t erased = nulls->bulkErase(std::span<UniqueAddress>(batch), [&](const UniqueAddress& a) {
          onErase(a);
        });
        // Null entries are erased in the null index directly, so the tree's size is corrected by
        // the number really erased: three requested with two present gives -2.
        tree.adjustSize(-static_cast<std::int64_t>(erased));
      }
    }
    if (!m_adds.empty()) {
      std::vector<Pair> batch(m_adds.begin(), m_adds.end());
      m_adds.clear();
      tree.bulkInsert(batch.begin(), batch.end(), &onInsert);
    }
    if (!m_nullAdds.empty()) {
      std::vector<UniqueAddress> batch = addresses(m_nullAdds);
      m_nullAdds.clear();
      auto nulls = tree.nullIndex(true);
      const auto inserted =
          nulls->bulkInsert(std::span<UniqueAddress>(batch), true, false, [&](const UniqueAddress& a) { onInsert(a); });
      tree.adjustSize(static_cast<std::int64_t>(inserted.second));
    }
    m_objects.clear();
  }

private:
  template <typename>
  friend class IndexBuilder;

  // The hash of a pair: FNV-1a of the key word xor FNV-1a of the address.
  struct PairHash {
    std::size_t operator()(const Pair& p) const noexcept {
      return Fnv1aHash()(static_cast<std::uint64_t>(p.key)) ^ Fnv1aHash()(p.value.getValue());
    }
  };
  using AddressSet = std::unordered_set<std::uint64_t, Fnv1aHash>;

  static Pair pair(K key, std::uint64_t address) { return Pair{key, UniqueAddress::fromValue(address)}; }
  static std::vector<UniqueAddress> addresses(const AddressSet& set) {
    std::vector<UniqueAddress> out;
    out.reserve(set.size());
    for (const std::uint64_t a : set) out.push_back(UniqueAddress::fromValue(a));
    return out;
  }

  std::unordered_set<Pair, PairHash> m_adds;
  std::unordered_set<Pair, PairHash> m_removes;
  AddressSet m_nullAdds;
  AddressSet m_nullRemoves;
  std::unordered_map<std::uint64_t, shared_py_object, Fnv1aHash> m_objects;
};

namespace {

std::byte* bytesOf(IndexHandle& record) { return record.modify()->bytes; }

template <typename K>
K keyOf(std::uint64_t word) {
  return static_cast<K>(word);
}

}  // namespace

std::uint32_t Index::getGC0OpIndex() {
  // The table is registered once, on the first call, and later calls return the same index. Its
  // callbacks get an untyped pointer and cast it to Index, which matches what registerWith hands
  // over.
  static const std::uint32_t index = [] {
    GC0_Ops ops;
    ops.hasRefs = [](const void* p) { return static_cast<const Index*>(p)->hasRefs(); };
    ops.invalidate = [](void* p) {
      auto* index = static_cast<Index*>(p);
      index->m_link.invalidate();
      index->m_signedTree.reset();
      index->m_unsignedTree.reset();
      index->m_record.reset();
    };
    ops.drop = [](void* p) { static_cast<Index*>(p)->destroy(); };
    ops.detach = [](void* p) { static_cast<Index*>(p)->detach(); };
    ops.commit = [](void* p) { static_cast<Index*>(p)->commit(); };
    ops.getTypedAddress = [](const void* p) {
      return std::pair<std::uint64_t, std::uint8_t>(static_cast<const Index*>(p)->getUniqueAddress(),
                                                    toInt(kStorageClass));
    };
    // The temporary opens the record and registers, and its destructor at once runs the unregister
    // step, so a record known only by its address leaves the same way as a live handle.
    ops.dropByAddress = [](swine_ptr<Fixture>& fixture, std::uint64_t address) { Index(fixture, address); };
    ops.flush = [](void* p, bool revert) { static_cast<Index*>(p)->revert(revert); };
    return GC0::getSharedState()->addOps(toInt(kStorageClass), ops);
  }();
  return index;
}

namespace {

// A new o_index record: data type 1, no tree, its instance id stored.
void createRecord(IndexHandle& record, Memspace& memspace, AccessFlags access) {
  const std::uint16_t id = record.createNewUnique(memspace, sizeof(o_index), access);
  std::byte* bytes = bytesOf(record);
  std::memset(bytes, 0, sizeof(o_index));
  o_object_base::at(bytes).initZero();
  o_object_base::at(bytes).setInstanceId(id);
  storeLE<std::uint16_t>(bytes + rec::kIndexTypeOffset, 1);
  storeLE<std::uint16_t>(bytes + rec::kDataTypeOffset, rec::kUndetermined);
}

}  // namespace

Index::Index(const swine_ptr<Fixture>& fixture, AccessFlags access) : m_link(fixture, access) {
  createRecord(m_record, *fixture, access);
  m_log = fixture->createMutationLog();
  registerWith(true);
}

Index::Index(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : m_record(*fixture, address, access), m_link(fixture, access) {
  m_committedType = m_currentType = getDataType();
  m_committedKind = m_currentKind = getWordKind();
  m_log = fixture->createMutationLog();
  registerWith(false);
}

// Copies the stored state into a new record in `fixture`. Pending changes of `other` are not taken
// over, so moveTo flushes beforehand. The copy is not registered with the collector; moveTo takes
// its record away from it.
Index::Index(const swine_ptr<Fixture>& fixture, const Index& other) : m_link(fixture, other.m_link.getAccess()) {
  const std::uint16_t type = other.checkedType(other.getDataType());
  createRecord(m_record, *fixture, m_link.getAccess());
  std::byte* bytes = bytesOf(m_record);
  std::memcpy(bytes + rec::kIndexTypeOffset, other.m_record->bytes + rec::kIndexTypeOffset, 2);
  // The type fills the low byte and the kind the high byte: kind 2 with type t is stored as 0x0200
  // + t.
  storeLE<std::uint16_t>(bytes + rec::kDataTypeOffset,
                         static_cast<std::uint16_t>(type | (other.getWordKind() << 8)));
  if (const std::uint64_t source = other.getTreeAddress()) {
    std::uint64_t copy = 0;
    if (type == rec::kUInt64) {
      copy = RangeTree<std::uint64_t>(*fixture, RangeTree<std::uint64_t>(mptr(other.m_record.getMemspace(), source)))
                 .getAddress();
    } else {
      // An undetermined index comes here too, as its tree, which can hold null entries, is opened
      // as a signed one.
      copy = RangeTree<std::int64_t>(*fixture, RangeTree<std::int64_t>(mptr(other.m_record.getMemspace(), source)))
                 .getAddress();
    }
    storeLE<std::uint64_t>(bytesOf(m_record) + rec::kTreeOffset, copy);
  }
  m_committedType = m_currentType = type;
  m_committedKind = m_currentKind = other.getWordKind();
  m_log = fixture->createMutationLog();
}

Index::~Index() {
  m_link.unregisterOnDestroy(this);
  // Still there after the collector's step: what is pending is written.
  if (!isNull() && m_link.tryGetFixture()) {
    try {
      if (!builderEmpty()) flush();
    } catch (...) {
      // A destructor cannot report: the changes are lost as if rolled back.
    }
  }
}

void Index::registerWith(bool created) {
  // The collector is given the address of this object, which must equal that of its record handle,
  // so m_record has to stay at the very start.
  assert(static_cast<const void*>(this) == static_cast<const void*>(&m_record));
  m_link.registerWith(this, getGC0OpIndex(), created);
}

std::uint16_t Index::checkedType(std::uint16_t type) const {
  if (type < rec::kUndetermined || type > rec::kUInt64) {
    THROWF(InputException) << "Unsupported index data type: " << type;
  }
  return type;
}

std::uint16_t Index::getDataType() const {
  return loadLE<std::uint16_t>(m_record->bytes + rec::kDataTypeOffset) & 0xFF;
}

std::uint8_t Index::getWordKind() const {
  const auto kind = static_cast<std::uint8_t>(loadLE<std::uint16_t>(m_record->bytes + rec::kDataTypeOffset) >> 8);
  if (kind > kValueWordKinds) THROWF(InputException) << "Unsupported index key kind: " << int{kind};
  return kind;
}

std::uint64_t Index::getTreeAddress() const { return loadLE<std::uint64_t>(m_record->bytes + rec::kTreeOffset); }

void Index::setDataType(std::uint16_t type) {
  storeLE<std::uint16_t>(bytesOf(m_record) + rec::kDataTypeOffset,
                         static_cast<std::uint16_t>(type | (m_currentKind << 8)));
}

std::uint64_t Index::getUniqueAddress() const {
  return o_object_base::at(m_record->bytes).getUniqueAddress(getAddress());
}

bool Index::hasRefs() const { return !isNull() && o_object_base::at(m_record->bytes).header().hasRefs(); }

void Index::incRef() { o_object_base::at(bytesOf(m_record)).header().incRef(false); }

void Index::decRef() { o_object_base::at(bytesOf(m_record)).header().decRef(false); }

// --- pending changes ------------------------------------------------------------

bool Index::builderEmpty() const {
  // Looks at the one builder that fits the current type. Undetermined counts as signed, because
  // null entries wait in the signed builder until a first key arrives.
  if (!m_signed && !m_unsigned) return true;
  switch (checkedType(m_currentType)) {
    case rec::kUInt64:
      return !m_unsigned || m_unsigned->empty();
    default:
      return !m_signed || m_signed->empty();
  }
}

bool Index::hasPending() const { return !builderEmpty(); }

template <typename K>
IndexBuilder<K>& Index::builderOf() {
  auto& builder = [this]() -> std::shared_ptr<IndexBuilder<K>>& {
    if constexpr (std::is_same_v<K, std::int64_t>) {
      return m_signed;
    } else {
      return m_unsigned;
    }
  }();
  if (!builder) {
    builder = std::make_shared<IndexBuilder<K>>();
    // Happens only when the builder is created. A signed builder made earlier for null entries
    // does not pass here, so change sets the type itself.
    m_currentType = dataTypeOf<K>();
  }
  return *builder;
}

IndexBuilder<std::int64_t>& Index::nullBuilder() {
  if (!m_signed) m_signed = std::make_shared<IndexBuilder<std::int64_t>>();
  return *m_signed;
}

// Returns the word, type and kind without touching the members, so a refused key leaves the index
// as it was. An undetermined index takes its type from the key; otherwise the key has to fit the
// type already held.
Index::Key Index::convertKey(PyObject* key, const char* refusal) const {
  const PyTypeManager& types = PyTypeManager::get();
  const TypeId id = types.getTypeId(key);
  std::uint16_t type = m_currentType;
  if (type == rec::kUndetermined) type = getIndexDataType(id);
  if (type == rec::kInt64) {
    const std::int64_t value = types.extractInt64(key);
    // -1 is a valid key as well as the error signal, so the Python error state decides. It is
    // cleared first so that no stale Python error stays set beside the C++ exception.
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      THROWF(InputException) << "Python integer is out of int64 range";
    }
    // The sign travels as a bit pattern: -1 becomes 0xFFFFFFFFFFFFFFFF, and keyOf casts it back to
    // -1.
    return {static_cast<std::uint64_t>(value), type};
  }
  if (type == rec::kUInt64) {
    const std::uint8_t kind = wordKindOf(id, key, m_currentKind);
    return {packIndexKey(static_cast<ValueWordKind>(kind - 1), key), type, kind};
  }
  THROWF(InputException) << "Index of type " << type << refusal << Py_TYPE(key)->tp_name;
  __builtin_unreachable();
}

std::uint64_t Index::objectAddress(PyObject* value) const {
  const std::uint64_t address = extractUniqueAddress(value);
  if (extractMemoObject(value).getFixture()->getUUID() != getFixture()->getUUID()) {
    THROWF(InputException) << "Index cannot hold objects of another prefix";
  }
  return address;
}

// Runs when the builder goes from empty to filled. After an explicit flush the next change comes
// here again and lists the index anew, while m_announced keeps notify(true) paired with the single
// notify(false) in revert.
void Index::firstChange() {
  getFixture()->addToFlushList(reinterpret_cast<std::uintptr_t>(this));
  // Once until the collector's next flush op: an explicit flush empties the
  // builder, and a second true would hold the Python object for ever.
  if (!m_announced) {
    m_announced = true;
    notify(true);
  }
}

void Index::change(PyObject* key, PyObject* value, bool adding) {
  resync();
  if (key == Py_None) return changeNull(value, adding);
  // Every check before anything changes (the data type included).
  const Key k = convertKey(key, adding ? " does not allow adding key type: " : " does not allow keys of type: ");
  const std::uint64_t address = objectAddress(value);
  // Read before the type and the builders change, since builderEmpty picks its builder by the
  // current type. With a null entry pending and a date as the first key this is false: the entry
  // moves to the unsigned builder and firstChange is not repeated.
  const bool wasEmpty = builderEmpty();
  if (m_currentType == rec::kUndetermined && k.type == rec::kUInt64 && m_signed) {
    // Null entries made before the first key move to an unsigned builder.
    auto converted = std::make_shared<IndexBuilder<std::uint64_t>>();
    converted->takeNullsOf(*m_signed);
    m_signed.reset();
    m_unsigned = std::move(converted);
  }
  m_currentType = k.type;
  if (k.kind != 0) m_currentKind = k.kind;
  if (wasEmpty) firstChange();
  const auto apply = [&](auto& builder, auto word) {
    builder.remember(address, value);
    if (adding) {
      builder.add(word, address);
    } else {
      builder.remove(word, address);
    }
  };
  if (k.type == rec::kInt64) {
    apply(builderOf<std::int64_t>(), keyOf<std::int64_t>(k.word));
  } else {
    apply(builderOf<std::uint64_t>(), k.word);
  }
  m_log->onDirty();
}

void Index::changeNull(PyObject* value, bool adding) {
  resync();
  const std::uint16_t type = checkedType(m_currentType);
  const std::uint64_t address = objectAddress(value);
  if (builderEmpty()) firstChange();
  const auto apply = [&](auto& builder) {
    builder.remember(address, value);
    if (adding) {
      builder.addNull(address);
    } else {
      builder.removeNull(address);
    }
  };
  if (type == rec::kUInt64) {
    apply(builderOf<std::uint64_t>());
  } else {
    // Under the undetermined type a signed builder keeps the type at 1.
    apply(type == rec::kInt64 ? builderOf<std::int64_t>() : nullBuilder());
  }
  m_log->onDirty();
}

// --- the tree -------------------------------------------------------------------

template <typename K>
std::shared_ptr<RangeTree<K>> Index::tree(bool create) {
  auto& cached = [this]() -> std::shared_ptr<RangeTree<K>>& {
    if constexpr (std::is_same_v<K, std::int64_t>) {
      return m_signedTree;
    } else {
      return m_unsignedTree;
    }
  }();
  if (cached) return cached;
  // One tree at offset 16 whatever its key width: drop the other handle.
  if constexpr (std::is_same_v<K, std::int64_t>) {
    m_unsignedTree.reset();
  } else {
    m_signedTree.reset();
  }
  // With no stored address and `create` false the result is null. size and destroyTree test the
  // address beforehand, and rangeOver accepts a null tree.
  if (const std::uint64_t address = getTreeAddress()) {
    cached = std::make_shared<RangeTree<K>>(mptr(m_record.getMemspace(), address));
  } else if (create) {
    cached = std::make_shared<RangeTree<K>>(m_record.getMemspace());
    storeLE<std::uint64_t>(bytesOf(m_record) + rec::kTreeOffset, cached->getAddress());
  }
  return cached;
}

void Index::flushBuilder() {
  if (!m_signed && !m_unsigned) return;
  const swine_ptr<Fixture> fixture = getFixture();
  if (!builderEmpty()) {
    // The record is listed as changed with its tree: the commit then runs
    // the collector's commit op, which drops the tree's mappings (a mapping
    // kept writable past a commit would write pages the commit no longer
    // sees as changed).
    m_record.modify();
  }
  switch (checkedType(m_currentType)) {
    case rec::kUInt64:
      if (m_unsigned && !m_unsigned->empty()) m_unsigned->flushInto(*tree<std::uint64_t>(true), fixture);
      break;
    default:
      if (m_signed && !m_signed->empty()) m_signed->flushInto(*tree<std::int64_t>(true), fixture);
      break;
  }
  // The type reaches the record after the pairs it belongs to, and from here on a rollback returns
  // to it. Before this point, an undetermined index that was given a first key goes back to
  // undetermined.
  if (m_currentType != m_committedType || m_currentKind != m_committedKind) {
    m_committedType = m_currentType;
    m_committedKind = m_currentKind;
    setDataType(m_currentType);
  }
}

// Takes no lock itself; size, range and sort hold a FixtureLock around it. onPostFlush is called
// ahead of the write, and only when something is pending.
void Index::flush() {
  if (isNull()) return;
  if (!builderEmpty()) getFixture()->onPostFlush();
  flushBuilder();
}

// Pending changes live in memory alone, and the references for stored pairs are counted during the
// flush, so dropping the builders undoes all that came after the last flush. What an earlier flush
// wrote to the tree stays.
void Index::rollback() {
  if (!m_signed && !m_unsigned) return;
  checkedType(m_currentType);
  m_signed.reset();
  m_unsigned.reset();
  m_currentType = m_committedType;
  m_currentKind = m_committedKind;
}

// Takes the key width from the stored type, so it has to run before that type is reset. The
// addresses are gathered first because the tree cannot be walked once it is destroyed.
void Index::destroyTree() {
  const std::uint64_t address = getTreeAddress();
  if (address == 0) return;
  const swine_ptr<Fixture> fixture = getFixture();
  std::vector<UniqueAddress> held;
  auto collect = [&held](UniqueAddress a) { held.push_back(a); };
  if (getDataType() == rec::kUInt64) {
    auto t = tree<std::uint64_t>(false);
    t->forEach(collect);
    t->destroy();
  } else {
    auto t = tree<std::int64_t>(false);
    t->forEach(collect);
    t->destroy();
  }
  m_signedTree.reset();
  m_unsignedTree.reset();
  storeLE<std::uint64_t>(bytesOf(m_record) + rec::kTreeOffset, 0);
  // The tree is gone before any object goes: an object left unreferenced
  // is deleted here, and none of its storage is read again.
  for (const UniqueAddress a : held) releaseObjectRefMember(fixture, a.getAddress().getValue());
}

std::uint64_t Index::size() {
  if (!builderEmpty()) {
    const FixtureLock lock(getFixture());
    flush();
  }
  const std::uint16_t type = checkedType(getDataType());
  if (getTreeAddress() == 0) return 0;
  return type == rec::kUInt64 ? tree<std::uint64_t>(false)->size() : tree<std::int64_t>(false)->size();
}

namespace {

template <typename K>
std::optional<K> boundOf(PyObject* bound, std::uint8_t wordKind) {
  if (bound == nullptr || bound == Py_None) return std::nullopt;
  const PyTypeManager& types = PyTypeManager::get();
  if constexpr (std::is_same_v<K, std::uint64_t>) {
    // Passing the index's own kind makes a bound of another kind fail, since its word would not be
    // in value order with the keys. With kind 0, before any key, each word kind passes.
    const std::uint8_t kind = wordKindOf(types.getTypeId(bound), bound, wordKind);
    return packIndexKey(static_cast<ValueWordKind>(kind - 1), bound);
  } else if constexpr (std::is_same_v<K, std::int64_t>) {
    const std::int64_t value = types.extractInt64(bound);
    if (value == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      THROWF(InputException) << "Python integer is out of int64 range";
    }
    return value;
  } else {
    const std::uint64_t value = types.extractUInt64(bound);
    if (value == ~std::uint64_t{0} && PyErr_Occurred()) {
      PyErr_Clear();
      THROWF(InputException) << "Python integer is out of uint64 range";
    }
    return value;
  }
}

// Both bounds are converted before the tree is looked at, so an unfit bound throws on an empty
// index as well. Bounds are inclusive at both ends, and a null result means that nothing matches.
template <typename K>
std::unique_ptr<IteratorFactory> rangeOver(const IndexHandle& index, std::shared_ptr<RangeTree<K>> tree,
                                           PyObject* low, PyObject* high, bool nullFirst, std::uint8_t wordKind) {
  const std::optional<K> min = boundOf<K>(low, wordKind);
  const std::optional<K> max = boundOf<K>(high, wordKind);
  if (tree && tree->blockCount() > 0) {
    return std::make_unique<RangeIteratorFactory<K>>(index, std::move(tree), KeyRange<K>{min, true, max, true},
                                                     nullFirst);
  }
  // No keyed pair: the null-key entries alone, when their side is open.
  if (!(nullFirst ? min : max)) {
    // Null entries lie below the keys with nullFirst and above them otherwise. With nullFirst
    // false, a `high` of None gets here, while a `high` of 10 cuts them off and the result is
    // null.
    return std::make_unique<RangeIteratorFactory<K>>(index, std::move(tree), KeyRange<K>{}, true);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<IteratorFactory> Index::range(PyObject* low, PyObject* high, bool nullFirst) {
  if (!builderEmpty()) {
    const FixtureLock lock(getFixture());
    flush();
  }
  if (checkedType(getDataType()) == rec::kUInt64) {
    return rangeOver<std::uint64_t>(m_record, tree<std::uint64_t>(false), low, high, nullFirst, getWordKind());
  }
  return rangeOver<std::int64_t>(m_record, tree<std::int64_t>(false), low, high, nullFirst, 0);
}

namespace {

template <typename K>
std::unique_ptr<SortedIterator> sortOver(const IndexHandle& index, std::shared_ptr<RangeTree<K>> tree,
                                         const SortSource& source, bool ascending, bool nullFirst) {
  if (source.isSorted()) {
    return std::make_unique<RT_SortIterator<K>>(index, std::move(tree), source.beginSorted(), ascending, nullFirst);
  }
  return std::make_unique<RT_SortIterator<K>>(index, std::move(tree), source.beginFTQuery(-1), ascending, nullFirst);
}

}  // namespace

std::unique_ptr<SortedIterator> Index::sort(const SortSource& source, bool ascending, bool nullFirst) {
  if (!builderEmpty()) {
    const FixtureLock lock(getFixture());
    flush();
  }
  if (checkedType(getDataType()) == rec::kUInt64) {
    return sortOver<std::uint64_t>(m_record, tree<std::uint64_t>(false), source, ascending, nullFirst);
  }
  return sortOver<std::int64_t>(m_record, tree<std::int64_t>(false), source, ascending, nullFirst);
}

// The order matters. The onPostFlush test needs the pending changes and the tree, which the next
// two steps remove; destroyTree needs the stored type, which setDataType overwrites; and
// setDataType packs m_currentKind into the record, so that is zeroed before it.
void Index::clear() {
  resync();
  const swine_ptr<Fixture> fixture = getFixture();
  if (!builderEmpty() || getTreeAddress() != 0) fixture->onPostFlush();
  rollback();
  destroyTree();
  m_committedKind = m_currentKind = 0;
  setDataType(rec::kUndetermined);
  // The builder starts over too: a cleared index takes its type anew.
  m_committedType = m_currentType = rec::kUndetermined;
  m_log->onDirty();
}

// --- the collector's operations -------------------------------------------------

void Index::commit() {
  // The flush has to come before the handles are detached, as it may map tree pages for writing
  // again. Unlike detach, this keeps the tree handles, because a commit leaves the tree address as
  // it is.
  flush();
  if (m_signedTree) m_signedTree->detach();
  if (m_unsignedTree) m_unsignedTree->detach();
  m_record.detach();
}

// Drops the tree handles altogether, as the record may name another tree or none afterwards. The
// builders stay, so pending changes survive, and the types are read again at the next change
// rather than here.
void Index::detach() {
  m_signedTree.reset();
  m_unsignedTree.reset();
  m_record.detach();
  // A refresh or a cancelled section may have changed the stored type.
  m_resync = true;
}

void Index::resync() {
  if (!m_resync || isNull()) return;
  m_resync = false;
  // Pending changes keep the type they were converted under. Otherwise both builders go although
  // they are empty, because a leftover one would keep builderOf from setting the type.
  if (!builderEmpty()) return;
  m_signed.reset();
  m_unsigned.reset();
  m_committedType = m_currentType = getDataType();
  m_committedKind = m_currentKind = getWordKind();
}

// True discards the pending changes, false writes them. Either way none are left, so the
// notify(true) from firstChange is balanced once and the next change announces the index again.
void Index::revert(bool revert) {
  if (revert) {
    if (!builderEmpty()) {
      if (const swine_ptr<Fixture> fixture = m_link.tryGetFixture()) fixture->onPostFlush();
    }
    rollback();
  } else {
    flush();
  }
  if (m_announced) {
    m_announced = false;
    notify(false);
  }
}

// The tree goes before the record, which holds its address and type. destroyTree needs the fixture
// to release the held objects, so without one just the pending changes are dropped before the
// record. The null test makes a second call do nothing.
void Index::destroy() {
  if (isNull()) return;
  m_log.reset();
  if (const swine_ptr<Fixture> fixture = m_link.tryGetFixture()) {
    if (!builderEmpty() || getTreeAddress() != 0) fixture->onPostFlush();
    rollback();
    destroyTree();
  } else {
    rollback();
  }
  m_record.destroy();
  m_link.markDropped();
}

// A registered index leaves the fate of the record to the unregister step and then lets go of its
// handles; the null record keeps the destructor from flushing afterwards. An unregistered one
// destroys its storage here.
void Index::dropNow() {
  if (isNull()) return;
  if (m_link.isRegistered()) {
    m_link.unregisterOnDestroy(this);
    m_signedTree.reset();
    m_unsignedTree.reset();
    m_record.reset();
  } else {
    destroy();
  }
  m_link.invalidate();
}

void Index::moveTo(const swine_ptr<Fixture>& target) {
  const swine_ptr<Fixture> source = getFixture();
  m_log = target->createMutationLog();
  // Brings pending changes into the tree, so that the count below includes them and the copy,
  // which reads stored state alone, misses nothing. A tree that exists but counts 0 does not stop
  // the move.
  flush();
  // The pairs name objects of the source prefix: only an empty index moves.
  if (getTreeAddress() != 0 && size() != 0) {
    THROWF(InputException) << "Index with items cannot be moved to another fixture";
  }
  Index copy(target, *this);
  const std::uint64_t oldAddress = getAddress();
  moveCollectionEntries(source, target, oldAddress, copy.getAddress());
  m_link.moveRegistration(this, getGC0OpIndex(), source, target);
  // The tree has no entries by now, so no object is released. It goes before the record that holds
  // its address; then this object takes over the copy's record while staying at the address the
  // collector knows.
  destroyTree();
  m_record.destroy();
  m_record = std::move(copy.m_record);
  m_committedType = m_currentType = copy.m_committedType;
  m_committedKind = m_currentKind = copy.m_committedKind;
}

}  // namespace kvl::object_model
