// Persisted classes seen from Python (kovrel.Class): the bound type and its
// refusal when none is bound, the flags, the type information tuple and the
// attributes; reset_protect_fields with its two refusals, which leave the
// flag set; and __fields__ lookups. The module has no function that hands a
// class out yet, so the test gives Python one (class_of).
#include <gtest/gtest.h>

#include <memory>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/KovrelModule.hpp"
#include "bindings/python/module/PyWorkspace.hpp"
#include "bindings/python/types/ClassTypes.hpp"
#include "object_model/class/Class.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {
namespace {

using test::installModule;

// class_of(T) gives the class of a memo type in the current prefix,
// class_of(address) the class at that address with no type asked for;
// class_address(T) the address of the class of T.
PyObject* classOf(PyObject*, PyObject* arg) {
  return lockedEntry([&]() -> PyObject* {
    auto& factory = object_model::getClassFactory(*PyWorkspace::getWorkspace().getCurrentFixture());
    if (PyLong_Check(arg)) return ClassObject_new(factory.getTypeByPtr(PyLong_AsUnsignedLongLong(arg)).m_class);
    return ClassObject_new(factory.getExistingType(reinterpret_cast<PyTypeObject*>(arg)));
  });
}

PyObject* classAddress(PyObject*, PyObject* arg) {
  return lockedEntry([&]() -> PyObject* {
    auto& factory = object_model::getClassFactory(*PyWorkspace::getWorkspace().getCurrentFixture());
    return PyLong_FromUnsignedLongLong(factory.getExistingType(reinterpret_cast<PyTypeObject*>(arg))->getAddress());
  });
}

PyMethodDef g_classOf = {"class_of", &classOf, METH_O, nullptr};
PyMethodDef g_classAddress = {"class_address", &classAddress, METH_O, nullptr};

// The classes live in a named module: a class of __main__ keeps no module
// name, and type_info() gives None for it.
const char* kPrelude = R"(
import gc, sys, types, kovrel
sys.modules["class_models"] = types.ModuleType("class_models")
__name__ = "class_models"

def memo(cls=None, **options):
    wrap = lambda c: kovrel._wrap_memo_type(c, **options)
    return wrap(cls) if cls is not None else wrap

@memo
class Plain:
    def __init__(self):
        self.x = 1
        self.y = "y"

@memo(immutable=True, intern=True)
class Frozen:
    def __init__(self):
        self.v = 2

@memo(singleton=True)
class Only:
    def __init__(self):
        self.v = 3

@memo(protect_fields=True)
class Guarded:
    def __init__(self):
        self.secret = 1

@memo
class Heir(Guarded):
    pass

def kind(o):
    return type(o).__module__ + "." + type(o).__name__

KEYS = ["singleton", "no_default_tags", "immutable", "intern", "protect_fields", "access_control"]

def raises(error, text, call):
    try:
        call()
    except error as e:
        assert str(e) == text, str(e)
    else:
        raise AssertionError("no " + error.__name__)
)";

class ClassTypes : public ::testing::Test {
protected:
  void SetUp() override {
    installModule();
    m_py.exec(kPrelude);
    shared_py_object root(PyUnicode_FromString(m_dir.path().c_str()));
    shared_py_object classOfFunction(PyCFunction_New(&g_classOf, nullptr));
    shared_py_object classAddressFunction(PyCFunction_New(&g_classAddress, nullptr));
    m_py.set("root", root.get());
    m_py.set("class_of", classOfFunction.get());
    m_py.set("class_address", classAddressFunction.get());
    m_py.exec("kovrel._init(root)\nkovrel.open('p')\nobjects = [Plain(), Frozen(), Only(), Guarded(), Heir()]");
  }
  void TearDown() override { m_py.exec("objects = None\ngc.collect()\nkovrel.close()"); }

  test::PyScope m_py;
  test::TempDir m_dir;
};

TEST_F(ClassTypes, BoundTypeFlagsAndTypeInfo) {
  m_py.exec(R"(
for T in (Plain, Frozen, Only, Guarded, Heir):
    c = class_of(T)
    assert kind(c) == "kovrel.Class"
    assert c.type_exists() is True and c.is_known_type() is True and c.type() is T
    flags = c.get_type_flags()
    assert list(flags) == KEYS and all(type(v) is bool for v in flags.values())
    info = c.type_info()
    assert len(info) == 5 and info[0] == "class_models." + T.__name__ and info[1] == T.__module__ and info[3] == flags
    assert isinstance(info[2], str) and info[2] != ""
assert class_of(Frozen).get_type_flags() == dict.fromkeys(KEYS, False) | {"immutable": True, "intern": True}
assert class_of(Plain).get_type_flags() == dict.fromkeys(KEYS, False)
assert class_of(Only).get_type_flags()["singleton"] is True
# The protection of a base shows in its subclasses.
assert class_of(Guarded).get_type_flags()["protect_fields"] and class_of(Heir).get_type_flags()["protect_fields"]
# The singleton's id text, the class ids distinct.
assert class_of(Plain).type_info()[4] is None and isinstance(class_of(Only).type_info()[4], str)
assert len({class_of(T).type_info()[2] for T in (Plain, Frozen, Only)}) == 3
assert sorted(class_of(Plain).get_attributes()) == [("x", 1), ("y", 1)]
)");
}

TEST_F(ClassTypes, ClassReopenedByAddress) {
  // After a reopen the class at the address is opened with no type asked
  // for; the type that claims it answers type(), and the two existence
  // tests agree with it.
  m_py.exec(R"(
address = class_address(Plain)
objects = None
gc.collect()
kovrel.commit()
kovrel.close()
kovrel._init(root)
kovrel.open('p')
c = class_of(address)
assert c.type_exists() is c.is_known_type()
if c.is_known_type():
    assert c.type() is Plain
else:
    raises(kovrel.ClassNotFoundError, "Class not found: " + c.type_info()[0], c.type)
assert sorted(c.get_attributes()) == [("x", 1), ("y", 1)]
)");
}

TEST_F(ClassTypes, ResetProtectFieldsRefusals) {
  m_py.exec(R"(
guarded, heir, plain = class_of(Guarded), class_of(Heir), class_of(Plain)
raises(RuntimeError, "Type is still decorated with protect_fields=True; remove it or set protect_fields=False first",
       guarded.reset_protect_fields)
raises(RuntimeError, "Cannot disable protected fields on class class_models.Heir because it inherits from a protect_fields base class",
       heir.reset_protect_fields)
assert guarded.get_type_flags()["protect_fields"] and heir.get_type_flags()["protect_fields"]
# A class without protection: nothing to refuse, still unprotected.
assert plain.reset_protect_fields() is None and not plain.get_type_flags()["protect_fields"]
)");
}

TEST_F(ClassTypes, ClassesAndFieldsAsFindTerms) {
  // A class finds its instances and those of its subclasses (their type
  // tags); a field-value pair of a value never tagged finds nothing.
  m_py.exec(R"(
more = [Plain(), Heir()]
kovrel.commit()
found = lambda *terms: sorted(map(kind, kovrel.find(*terms)))
assert found(class_of(Plain)) == ["class_models.Plain"] * 2
assert found(class_of(Guarded)) == ["class_models.Guarded", "class_models.Heir", "class_models.Heir"]
assert found(class_of(Heir)) == ["class_models.Heir"] * 2
assert found([class_of(Plain), class_of(Only)]) == ["class_models.Only", "class_models.Plain", "class_models.Plain"]
assert found(class_of(Plain), [Plain.__fields__.x, "never"]) == []
more = None
)");
}

TEST_F(ClassTypes, FieldsOfAMemoType) {
  m_py.exec(R"(
assert kind(Plain.__fields__) == "kovrel.ClassFields"
assert kind(Plain.__fields__.x) == "kovrel.FieldDef" and kind(Plain.__fields__.y) == "kovrel.FieldDef"
try:
    Plain.__fields__.missing_name
except AttributeError:
    pass
else:
    raise AssertionError("no AttributeError")
empty = type(Plain.__fields__)()
raises(RuntimeError, "ClassFields object holds no memo type", lambda: empty.x)
assert kind(empty) == "kovrel.ClassFields" and kind(type(Plain.__fields__.x)()) == "kovrel.FieldDef"
)");
}

}  // namespace
}  // namespace kvl::python
