#include "object_model/tags/TagIndex.hpp"

#include <algorithm>
#include <limits>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/collections/full_text/FT_MissingIndexIterator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/storage/ByteOrder.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/enum/EnumFactory.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/ObjectStem.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

using bindings::TypeId;
using python::PyToolkit;

namespace {

TagLangServices g_tagServices;

// A passive mark is only ever put on an address below 2^50.
constexpr std::uint64_t kPassiveLimit = std::uint64_t{1} << 50;

std::uint64_t passiveOf(std::uint64_t word) noexcept {
  return word < kPassiveLimit ? (word | TagIndex::kPassiveBit) : word;
}

// Cells of objects that became defunct before they were materialized get
// an address from this range: no object lives there, and the exclusion of
// the address drops the object's pairs at the next flush.
constexpr std::uint64_t kDefunctCellBase = std::uint64_t{1} << 59;

std::string typeNameOf(PyObject* object) { return python::PyTypeManager::getTypeName(Py_TYPE(object)); }

[[noreturn]] void refuseAsTag(PyObject* object) {
  THROWF(InputException) << "Unable to interpret object of type: " << typeNameOf(object) << " as a tag";
  __builtin_unreachable();
}

std::optional<TypeId> typeIdOf(PyObject* object) {
  if (PyUnicode_Check(object)) return TypeId::STRING;
  return python::PyTypeManager::get().tryGetTypeId(object);
}

// The object behind a memo instance of either kind, or null.
ObjectAnyBase* memoOf(PyObject* object) {
  const MemoObjectAccess* access = getMemoObjectAccess();
  if (access != nullptr) return access->objectOf(object);
  const MemoObjectServices& services = getMemoObjectServices();
  return services.objectOf != nullptr ? services.objectOf(object) : nullptr;
}

struct MemoFacts {
  bool materialized = false;
  bool defunct = false;
  std::uint64_t uniqueAddress = 0;
  swine_ptr<Fixture> fixture;
};

MemoFacts factsOf(ObjectAnyBase* any) {
  MemoFacts facts;
  if (auto* object = dynamic_cast<Object*>(any)) {
    facts.defunct = object->isDefunct() || object->isInitFailed();
    facts.materialized = object->isMaterialized();
    if (facts.materialized) facts.uniqueAddress = object->getUniqueAddress();
    if (!object->isDefunct()) facts.fixture = object->getFixture();
  } else if (auto* immutable = dynamic_cast<ImmutableObject*>(any)) {
    facts.materialized = immutable->isMaterialized();
    if (facts.materialized) {
      facts.uniqueAddress = immutable->getUniqueAddress();
      facts.fixture = immutable->getFixture();
    }
  }
  return facts;
}

// A tag target: a memo instance, or a view of an embedded immutable object
// (written with its host; its address is its place in the host record).
// Tags of a view count on its host's record (adjustTagRefs finds the host
// around the view's address).
bool targetFacts(PyObject* object, MemoFacts& facts) {
  if (ObjectAnyBase* any = memoOf(object)) {
    facts = factsOf(any);
    return true;
  }
  if (g_tagServices.embeddedViewOf == nullptr) return false;
  swine_ptr<Fixture> fixture;
  const std::uint64_t uniqueAddress = g_tagServices.embeddedViewOf(object, fixture);
  if (uniqueAddress == 0) return false;
  facts = MemoFacts{};
  facts.materialized = true;
  facts.uniqueAddress = uniqueAddress;
  facts.fixture = std::move(fixture);
  return true;
}

// The unique address of a memo instance tagged as a value: its address is
// the tag, so it must have one.
MemoFacts requireMaterialized(PyObject* object, ObjectAnyBase* any) {
  MemoFacts facts = factsOf(any);
  if (!facts.materialized || facts.defunct) {
    THROWF(InputException) << "Unable to use a memo object without an address as a tag: " << typeNameOf(object);
  }
  return facts;
}

template <typename Fn>
void forEachItem(PyObject* iterable, Fn&& fn) {
  const python::shared_py_object iterator = PyToolkit::getIterator(iterable);
  while (true) {
    python::shared_py_object item = PyToolkit::next(iterator.get());
    if (!item) {
      if (PyErr_Occurred()) PyToolkit::throwErrorWithPyErrorCheck("Tag iteration failed: ", "");
      return;
    }
    if (!fn(item.get())) return;
  }
}

}  // namespace

void setTagLangServices(const TagLangServices& services) noexcept { g_tagServices = services; }
const TagLangServices& getTagLangServices() noexcept { return g_tagServices; }

// --- construction ---------------------------------------------------------

TagIndex::TagIndex(const swine_ptr<Fixture>& fixture, ClassFactory& classes, EnumFactory& enums)
    : m_root(fixture),
      m_strings(fixture->getStringPool()),
      m_classes(classes),
      m_enums(enums),
      m_cache(fixture->getObjectCache()),
      m_short(std::make_unique<ShortIndex>(*fixture, &m_cache)),
      m_long(std::make_unique<LongIndex>(*fixture, &m_cache)),
      // Built in place: a handle moved after it was listed modified costs a
      // walk of the memspace's modified list.
      m_nested(static_cast<Memspace&>(*fixture)),
      m_fixture(fixture),
      m_fixtureUUID(fixture->getUUID()) {
  std::byte* bytes = m_root.modify()->m_bytes;
  storeLE<std::uint64_t>(bytes + o_tag_index::kShortIndex, m_short->getAddress());
  storeLE<std::uint64_t>(bytes + o_tag_index::kLongIndex, m_long->getAddress());
  storeLE<std::uint64_t>(bytes + o_tag_index::kNestedMap, m_nested.getAddress());
}

TagIndex::TagIndex(const swine_ptr<Fixture>& fixture, std::uint64_t address, ClassFactory& classes,
                   EnumFactory& enums)
    : m_root(openRoot(fixture, address)),
      m_strings(fixture->getStringPool()),
      m_classes(classes),
      m_enums(enums),
      m_cache(fixture->getObjectCache()),
      m_fixture(fixture),
      m_fixtureUUID(fixture->getUUID()) {
  openParts();
}

TagIndex::Root TagIndex::openRoot(const swine_ptr<Fixture>& fixture, std::uint64_t address) {
  std::uint64_t size = 0;
  if (!isLiveAllocation(*fixture, address, &size) || size < o_tag_index::kSize) {
    damaged(*fixture, "root record", address);
  }
  return Root(fixture, address);
}

TagIndex::~TagIndex() {
  try {
    clearPending();
  } catch (...) {
    // Nothing pending is applied at destruction; the references go with
    // the process when Python is gone.
  }
}

void TagIndex::damaged(const Fixture& fixture, const char* what, std::uint64_t address) {
  THROWF(InternalException) << "Damaged tag index of prefix " << fixture.getPrefixName() << ": " << what << " at "
                            << address << " is no live allocation";
  __builtin_unreachable();
}

bool TagIndex::isLiveAllocation(Fixture& fixture, std::uint64_t address, std::uint64_t* size) {
  try {
    return address != 0 && fixture.isAllocated(address, 0, size);
  } catch (const BadAddressException&) {
    return false;
  }
}

void TagIndex::openParts() {
  const swine_ptr<Fixture> fixture = lockFixture();
  const std::byte* bytes = m_root->m_bytes;
  const auto check = [&](const char* what, std::uint64_t address) {
    if (!isLiveAllocation(*fixture, address, nullptr)) damaged(*fixture, what, address);
  };
  const auto shortAddress = loadLE<std::uint64_t>(bytes + o_tag_index::kShortIndex);
  const auto longAddress = loadLE<std::uint64_t>(bytes + o_tag_index::kLongIndex);
  const auto nestedAddress = loadLE<std::uint64_t>(bytes + o_tag_index::kNestedMap);
  check("short-tag index", shortAddress);
  check("long-tag index", longAddress);
  if (nestedAddress != 0) check("nested map", nestedAddress);
  Fixture& memspace = *fixture;
  m_short = std::make_unique<ShortIndex>(memspace, shortAddress, &m_cache);
  m_long = std::make_unique<LongIndex>(memspace, longAddress, &m_cache);
  if (nestedAddress != 0) m_nested = NestedMap(mptr(memspace, nestedAddress));
}

swine_ptr<Fixture> TagIndex::lockFixture() const {
  swine_ptr<Fixture> fixture = m_fixture.lock();
  if (!fixture) THROWF(InputException) << "Object no longer available";
  return fixture;
}

void TagIndex::markDirty() {
  if (const swine_ptr<Fixture> fixture = m_fixture.lock()) {
    fixture->onUpdated();
    fixture->getMutationLog().onDirty();
  }
}

// --- conversion -------------------------------------------------------------

std::uint64_t TagIndex::getShortTag(PyObject* object) {
  const std::optional<TypeId> id = typeIdOf(object);
  if (id == TypeId::STRING) return PyToolkit::getTagFromString(object, m_strings);
  if (ObjectAnyBase* any = memoOf(object)) return requireMaterialized(object, any).uniqueAddress >> 14;
  if (!id) refuseAsTag(object);
  const EnumLangServices& enums = getEnumLangServices();
  switch (*id) {
    case TypeId::KVL_ENUM_VALUE:
    case TypeId::KVL_ENUM_VALUE_REPR: {
      std::optional<EnumValue> value;
      // Only looked up: a query or a removal of a value whose enum this
      // prefix lacks matches nothing, and must not create the enum.
      if (*id == TypeId::KVL_ENUM_VALUE_REPR) {
        if (!enums.getEnumValueRepr) refuseAsTag(object);
        value = counterpartOf(enums.getEnumValueRepr(object));
      } else {
        if (!enums.getEnumValue) refuseAsTag(object);
        value = counterpartOf(enums.getEnumValue(object), false);
      }
      return value ? value->getUID().asULong() : 0;
    }
    case TypeId::KVL_FIELD_DEF:
      if (!g_tagServices.fieldTagOf) refuseAsTag(object);
      return g_tagServices.fieldTagOf(object);
    case TypeId::KVL_CLASS:
      if (!g_tagServices.classAddressOf) refuseAsTag(object);
      return g_tagServices.classAddressOf(object);
    case TypeId::KVL_TAG:
      if (!g_tagServices.tagOf) refuseAsTag(object);
      return g_tagServices.tagOf(object, m_classes).second;
    default:
      refuseAsTag(object);
  }
}

std::optional<EnumValue> TagIndex::counterpartOf(const EnumValue& value, bool create) {
  try {
    return create ? m_enums.tryMigrateEnumValue(value) : m_enums.tryFindEnumValue(value);
  } catch (const InputException&) {
    // The enum is here without that value.
    return std::nullopt;
  }
}

std::optional<EnumValue> TagIndex::counterpartOf(const EnumValueRepr& repr) {
  try {
    return m_enums.tryFindEnumValue(repr);
  } catch (const InputException&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> TagIndex::tryAddShortTag(PyObject* object, bool& added) {
  added = false;
  const std::optional<TypeId> id = typeIdOf(object);
  if (id == TypeId::STRING) {
    const swine_ptr<Fixture> fixture = lockFixture();
    if (fixture->getAccessType() != AccessType::READ_WRITE) {
      const std::uint64_t key = PyToolkit::getTagFromString(object, m_strings);
      if (key == 0) return std::nullopt;
      return key;
    }
    bool addRef = false;
    const std::uint64_t key = PyToolkit::addTagFromString(object, m_strings, addRef);
    added = addRef;
    return key;
  }
  if (ObjectAnyBase* any = memoOf(object)) {
    const MemoFacts facts = requireMaterialized(object, any);
    if (!facts.fixture || facts.fixture->getUUID() != m_fixtureUUID) return std::nullopt;
    return facts.uniqueAddress >> 14;
  }
  if (!id) refuseAsTag(object);
  switch (*id) {
    case TypeId::KVL_ENUM_VALUE: {
      const EnumLangServices& enums = getEnumLangServices();
      if (!enums.getEnumValue) refuseAsTag(object);
      EnumValue value = enums.getEnumValue(object);
      const swine_ptr<Fixture> own = value.m_fixture.lock();
      // A value of another prefix without a counterpart here is refused:
      // a key 0 would put unrelated values into one list.
      if (!own || own->getUUID() != m_fixtureUUID) {
        const std::optional<EnumValue> counterpart = counterpartOf(value, true);
        if (!counterpart) {
          THROWF(InputException) << "Unable to migrate EnumValue: " << value.toString()
                                 << " to prefix: " << lockFixture()->getPrefixName();
        }
        value = *counterpart;
      }
      return value.getUID().asULong();
    }
    case TypeId::KVL_FIELD_DEF:
    case TypeId::KVL_CLASS:
      return getShortTag(object);
    case TypeId::KVL_TAG: {
      if (!g_tagServices.tagOf) refuseAsTag(object);
      const auto [uuid, address] = g_tagServices.tagOf(object, m_classes);
      if (uuid != m_fixtureUUID) return std::nullopt;
      return address;
    }
    default:
      refuseAsTag(object);
  }
}

std::optional<std::uint64_t> TagIndex::holdShortTag(PyObject* object) {
  bool added = false;
  const std::optional<std::uint64_t> key = tryAddShortTag(object, added);
  if (!key) return key;
  if (added) {
    m_addedStrings.insert(*key);
  } else if (PyUnicode_Check(object) && m_addedStrings.count(*key) == 0 &&
             lockFixture()->getAccessType() == AccessType::READ_WRITE) {
    // The string's other holders may let it go before this index's flush
    // makes the key: a key erased earlier in the same flush (here, in
    // another sub-index or in the parent), or a string another index
    // added for a removal or a lookup and gives back at its flush. Freed
    // by then, the new key would name no string.
    m_strings.addRef(static_cast<pools::RC_LimitedStringPool::PtrT>(*key));
    m_addedStrings.insert(*key);
  }
  return key;
}

std::optional<std::uint64_t> TagIndex::toTag(PyObject* object) {
  const std::optional<TypeId> id = typeIdOf(object);
  if (id == TypeId::KVL_ENUM_VALUE_REPR) return getShortTag(object);
  const bool supported = memoOf(object) != nullptr ||
                         (id && (*id == TypeId::STRING || *id == TypeId::KVL_ENUM_VALUE ||
                                 *id == TypeId::KVL_FIELD_DEF || *id == TypeId::KVL_CLASS || *id == TypeId::KVL_TAG));
  if (!supported) return std::nullopt;
  bool added = false;
  const std::optional<std::uint64_t> key = tryAddShortTag(object, added);
  if (added) m_addedStrings.insert(*key);
  return key;
}

LongTagKey TagIndex::getLongTag(PyObject* object) {
  if (ObjectAnyBase* any = memoOf(object)) {
    const MemoFacts facts = requireMaterialized(object, any);
    if (!facts.fixture) THROWF(InputException) << "Object no longer available";
    return LongTagKey(facts.fixture->getUUID(), facts.uniqueAddress >> 14);
  }
  const std::optional<TypeId> id = typeIdOf(object);
  if (id == TypeId::KVL_TAG) {
    if (!g_tagServices.tagOf) refuseAsTag(object);
    const auto [uuid, address] = g_tagServices.tagOf(object, m_classes);
    return LongTagKey(uuid, address);
  }
  if (PyUnicode_Check(object) || !PyToolkit::isIterable(object)) {
    THROWF(InputException) << "Invalid argument (iterable expected)";
  }
  std::uint64_t words[2] = {0, 0};
  std::size_t count = 0;
  forEachItem(object, [&](PyObject* item) {
    words[count++] = getShortTag(item);
    return count < 2;
  });
  return LongTagKey(words[0], words[1]);
}

std::uint64_t TagIndex::getCompositeKey(PyObject* object) {
  const std::optional<std::uint64_t> key = toTag(object);
  if (!key) THROWF(InputException) << "Unable to resolve foreign composite tag key";
  return *key;
}

bool TagIndex::isFieldValuePair(PyObject* object) {
  if (!object || PyUnicode_Check(object) || !PySequence_Check(object)) return false;
  const Py_ssize_t size = PySequence_Size(object);
  if (size != 2) {
    if (size < 0) PyErr_Clear();
    return false;
  }
  const python::shared_py_object field(PySequence_GetItem(object, 0));
  const python::shared_py_object value(PySequence_GetItem(object, 1));
  if (!field || !value) {
    PyErr_Clear();
    return false;
  }
  if (python::PyTypeManager::get().tryGetTypeId(field.get()) != TypeId::KVL_FIELD_DEF) return false;
  if (PyUnicode_Check(value.get()) || memoOf(value.get()) != nullptr) return true;
  const std::optional<TypeId> id = python::PyTypeManager::get().tryGetTypeId(value.get());
  return id == TypeId::KVL_ENUM_VALUE || id == TypeId::KVL_FIELD_DEF || id == TypeId::KVL_ENUM_VALUE_REPR ||
         id == TypeId::MEMO_OBJECT || id == TypeId::MEMO_IMMUTABLE_OBJECT;
}

// --- batched changes ----------------------------------------------------------

void TagIndex::ensure(Builder& builder, ShortIndex& index) {
  if (builder.empty()) builder = index.makeBatchOperation();
}

void TagIndex::ensure(LongBuilder& builder, LongIndex& index) {
  if (builder.empty()) builder = index.makeBatchOperation();
}

PendingItem TagIndex::objectKey(PyObject* object) {
  MemoFacts facts;
  if (!targetFacts(object, facts)) THROWF(InputException) << "Expected a memo object";
  if (facts.defunct) THROWF(InputException) << "Object does not exist";
  if (facts.materialized) {
    if (!facts.fixture || facts.fixture->getUUID() != m_fixtureUUID) {
      THROWF(InputException) << "Object of another prefix cannot be tagged here";
    }
    // Held until the flush: the flush reads the object (its counts, its
    // state), which must not have been freed by then.
    if (m_resolved.emplace(facts.uniqueAddress, object).second) Py_INCREF(object);
    return PendingItem{UniqueAddress::fromValue(facts.uniqueAddress), nullptr};
  }
  auto& cell = m_pending[object];
  if (!cell) {
    cell = std::make_unique<std::uint64_t>(0);
    Py_INCREF(object);
  }
  return PendingItem{UniqueAddress::fromValue(0), cell.get()};
}

std::vector<std::uint64_t> TagIndex::addItemTags(PyObject* iterable, bool passive, std::size_t limit) {
  std::vector<std::uint64_t> words;
  forEachItem(iterable, [&](PyObject* item) {
    const std::optional<std::uint64_t> key = holdShortTag(item);
    if (!key) THROWF(InputException) << "Unable to add foreign tag";
    words.push_back(passive ? passiveOf(*key) : *key);
    return words.size() < limit;
  });
  return words;
}

void TagIndex::addTags(PyObject* object, PyObject* const* tags, std::size_t count, bool passive) {
  if (count == 0) return;
  const PendingItem item = objectKey(object);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* tag = tags[i];
    // Every argument is converted whole before anything of it is recorded.
    if (PyUnicode_Check(tag) || !PyToolkit::isIterable(tag)) {
      if (const std::optional<std::uint64_t> key = holdShortTag(tag)) {
        const TagAddress word(passive ? passiveOf(*key) : *key);
        ensure(m_shortBuilder, *m_short);
        m_shortBuilder->add(item, std::span<const TagAddress>(&word, 1));
      } else {
        LongTagKey longKey = getLongTag(tag);
        if (passive) longKey[1] = passiveOf(longKey[1]);
        ensure(m_longBuilder, *m_long);
        m_longBuilder->add(item, std::span<const LongTagKey>(&longKey, 1));
      }
    } else if (isFieldValuePair(tag)) {
      // Only word 1 carries the passive mark: long keys order by the whole
      // of word 0, so a marked field word would never meet the plain key a
      // find or a remove computes.
      const std::vector<std::uint64_t> words = addItemTags(tag, false, 2);
      const LongTagKey key(words.at(0), passive ? passiveOf(words.at(1)) : words.at(1));
      ensure(m_longBuilder, *m_long);
      m_longBuilder->add(item, std::span<const LongTagKey>(&key, 1));
    } else {
      const std::vector<std::uint64_t> words = addItemTags(tag, passive, std::numeric_limits<std::size_t>::max());
      std::vector<TagAddress> keys(words.begin(), words.end());
      if (keys.empty()) continue;
      ensure(m_shortBuilder, *m_short);
      m_shortBuilder->add(item, std::span<const TagAddress>(keys));
    }
  }
  markDirty();
}

void TagIndex::removeTags(PyObject* object, PyObject* const* tags, std::size_t count) {
  if (count == 0) return;
  const PendingItem item = objectKey(object);
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* tag = tags[i];
    const std::optional<TypeId> id = typeIdOf(tag);
    if (id == TypeId::KVL_TAG && g_tagServices.tagOf && g_tagServices.tagOf(tag, m_classes).first != m_fixtureUUID) {
      const LongTagKey key = getLongTag(tag);
      ensure(m_longBuilder, *m_long);
      m_longBuilder->remove(item, key);
    } else if (PyUnicode_Check(tag) || !PyToolkit::isIterable(tag)) {
      const TagAddress key(getCompositeKey(tag));
      ensure(m_shortBuilder, *m_short);
      m_shortBuilder->remove(item, key);
    } else if (isFieldValuePair(tag)) {
      std::vector<std::uint64_t> words;
      forEachItem(tag, [&](PyObject* part) {
        words.push_back(getCompositeKey(part));
        return words.size() < 2;
      });
      const LongTagKey key(words.at(0), words.at(1));
      ensure(m_longBuilder, *m_long);
      m_longBuilder->remove(item, key);
    } else {
      std::vector<TagAddress> keys;
      forEachItem(tag, [&](PyObject* part) {
        keys.emplace_back(getCompositeKey(part));
        return true;
      });
      if (keys.empty()) continue;
      ensure(m_shortBuilder, *m_short);
      for (const TagAddress& key : keys) m_shortBuilder->remove(item, key);
    }
  }
  markDirty();
}

void TagIndex::addTypeTag(PyObject* object, std::uint64_t classAddress, bool typeTag) {
  const PendingItem item = objectKey(object);
  Builder& builder = typeTag ? m_typeBuilder : m_shortBuilder;
  ensure(builder, *m_short);
  const TagAddress key(classAddress);
  builder->add(item, std::span<const TagAddress>(&key, 1));
  markDirty();
}

void TagIndex::removeTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress) {
  ensure(m_typeBuilder, *m_short);
  m_typeBuilder->remove(PendingItem{UniqueAddress::fromValue(uniqueAddress), nullptr}, TagAddress(classAddress));
  markDirty();
}

void TagIndex::addUncountedTypeTag(std::uint64_t uniqueAddress, std::uint64_t classAddress) {
  ensure(m_typeBuilder, *m_short);
  const TagAddress key(classAddress);
  m_typeBuilder->add(PendingItem{UniqueAddress::fromValue(uniqueAddress), nullptr},
                     std::span<const TagAddress>(&key, 1));
  m_uncounted.insert(uniqueAddress);
  markDirty();
}

// --- flush --------------------------------------------------------------------

bool TagIndex::isPooledString(std::uint64_t key) const {
  if (key == 0 || key > std::numeric_limits<std::uint32_t>::max()) return false;
  try {
    return m_strings.getMemspace().isAllocated(key, 0, nullptr);
  } catch (const BadAddressException&) {
    return false;
  }
}

void TagIndex::keyInserted(std::uint64_t word) {
  const std::uint64_t key = TagAddress::normalize(word);
  if (!isPooledString(key)) return;
  // The reference the pool gave a string this index added serves its
  // first key.
  if (m_addedStrings.erase(key) != 0) return;
  m_strings.addRef(static_cast<pools::RC_LimitedStringPool::PtrT>(key));
}

void TagIndex::keyErased(std::uint64_t word) {
  const std::uint64_t key = TagAddress::normalize(word);
  if (isPooledString(key)) m_strings.unRef(static_cast<pools::RC_LimitedStringPool::PtrT>(key));
}

namespace {

// One tag reference more or less on an immutable record (its live object
// when one is in memory, else one opened for the change: letting it go
// deletes it when it is garbage), for the record itself or, when
// `childAddress` is not 0, for the embedded child there, which its offset
// index must list. A record that does not count its tags ignores the change
// (ImmutableObject::incRef).
void adjustImmutableTagRefs(const swine_ptr<Fixture>& fixture, std::uint64_t recordAddress,
                            std::uint64_t uniqueAddress, std::uint64_t childAddress, bool add) {
  const auto adjust = [&](ImmutableObject& object) {
    if (childAddress != 0) {
      try {
        object.getEmbeddedObjectAtOffset(childAddress - recordAddress);
      } catch (const BadAddressException&) {
        return;
      }
    }
    add ? object.incRef(true) : static_cast<void>(object.decRef(true));
  };
  ImmutableObject* live = ImmutableObject::findLive(*fixture, recordAddress);
  if (live && live->isMaterialized() && live->getUniqueAddress() == uniqueAddress) return adjust(*live);
  ImmutableObject stored(fixture, recordAddress);
  adjust(stored);
}

// The record address of the immutable host holding the embedded child at
// `uniqueAddress` ((host address + offset) << 14 | host instance id), or
// 0 when no stored host has a child there.
std::uint64_t embeddedHostOf(Fixture& fixture, std::uint64_t uniqueAddress) {
  const std::uint64_t childAddress = uniqueAddress >> 14;
  std::uint64_t host = 0;
  try {
    host = fixture.findAllocation(childAddress, ObjectRecord::kRealm).first;
  } catch (const BadAddressException&) {
    return 0;
  }
  if (host == childAddress) return 0;
  const auto instanceId = static_cast<std::uint16_t>(uniqueAddress & o_object_base::kInstanceIdMask);
  if (!isObjectStored(fixture, host, instanceId) || !isImmutableRecord(fixture, host)) return 0;
  return host;
}

}  // namespace

void TagIndex::adjustTagRefs(UniqueAddress address, bool add, bool typeTag) {
  // An immutable record counts its type tags from its writing on; the
  // index never counts them again.
  if (typeTag && m_uncounted.count(address.getValue()) != 0) return;
  const swine_ptr<Fixture> fixture = m_fixture.lock();
  if (!fixture) return;
  const std::uint64_t uniqueAddress = address.getValue();
  const std::uint64_t recordAddress = uniqueAddress >> 14;
  Object* live = Object::findLive(*fixture, recordAddress);
  if (live && live->isMaterialized() && live->getUniqueAddress() == uniqueAddress) {
    add ? live->incRef(true) : static_cast<void>(live->decRef(true));
    return;
  }
  if (!isObjectStored(*fixture, uniqueAddress)) {
    // A tag of an embedded child counts on its host. Type tags of children
    // are counted with the host's own, and are removed only when the host
    // goes (its place may hold other bytes by then): never looked up.
    if (typeTag) return;
    const std::uint64_t host = embeddedHostOf(*fixture, uniqueAddress);
    if (host == 0) return;
    const std::uint64_t hostUniqueAddress = host << 14 | (uniqueAddress & o_object_base::kInstanceIdMask);
    adjustImmutableTagRefs(fixture, host, hostUniqueAddress, recordAddress, add);
    return;
  }
  if (isImmutableRecord(*fixture, recordAddress)) {
    if (!typeTag) adjustImmutableTagRefs(fixture, recordAddress, uniqueAddress, 0, add);
    return;
  }
  // Held by nothing in memory: opened for the change. Letting it go deletes
  // it when it is garbage (no Python code holds it).
  Object stored(fixture, recordAddress);
  add ? stored.incRef(true) : static_cast<void>(stored.decRef(true));
}

void TagIndex::resolvePending() {
  for (auto& [object, cell] : m_pending) {
    if (*cell != 0) continue;
    ObjectAnyBase* any = memoOf(object);
    const MemoFacts facts = any ? factsOf(any) : MemoFacts{};
    if (!any || facts.defunct || (facts.materialized && (!facts.fixture || facts.fixture->getUUID() != m_fixtureUUID))) {
      // Its __init__ failed, or it went to another prefix.
      dropPendingCell(*cell);
      continue;
    }
    if (!facts.materialized) continue;
    *cell = facts.uniqueAddress;
    if (m_resolved.emplace(facts.uniqueAddress, object).second) Py_INCREF(object);
  }
}

void TagIndex::dropPendingCell(std::uint64_t& cell) {
  // The pairs of the cell are dropped at the next flush through an address
  // no object has.
  static std::uint64_t next = 0;
  cell = kDefunctCellBase + (++next);
  for (Builder* builder : {&m_shortBuilder, &m_typeBuilder}) {
    if (!builder->empty()) (*builder)->excludeObject(UniqueAddress::fromValue(cell));
  }
  if (!m_longBuilder.empty()) m_longBuilder->excludeObject(UniqueAddress::fromValue(cell));
}

void TagIndex::releaseObjects() noexcept {
  if (m_resolved.empty() && m_pending.empty()) return;
  std::vector<PyObject*> release;
  for (const auto& [address, object] : m_resolved) release.push_back(object);
  m_resolved.clear();
  for (auto it = m_pending.begin(); it != m_pending.end();) {
    if (*it->second != 0) {
      release.push_back(it->first);
      it = m_pending.erase(it);
    } else {
      ++it;
    }
  }
  if (!isPythonAlive()) return;
  GILGuard gil;
  // Releasing may delete an object (its destroy queues the removal of its
  // type tags): the maps are left consistent before.
  for (PyObject* object : release) Py_DECREF(object);
}

bool TagIndex::isLangCached(PyObject* object, std::uint64_t uniqueAddress) const {
  const swine_ptr<Fixture> fixture = m_fixture.lock();
  if (!fixture) return false;
  const python::shared_py_object cached(fixture->getLangCacheView().get(uniqueAddress >> 14));
  return cached.get() == object;
}

void TagIndex::releaseUnusedStrings() {
  // Strings added for pairs that were cancelled before the flush made
  // their key: no key holds them.
  std::vector<std::uint64_t> unused(m_addedStrings.begin(), m_addedStrings.end());
  m_addedStrings.clear();
  for (std::uint64_t key : unused) m_strings.unRef(static_cast<pools::RC_LimitedStringPool::PtrT>(key));
}

std::int64_t TagIndex::applyBatches() {
  // Objects no longer stored (deleted in this transaction) and defunct ones
  // take no tags.
  for (const auto& [address, object] : m_resolved) {
    MemoFacts facts;
    targetFacts(object, facts);
    if (facts.defunct || !facts.materialized || facts.uniqueAddress != address) {
      for (Builder* builder : {&m_shortBuilder, &m_typeBuilder}) {
        if (!builder->empty()) (*builder)->excludeObject(UniqueAddress::fromValue(address));
      }
      if (!m_longBuilder.empty()) m_longBuilder->excludeObject(UniqueAddress::fromValue(address));
    }
  }
  if (isBatchEmpty()) {
    for (Builder* builder : {&m_shortBuilder, &m_typeBuilder}) builder->reset();
    m_longBuilder.reset();
    return 0;
  }
  if (const swine_ptr<Fixture> fixture = m_fixture.lock()) fixture->onPostFlush();
  const ShortIndex::ItemCallback onAdded = [this](UniqueAddress a) { adjustTagRefs(a, true, false); };
  const ShortIndex::ItemCallback onRemoved = [this](UniqueAddress a) { adjustTagRefs(a, false, false); };
  const ShortIndex::ItemCallback onTypeAdded = [this](UniqueAddress a) { adjustTagRefs(a, true, true); };
  const ShortIndex::ItemCallback onTypeRemoved = [this](UniqueAddress a) { adjustTagRefs(a, false, true); };
  const ShortIndex::KeyCallback shortInserted = [this](const TagAddress& key) { keyInserted(key.getValue()); };
  const ShortIndex::KeyCallback shortErased = [this](const TagAddress& key) { keyErased(key.getValue()); };
  const LongIndex::KeyCallback longInserted = [this](const LongTagKey& key) {
    keyInserted(key[0]);
    keyInserted(key[1]);
  };
  const LongIndex::KeyCallback longErased = [this](const LongTagKey& key) {
    keyErased(key[0]);
    keyErased(key[1]);
  };
  std::int64_t changed = 0;
  const auto count = [&](const FlushStats& stats) { changed += stats.added + stats.removed + (stats.total != 0); };
  if (!m_shortBuilder.tryReset()) count(m_shortBuilder->flush(&onAdded, &onRemoved, &shortInserted, &shortErased));
  if (!m_longBuilder.tryReset()) count(m_longBuilder->flush(&onAdded, &onRemoved, &longInserted, &longErased));
  // An object that nothing refers to, that carries no tag and that no
  // Python code holds (but the language cache and this index's batch
  // reference) is deleted when the batch lets it go: it stays out of the
  // class lists (its user tags, applied above, would have given it a
  // reference).
  if (!m_typeBuilder.empty()) {
    for (const auto& [address, object] : m_resolved) {
      auto* memo = dynamic_cast<Object*>(memoOf(object));
      if (!memo || !memo->isMaterialized() || memo->isDefunct() || memo->hasRefs()) continue;
      if (PyToolkit::isReferencedMoreThan(object, 1 + (isLangCached(object, address) ? 1 : 0))) continue;
      m_typeBuilder->excludeObject(UniqueAddress::fromValue(address));
    }
  }
  if (!m_typeBuilder.tryReset()) {
    count(m_typeBuilder->flush(&onTypeAdded, &onTypeRemoved, &shortInserted, &shortErased));
  }
  return changed;
}

bool TagIndex::flush() {
  const swine_ptr<Fixture> fixture = m_fixture.lock();
  std::optional<Fixture::OperationGuard> operation;
  if (fixture) operation.emplace(fixture->beginOperation());
  // A round releases the objects it held; one left without references is
  // deleted then and queues the removal of its type tags, which the next
  // round applies. Rounds go on while they change something: pairs of
  // objects not yet materialized wait for a later flush.
  if (!isPythonAlive()) {
    // The interpreter is gone (a close at its end): the objects held are
    // abandoned with it; pairs of objects never materialized are dropped.
    m_resolved.clear();
    for (auto& [object, cell] : m_pending) {
      if (*cell == 0) dropPendingCell(*cell);
    }
  }
  for (bool again = true; again;) {
    resolvePending();
    const std::int64_t changed = applyBatches();
    releaseUnusedStrings();
    m_uncounted.clear();
    const bool held = !m_resolved.empty();
    releaseObjects();
    again = (held || changed != 0) && !isBatchEmpty();
  }
  // After this index's own keys are made: a string that an emptied
  // sub-index's map key gives back may be the one a new key of this index
  // takes (added, used by a composite and cancelled in one transaction);
  // freeing the map key first would free the string under the new key.
  flushSubIndexes();
  m_pinned.clear();
  // A sub-index that is not cached counts too: its map item stays.
  return m_short->size() != 0 || m_long->size() != 0 || getSubIndexCount() != 0;
}

void TagIndex::flushBatches() {
  if (hasNothingToFlush()) return;
  flush();
}

void TagIndex::commit() {
  flushBatches();
  detach();
}

void TagIndex::detach() {
  // Sub-indexes are detached by the object cache that holds them.
  m_short->detach();
  m_long->detach();
  if (!m_nested.isNull()) m_nested.detach();
  m_root.detach();
}

void TagIndex::clearPending() noexcept {
  forEachPinned([](TagIndex& sub) { sub.clearPending(); });
  m_pinned.clear();
  for (Builder* builder : {&m_shortBuilder, &m_typeBuilder}) builder->release();
  m_longBuilder.release();
  m_addedStrings.clear();
  m_uncounted.clear();
  for (auto& [object, cell] : m_pending) {
    if (*cell == 0) *cell = kDefunctCellBase;
  }
  releaseObjects();
  m_pending.clear();
}

void TagIndex::rollback() {
  const swine_ptr<Fixture> fixture = m_fixture.lock();
  std::optional<Fixture::OperationGuard> operation;
  if (fixture) {
    operation.emplace(fixture->beginOperation());
    if (!isBatchEmpty()) fixture->onPostFlush();
  }
  forEachPinned([](TagIndex& sub) { sub.rollback(); });
  for (Builder* builder : {&m_shortBuilder, &m_typeBuilder}) builder->release();
  m_longBuilder.release();
  releaseUnusedStrings();
  m_uncounted.clear();
  clearPending();
}

bool TagIndex::isBatchEmpty() const {
  if (!m_shortBuilder.isEmpty() || !m_longBuilder.isEmpty() || !m_typeBuilder.isEmpty()) return false;
  bool empty = true;
  forEachPinned([&](TagIndex& sub) { empty = empty && sub.isBatchEmpty(); });
  return empty;
}

bool TagIndex::hasNothingToFlush() const {
  // A pinned sub-index has changes of its own; a pending object may have
  // materialized since the last flush; resolved objects and added strings
  // are let go by a flush only.
  return m_pinned.empty() && m_pending.empty() && m_resolved.empty() && m_addedStrings.empty() &&
         m_uncounted.empty() && m_shortBuilder.isEmpty() && m_longBuilder.isEmpty() && m_typeBuilder.isEmpty();
}

bool TagIndex::hasPendingUpdates(std::uint64_t uniqueAddress) const { return m_resolved.count(uniqueAddress) != 0; }

std::int64_t TagIndex::pendingTagRefDelta(std::uint64_t uniqueAddress) const {
  if (m_resolved.count(uniqueAddress) == 0) return 0;
  const UniqueAddress address = UniqueAddress::fromValue(uniqueAddress);
  std::int64_t delta = 0;
  if (!m_shortBuilder.empty()) delta += m_shortBuilder->pendingDelta(address);
  if (!m_typeBuilder.empty() && m_uncounted.count(uniqueAddress) == 0) {
    delta += m_typeBuilder->pendingDelta(address);
  }
  if (!m_longBuilder.empty()) delta += m_longBuilder->pendingDelta(address);
  return delta;
}

bool hasPendingTagUpdates(Fixture& fixture, UniqueAddress address) {
  if (fixture.getAccessType() != AccessType::READ_WRITE) return false;
  const TagIndex* tags = fixture.getResourceManager().trySelect<TagIndex>();
  return tags && tags->hasPendingUpdates(address.getValue());
}

// --- reading --------------------------------------------------------------------

std::unique_ptr<FT_Iterator> TagIndex::getIndexIterator(const std::vector<std::uint64_t>& keyPath, int direction) {
  if (keyPath.empty()) return nullptr;
  flush();
  // The sub-indexes of the path are held for the walk.
  std::vector<std::shared_ptr<TagIndex>> held;
  TagIndex* index = this;
  for (std::size_t i = 0; i + 1 < keyPath.size(); ++i) {
    if (index->m_nested.isNull()) return nullptr;
    const auto item = index->m_nested.find(key_value<TagAddress>{TagAddress(keyPath[i]), 0});
    if (item.isEnd()) return nullptr;
    held.push_back(index->openSubIndex((*item).value));
    index = held.back().get();
  }
  std::vector<TagAddress> path(keyPath.begin(), keyPath.end());
  return index->m_short->makeIterator(TagAddress(keyPath.back()), direction, std::move(path));
}

// --- nested sub-indexes ------------------------------------------------------------

template <typename Fn>
void TagIndex::forEachPinned(Fn&& fn) const {
  std::vector<std::shared_ptr<TagIndex>> pinned;
  pinned.reserve(m_pinned.size());
  for (const auto& [address, sub] : m_pinned) pinned.push_back(sub);
  for (const std::shared_ptr<TagIndex>& sub : pinned) fn(*sub);
}

std::shared_ptr<TagIndex> TagIndex::openSubIndex(std::uint64_t address) {
  const swine_ptr<Fixture> fixture = lockFixture();
  if (const auto it = m_subIndexes.find(address); it != m_subIndexes.end()) {
    if (std::shared_ptr<TagIndex> live = it->second.lock()) return live;
  }
  std::uint64_t size = 0;
  if (!isLiveAllocation(*fixture, address, &size) || size < o_tag_index::kSize) {
    damaged(*fixture, "sub-index", address);
  }
  std::shared_ptr<TagIndex> sub = m_cache.findOrPull<TagIndex>(address, true, fixture, address, m_classes, m_enums);
  m_subIndexes[address] = sub;
  return sub;
}

std::shared_ptr<TagIndex> TagIndex::getOrCreateSubIndex(std::uint64_t key) {
  const swine_ptr<Fixture> fixture = lockFixture();
  if (m_nested.isNull()) {
    m_nested = NestedMap(*fixture);
    storeLE<std::uint64_t>(m_root.modify()->m_bytes + o_tag_index::kNestedMap, m_nested.getAddress());
    markDirty();
  }
  const key_value<TagAddress> probe{TagAddress(key), 0};
  const auto item = m_nested.find(probe);
  if (!item.isEnd()) return openSubIndex((*item).value);
  std::shared_ptr<TagIndex> sub = m_cache.pull<TagIndex>(true, fixture, m_classes, m_enums);
  m_nested.insert(key_value<TagAddress>{TagAddress(key), sub->getAddress()});
  // The map's key holds its string as an inverted index's key does.
  keyInserted(key);
  m_subIndexes[sub->getAddress()] = sub;
  markDirty();
  return sub;
}

std::shared_ptr<TagIndex> TagIndex::getSubIndex(std::uint64_t key) {
  if (m_nested.isNull()) return nullptr;
  const auto item = m_nested.find(key_value<TagAddress>{TagAddress(key), 0});
  if (item.isEnd()) return nullptr;
  return openSubIndex((*item).value);
}

std::uint64_t TagIndex::addCompositeKey(PyObject* object) {
  const std::optional<std::uint64_t> key = holdShortTag(object);
  if (!key) THROWF(InputException) << "Unable to add foreign composite tag";
  return *key;
}

TagIndex* TagIndex::walkComposite(PyObject* const* parts, std::size_t count, bool create) {
  if (count < 2) THROWF(InputException) << "A composite tag has at least two parts";
  if (typeIdOf(parts[count - 1]) == TypeId::KVL_COMPOSITE_TAG) {
    THROWF(InputException) << "Nested composite tag leaves are not supported";
  }
  TagIndex* index = this;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    std::shared_ptr<TagIndex> sub =
        create ? index->getOrCreateSubIndex(index->addCompositeKey(parts[i])) : index->getSubIndex(index->getCompositeKey(parts[i]));
    if (!sub) return nullptr;
    index->m_pinned.emplace(sub->getAddress(), sub);
    index = sub.get();
  }
  return index;
}

void TagIndex::addCompositeTag(PyObject* object, PyObject* const* parts, std::size_t count, bool passive) {
  TagIndex* leaf = walkComposite(parts, count, true);
  leaf->addTags(object, &parts[count - 1], 1, passive);
}

void TagIndex::removeCompositeTag(PyObject* object, PyObject* const* parts, std::size_t count) {
  if (TagIndex* leaf = walkComposite(parts, count, false)) leaf->removeTags(object, &parts[count - 1], 1);
}

bool TagIndex::addCompositeIterator(PyObject* const* parts, std::size_t count, FT_IteratorFactory& factory,
                                    bool* hasPassive, bool* hasActive) {
  if (count < 2) return false;
  const std::optional<std::uint64_t> first = queryTag(parts[0]);
  if (!first) return false;
  std::vector<std::uint64_t> path{*first};
  std::vector<std::shared_ptr<TagIndex>> held;
  const auto subOf = [&](TagIndex& index, std::uint64_t key) -> TagIndex* {
    if (index.m_nested.isNull()) return nullptr;
    const auto item = index.m_nested.find(key_value<TagAddress>{TagAddress(key), 0});
    if (item.isEnd()) return nullptr;
    held.push_back(index.openSubIndex((*item).value));
    return held.back().get();
  };
  TagIndex* current = subOf(*this, *first);
  for (std::size_t i = 1; current != nullptr; ++i) {
    if (i + 1 == count) return current->addCompositeLeafIterator(parts[i], factory, path, hasPassive, hasActive);
    const std::optional<std::uint64_t> key = current->queryTag(parts[i]);
    if (!key) return false;
    path.push_back(*key);
    current = subOf(*current, *key);
  }
  // The path breaks off: no list, but the query keeps its whole key path.
  for (std::size_t i = path.size(); i < count; ++i) {
    const std::optional<std::uint64_t> key = queryTag(parts[i]);
    if (!key) return false;
    path.push_back(*key);
  }
  if (hasActive) *hasActive = true;
  factory.add(std::make_unique<FT_MissingIndexIterator>(m_fixtureUUID, -1, std::move(path)));
  return true;
}

bool TagIndex::addCompositeLeafIterator(PyObject* leaf, FT_IteratorFactory& factory,
                                        std::vector<std::uint64_t>& keyPath, bool* hasPassive, bool* hasActive) {
  const std::optional<TypeId> id = typeIdOf(leaf);
  if (id == TypeId::KVL_COMPOSITE_TAG) THROWF(InputException) << "Nested composite tag leaves are not supported";
  const bool foreign =
      id == TypeId::KVL_TAG && g_tagServices.tagOf && g_tagServices.tagOf(leaf, m_classes).first != m_fixtureUUID;
  if (!foreign) {
    const std::optional<std::uint64_t> key = queryTag(leaf);
    if (!key) return false;
    TagAddress stored(*key);
    if (const auto entry = m_short->findKey(stored); !entry.isEnd()) stored = (*entry).key;
    keyPath.push_back(stored.getValue());
    const std::vector<TagAddress> path(keyPath.begin(), keyPath.end());
    if (!m_short->addIterator(factory, stored, path)) {
      if (hasActive) *hasActive = true;
      factory.add(std::make_unique<FT_MissingIndexIterator>(m_fixtureUUID, -1, keyPath));
      return true;
    }
    bool* flag = stored.isShortForm() ? hasPassive : hasActive;
    if (flag) *flag = true;
    return true;
  }
  return addLongIterator(getLongTag(leaf), factory, hasPassive, hasActive);
}

void TagIndex::flushSubIndexes() {
  if (m_nested.isNull() || m_pinned.empty()) return;
  std::vector<std::shared_ptr<TagIndex>> emptied;
  forEachPinned([&](TagIndex& sub) {
    if (!sub.flush()) emptied.push_back(m_pinned.at(sub.getAddress()));
  });
  m_pinned.clear();
  if (emptied.empty()) return;
  if (const swine_ptr<Fixture> fixture = m_fixture.lock()) fixture->onPostFlush();
  // The map's item of each emptied sub-index, by its value.
  std::unordered_map<std::uint64_t, TagAddress> keys;
  for (const auto& sub : emptied) keys.emplace(sub->getAddress(), TagAddress());
  for (auto item = m_nested.begin(); !item.isEnd(); ++item) {
    if (const auto it = keys.find((*item).value); it != keys.end()) it->second = (*item).key;
  }
  for (const std::shared_ptr<TagIndex>& sub : emptied) {
    const std::uint64_t address = sub->getAddress();
    const TagAddress key = keys.at(address);
    const auto item = m_nested.find(key_value<TagAddress>{key, 0});
    if (item.isEnd() || (*item).value != address) continue;
    m_nested.erase(item);
    keyErased(key.getValue());
    sub->destroyStorage();
    m_cache.erase(address);
    m_subIndexes.erase(address);
  }
}

void TagIndex::destroyStorage() {
  // Every part goes: an empty index leaves nothing behind.
  m_short->destroy();
  m_long->destroy();
  if (!m_nested.isNull()) m_nested.destroy();
  // The root's handle lets its fixture go first (a destroyed handle would
  // keep its weak unit for ever).
  const swine_ptr<Fixture> fixture = m_root.getFixture();
  const std::uint64_t address = m_root.getAddress();
  m_root.invalidate();
  fixture->free(address);
}

namespace {

template <typename Iterator>
std::vector<std::uint64_t> drainAscending(Iterator* it) {
  std::vector<std::uint64_t> out;
  if (!it) return out;
  while (!it->isEnd()) {
    UniqueAddress value;
    it->next(&value);
    out.push_back(value.getValue());
  }
  return out;
}

}  // namespace

std::vector<std::uint64_t> TagIndex::getTagged(std::uint64_t key) {
  return drainAscending(m_short->makeIterator(TagAddress(key), 1).get());
}

std::vector<std::uint64_t> TagIndex::getTagged(const LongTagKey& key) {
  return drainAscending(m_long->makeIterator(key, 1).get());
}

bool TagIndex::hasTypeTag(std::uint64_t classAddress, std::uint64_t uniqueAddress) {
  for (std::uint64_t tagged : getTagged(classAddress)) {
    if (tagged == uniqueAddress) return true;
  }
  return false;
}

}  // namespace kvl::object_model
