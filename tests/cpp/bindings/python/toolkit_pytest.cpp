// PyToolkit's value operations: options, protocols, the iterator fault,
// CALLABLE names, module names from files, memo type questions and tags from
// strings.
#include <gtest/gtest.h>

#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/MemoStandIns.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "support/TestMemspace.hpp"

namespace kvl::python {
namespace {

using test::bareMessageOf;
using test::PyScope;

// Each typed getter has three outcomes: the value, std::nullopt for a missing key, or an
// InputException for a value of the wrong type or range. A missing key is therefore not an error,
// and callers supply their own default.
TEST(Options, TypedReadsOfADictionary) {
  // Declared first so that it is destroyed last. The shared_py_object locals below drop their
  // references while the Python scope still exists, and the other tests with a scope keep the same
  // order.
  PyScope py;
  shared_py_object config = py.eval(
      "{'autocommit': True, 'flag_int': 1, 'cache_size': 1 << 30, 'name': 'x', 'huge': 2**70, 'negative': -1}");
  PyObject* dict = config.get();
  EXPECT_EQ(PyToolkit::getBool(dict, "autocommit"), true);
  EXPECT_EQ(PyToolkit::getBool(dict, "absent"), std::nullopt);
  EXPECT_EQ(PyToolkit::getLong(dict, "cache_size"), 1L << 30);
  EXPECT_EQ(PyToolkit::getUnsignedLongLong(dict, "cache_size"), 1ULL << 30);
  EXPECT_EQ(PyToolkit::getLong(dict, "absent"), std::nullopt);

  // The lambdas capture dict by reference and run in the loop below, while config still owns the
  // dictionary. The flag_int row shows that 1 is not coerced to True. The tails of the "huge" and
  // "negative" messages are the interpreter's own wording, appended after "Invalid value of:
  // <key>. ".
  const struct {
    const char* name;
    std::function<void()> read;
    const char* message;
  } refusals[] = {
      {"int as bool", [&] { PyToolkit::getBool(dict, "flag_int"); }, "Invalid type of: flag_int. Boolean expected"},
      {"str as int", [&] { PyToolkit::getLong(dict, "name"); },
       "Invalid type of: name. Integer expected but got: str"},
      {"str as u64", [&] { PyToolkit::getUnsignedLongLong(dict, "name"); },
       "Invalid type of: name. Integer expected but got: str"},
      {"too large", [&] { PyToolkit::getLong(dict, "huge"); },
       "Invalid value of: huge. Python int too large to convert to C long"},
      {"negative u64", [&] { PyToolkit::getUnsignedLongLong(dict, "negative"); },
       "Invalid value of: negative. can't convert negative int to unsigned"},
      {"not a dict", [&] { PyToolkit::getBool(Py_None, "x"); }, "Invalid type of object. Dictionary expected"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(bareMessageOf<InputException>(r.read), r.message);
    // For the out-of-range rows the interpreter raised an error of its own. Its text has moved
    // into the InputException and the indicator must be empty again, or the next Python call would
    // run with a stale error set.
    EXPECT_FALSE(PyErr_Occurred());
  }

  // Config: a reference to the dictionary, or none.
  const Py_ssize_t count = Py_REFCNT(dict);
  {
    // The block limits the life of both Config objects, so the count can be compared inside it and
    // again after it. Config takes one reference of its own and gives it back when destroyed.
    Config withDict(dict);
    EXPECT_EQ(Py_REFCNT(dict), count + 1);
    EXPECT_EQ(withDict.get<bool>("autocommit"), true);
    EXPECT_EQ(withDict.get<long>("cache_size"), 1L << 30);
    EXPECT_EQ(bareMessageOf<InputException>([&] { withDict.get<bool>("flag_int"); }),
              "Invalid type of: flag_int. Boolean expected");
    Config none(Py_None);
    // Built from None, a Config answers as if the key were absent. It does not report "Dictionary
    // expected", as getBool does when handed None directly.
    EXPECT_EQ(none.get<unsigned long long>("cache_size"), std::nullopt);
  }
  EXPECT_EQ(Py_REFCNT(dict), count);
}

TEST(Protocols, RefusalsAndReferences) {
  PyScope py;
  py.exec(R"(
class Uncomparable:
    def __eq__(self, other): raise ValueError('no')
pair = [1, 2]
)");
  PyObject* pair = py.get("pair");
  shared_py_object five = py.eval("5");
  shared_py_object odd = py.eval("Uncomparable()");
  // Each row makes the underlying Python protocol call fail: index 5 of a two-item list, a list
  // used as key into a list, and an int asked for an iterator or a length. In the comparison row
  // __eq__ raises, which must surface as an exception and not as "not equal".
  const struct {
    const char* name;
    std::function<void()> call;
    const char* message;
  } refusals[] = {
      {"item past the end", [&] { PyToolkit::getItem(pair, 5); }, "Unable to get sequence item at index 5"},
      {"mapping item", [&] { PyToolkit::getMappingItem(pair, pair); }, "Unable to get mapping item"},
      {"iterator", [&] { PyToolkit::getIterator(five.get()); }, "Unable to get iterator"},
      {"length", [&] { PyToolkit::length(five.get()); }, "Unable to get sequence length"},
      {"unpack a list", [&] { PyToolkit::unpackTuple(pair); }, "Invalid type in unpackTuple"},
      {"comparison", [&] { PyToolkit::compare(odd.get(), five.get()); }, "Comparison failed"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(bareMessageOf<InputException>(r.call), r.message);
    // Unlike the Options test, this one makes no claim about the error indicator after a refusal.
    // Clearing it keeps one row's Python error from reaching the next row.
    PyErr_Clear();
  }

  EXPECT_EQ(PyToolkit::length(pair), 2u);
  shared_py_object second = PyToolkit::getItem(pair, 1);
  EXPECT_EQ(PyLong_AsLong(second.get()), 2);
  // The comparison is Python equality, not identity or type equality: the int 2 and the float 2.0
  // are different objects yet compare equal.
  EXPECT_TRUE(PyToolkit::compare(second.get(), py.eval("2.0").get()));
  // Taken after the refusals and the getItem call, so the figures below measure the tuple alone.
  const Py_ssize_t count = Py_REFCNT(pair);
  {
    // makeTuple takes a reference for each slot instead of stealing the caller's, so listing pair
    // twice adds two. They go away with the tuple at the end of the block, and the count returns
    // to its start.
    shared_py_object tuple = PyToolkit::makeTuple({pair, pair});
    EXPECT_EQ(Py_REFCNT(pair), count + 2);
    EXPECT_EQ(PyToolkit::unpackTuple(tuple.get())[1], pair);
    // The test is strictly "more than". With the count now at count + 2, asking about count + 1 is
    // true and asking about count + 2 is false.
    EXPECT_TRUE(PyToolkit::isReferencedMoreThan(pair, count + 1));
    EXPECT_FALSE(PyToolkit::isReferencedMoreThan(pair, count + 2));
  }
  EXPECT_EQ(Py_REFCNT(pair), count);
  EXPECT_TRUE(PyToolkit::isIterable(pair) && PyToolkit::isSequence(pair));
  EXPECT_FALSE(PyToolkit::isIterable(five.get()) || PyToolkit::isString(five.get()) || PyToolkit::isType(five.get()));
}

// A generator that fails midway must not look like a shorter one: an entry
// that drains it (an extend, an update) reports the generator's error.
TEST(Protocols, AnIteratorThatRaisesIsNoEnd) {
  PyScope py;
  py.exec(R"(
def failing():
    yield 1
    yield 2
    raise ValueError('source broke')
)");
  // Calling failing() only creates the generator. Its body runs as next pulls items, so the
  // ValueError arises on the third pull, inside the loop.
  shared_py_object generator = py.eval("failing()");
  std::vector<long> drained;
  // runSafe plays the part of a module entry point: an exception leaving the lambda becomes a null
  // result with a Python error pending. The loop stops on a null item, so next has to throw when
  // the iterator failed. Otherwise the lambda would go on to return None and the failure would
  // pass for a normal end.
  shared_py_object result(runSafe([&] {
    shared_py_object iterator = PyToolkit::getIterator(generator.get());
    while (shared_py_object item = PyToolkit::next(iterator.get())) drained.push_back(PyLong_AsLong(item.get()));
    return shared_py_object::borrow(Py_None);
  }));
  EXPECT_FALSE(result);
  // The items produced before the failure were delivered. Code that drains an iterator straight
  // into a container must expect such a partial fill.
  EXPECT_EQ(drained, (std::vector<long>{1, 2}));
  // Takes the error off the interpreter as well as describing it, which the check for no pending
  // error further down relies on. The original ValueError and its text must arrive, not a
  // replacement made by the toolkit.
  const test::PendingError error = test::takePendingError();
  EXPECT_EQ(error.type, PyExc_ValueError);
  EXPECT_EQ(error.text, "source broke");

  // A plain end leaves nothing pending.
  shared_py_object empty = PyToolkit::getIterator(py.eval("iter(())").get());
  EXPECT_FALSE(PyToolkit::next(empty.get()));
  EXPECT_FALSE(PyErr_Occurred());
}

TEST(Callables, StoredByNameAndLoadedBack) {
  PyScope py;
  py.exec(R"(
import json, json.encoder, collections, os.path
def outer():
    def inner(): pass
    return inner
nested = outer()
bound = json.JSONEncoder().encode
)");
  // The stored name comes from the object's own module and qualified name, not from the expression
  // that reached it. In the last row the expression goes through json, but the function is defined
  // in json.encoder, and that module is what gets stored.
  const struct {
    const char* expression;
    const char* name;
  } stored[] = {
      {"json", "json"},
      {"json.encoder", "json.encoder"},
      {"json.dumps", "json.dumps"},
      {"collections.OrderedDict", "collections.OrderedDict"},
      // A plain function looked up on its class: its qualified name walks the
      // class.
      {"json.JSONEncoder.encode", "json.encoder.JSONEncoder.encode"},
  };
  for (const auto& s : stored) {
    SCOPED_TRACE(s.expression);
    shared_py_object object = py.eval(s.expression);
    const std::string name = PyToolkit::getFullyQualifiedName(object.get());
    EXPECT_EQ(name, s.name);
    shared_py_object loaded = PyToolkit::getFunctionFromFullyQualifiedName(name.data(), name.size());
    // Compares addresses: loading must give back the very same object, which holds because an
    // imported module is shared and not executed again.
    EXPECT_EQ(loaded.get(), object.get());
  }

  // A stored name is useful only if import and attribute lookup can find the object again. A
  // lambda has no such name, and inner lives inside a call of outer. The int 1 fails earlier,
  // having no function name to read.
  const struct {
    const char* expression;
    const char* message;
  } refused[] = {
      {"lambda: 0", "Lambda functions are not allowed as CALLABLE members"},
      {"nested", "Decorated or nested functions are not allowed as CALLABLE members"},
      {"bound", "Methods are not allowed as CALLABLE members"},
      {"len", "Built-in C functions are not allowed as CALLABLE members"},
      {"1", "Failed to get function name, qualname, or module"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.expression);
    shared_py_object object = py.eval(r.expression);
    EXPECT_EQ(bareMessageOf<InputException>([&] { PyToolkit::getFullyQualifiedName(object.get()); }), r.message);
    // Probing an object for attributes it lacks, as with 1, raises inside the interpreter. That
    // error must be cleared before the InputException leaves.
    EXPECT_FALSE(PyErr_Occurred());
  }
  EXPECT_EQ(bareMessageOf<InputException>([] { PyToolkit::getFullyQualifiedName(nullptr); }), "Null function object");

  // The first two rows fail at the import, with or without a dotted attribute behind the module
  // name. The third imports json and fails at the attribute. The reason in each message is the
  // interpreter's text.
  const struct {
    const char* name;
    const char* message;
  } unloadable[] = {
      {"kvl_no_such_module.f", "Failed to unload CALLABLE: No module named 'kvl_no_such_module'"},
      {"kvl_no_such_module", "Failed to unload CALLABLE: No module named 'kvl_no_such_module'"},
      {"json.no_such_function", "Failed to unload CALLABLE: module 'json' has no attribute 'no_such_function'"},
  };
  for (const auto& u : unloadable) {
    SCOPED_TRACE(u.name);
    const std::string name = u.name;
    EXPECT_EQ(bareMessageOf<InputException>(
                  [&] { PyToolkit::getFunctionFromFullyQualifiedName(name.data(), name.size()); }),
              u.message);
    EXPECT_FALSE(PyErr_Occurred());
  }
}

// The directory is cut off first, then the last extension. So the dot in "/a/b.d/app" does no
// harm, and "/a/archive.tar.gz" loses only ".gz". A backslash separates only when the path has no
// "/": "C:\x/y\app.py" becomes "y\app.py" and then "y\app".
TEST(ModuleNames, FromFilePaths) {
  const struct {
    const char* path;
    const char* module;
  } cases[] = {
      {"/a/b/app.py", "app"},
      {"C:\\a\\app.py", "app"},
      {"app.py", "app"},
      {"app", "app"},
      {"/a/b.d/app", "app"},
      {"/a/archive.tar.gz", "archive.tar"},
      // Mixed separators: cut at the last "/" only.
      {"C:\\x/y\\app.py", "y\\app"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PyToolkit::getModuleNameFromFile(c.path), c.module) << c.path;
}

TEST(MemoTypes, QuestionsAnsweredByTheDecoration) {
  PyScope py;
  test::installMemoStandIns();
  PyTypeManager& manager = PyTypeManager::get();
  shared_py_object parent = test::makeStandInType("shop.Item", &test::standin::mutableMemoDealloc);
  // A memo type's base is the user's class; that class's base the parent
  // memo type.
  shared_py_object userClass = test::makeStandInType("shop.UserBook", &test::standin::mutableMemoDealloc,
                                                     parent.get());
  // Replacing the deallocator turns the middle class into an ordinary one. The chain is child,
  // user class, parent, and getBaseMemoType must get past the middle link to reach the parent.
  reinterpret_cast<PyTypeObject*>(userClass.get())->tp_dealloc = &test::standin::freeInstance;
  shared_py_object child =
      test::makeStandInType("shop.Book", &test::standin::immutableMemoDealloc, userClass.get());
  auto* parentType = reinterpret_cast<PyTypeObject*>(parent.get());
  auto* childType = reinterpret_cast<PyTypeObject*>(child.get());

  MemoTypeDecoration decoration;
  // The extra bit 0x10000 lies outside the flags reported to callers: getMemoTypeFlags below gives
  // 0x24, the two named flags alone.
  decoration.m_flags = MemoTypeDecoration::kImmutable | MemoTypeDecoration::kAccessControl | 0x10000;
  decoration.m_prefixName = "books";
  decoration.m_typeId = PyTypeManager::retainString("shop/Book");
  decoration.m_initVars = {"title"};
  // The decoration is moved into the manager, so the local must not be read afterwards. The
  // getters below answer from the registered copy.
  manager.addMemoType(childType, decoration.m_typeId, std::move(decoration));

  EXPECT_TRUE(PyToolkit::isMemoType(childType));
  EXPECT_EQ(PyToolkit::getMemoTypeFlags(childType), 0x24);
  EXPECT_TRUE(PyToolkit::isImmutableType(childType) && PyToolkit::hasAccessControl(childType));
  EXPECT_FALSE(PyToolkit::hasNoDefaultTags(childType) || PyToolkit::isInternType(childType) ||
               PyToolkit::hasProtectedFields(childType) || PyToolkit::isSingletonType(childType));
  EXPECT_STREQ(PyToolkit::getPrefixName(childType), "books");
  EXPECT_STREQ(PyToolkit::getMemoTypeId(childType), "shop/Book");
  EXPECT_EQ(*PyToolkit::getInitVars(childType), std::vector<std::string>{"title"});
  EXPECT_EQ(PyToolkit::getBaseMemoType(childType), parentType);
  EXPECT_EQ(PyToolkit::getBaseMemoType(parentType), nullptr);
  EXPECT_EQ(PyToolkit::getModuleName(childType), "shop");
  // Not registered, or not a memo type at all: nothing.
  EXPECT_EQ(PyToolkit::getMemoTypeFlags(parentType), 0);
  EXPECT_EQ(PyToolkit::getPrefixName(parentType), nullptr);
  EXPECT_EQ(PyToolkit::getMemoTypeFlags(&PyLong_Type), 0);

  shared_py_object book(PyObject_CallNoArgs(child.get()));
  shared_py_object item(PyObject_CallNoArgs(parent.get()));
  // isAnyMemoObject covers both kinds, while isMemoObject is true for the mutable kind only. The
  // immutable book therefore passes the first and fails the second. A memo type itself is not an
  // instance and fails even the wider question.
  EXPECT_TRUE(PyToolkit::isAnyMemoObject(book.get()) && PyToolkit::isImmutableObject(book.get()));
  EXPECT_FALSE(PyToolkit::isMemoObject(book.get()) || PyToolkit::isEmbeddedObject(book.get()));
  EXPECT_TRUE(PyToolkit::isMemoObject(item.get()) && !PyToolkit::isImmutableObject(item.get()));
  EXPECT_FALSE(PyToolkit::isAnyMemoObject(parent.get()));

  // References held by Python code beyond the engine's: for memo instances
  // the module counts the engine's own.
  static Py_ssize_t engineRefs = 0;
  MemoSlots slots = manager.getMemoSlots();
  // The lambda captures nothing and reaches engineRefs because that variable is static. Objects
  // that are not memo instances keep the default count.
  slots.memoRefCount = [](PyObject* object, Py_ssize_t byDefault) {
    return PyToolkit::isAnyMemoObject(object) ? engineRefs : byDefault;
  };
  manager.setMemoSlots(slots);
  shared_py_object extra = shared_py_object::borrow(item.get());  // the engine's reference
  engineRefs = 1;
  // The item has two references, held by item and extra. With one counted as the engine's, the
  // other must belong to Python code; with two counted, none is left over and the answer turns
  // false.
  EXPECT_TRUE(PyToolkit::hasLangRefs(item.get()));
  engineRefs = 2;
  EXPECT_FALSE(PyToolkit::hasLangRefs(item.get()));
  EXPECT_FALSE(PyToolkit::hasLangRefs(py.eval("object()").get()));
  test::installMemoStandIns();

  // Embedded views stay in their host's prefix.
  shared_py_object viewType = test::makeStandInType("shop.BookView", &test::standin::embeddedViewDealloc);
  shared_py_object view(PyObject_CallNoArgs(viewType.get()));
  EXPECT_TRUE(PyToolkit::isEmbeddedObject(view.get()) && PyToolkit::isImmutableObject(view.get()));
  EXPECT_EQ(bareMessageOf<InputException>([&] { manager.validateForeignObjectReference(view.get()); }),
            "Embedded immutable object references cannot cross prefixes");
  // An immutable object that stands on its own may be referenced from another prefix. The call
  // passes by not throwing.
  manager.validateForeignObjectReference(book.get());
}

TEST(ModuleTypes, KnownByTheirExactRegisteredType) {
  PyScope py;
  PyTypeManager& manager = PyTypeManager::get();
  // Stand-ins for kovrel.Tag and kovrel.Class (built with tags and classes).
  shared_py_object tagType = test::makeStandInType("kovrel.Tag", &test::standin::freeInstance);
  shared_py_object classType = test::makeStandInType("kovrel.Class", &test::standin::freeInstance);
  shared_py_object derived = test::makeStandInType("app.MyTag", &test::standin::freeInstance, tagType.get());
  manager.registerType(TypeId::KVL_TAG, reinterpret_cast<PyTypeObject*>(tagType.get()));
  manager.registerType(TypeId::KVL_CLASS, reinterpret_cast<PyTypeObject*>(classType.get()));
  shared_py_object tag(PyObject_CallNoArgs(tagType.get()));
  shared_py_object cls(PyObject_CallNoArgs(classType.get()));
  shared_py_object subTag(PyObject_CallNoArgs(derived.get()));
  EXPECT_TRUE(PyToolkit::isTag(tag.get()) && PyToolkit::isClassObject(cls.get()));
  // A subclass instance is not a tag, because the object's type is compared with the registered
  // type itself, without walking base classes.
  EXPECT_FALSE(PyToolkit::isTag(cls.get()) || PyToolkit::isTag(subTag.get()) || PyToolkit::isFieldDef(tag.get()));
  EXPECT_EQ(manager.getTypeId(tag.get()), TypeId::KVL_TAG);
  // getPyType returns a new reference, which this constructor takes over. Using borrow here would
  // add another and leak one.
  shared_py_object bound(manager.getPyType(TypeId::KVL_CLASS));
  EXPECT_EQ(bound.get(), classType.get());
}

TEST(Tags, FromStringsThroughTheStringPool) {
  PyScope py;
  test::TestMemspace poolSpace;
  test::TestMemspace owner;
  pools::RC_LimitedStringPool pool(poolSpace, owner);
  shared_py_object red = py.eval("'red'");
  shared_py_object number = py.eval("3");

  // Key 0 means the string is not in the pool. Looking up a tag does not add it, so the next line
  // is the first to store "red".
  EXPECT_EQ(PyToolkit::getTagFromString(red.get(), pool), 0u);
  const std::uint32_t key = PyToolkit::addTagFromString(red.get(), pool);
  EXPECT_NE(key, 0u);
  // The same string gives the same key, but the call still counts a second reference that needs
  // its own unRef.
  EXPECT_EQ(PyToolkit::addTagFromString(red.get(), pool), key);
  EXPECT_EQ(PyToolkit::getTagFromString(red.get(), pool), key);
  EXPECT_EQ(pool.fetch(key), "red");
  // Two references: the first unRef keeps the string.
  pool.unRef(key);
  EXPECT_EQ(PyToolkit::getTagFromString(red.get(), pool), key);
  bool addRef = false;
  // With addRef false the key comes back without a new reference. The count goes 2 after the two
  // adds, 1 after the first unRef, still 1 here, and 0 after the next unRef, when the string
  // leaves the pool and the lookup gives 0 again.
  EXPECT_EQ(PyToolkit::addTagFromString(red.get(), pool, addRef), key);
  pool.unRef(key);
  EXPECT_EQ(PyToolkit::getTagFromString(red.get(), pool), 0u);

  EXPECT_EQ(bareMessageOf<InputException>([&] { PyToolkit::addTagFromString(number.get(), pool); }),
            "Unable to resolve object as tag");
  // The lookup throws for an object that is not a string; it does not answer 0, which is kept for
  // strings that are absent.
  EXPECT_EQ(bareMessageOf<InputException>([&] { PyToolkit::getTagFromString(number.get(), pool); }),
            "Unable to resolve object as tag");
}

}  // namespace
}  // namespace kvl::python
