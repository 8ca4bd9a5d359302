// ObjectInitializer, ImmutableObjectInitializer and ObjectInitializerManager
// (ObjectInitializer.hpp).
#include "object_model/object/init/ObjectInitializer.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
#include <utility>

#include "core/utils/Exception.hpp"
#include "object_model/value/UnloadMember.hpp"
#include "object_model/value/packed_columns.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

namespace {

// Not owned here. The release paths test it for null and go on without it, while work that cannot
// do without a class service goes through services(), which throws.
const InitializerClassServices* g_services = nullptr;

// Drops the slot held in the high half, so the slots of one member key share one XValue, and only
// the StagedMemberSet marks tell them apart. Index 130 has key 129 >> 6 = 2 and slot 129 & 63 = 1:
// its stage key is 1 << 32 | 2, and keyOf gives 2.
std::uint32_t keyOf(std::uint64_t stageKey) noexcept { return static_cast<std::uint32_t>(stageKey); }

const InitializerClassServices& services() {
  if (g_services == nullptr) THROWF(InternalException) << "ObjectInitializer: class services are not installed";
  return *g_services;
}

}  // namespace

void setInitializerClassServices(const InitializerClassServices* services) noexcept { g_services = services; }

void InitializerClassServices::release(const swine_ptr<Fixture>& fixture, StorageClass storageClass,
                                       std::uint64_t value) const {
  unrefMember(fixture, storageClass, value);
}

// --- ObjectInitializer ---

ObjectInitializer::ObjectInitializer(ObjectInitializerManager& manager, std::uint32_t slot, ObjectAnyBase* owner,
                                     std::shared_ptr<Class> cls, ClassMaker maker)
    : m_manager(manager), m_slot(slot), m_owner(owner), m_class(std::move(cls)), m_maker(std::move(maker)) {
  m_dropped.reserve(XValueVector::kDefaultThreshold);
  m_releasing.reserve(XValueVector::kDefaultThreshold);
}

ObjectInitializer::~ObjectInitializer() = default;

// Touches neither the staged values, the marks, the reference counts nor the fixture. It counts on
// clearOnClose and closeAt having emptied them, since anything left behind would pass to the new
// owner.
void ObjectInitializer::reset(ObjectAnyBase* owner, std::shared_ptr<Class> cls, ClassMaker maker) {
  m_closed = false;
  m_materialized = false;
  m_owner = owner;
  m_class = std::move(cls);
  m_maker = std::move(maker);
}

// A fixture set explicitly wins over the class's own. It never makes the class and returns a null
// fixture when neither is known, so that closing an initializer without a class or fixture does
// not fail here.
swine_ptr<Fixture> ObjectInitializer::fixtureForRelease() const {
  if (m_fixture) return m_fixture;
  if (m_class && g_services != nullptr) return g_services->fixtureOf(*m_class);
  return {};
}

void ObjectInitializer::releaseMember(const XValue& item) {
  if (!columns::holdsValue(item.storageClass())) return;
  // Only a member made in a fixture holds anything there: without a known
  // fixture nothing but scalars was staged.
  const swine_ptr<Fixture> fixture = fixtureForRelease();
  if (!fixture) return;
  const InitializerClassServices* services = g_services;
  if (services != nullptr) {
    services->release(fixture, static_cast<StorageClass>(item.storageClass()), item.value());
  } else {
    unrefMember(fixture, static_cast<StorageClass>(item.storageClass()), item.value());
  }
}

void ObjectInitializer::releaseDropped() {
  if (m_dropped.empty()) return;
  // Released from a second list: a release that throws leaves nothing to be
  // released twice (the rest is given up).
  m_releasing.swap(m_dropped);
  // Runs on a normal exit and on a throw alike, so m_releasing is empty again before the next swap
  // hands its storage back to m_dropped.
  struct Clear {
    std::vector<XValue>& items;
    ~Clear() { items.clear(); }
  } clear{m_releasing};
  for (const XValue& item : m_releasing) releaseMember(item);
}

void ObjectInitializer::set(std::uint64_t stageKey, std::uint8_t storageClass, std::uint64_t value,
                            std::uint64_t mask) {
  // A replaced value is not released at once: both stay staged until a compact keeps the newer one
  // and moves the older to m_dropped. The push itself compacts when the unsorted tail is full,
  // which is why releaseDropped follows, after the new value and its mark are in place.
  m_values.push(XValue(keyOf(stageKey), storageClass, value), mask, m_dropped);
  m_members.set(stageKey);
  releaseDropped();
}

// The mark goes first and decides whether there is anything to remove. Compacting then leaves one
// sorted item per key, which the search needs to see the newest value and eraseSorted needs
// because it accepts no unsorted tail.
bool ObjectInitializer::remove(std::uint64_t stageKey, std::uint64_t mask) {
  if (!m_members.unset(stageKey)) return false;
  m_values.compact(m_dropped);
  releaseDropped();
  // Looked up only after the compact and the releases, since a position taken earlier would not
  // survive the merge.
  const std::size_t position = m_values.findSorted(keyOf(stageKey));
  if (position == XValueVector::npos) return false;
  const XValue item = m_values.items()[position];
  if (mask != 0) {
    // Takes one group out of a packed row that other slots may share. With value 42 (groups 2 and
    // 5) and mask 56, the test gives 40 and the rest is 2, so the row stays with value 2; removing
    // mask 7 next leaves 0 and erases the row. A group of zero bits counts as absent, and nothing
    // is released on this path.
    if ((item.value() & mask) == 0) return false;
    const std::uint64_t rest = item.value() & ~mask;
    if (rest != 0) {
      m_values.setSortedValue(position, rest);
    } else {
      m_values.eraseSorted(position);
    }
    return true;
  }
  // Erased before its release, which works on the copy: a release that reenters no longer finds
  // the member, and one that throws cannot lead to a second release.
  m_values.eraseSorted(position);
  releaseMember(item);
  return true;
}

bool ObjectInitializer::empty() const noexcept { return m_values.empty(); }

bool ObjectInitializer::tryGetMember(std::uint64_t stageKey, std::uint8_t& storageClass, std::uint64_t& value) const {
  // The value lookup goes by key alone, so without this test a slot never set would be answered
  // from a packed row that holds only its neighbours. For a packed member the caller gets the
  // whole row and must pick out its own group.
  if (!m_members.test(stageKey)) return false;
  XValue item;
  if (!m_values.tryGet(keyOf(stageKey), item)) return false;
  storageClass = item.storageClass();
  value = item.value();
  return true;
}

void ObjectInitializer::incRef(bool isTag) {
  std::uint32_t& count = isTag ? m_tagRefs : m_objectRefs;
  // Tested before the increment, so the count stays at its maximum and does not wrap to 0, and
  // getRefCounts keeps the two halves apart.
  if (count == kMaxRefCount) THROWF(InternalException) << "ObjectInitializer: ref-count overflow";
  ++count;
}

const std::shared_ptr<Class>& ObjectInitializer::getClassPtr() {
  if (m_class) return m_class;
  if (!m_fixture || !m_maker) {
    THROWF(InternalException) << "ObjectInitializer: Unable to initialize type because Fixture not set";
  }
  // If the maker throws, the maker and the fixture are still in place and a later call can try
  // again. Once it returns, both are dropped and the class itself is what leads to the fixture.
  m_class = m_maker(m_fixture);
  m_maker = nullptr;
  m_fixture = {};
  return m_class;
}

// May make the class as a side effect, and throws when the class cannot be made or no services are
// installed.
swine_ptr<Fixture> ObjectInitializer::getFixture() {
  return services().fixtureOf(*getClassPtr());
}

bool ObjectInitializer::trySetFixture(const swine_ptr<Fixture>& fixture) {
  // The virtual empty() also counts the Python entries of an immutable initializer, tombstones
  // included. Members already staged may hold records in the old fixture, so the target must not
  // change under them.
  if (!empty()) {
    THROWF(InputException) << "set_prefix failed: must be called before initializing any object members";
  }
  swine_ptr<Fixture> current = m_fixture;
  if (!current && m_class && g_services != nullptr) current = g_services->fixtureOf(*m_class);
  // Asking for the fixture already in use succeeds without a class lookup, and so without the
  // singleton check below.
  if (current && current.get() == fixture.get()) return true;
  if (m_class) {
    // The class is replaced only after the singleton check, so a refusal leaves both class and
    // fixture as they were. An initializer that still has only a maker skips this, and its class
    // is later made in the fixture stored below.
    InitializerClassServices::Rebound rebound = services().classIn(m_class, fixture);
    if (rebound.hasSingleton) return false;
    m_class = std::move(rebound.cls);
  }
  m_fixture = fixture;
  return true;
}

ObjectTables ObjectInitializer::collect() { return ObjectTables::split(stagedValues()); }

std::span<const XValue> ObjectInitializer::stagedValues() {
  m_values.compact(m_dropped);
  releaseDropped();
  return m_values.items();
}

void ObjectInitializer::clearOnClose() {
  // The compact moves replaced values to m_dropped and the loop adds the surviving ones, so each
  // is released once. The values are cleared before the release, so that a reentrant call finds
  // nothing staged.
  if (!m_materialized) {
    m_values.compact(m_dropped);
    for (const XValue& item : m_values.items()) m_dropped.push_back(item);
    m_values.clear();
    releaseDropped();
  }
  // For a materialized initializer this only forgets the values, whose references now belong to
  // the image. The containers keep their storage for the next owner from the pool.
  m_values.clear();
  m_members.clear();
  m_dropped.clear();
  m_tagRefs = m_objectRefs = 0;
}

// Uses the current m_slot, which swapSlots updates on each move; a slot number remembered by a
// caller may be stale after any lookup.
void ObjectInitializer::close() { m_manager.closeAt(m_slot); }

// --- ImmutableObjectInitializer ---

namespace {

// Stable sort by stage key through a buffer kept by the caller (no
// temporary allocation once it has grown): insertion sort up to 32 entries,
// bottom-up merge sort above.
void stableSortByKey(std::vector<ImmutableObjectInitializer::PyEntry>& items,
                     std::vector<ImmutableObjectInitializer::PyEntry>& buffer) {
  using Entry = ImmutableObjectInitializer::PyEntry;
  // Stability is what the callers build on: entries of one key stay in the order they were staged,
  // so the last of a run is the newest. Both branches therefore move an entry ahead only on a
  // strictly smaller key.
  const std::size_t n = items.size();
  if (n <= 32) {
    for (std::size_t i = 1; i < n; ++i) {
      const Entry entry = items[i];
      std::size_t j = i;
      for (; j > 0 && entry.stageKey < items[j - 1].stageKey; --j) items[j] = items[j - 1];
      items[j] = entry;
    }
    return;
  }
  buffer.resize(n);
  Entry* from = items.data();
  Entry* to = buffer.data();
  // Each pass merges runs of `width` from one array into the other, with mid and high cut to n for
  // a short last run. For 40 entries the widths 1 to 32 make six passes and the result ends in
  // items; for 100 there is a seventh, it ends in buffer, and the copy below brings it back.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t low = 0; low < n; low += 2 * width) {
      const std::size_t mid = std::min(low + width, n);
      const std::size_t high = std::min(low + 2 * width, n);
      std::size_t i = low;
      std::size_t j = mid;
      std::size_t k = low;
      while (i < mid && j < high) to[k++] = from[j].stageKey < from[i].stageKey ? from[j++] : from[i++];
      while (i < mid) to[k++] = from[i++];
      while (j < high) to[k++] = from[j++];
    }
    std::swap(from, to);
  }
  if (from != items.data()) std::copy(from, from + n, items.data());
}

}  // namespace

ImmutableObjectInitializer::~ImmutableObjectInitializer() {
  // The process-wide manager goes at exit, possibly after the interpreter:
  // its references are then forgotten, not released.
  if (Py_IsInitialized()) releasePyValues();
}

// The scratch may still hold copies left by a merge sort. They own no references, so they are
// cleared without a decref before the owned entries are swapped in.
void ImmutableObjectInitializer::releasePyValues() noexcept {
  // Moved out before the references go: a destructor run by a release finds
  // nothing left to release (the scratch's storage takes their place).
  m_pyScratch.clear();
  m_pyScratch.swap(m_pyValues);
  for (const PyEntry& entry : m_pyScratch) Py_XDECREF(entry.object);
  m_pyScratch.clear();
  m_staged.clear();
  // Not simply true: a destructor run by the decrefs may have staged new entries, and those are
  // not sorted.
  m_sorted = m_pyValues.empty();
}

void ImmutableObjectInitializer::appendTombstone(std::uint64_t stageKey) {
  m_pyValues.push_back({stageKey, kStorageDeleted, nullptr});
  m_sorted = false;
}

void ImmutableObjectInitializer::set(std::uint64_t stageKey, std::uint8_t storageClass, std::uint64_t value,
                                     std::uint64_t mask) {
  // Hides a Python object staged earlier under this key, so that getPyValue and getPyValues do not
  // bring it back beside the new fixed value. The object's reference is dropped later, by
  // getPyValues or on close.
  appendTombstone(stageKey);
  ObjectInitializer::set(stageKey, storageClass, value, mask);
}

bool ImmutableObjectInitializer::remove(std::uint64_t stageKey, std::uint64_t mask) {
  bool removed = ObjectInitializer::remove(stageKey, mask);
  // Only the newest entry of the key counts: if it is a tombstone, the object was already gone.
  // The append may reallocate the vector and invalidate the iterator, so the loop must end right
  // after it.
  for (auto it = m_pyValues.rbegin(); it != m_pyValues.rend(); ++it) {
    if (it->stageKey != stageKey) continue;
    if (it->object != nullptr) {
      removed = true;
      appendTombstone(stageKey);
    }
    break;
  }
  return removed;
}

bool ImmutableObjectInitializer::empty() const noexcept { return ObjectInitializer::empty() && m_pyValues.empty(); }

void ImmutableObjectInitializer::setPyValue(std::uint64_t stageKey, std::uint8_t kind, std::uint64_t value,
                                            PyObject* object, std::uint64_t mask) {
  // The listed kinds go through set(), which also adds a tombstone, and their object argument is
  // ignored. Other kinds ignore value and mask and take a reference of their own, so the caller
  // keeps its own.
  switch (kind) {
    case 0: case 1: case 4: case 5: case 6: case 7: case 8: case 9: case 10: case 11: case 12:
    case 28: case 29: case 31: case 253:
      set(stageKey, kind, value, mask);
      return;
    default:
      m_pyValues.push_back({stageKey, kind, Py_XNewRef(object)});
      m_sorted = false;
  }
}

PyObject* ImmutableObjectInitializer::getPyValue(std::uint64_t stageKey) const {
  // Searching from the end finds the newest entry whether or not the list is sorted. A tombstone
  // ends the search with null, so older objects behind it are not returned.
  for (auto it = m_pyValues.rbegin(); it != m_pyValues.rend(); ++it) {
    if (it->stageKey == stageKey) return Py_XNewRef(it->object);
  }
  return nullptr;
}

std::span<const ImmutableObjectInitializer::PyEntry> ImmutableObjectInitializer::getPyValues() {
  if (m_sorted) return m_pyValues;
  stableSortByKey(m_pyValues, m_pyScratch);
  std::size_t kept = 0;
  // Compacts in place: kept never passes i, so no unread entry is overwritten. With A and B under
  // key 5 and a tombstone under key 7, A is released, B moves to position 0, the tombstone is
  // skipped and kept ends at 1.
  for (std::size_t i = 0; i < m_pyValues.size(); ++i) {
    const PyEntry entry = m_pyValues[i];
    const bool last = i + 1 == m_pyValues.size() || m_pyValues[i + 1].stageKey != entry.stageKey;
    if (last && entry.object != nullptr) {
      m_pyValues[kept++] = entry;
    } else {
      Py_XDECREF(entry.object);
    }
  }
  // The cut entries were either released or moved forward, so they need no decref.
  m_pyValues.resize(kept);
  m_sorted = true;
  return m_pyValues;
}

ImmutableContent ImmutableObjectInitializer::content() {
  const std::span<const XValue> fixed = stagedValues();
  m_staged.clear();
  // The staged entries borrow their objects from m_pyValues without a new reference, and the
  // result's spans point into this initializer. The content must be used before the next change or
  // close.
  for (const PyEntry& entry : getPyValues()) {
    m_staged.push_back({keyOf(entry.stageKey), static_cast<std::uint32_t>(entry.stageKey >> 32),
                        static_cast<StorageClass>(entry.kind), entry.object});
  }
  return {fixed, m_staged};
}

EmbeddedSource ImmutableObjectInitializer::embeddedSource() {
  const std::shared_ptr<Class>& cls = getClassPtr();
  return {services().classRefOf(*cls), content()};
}

void ImmutableObjectInitializer::clearOnClose() {
  ObjectInitializer::clearOnClose();
  releasePyValues();
}

// --- ObjectInitializerManager ---

ObjectInitializerManager::~ObjectInitializerManager() {
  for (ObjectInitializer* initializer : m_pool) delete initializer;
}

ObjectInitializerManager& ObjectInitializerManager::get() {
  static ObjectInitializerManager manager;
  return manager;
}

// Keeps each m_slot equal to its pool position, which close() relies on. Null entries and a == b
// are fine.
void ObjectInitializerManager::swapSlots(std::uint32_t a, std::uint32_t b) noexcept {
  std::swap(m_pool[a], m_pool[b]);
  if (m_pool[a] != nullptr) m_pool[a]->m_slot = a;
  if (m_pool[b] != nullptr) m_pool[b]->m_slot = b;
}

template <typename T>
T& ObjectInitializerManager::add(ObjectAnyBase* owner, std::shared_ptr<Class> cls, ClassMaker maker) {
  // One owner has at most one live initializer. This must come before the slot is read, because
  // closing the previous one lowers m_active.
  if (ObjectInitializer* previous = tryGetInitializer(owner)) previous->close();
  const std::uint32_t slot = m_active;
  if (slot < m_constructed) {
    ObjectInitializer* kept = m_pool[slot];
    // The exact type is compared because an ImmutableObjectInitializer is also an
    // ObjectInitializer and would behave differently if reused as one. The match also makes the
    // static_cast below valid.
    if (typeid(*kept) == typeid(T)) {
      kept->reset(owner, std::move(cls), std::move(maker));
      ++m_active;
      return static_cast<T&>(*kept);
    }
    // A kept one of the other kind gives its place to a new one.
    m_pool[slot] = nullptr;
    delete kept;
    --m_constructed;
  }
  // The pool grows 0, 2, 4, 8 and so on. After a replacement m_constructed has just been lowered,
  // so there is room and no growth.
  if (m_constructed == m_pool.size()) m_pool.resize(std::max<std::size_t>(2, m_pool.size() * 2), nullptr);
  // Constructed entries stay contiguous: after a replacement the slot is a
  // gap inside them, else it is the first unconstructed entry.
  T* created = new T(*this, slot, owner, std::move(cls), std::move(maker));
  m_pool[slot] = created;
  ++m_constructions;
  ++m_constructed;
  ++m_active;
  return *created;
}

ObjectInitializer& ObjectInitializerManager::addInitializer(ObjectAnyBase* owner, std::shared_ptr<Class> cls) {
  return add<ObjectInitializer>(owner, std::move(cls), nullptr);
}
ObjectInitializer& ObjectInitializerManager::addInitializer(ObjectAnyBase* owner, ClassMaker maker) {
  return add<ObjectInitializer>(owner, nullptr, std::move(maker));
}
ImmutableObjectInitializer& ObjectInitializerManager::addImmutableInitializer(ObjectAnyBase* owner,
                                                                              std::shared_ptr<Class> cls) {
  return add<ImmutableObjectInitializer>(owner, std::move(cls), nullptr);
}
ImmutableObjectInitializer& ObjectInitializerManager::addImmutableInitializer(ObjectAnyBase* owner,
                                                                              ClassMaker maker) {
  return add<ImmutableObjectInitializer>(owner, nullptr, std::move(maker));
}

ObjectInitializer* ObjectInitializerManager::tryGetInitializer(ObjectAnyBase* owner) {
  for (std::uint32_t i = 0; i < m_active; ++i) {
    if (m_pool[i]->m_owner != owner) continue;
    // Both positions are active, so the split between live and closed entries holds. Repeated
    // lookups of one owner then end at the first comparison, but slots change with each lookup of
    // another.
    swapSlots(0, i);
    return m_pool[0];
  }
  return nullptr;
}

ObjectInitializer& ObjectInitializerManager::getInitializer(ObjectAnyBase* owner) {
  ObjectInitializer* initializer = tryGetInitializer(owner);
  if (initializer == nullptr) THROWF(InternalException) << "Initializer not found";
  return *initializer;
}

void ObjectInitializerManager::closeAt(std::uint32_t slot) {
  assert(slot < m_active);
  ObjectInitializer& initializer = *m_pool[slot];
  // The class is made now when it can be (a fixture is set), and kept alive
  // until the close is done. A maker that fails does not keep the
  // initializer open: the close goes on without a class and the failure is
  // passed on after it.
  std::shared_ptr<Class> cls;
  std::exception_ptr failure;
  try {
    // The condition keeps getClassPtr from throwing just because no fixture was ever set, which is
    // an ordinary way to close.
    if (initializer.m_class || (initializer.m_fixture && initializer.m_maker)) cls = initializer.getClassPtr();
  } catch (...) {
    failure = std::current_exception();
  }
  // Out of the active entries first: a release that reenters finds it gone.
  swapSlots(slot, m_active - 1);
  // With three active entries and slot 0, the closed one moves to position 2 and the active count
  // drops to 2, making it the first kept entry that add() reuses. The reference stays valid, as
  // only pointers moved.
  --m_active;
  initializer.m_closed = true;
  initializer.m_owner = nullptr;
  try {
    // The class and fixture are reset only afterwards, because releasing the members finds its
    // fixture through them. If this throws, its error is the one passed on, in place of a maker
    // failure.
    initializer.clearOnClose();
  } catch (...) {
    initializer.m_class.reset();
    initializer.m_maker = nullptr;
    initializer.m_fixture = {};
    throw;
  }
  initializer.m_class.reset();
  initializer.m_maker = nullptr;
  initializer.m_fixture = {};
  if (failure) std::rethrow_exception(failure);
}

}  // namespace kvl::object_model
