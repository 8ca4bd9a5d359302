// The find queries of a tag index (TagIndex.hpp): each term becomes an
// iterator over the inverted lists, AND-ed with the others; negations are
// collected beside the positive part and subtracted from it at the end.
#include <optional>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/shared_py_object.hpp"
#include "core/collections/full_text/FT_ANDNOTIterator.hpp"
#include "core/collections/full_text/FT_FixedKeyIterator.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/collections/full_text/FT_JoinORXIterator.hpp"
#include "core/collections/full_text/FT_MissingIndexIterator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/object/ImmutableObject.hpp"
#include "object_model/object/Object.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/tags/TagIndex.hpp"
#include "workspace/Fixture.hpp"

namespace kvl::object_model {

using bindings::TypeId;
using python::PyToolkit;

namespace {

using IteratorList = std::vector<std::unique_ptr<FT_Iterator>>;

std::string typeNameOf(PyObject* object) { return python::PyTypeManager::getTypeName(Py_TYPE(object)); }

// The unique address of a memo instance stored in the prefix of the given
// UUID; none when it is not (or no longer) stored, or stored elsewhere: its
// address would name another object here.
std::optional<std::uint64_t> storedAddressOf(PyObject* object, std::uint64_t prefixUUID, bool& isMemo) {
  ObjectAnyBase* any = nullptr;
  if (const MemoObjectAccess* access = getMemoObjectAccess()) {
    any = access->objectOf(object);
  } else if (const MemoObjectServices& memo = getMemoObjectServices(); memo.objectOf != nullptr) {
    any = memo.objectOf(object);
  }
  isMemo = any != nullptr;
  swine_ptr<Fixture> fixture;
  std::uint64_t address = 0;
  if (auto* mutableObject = dynamic_cast<Object*>(any)) {
    if (mutableObject->isDefunct() || !mutableObject->isMaterialized()) return std::nullopt;
    address = mutableObject->getUniqueAddress();
    fixture = mutableObject->getFixture();
  } else if (auto* immutable = dynamic_cast<ImmutableObject*>(any)) {
    if (!immutable->isMaterialized()) return std::nullopt;
    address = immutable->getUniqueAddress();
    fixture = immutable->getFixture();
  }
  if (!fixture || fixture->getUUID() != prefixUUID) return std::nullopt;
  return address;
}

// Collects negated parts into the query's negations: element 0 stays free
// for the positive part. A negation is only ever added to, never released.
class NegFactory final : public FT_IteratorFactory {
public:
  explicit NegFactory(IteratorList& negations) : m_negations(negations) {}
  void add(std::unique_ptr<FT_Iterator> child) override {
    if (m_negations.empty()) m_negations.emplace_back();
    m_negations.push_back(std::move(child));
  }
  std::unique_ptr<FT_Iterator> release(int, bool) override {
    THROWF(InternalException) << "Invalid operation";
    __builtin_unreachable();
  }
  void clear() override { m_negations.clear(); }

private:
  IteratorList& m_negations;
};

// Nested lists, tuples and tag sets are walked recursively: a fixed bound
// on the depth keeps a deeply nested term from exhausting the stack (the
// interpreter's own C recursion limit allows more than these frames fit).
constexpr int kMaxNesting = 200;
thread_local int t_nesting = 0;

class NestingGuard {
public:
  NestingGuard() {
    if (t_nesting >= kMaxNesting) THROWF(InputException) << "maximum recursion depth exceeded in a find query";
    ++t_nesting;
  }
  ~NestingGuard() { --t_nesting; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

[[noreturn]] void refuseNestedNegation() {
  THROWF(InputException) << "not implemented";
  __builtin_unreachable();
}

}  // namespace

std::unique_ptr<FT_Iterator> TagIndex::find(PyObject* const* terms, std::size_t count, const Class* resultClass,
                                            bool noResults, std::vector<std::unique_ptr<FT_Iterator>> predicates) {
  FT_ANDIteratorFactory<true> factory;
  IteratorList negations;
  bool cleared = false;
  if (count > 0 || resultClass != nullptr || !predicates.empty()) {
    flush();
    bool hasPassive = false;
    bool hasActive = false;
    bool ok = !noResults;
    if (resultClass != nullptr || !predicates.empty()) {
      hasActive = true;
      if (resultClass != nullptr) ok = ok && m_short->addIterator(factory, TagAddress(resultClass->getAddress()));
    }
    for (std::size_t i = 0; ok && i < count; ++i) {
      ok = addIterator(terms[i], factory, negations, &hasPassive, &hasActive);
    }
    for (std::unique_ptr<FT_Iterator>& predicate : predicates) {
      if (predicate && !predicate->isEnd()) {
        factory.add(std::move(predicate));
        hasActive = true;
      } else {
        ok = false;
      }
    }
    if (hasPassive && !hasActive) THROWF(InputException) << "Passive tags require at least one non-passive predicate";
    if (!ok) {
      factory.clear();
      cleared = true;
    }
  }
  std::unique_ptr<FT_Iterator> positive = factory.release(-1);
  if (negations.empty()) return positive;
  if (cleared) return nullptr;
  if (!positive) THROWF(InputException) << "Negated query components are not supported without positive components";
  negations[0] = std::move(positive);
  return std::make_unique<FT_ANDNOTIterator>(std::move(negations), -1);
}

std::optional<std::uint64_t> TagIndex::queryTag(PyObject* object) {
  if (python::PyTypeManager::get().tryGetTypeId(object) == TypeId::KVL_ENUM_VALUE) {
    // A value whose enum this prefix lacks matches nothing: a query never
    // creates the enum.
    const std::uint64_t key = getShortTag(object);
    return key != 0 ? std::optional<std::uint64_t>(key) : std::nullopt;
  }
  if (!PyUnicode_Check(object)) return toTag(object);
  if (const std::uint64_t known = PyToolkit::getTagFromString(object, m_strings); known != 0) return known;
  const swine_ptr<Fixture> fixture = lockFixture();
  // Adding a string is a write of the prefix: only where a FixtureLock is
  // granted (which also marks the prefix modified, so the string reaches
  // the next commit). A read-only prefix or section matches nothing.
  std::optional<FixtureLock> lock;
  try {
    lock.emplace(fixture);
  } catch (const InputException&) {
    return std::nullopt;
  }
  bool added = false;
  const std::uint64_t key = PyToolkit::addTagFromString(object, m_strings, added);
  // The pool's reference stays with the string (it is not counted among
  // the strings given back at the next flush): a query result kept or
  // serialized may name the key after that flush, and a string given back
  // could be replaced by another under the same key.
  if (added) fixture->getMutationLog().onDirty();
  return key;
}

bool TagIndex::addShortIterator(PyObject* term, std::uint64_t key, FT_IteratorFactory& factory, bool* hasPassive,
                                bool* hasActive) {
  if (key != 0) {
    TagAddress stored(key);
    if (const auto entry = m_short->findKey(stored); !entry.isEnd()) stored = (*entry).key;
    if (m_short->addIterator(factory, stored)) {
      bool* flag = stored.isShortForm() ? hasPassive : hasActive;
      if (flag) *flag = true;
      return true;
    }
  }
  // No list: the query keeps the key, so that it reads what a later flush
  // brings once detached or serialized.
  const std::optional<std::uint64_t> missing = key != 0 ? std::optional<std::uint64_t>(key) : queryTag(term);
  if (!missing || *missing == 0) return false;
  if (hasActive) *hasActive = true;
  factory.add(std::make_unique<FT_MissingIndexIterator>(m_fixtureUUID, -1, std::vector<std::uint64_t>{*missing}));
  return true;
}

bool TagIndex::addLongIterator(const LongTagKey& key, FT_IteratorFactory& factory, bool* hasPassive,
                               bool* hasActive) {
  LongTagKey stored = key;
  if (const auto entry = m_long->findKey(stored); !entry.isEnd()) stored = (*entry).key;
  if (!m_long->addIterator(factory, stored)) {
    if (hasActive) *hasActive = true;
    return false;
  }
  bool* flag = stored.isShortForm() ? hasPassive : hasActive;
  if (flag) *flag = true;
  return true;
}

bool TagIndex::addIterator(PyObject* term, FT_IteratorFactory& factory, IteratorList& negations, bool* hasPassive,
                           bool* hasActive) {
  const NestingGuard nesting;
  const TagLangServices& lang = getTagLangServices();
  bool isMemo = false;
  const std::optional<std::uint64_t> address = storedAddressOf(term, m_fixtureUUID, isMemo);
  if (isMemo) {
    // The object itself; one not stored here matches nothing.
    if (!address) return false;
    if (hasActive) *hasActive = true;
    const UniqueAddress key = UniqueAddress::fromValue(*address);
    factory.add(std::make_unique<FT_FixedKeyIterator>(std::span<const UniqueAddress>(&key, 1), -1));
    return true;
  }
  const std::optional<TypeId> id =
      PyUnicode_Check(term) ? std::optional<TypeId>(TypeId::STRING) : python::PyTypeManager::get().tryGetTypeId(term);
  if (PyList_Check(term) || PyTuple_Check(term)) {
    if (isFieldValuePair(term)) {
      std::uint64_t words[2] = {0, 0};
      for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(term, i);
        std::optional<std::uint64_t> word;
        if (PyUnicode_Check(item) || python::PyTypeManager::get().tryGetTypeId(item) == TypeId::KVL_ENUM_VALUE) {
          word = queryTag(item);
          if (!word) return false;
        } else {
          bool added = false;
          word = tryAddShortTag(item, added);
          if (!word) THROWF(InputException) << "Unable to add foreign tag";
        }
        words[i] = *word;
      }
      return addLongIterator(LongTagKey(words[0], words[1]), factory, hasPassive, hasActive);
    }
    const bool isList = PyList_Check(term);
    std::unique_ptr<FT_IteratorFactory> group;
    if (isList) {
      group = std::make_unique<FT_ORXIteratorFactory>();
    } else {
      group = std::make_unique<FT_ANDIteratorFactory<true>>();
    }
    IteratorList local;
    bool any = false;
    const python::shared_py_object items(PySequence_Fast(term, "a list or tuple"));
    if (!items) PyToolkit::throwErrorWithPyErrorCheck("Query iteration failed: ", "");
    const Py_ssize_t size = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < size; ++i) {
      const bool matched =
          addIterator(PySequence_Fast_GET_ITEM(items.get(), i), *group, local, hasPassive, hasActive);
      if (!local.empty()) refuseNestedNegation();
      if (matched) {
        any = true;
      } else if (!isList) {
        return false;
      }
    }
    if (!any) return false;
    std::unique_ptr<FT_Iterator> joined = group->release(-1);
    if (!joined) return false;
    factory.add(std::move(joined));
    return true;
  }
  switch (id.value_or(TypeId::NONE)) {
    case TypeId::KVL_COMPOSITE_TAG: {
      if (!lang.compositePartsOf) break;
      std::vector<PyObject*> parts;
      lang.compositePartsOf(term, parts);
      return addCompositeIterator(parts.data(), parts.size(), factory, hasPassive, hasActive);
    }
    case TypeId::KVL_TAG: {
      if (!lang.tagOf) break;
      const auto [uuid, tagAddress] = lang.tagOf(term, m_classes);
      if (uuid != m_fixtureUUID) return addLongIterator(LongTagKey(uuid, tagAddress), factory, hasPassive, hasActive);
      return addShortIterator(term, tagAddress, factory, hasPassive, hasActive);
    }
    case TypeId::OBJECT_ITERABLE: {
      if (!lang.beginSubQuery) break;
      std::unique_ptr<FT_Iterator> sub = lang.beginSubQuery(term);
      if (!sub || sub->isEnd()) return false;
      if (hasActive) *hasActive = true;
      factory.add(std::move(sub));
      return true;
    }
    case TypeId::KVL_TAG_SET: {
      if (!lang.tagSetOf) break;
      std::vector<PyObject*> members;
      const bool negated = lang.tagSetOf(term, members);
      IteratorList local;
      if (negated) {
        NegFactory negative(negations);
        for (PyObject* member : members) {
          addIterator(member, negative, local, nullptr, nullptr);
          if (!local.empty()) refuseNestedNegation();
        }
      } else {
        for (PyObject* member : members) {
          addIterator(member, factory, local, hasPassive, hasActive);
          if (!local.empty()) refuseNestedNegation();
        }
      }
      return true;
    }
    case TypeId::STRING:
    case TypeId::KVL_ENUM_VALUE:
    case TypeId::KVL_CLASS:
      return addShortIterator(term, getShortTag(term), factory, hasPassive, hasActive);
    default:
      break;
  }
  THROWF(InputException) << "Unable to interpret object of type: " << typeNameOf(term) << " as a query";
  __builtin_unreachable();
}

}  // namespace kvl::object_model
