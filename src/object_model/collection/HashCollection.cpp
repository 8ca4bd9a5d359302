// HashCollection (HashCollection.hpp), compiled for sets and dicts.
#include "object_model/collection/HashCollection.hpp"

#include <cassert>
#include <cstring>
#include <utility>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/WeakRefObjects.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/value/StoredText.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/collection/ItemValues.hpp"
#include "object_model/value/dict_buckets.hpp"
#include "object_model/value/set_buckets.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

using python::shared_py_object;

// --- PyItemMembers -------------------------------------------------------------------

std::uint64_t PyItemMembers::count() const {
  return loadLE<std::uint64_t>((*m_record)->m_bytes + o_hash_collection::kCountOffset);
}

// The item count lives in the collection's own root record, so changing it goes through modify()
// on that record and not through the buckets.
void PyItemMembers::setCount(std::uint64_t count) {
  storeLE(m_record->modify()->m_bytes + o_hash_collection::kCountOffset, count);
}

o_typed_item PyItemMembers::makeMember(Value value) {
  return makeItemMember(m_link->getFixture(), static_cast<PyObject*>(value), m_link->getLoadAccess());
}

CollectionOwner::Value PyItemMembers::loadMember(const o_typed_item& member) { return loadWith(member, m_ints); }

void PyItemMembers::failedInt() { python::PyToolkit::throwErrorWithPyErrorCheck("Unable to load an int: ", "no int"); }

// Hands its reference to the caller, who gives it back through dropValue.
PyObject* PyItemMembers::loadStored(const o_typed_item& member) {
  return loadItem(m_link->getFixture(), member, m_link->getLoadAccess()).steal();
}

void PyItemMembers::dropValue(Value value) noexcept { Py_XDECREF(static_cast<PyObject*>(value)); }

void PyItemMembers::releaseMember(const o_typed_item& member) { releaseItemMember(m_link->getFixture(), member); }

// Tries the cheapest test first. Each stored-value helper answers 1 for equal, 0 for different and
// a negative number when it cannot decide, in which case the next test runs; only the last one
// needs the fixture.
int PyItemMembers::compare(const o_typed_item& member, Value probe) {
  // Int and str keys, the most common, need neither the fixture nor a load.
  if (const int equal = compareStoredInt(member, static_cast<PyObject*>(probe)); equal >= 0) return equal;
  if (const int equal = compareStoredStr(m_record->getMemspace(), member, static_cast<PyObject*>(probe), &m_strPages); equal >= 0) {
    return equal;
  }
  const swine_ptr<Fixture> fixture = m_link->getFixture();
  // A failed comparison raises InputException "Comparison failed" here.
  return ItemMatcher(fixture, static_cast<PyObject*>(probe), m_link->getLoadAccess()).matches(member) ? 1 : 0;
}

// Goes through a Python value: the source owner loads the member from its fixture, and importItem
// makes a member of it for this one. The loaded value is released on return.
CollectionOwner::Value PyItemMembers::importMember(CollectionOwner& from, const o_typed_item& member) {
  const shared_py_object value(static_cast<PyObject*>(from.loadMember(member)));
  return importItem(m_link->getFixture(), value.get()).steal();
}

// --- WeakItemMembers ------------------------------------------------------------------

o_typed_item WeakItemMembers::makeMember(Value value) {
  const swine_ptr<Fixture> fixture = m_link->getFixture();
  auto* object = static_cast<PyObject*>(value);
  // Long when the object lives in another prefix.
  const StorageClass storageClass = getStorageClass(StorageClass::OBJECT_WEAK_REF, fixture, object);
  fixture->onUpdated();
  return o_typed_item(toInt(storageClass), createWeakMember(fixture, object, storageClass));
}

int WeakItemMembers::compare(const o_typed_item& member, Value probe) {
  const shared_py_object loaded(static_cast<PyObject*>(loadMember(member)));
  // An expired reference equals nothing, so a probe never matches a member whose object is gone.
  if (python::MemoExpiredRefObject_Check(loaded.get())) return 0;
  auto* value = static_cast<PyObject*>(probe);
  // Identity is tested first, so the same object matches without a Python comparison.
  return loaded.get() == value || python::PyToolkit::compare(loaded.get(), value) ? 1 : 0;
}

bool WeakItemMembers::isLive(const o_typed_item& member) const {
  // Known by loading it: the object, or its expired reference.
  const shared_py_object loaded(unloadMember(m_link->getFixture(), static_cast<StorageClass>(member.storageClass()),
                                             member.value(), 0, m_link->getLoadAccess()));
  return !python::MemoExpiredRefObject_Check(loaded.get());
}

CollectionOwner::Value WeakItemMembers::importMember(CollectionOwner& from, const o_typed_item& member) {
  // Memo objects are referred to across prefixes: nothing to convert.
  return CollectionOwner::importMember(from, member);
}

// --- HashCollection ------------------------------------------------------------------

template <typename Buckets, StorageClass SC, typename Members>
HashCollection<Buckets, SC, Members>::HashCollection(const swine_ptr<Fixture>& fixture, AccessFlags access)
    : m_link(fixture, access) {
  // Creates the root record first and the buckets second. The id is written after the head is
  // zeroed, so that it survives, and the index address goes in last because it is known only once
  // the buckets exist.
  const std::uint16_t id = m_record.createNewUnique(*fixture, o_hash_collection::kSize, access);
  std::byte* bytes = m_record.modify()->m_bytes;
  o_object_base::at(bytes).initZero();
  o_object_base::at(bytes).setInstanceId(id);
  try {
    m_buckets = std::make_unique<Buckets>(*fixture, m_members, Members::kWeak);
  } catch (...) {
    // Without this the record just allocated would stay behind with nothing pointing to it.
    m_record.destroy();
    throw;
  }
  storeLE(m_record.modify()->m_bytes + o_hash_collection::kIndexOffset, m_buckets->getAddress());
}

template <typename Buckets, StorageClass SC, typename Members>
HashCollection<Buckets, SC, Members>::HashCollection(const swine_ptr<Fixture>& fixture, std::uint64_t address, AccessFlags access)
    : m_record(*fixture, address, access), m_link(fixture, access) {
  // The mapping may not know the size, which reads as 0 here; the allocator is asked then, and an
  // address it does not know leaves 0. The check below thus rejects both unknown and short records
  // before the index address is read from them.
  std::uint64_t recordSize = m_record.getSize().value_or(0);
  if (recordSize == 0 && !fixture->isAllocated(address, 0, &recordSize)) recordSize = 0;
  if (recordSize < o_hash_collection::kSize) {
    THROWF(InternalException) << "Collection record too small: " << recordSize;
  }
  const std::uint64_t index = loadLE<std::uint64_t>(m_record->m_bytes + o_hash_collection::kIndexOffset);
  m_buckets = std::make_unique<Buckets>(*fixture, index, m_members, Members::kWeak);
}

template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::registerWith(const void* self, std::uint32_t opIndex, bool created) {
  // The collector's operations cast the registered pointer straight back to HashCollection, which
  // works only if the record handle is the first thing in the object.
  assert(self == static_cast<const void*>(&m_record));
  m_link.registerWith(self, opIndex, created);
}

template <typename Buckets, StorageClass SC, typename Members>
GC0_Ops HashCollection<Buckets, SC, Members>::makeGC0Ops(void (*dropByAddress)(swine_ptr<Fixture>&, std::uint64_t)) {
  // The instance is this base, at offset 0 of the registered object.
  GC0_Ops ops;
  ops.hasRefs = [](const void* p) { return static_cast<const HashCollection*>(p)->hasRefs(); };
  ops.invalidate = [](void* p) { static_cast<HashCollection*>(p)->invalidate(); };
  ops.drop = [](void* p) { static_cast<HashCollection*>(p)->destroy(); };
  ops.detach = [](void* p) { static_cast<HashCollection*>(p)->detach(); };
  // Commit and detach differ in one point: both let go of the mappings, but only detach flags the
  // iterators.
  ops.commit = [](void* p) { static_cast<HashCollection*>(p)->commit(); };
  ops.getTypedAddress = [](const void* p) {
    return std::pair<std::uint64_t, std::uint8_t>(static_cast<const HashCollection*>(p)->getUniqueAddress(),
                                                  toInt(SC));
  };
  // Works from a fixture and an address, without an instance, so the caller supplies it for the
  // concrete type.
  ops.dropByAddress = dropByAddress;
  return ops;
}

// Cuts the object off from its storage without freeing any of it. Later calls that check isNull
// then do nothing or answer false.
template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::invalidate() noexcept {
  m_link.invalidate();
  m_buckets.reset();
  m_record = {};
}

template <typename Buckets, StorageClass SC, typename Members>
std::uint64_t HashCollection<Buckets, SC, Members>::getUniqueAddress() const {
  // With address 0x1000 and instance id 5, this gives (0x1000 << 14) | 5 = 0x4000005.
  return o_object_base::at(m_record->m_bytes).getUniqueAddress(getAddress());
}

template <typename Buckets, StorageClass SC, typename Members>
bool HashCollection<Buckets, SC, Members>::hasRefs() const {
  // The null test comes first, so an invalidated or dropped collection answers false and its
  // record is not read.
  return !isNull() && o_object_base::at(m_record->m_bytes).header().hasRefs();
}

// Reads the record without a null test, so the collection must still be attached.
template <typename Buckets, StorageClass SC, typename Members>
unsigned int HashCollection<Buckets, SC, Members>::getObjectRefs() const {
  return o_object_base::at(m_record->m_bytes).header().getObjectRefs();
}

template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::incRef() {
  o_object_base::at(m_record.modify()->m_bytes).header().incRef(false);
}

template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::decRef() {
  o_object_base::at(m_record.modify()->m_bytes).header().decRef(false);
}

template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::clear() {
  getFixture()->onUpdated();
  m_buckets->clear();
  // Comes after the buckets are emptied, so that the iterators restore against the new state.
  m_iterators.restoreAll();
}

template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::commit() {
  m_record.detach();
  // An invalidated collection has no buckets left, hence the test.
  if (m_buckets) m_buckets->detach();
  m_members.detachPages();
}

template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::detach() {
  commit();
  // Only flagged here: each iterator restores itself at its next step, not while the mappings are
  // being let go.
  m_iterators.flagAll();
}

// Builds the record and buckets in the target completely before touching the source, so a failure
// while creating them leaves the collection where it was. Only then are the cache entry, the
// atomic registration and the collector's entry moved over and the old storage freed.
template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::moveEmptyTo(const void* self, std::uint32_t opIndex, const char* name,
                                          const swine_ptr<Fixture>& target) {
  if (size() > 0) THROWF(InputException) << name << " with items cannot be moved to another fixture";
  const swine_ptr<Fixture> source = getFixture();
  v_object<o_hash_collection> fresh;
  const std::uint16_t id = fresh.createNewUnique(*target, o_hash_collection::kSize, m_link.getAccess());
  o_object_base::at(fresh.modify()->m_bytes).initZero();
  o_object_base::at(fresh.modify()->m_bytes).setInstanceId(id);
  std::unique_ptr<Buckets> buckets;
  try {
    // Made while the old buckets object still exists, so the two have different addresses;
    // HashWalk::changed tells a move by that difference.
    buckets = std::make_unique<Buckets>(*target, m_members, Members::kWeak);
  } catch (...) {
    fresh.destroy();
    throw;
  }
  storeLE(fresh.modify()->m_bytes + o_hash_collection::kIndexOffset, buckets->getAddress());
  // getAddress() still gives the old address here, because m_record is replaced only further down.
  moveCollectionEntries(source, target, getAddress(), fresh.getAddress());
  m_link.moveRegistration(self, opIndex, source, target);
  m_buckets->destroy();
  m_record.destroy();
  m_record = std::move(fresh);
  m_buckets = std::move(buckets);
  m_iterators.restoreAll();
}

// Frees the buckets' storage and the record. A second call finds a null record and returns. The
// collector's drop operation runs this, so it clears the registered flag and does not unregister
// through the collector again.
template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::destroy() {
  if (isNull()) return;
  // Without the fixture nothing can be released or freed but the handles.
  if (m_buckets && m_link.tryGetFixture()) m_buckets->destroy();
  m_buckets.reset();
  m_record.destroy();
  m_link.markDropped();
}

template <typename Buckets, StorageClass SC, typename Members>
void HashCollection<Buckets, SC, Members>::dropNowAs(const void* self) {
  if (isNull()) return;
  if (m_link.isRegistered()) {
    // Unreferenced by now: the collector drops it, or records the drop for
    // the next open when it cannot drop now (a commit runs).
    m_link.unregisterOnDestroy(self);
    // If the collector only recorded the drop, these handles still point at stored data; they are
    // let go without freeing it.
    m_buckets.reset();
    m_record = {};
  } else {
    destroy();
  }
  // Also cuts the fixture link, so the object that remains is attached to nothing.
  m_link.invalidate();
}

// --- HashWalk -----------------------------------------------------------------------

template <typename Item>
void HashWalk<Item>::readAhead() {
  if (m_ahead || m_done) return;
  m_ahead = m_cursor.next();
  m_aheadHash = m_cursor.hash();
  m_check = false;
  if (!m_ahead) m_done = true;
}

template <typename Item>
bool HashWalk<Item>::isEnd() {
  if (m_check && m_ahead) {
    // Still stored? Members are identified by their member word (a dict
    // pair by its key's).
    using Traits = bucket_traits<Item>;
    const Item ahead = *m_ahead;
    // Emptied before the search: if the item is no longer stored it stays empty, and readAhead
    // below fetches the next one.
    m_ahead.reset();
    const auto at = m_buckets->index().find(Traits::Entry::ofHash(m_aheadHash));
    if (!at.isEnd()) {
      const auto bucket = m_buckets->openBucket(*at);
      for (auto it = bucket->beginJoin(1); !it.isEnd(); ++it) {
        if (Traits::member(*it) == Traits::member(ahead)) {
          // Takes the copy found in the bucket, not the saved one. If a dict value was replaced
          // after the pair was read ahead, the key still matches and the walk returns the new
          // value.
          m_ahead = *it;
          break;
        }
      }
    }
  }
  m_check = false;
  readAhead();
  return !m_ahead;
}

// Returns the next item, or nothing at the end, and writes the hash only when there is an item.
// While a mark is set, each item taken is also logged with its hash, so that unread can replay
// them.
template <typename Item>
std::optional<Item> HashWalk<Item>::take(std::uint64_t* hash) {
  if (!m_ahead && !m_done) {
    // Nothing read ahead (the usual step of a batch): straight from the
    // cursor, which finds its place again itself after a change.
    std::optional<Item> item = m_cursor.next();
    m_check = false;
    if (!item) {
      m_done = true;
      return item;
    }
    if (hash) *hash = m_cursor.hash();
    if (m_mark) m_taken.emplace_back(m_cursor.hash(), *item);
    return item;
  }
  if (isEnd()) return std::nullopt;
  if (hash) *hash = m_aheadHash;
  if (m_mark) m_taken.emplace_back(m_aheadHash, *m_ahead);
  // Leaves nothing read ahead, so the next call goes straight to the cursor.
  return std::exchange(m_ahead, std::nullopt);
}

// Moves past items the caller already has in hand. They are logged just as take() would log them,
// since unread counts back over both.
template <typename Item>
void HashWalk<Item>::skipSingles(const Item* items, const std::uint64_t* hashes, std::uint32_t count) {
  if (count == 0) return;
  m_cursor.skipSingles(count);
  m_check = false;
  if (m_mark) {
    for (std::uint32_t i = 0; i < count; ++i) m_taken.emplace_back(hashes[i], items[i]);
  }
}

template <typename Item>
void HashWalk<Item>::markBatch() {
  // Settled first, so the member read ahead is the batch's first (or none
  // is left): the cursor returned it already.
  isEnd();
  m_taken.clear();
  // The cursor position saved here is already past the item read ahead, so that item must be saved
  // with it.
  m_mark = Mark{m_cursor.position(), m_ahead, m_aheadHash, m_done};
}

// Gives back the last `count` items taken since markBatch. With 5 taken and 2 given back, 3 are
// kept: the saved position already lies past item 0, the loop advances it over items 1 and 2, and
// the next take returns item 3.
template <typename Item>
void HashWalk<Item>::unread(std::size_t count) {
  if (!m_mark) {
    m_taken.clear();
    return;
  }
  // The mark is used up here, whatever the outcome; another unread needs a new markBatch.
  Mark mark = std::move(*m_mark);
  m_mark.reset();
  // A batch that met the end probed one step past its last member: after
  // a change a member may lie there now, so the walk goes back to that
  // member even when every one was kept.
  if (count == 0 && !m_done) {
    m_taken.clear();
    return;
  }
  assert(count <= m_taken.size());
  const std::size_t kept = m_taken.size() - count;
  auto position = std::move(mark.cursor);
  if (kept == 0) {
    // Back to the batch's start: its first member is checked again, as
    // after a change.
    m_ahead = mark.ahead;
    m_aheadHash = mark.aheadHash;
    m_check = m_ahead.has_value();
    m_done = mark.done;
  } else {
    // The first member kept is the one read ahead at the mark, which the
    // cursor's position counts already.
    assert(mark.ahead);
    for (std::size_t i = 1; i < kept; ++i) {
      BucketCursor<Item>::advance(position, m_taken[i].first, m_taken[i].second);
    }
    m_ahead.reset();
    m_check = false;
    // Cleared even if the batch had met the end, so that the walk probes again for members added
    // since.
    m_done = false;
  }
  m_taken.clear();
  m_cursor.seek(std::move(position));
}

template <typename Item>
void HashWalk<Item>::changed(const HashBuckets<Item>& buckets) noexcept {
  if (&buckets != m_buckets) {
    // The collection moved (it was empty): nothing is left to walk.
    m_done = true;
    m_ahead.reset();
    // Nothing to go back to either.
    m_mark.reset();
    m_taken.clear();
    return;
  }
  // Only prepares the next step: the cursor finds its place again, and an item read ahead is
  // looked up again when isEnd next runs.
  m_cursor.refresh();
  m_check = true;
}

// The template bodies are in this source file, so other files can link only against the
// instantiations listed here; a new item type or collection kind needs its own line.
template class HashWalk<o_typed_item>;
template class HashWalk<o_pair_item>;

template class HashCollection<SetBuckets, StorageClass::KVL_SET>;
template class HashCollection<DictBuckets, StorageClass::KVL_DICT>;
// Weak sets use the same buckets as sets and differ in how members are made, compared and tested
// for being live.
template class HashCollection<SetBuckets, StorageClass::KVL_WEAK_SET, WeakItemMembers>;

}  // namespace kvl::object_model
