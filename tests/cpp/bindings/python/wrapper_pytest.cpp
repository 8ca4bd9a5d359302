// runSafe's mapping of exceptions to Python errors, pending interpreter errors
// winning over results, and the emptied shared wrapper.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <vector>
#include <stdexcept>
#include <string>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "bindings/python/PyScope.hpp"
#include "core/utils/Exception.hpp"

// Stand-in for the query result of the object model (not built yet): only its
// name matters here. Replace with the real header when it lands.
namespace kvl::object_model {
class ObjectIterable {};
}  // namespace kvl::object_model

namespace kvl::python {
namespace {

using test::PyScope;
using test::takePendingError;

// How the Python error text must look.
struct TranslationCase {
  const char* name;
  std::function<PyObject*()> body;
  PyObject* (*errorClass)();
  // The message alone: no engine exception shows where it was thrown.
  std::string text;
};

TEST(RunSafe, ExceptionsBecomeTheirPythonErrors) {
  PyScope py;
  const TranslationCase cases[] = {
      {"permission", [] () -> PyObject* { throw PermissionException("write access denied"); },
       [] { return PyExc_PermissionError; }, "write access denied"},
      {"bad address", [] () -> PyObject* { THROWF(BadAddressException) << "Invalid address: " << 0x40; return nullptr; },
       [] { return PyTypeManager::get().getReferenceError(); }, "Invalid address: 64"},
      {"class not found", [] () -> PyObject* { THROWF(ClassNotFoundException) << "No class: Foo"; return nullptr; },
       [] { return PyTypeManager::get().getClassNotFoundError(); }, "No class: Foo"},
      {"index", [] () -> PyObject* { THROWF(IndexException) << "Index out of range: " << 5; return nullptr; },
       [] { return PyExc_IndexError; }, "Index out of range: 5"},
      {"input: bare message", [] () -> PyObject* { THROWF(InputException) << "Expected a memo object"; return nullptr; },
       [] { return PyExc_RuntimeError; }, "Expected a memo object"},
      {"internal: bare message", [] () -> PyObject* { THROWF(InternalException) << "Broken: " << 7; return nullptr; },
       [] { return PyExc_RuntimeError; }, "Broken: 7"},
      {"standard exception", [] () -> PyObject* { throw std::out_of_range("vector index"); },
       [] { return PyExc_RuntimeError; }, "vector index"},
      {"anything else", [] () -> PyObject* { throw 42; },
       [] { return PyExc_RuntimeError; }, "Unknown exception"},
  };
  for (const TranslationCase& c : cases) {
    SCOPED_TRACE(c.name);
    PyObject* result = runSafe(c.body);
    EXPECT_EQ(result, nullptr);
    const test::PendingError error = takePendingError();
    EXPECT_EQ(error.type, c.errorClass());
    EXPECT_EQ(error.text, c.text);
  }
}

TEST(RunSafe, ResultKindsAndPendingErrors) {
  PyScope py;
  PyObject* held = py.eval("object()").steal();
  const Py_ssize_t count = Py_REFCNT(held);

  // A normal return passes the result on.
  EXPECT_EQ(runSafe([] { return Py_ssize_t{12}; }), 12);
  PyObject* passed = runSafe([&] { return shared_py_object::borrow(held); });
  EXPECT_EQ(passed, held);
  EXPECT_EQ(Py_REFCNT(held), count + 1);
  Py_DECREF(passed);

  // A pending error wins: the error result, the error itself propagates, and
  // an owning result is released.
  auto failing = [&](auto result) {
    PyErr_SetString(PyExc_TypeError, "unhashable");
    return result;
  };
  EXPECT_EQ(runSafe([&] { return failing(Py_ssize_t{3}); }), -1);
  EXPECT_EQ(takePendingError().type, PyExc_TypeError);
  EXPECT_EQ(runSafe([&] { return failing(int{0}); }), -1);
  EXPECT_EQ(takePendingError().type, PyExc_TypeError);
  EXPECT_EQ(runSafe([&] { return failing(Py_NewRef(held)); }), nullptr);
  EXPECT_EQ(Py_REFCNT(held), count);
  EXPECT_EQ(takePendingError().type, PyExc_TypeError);
  EXPECT_EQ(runSafe([&] { return failing(shared_py_object::borrow(held)); }), nullptr);
  EXPECT_EQ(Py_REFCNT(held), count);
  const test::PendingError error = takePendingError();
  EXPECT_EQ(error.type, PyExc_TypeError);
  EXPECT_EQ(error.text, "unhashable");

  // An exception from a function with an integer result.
  EXPECT_EQ(runSafe([]() -> int { throw std::runtime_error("x"); }), -1);
  EXPECT_EQ(takePendingError().type, PyExc_RuntimeError);
  Py_DECREF(held);
}

TEST(RunSafe, EmptiedSharedWrapperIsNoLongerAccessible) {
  PyScope py;
  PySharedWrapper<object_model::ObjectIterable> wrapper{};
  EXPECT_EQ(runSafe([&] {
              wrapper.ext();
              return 0;
            }),
            -1);
  const test::PendingError error = takePendingError();
  EXPECT_EQ(error.type, PyExc_RuntimeError);
  EXPECT_EQ(error.text, "Instance of type: kvl::object_model::ObjectIterable is no longer accessible");

  wrapper.m_ext = std::make_shared<object_model::ObjectIterable>();
  EXPECT_EQ(wrapper.ext(), wrapper.m_ext.get());
}

// The atomic-section stand-in: records the objects registered as touched.
std::vector<void*> g_touched;
bool g_sectionActive = false;

TEST(PyWrapper, PayloadInPlaceAndMutationsRegistered) {
  PyScope py;
  AtomicSectionHooks hooks;
  hooks.isActiveOnThisThread = [] { return g_sectionActive; };
  hooks.registerTouched = [](void* object) { g_touched.push_back(object); };
  setAtomicSectionHooks(hooks);

  using Wrapper = PyWrapper<std::vector<std::string>>;
  static_assert(offsetof(Wrapper, m_ext) == sizeof(PyObject));
  alignas(Wrapper) std::byte storage[sizeof(Wrapper)];
  auto* wrapper = reinterpret_cast<Wrapper*>(storage);
  wrapper->construct(2, "x");
  EXPECT_EQ(wrapper->ext().size(), 2u);
  wrapper->modifyExt().push_back("y");  // no active section: nothing registered
  EXPECT_TRUE(g_touched.empty());
  g_sectionActive = true;
  wrapper->ext();
  EXPECT_TRUE(g_touched.empty());
  wrapper->modifyExt().push_back("z");
  EXPECT_EQ(g_touched, std::vector<void*>{wrapper});
  EXPECT_EQ(wrapper->ext().back(), "z");
  wrapper->destroy();
  setAtomicSectionHooks(AtomicSectionHooks{});
}

TEST(PyErrors, ThrowErrorWithPyErrorCheck) {
  PyScope py;
  auto messageOf = [](auto&& call) -> std::string {
    try {
      call();
    } catch (const InputException& e) {
      return e.getMessage();
    }
    return "(nothing thrown)";
  };
  // No pending error: the fallback follows the message with no separator.
  EXPECT_EQ(messageOf([] { PyToolkit::throwErrorWithPyErrorCheck("Failed: ", "no module"); }), "Failed: no module\n");
  // A pending error's text takes the fallback's place, and is cleared.
  PyErr_SetString(PyExc_ValueError, "bad value");
  EXPECT_EQ(messageOf([] { PyToolkit::throwErrorWithPyErrorCheck("Failed: ", "no module"); }), "Failed: bad value\n");
  EXPECT_FALSE(PyErr_Occurred());

  // setErrorWithValue: the class with an int argument (a prefix UUID).
  PyToolkit::setErrorWithValue(PyTypeManager::get().getBadPrefixError(), 0xFFFFFFFFFFFFFFFFull);
  shared_py_object error(PyErr_GetRaisedException());
  ASSERT_TRUE(error);
  EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), PyTypeManager::get().getBadPrefixError());
  shared_py_object args(PyObject_GetAttrString(error.get(), "args"));
  EXPECT_EQ(PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(args.get(), 0)), 0xFFFFFFFFFFFFFFFFull);

  EXPECT_EQ(PyToolkit::getLastErrorString(), "");
}

}  // namespace
}  // namespace kvl::python
