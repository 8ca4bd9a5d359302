/*
 * Collects type-tag changes in memory and writes them to a persisted set in batches. Adds and
 * removes of the same pair cancel out while pending; flush then applies what remains, adjusting
 * the tag-reference counts of the objects concerned. Lookups go to the persisted set alone, so a
 * change is not visible to them until flush has run. The set is opened lazily from an address kept
 * in the root record and dropped again by detach.
 */
#include "object_model/prefix/MinimalTagIndex.hpp"

#include "core/collections/b_index/v_bindex_impl.hpp"
#include "core/collections/b_index/v_bindex_joinable_const_iterator_impl.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectStem.hpp"
#include "workspace/Fixture.hpp"

namespace kvl {
// Instantiated here, where the _impl headers are included, and inside kvl because an explicit
// instantiation has to sit in a namespace enclosing its template.
template class v_sorted_vector<object_model::TypeTagItem, std::uint64_t, std::less<object_model::TypeTagItem>>;
template class v_bindex<object_model::TypeTagItem, std::uint64_t, std::less<object_model::TypeTagItem>>;
template class v_bindex_const_iterator<object_model::TypeTagItem, std::uint64_t,
                                       std::less<object_model::TypeTagItem>>;
template class v_bindex_joinable_const_iterator<object_model::TypeTagItem, std::uint64_t,
                                                std::less<object_model::TypeTagItem>>;
}  // namespace kvl

namespace kvl::object_model {

MinimalTagIndex::MinimalTagIndex(const swine_ptr<Fixture>& fixture, ClassFactory&, EnumFactory&)
    : m_record(fixture) {
  // Made zero-filled: version 0, no containers.
  m_record.modify();
}

MinimalTagIndex::MinimalTagIndex(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassFactory&,
                                 EnumFactory&)
    : m_record(fixture, address) {}

void MinimalTagIndex::addTypeTag(PyObject* object, std::uint64_t classAddress, bool) {
  const MemoObjectServices& services = getMemoObjectServices();
  Object* target = object && services.objectOf ? services.objectOf(object) : nullptr;
  if (!target || !target->isMaterialized()) {
    THROWF(InternalException) << "Type tags need a materialized memo object";
  }
  const TypeTagItem item{classAddress, target->getUniqueAddress()};
  // With a remove of the same pair pending, dropping that remove is enough: the stored pair and
  // its count stay as they are. Otherwise the add is queued, and a repeated add collapses in the
  // set.
  if (m_removes.erase(item) == 0) m_adds.insert(item);
}

void MinimalTagIndex::removeTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress) {
  const TypeTagItem item{classAddress, uniqueAddress};
  if (m_adds.erase(item) == 0) {
    m_removes.insert(item);
  } else {
    // The mark goes with the cancelled add; left behind, it would make a later addTypeTag of the
    // same pair skip its reference.
    m_uncounted.erase(item);
  }
}

void MinimalTagIndex::addUncountedTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress) {
  const TypeTagItem item{classAddress, uniqueAddress};
  // A cancelled remove leaves no add behind, so no uncounted mark may be set either.
  if (m_removes.erase(item) != 0) return;
  m_adds.insert(item);
  m_uncounted.insert(item);
}

void MinimalTagIndex::clearPending() noexcept {
  m_adds.clear();
  m_removes.clear();
  m_uncounted.clear();
}

bool MinimalTagIndex::hasPending(std::uint64_t uniqueAddress) const {
  // The sets are ordered by class first, so finding an object takes a full scan. m_uncounted needs
  // no look, since its items are also in m_adds.
  for (const auto* pending : {&m_adds, &m_removes}) {
    for (const TypeTagItem& item : *pending) {
      if (item.uniqueAddress == uniqueAddress) return true;
    }
  }
  return false;
}

MinimalTagIndex::TypeTagSet* MinimalTagIndex::typeTags(bool create) {
  if (!m_types.isNull()) return &m_types;
  Memspace& memspace = *m_record.getFixture();
  const std::uint64_t address = loadLE<std::uint64_t>(m_record->m_bytes + kTypeTagSetOffset);
  if (address != 0) {
    m_types = TypeTagSet(mptr(memspace, address));
  } else if (create) {
    m_types = TypeTagSet(memspace);
    // The new set's address goes into the root record at once, so that typeTags finds the same set
    // again after detach has reset m_types.
    storeLE<std::uint64_t>(m_record.modify()->m_bytes + kTypeTagSetOffset, m_types.getAddress());
  } else {
    return nullptr;
  }
  return &m_types;
}

bool MinimalTagIndex::adjustTagRefs(std::uint64_t uniqueAddress, bool add) {
  const swine_ptr<Fixture> fixture = m_record.getFixture();
  // Dropping the low 14 bits leaves the storage address: 65539 gives address 4, with 3 in the bits
  // dropped.
  const std::uint64_t address = uniqueAddress >> 14;
  Object* live = Object::findLive(*fixture, address);
  // The address alone does not identify the object, as another one may now live there; the full
  // unique address has to match.
  if (live && live->getUniqueAddress() == uniqueAddress) {
    add ? live->incRef(true) : static_cast<void>(live->decRef(true));
    return true;
  }
  if (!isObjectStored(*fixture, uniqueAddress)) return false;
  // Held by nothing in memory: opened for the change. Letting it go deletes
  // it when it is garbage (it was so before: no Python code holds it).
  Object stored(fixture, address);
  add ? stored.incRef(true) : static_cast<void>(stored.decRef(true));
  return true;
}

void MinimalTagIndex::flush() {
  // Letting an opened object go may delete it, whose destroy queues the
  // removal of its type tags: the flush runs until nothing is pending.
  while (!m_adds.empty() || !m_removes.empty()) {
    // The batch is moved into locals so that removals queued by objects destroyed during the loops
    // land in the members, not in a set being iterated.
    const std::set<TypeTagItem> adds = std::move(m_adds);
    const std::set<TypeTagItem> removes = std::move(m_removes);
    const std::set<TypeTagItem> uncounted = std::move(m_uncounted);
    // A moved-from std::set has unspecified contents; clearing makes the members surely empty for
    // the next round.
    m_adds.clear();
    m_removes.clear();
    m_uncounted.clear();
    for (const TypeTagItem& item : adds) {
      TypeTagSet& set = *typeTags(true);
      // Tested before the count is touched, so adding a pair that is already stored does not raise
      // the count twice.
      if (set.contains(item)) continue;
      // Uncounted items skip adjustTagRefs, and with it the check that the object is still stored.
      // For the others, false means the object is gone and its tag is not written.
      if (uncounted.count(item) == 0 && !adjustTagRefs(item.uniqueAddress, true)) continue;
      set.insert(item);
    }
    for (const TypeTagItem& item : removes) {
      TypeTagSet* set = typeTags(false);
      // The count drops only if a stored pair was really erased, which keeps it in step with the
      // counted adds.
      if (!set || !set->erase(item)) continue;
      adjustTagRefs(item.uniqueAddress, false);
    }
  }
}

bool MinimalTagIndex::hasTypeTag(std::uint64_t classAddress, std::uint64_t uniqueAddress) {
  const TypeTagSet* set = typeTags(false);
  return set && set->contains(TypeTagItem{classAddress, uniqueAddress});
}

std::vector<std::uint64_t> MinimalTagIndex::getTagged(std::uint64_t classAddress) {
  std::vector<std::uint64_t> tagged;
  const TypeTagSet* set = typeTags(false);
  if (!set) return tagged;
  // Starts at the lowest possible item of the class and stops at the first item of another. With
  // {5,9}, {7,2}, {7,8}, {9,1} stored, class 7 yields 2 and 8.
  for (auto it = set->lowerBound(TypeTagItem{classAddress, 0}); !it.isEnd() && (*it).classAddress == classAddress;
       ++it) {
    tagged.push_back((*it).uniqueAddress);
  }
  return tagged;
}

std::vector<TypeTagItem> MinimalTagIndex::getTypeTags() {
  std::vector<TypeTagItem> items;
  const TypeTagSet* set = typeTags(false);
  if (!set) return items;
  for (auto it = set->begin(); !it.isEnd(); ++it) items.push_back(*it);
  return items;
}

void MinimalTagIndex::commit() {
  // Has to come before detach, since flushing works through the record and the set that detach
  // lets go. Pending changes are not touched by detach itself.
  flush();
  detach();
}

void MinimalTagIndex::detach() {
  // A refresh or a cancelled section may have changed the set: opened again
  // on next use.
  m_types = TypeTagSet();
  m_record.detach();
}

std::pair<std::uint64_t, std::uint64_t> TagDef::resolveClassTag(ClassFactory& factory) {
  // A nonzero address counts as resolved: the stored pair is returned without consulting the
  // factory or m_type.
  if (m_address) return {m_prefix_uuid, m_address};
  std::shared_ptr<Class> cls = factory.tryGetExistingType(m_type);
  if (!cls) {
    // Taken only when the class must be created, so resolving an existing class needs no lock
    // here.
    const FixtureLock lock(factory.getFixture());
    cls = factory.getOrCreateType(m_type);
  }
  // The record address: the one type tags of the class's instances use.
  m_address = cls->getAddress();
  m_prefix_uuid = cls->getFixtureUUID();
  return {m_prefix_uuid, m_address};
}

}  // namespace kvl::object_model
