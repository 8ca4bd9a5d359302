// TagIndex::splitBy: the query side of split_by.
#include <optional>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "core/collections/full_text/FT_JoinANDIterator.hpp"
#include "core/utils/Exception.hpp"
#include "object_model/enum/Enum.hpp"
#include "object_model/object/init/ImmutableInitializerLookup.hpp"
#include "object_model/tags/OR_QueryObserver.hpp"
#include "object_model/tags/TagIndex.hpp"

namespace kvl::object_model {

using bindings::TypeId;

namespace {

// Takes the one iterator an index adds for a key.
class OneIterator final : public FT_IteratorFactory {
public:
  void add(std::unique_ptr<FT_Iterator> child) override { m_child = std::move(child); }
  // Both arguments are ignored and the child is moved out, so a second release, or one with no add
  // before it, returns null.
  std::unique_ptr<FT_Iterator> release(int, bool) override { return std::move(m_child); }
  void clear() override { m_child.reset(); }

private:
  std::unique_ptr<FT_Iterator> m_child;
};

std::string typeNameOf(PyObject* object) { return python::PyTypeManager::getTypeName(Py_TYPE(object)); }

// False for everything while no access hook is installed, because getMemoObjectAccess may return
// null.
bool isMemoObject(PyObject* object) {
  const MemoObjectAccess* access = getMemoObjectAccess();
  return access && access->objectOf(object) != nullptr;
}

}  // namespace

std::pair<std::unique_ptr<FT_Iterator>, std::unique_ptr<QueryObserver>> TagIndex::splitBy(
    PyObject* tags, std::unique_ptr<FT_Iterator> query, bool exclusive) {
  // A str is iterable too, so without its own test "abc" would be split into the tags "a", "b" and
  // "c".
  if (PyUnicode_Check(tags) || !Py_TYPE(tags)->tp_iter) {
    THROWF(InputException) << "Invalid argument type: " << typeNameOf(tags) << " (iterable expected)";
  }
  // A list or tuple comes back as itself, any other iterable as a new list. The items read below
  // are borrowed, and this holder keeps them alive.
  python::shared_py_object items(PySequence_Fast(tags, "Invalid argument (iterable expected)"));
  if (!items) python::PyToolkit::throwErrorWithPyErrorCheck("", "");
  OR_QueryObserver::Builder builder(exclusive);
  const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
  const EnumLangServices& enums = getEnumLangServices();
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
    const std::optional<TypeId> id =
        PyUnicode_Check(item) ? std::optional<TypeId>(TypeId::STRING) : python::PyTypeManager::get().tryGetTypeId(item);
    OneIterator branch;
    python::shared_py_object decoration = python::shared_py_object::borrow(item);
    // The field-value test guards the memo test: a pair that also answers as a memo object must
    // reach the long index in the next branch.
    if (id == TypeId::STRING || id == TypeId::KVL_ENUM_VALUE || id == TypeId::KVL_ENUM_VALUE_REPR ||
        id == TypeId::KVL_FIELD_DEF || (!isFieldValuePair(item) && isMemoObject(item))) {
      const std::uint64_t key = getShortTag(item);
      // A zero short tag adds no branch, so the item is left out of the join and is not reported.
      if (key == 0) continue;
      if (id == TypeId::KVL_ENUM_VALUE || id == TypeId::KVL_ENUM_VALUE_REPR) {
        // Reported as this prefix's value, whatever prefix it came from.
        std::optional<EnumValue> value = id == TypeId::KVL_ENUM_VALUE_REPR
                                             ? counterpartOf(enums.getEnumValueRepr(item))
                                             : counterpartOf(enums.getEnumValue(item), false);
        // Without a counterpart, or without the makeEnumValue hook, the caller's own item stays
        // the decoration.
        if (value && enums.makeEnumValue) {
          decoration = python::shared_py_object(enums.makeEnumValue(*value));
          if (!decoration) python::PyToolkit::throwErrorWithPyErrorCheck("", "");
        }
      }
      TagAddress stored(key);
      // Where the index already holds an equal key, its stored copy is used for the lookup in
      // place of the one just computed. An absent tag keeps the computed key.
      if (const auto entry = m_short->findKey(stored); !entry.isEnd()) stored = (*entry).key;
      m_short->addIterator(branch, stored);
    } else if (isFieldValuePair(item)) {
      LongTagKey stored = getLongTag(item);
      if (const auto entry = m_long->findKey(stored); !entry.isEnd()) stored = (*entry).key;
      m_long->addIterator(branch, stored);
    } else {
      THROWF(InputException) << "Unable to convert to tag: " << typeNameOf(item);
    }
    // The decoration is what the observer reports for this branch. If the index handed over no
    // iterator, a null goes in with it.
    builder.add(branch.release(-1, false), decoration.get());
  }
  auto [join, observer] = builder.release(-1);
  // With nothing to join, or no query to narrow, there is no iterator to run. The observer is
  // still returned, bound to the join as built.
  if (!join || !query) return {nullptr, std::move(observer)};
  std::unique_ptr<FT_Iterator> result;
  // The flag is a template argument of the factory, so the run-time choice needs two branches. The
  // join goes in before the query in both.
  if (exclusive) {
    FT_ANDIteratorFactory<true> factory;
    factory.add(std::move(join));
    factory.add(std::move(query));
    result = factory.release(-1);
  } else {
    FT_ANDIteratorFactory<false> factory;
    factory.add(std::move(join));
    factory.add(std::move(query));
    result = factory.release(-1);
  }
  // The AND may have rebuilt its children: watch the join in the tree as
  // released.
  std::unique_ptr<QueryObserver> bound = result ? observer->rebind(*result) : std::move(observer);
  // The rebinding above had to come first, since it reads the tree through result, which is empty
  // after this move.
  return {std::move(result), std::move(bound)};
}

}  // namespace kvl::object_model
