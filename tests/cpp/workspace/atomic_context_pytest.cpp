// Atomic sections over prefix files: nesting and the hand-over of touched
// objects, rollback of nested sections (checked after reopening), the owner
// across threads and asyncio tasks, ending twice, and sections that fail in
// their begin or end without leaving anything behind.
#include <gtest/gtest.h>

#include <Python.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/PyWrapper.hpp"
#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "support/Threads.hpp"
#include "support/throws.hpp"
#include "workspace/SectionTestSupport.hpp"

namespace kvl {
namespace {

using bindings::TypeId;
using test::holds;
using test::messageOf;

// Stand-in kinds of touched object: Python objects with an "address"
// attribute in the fixture g_fixture. Touched detaches by recording its
// address; Faulty's detach raises; Unlisted has no detach entry.
swine_ptr<Fixture> g_fixture;
// Filled by the detach callback of Touched. SetUp empties it, and a test clears it between two
// section ends to see only the detaches of the second.
std::vector<std::uint64_t> g_detached;

std::uint64_t addressOf(PyObject* object) {
  python::shared_py_object value(PyObject_GetAttrString(object, "address"));
  return PyLong_AsUnsignedLongLong(value.get());
}

swine_ptr<Fixture> locateStandIn(PyObject* object, std::uint64_t& address) {
  address = addressOf(object);
  return g_fixture;
}

python::shared_py_object g_types;  // the dict holding the stand-in classes

// The class is a borrowed reference that g_types keeps alive, while the returned object is a new
// reference the caller has to own. Format "K" reads an unsigned long long from the variadic
// arguments, hence the cast.
PyObject* makeObject(const char* kind, std::uint64_t address) {
  PyObject* type = PyDict_GetItemString(g_types.get(), kind);
  return PyObject_CallFunction(type, "K", static_cast<unsigned long long>(address));
}

// Does its work only while g_types is empty, so the SetUp of later tests in the suite returns at
// once. Needs the GIL.
void registerStandIns() {
  if (g_types) return;
  g_types = python::shared_py_object(PyDict_New());
  // The snippet runs with this dict as its globals, and a class statement finds __build_class__
  // through this entry.
  PyDict_SetItemString(g_types.get(), "__builtins__", PyEval_GetBuiltins());
  python::shared_py_object done(PyRun_String(
      "class Touched:\n"
      "    def __init__(self, address): self.address = address\n"
      "class Faulty(Touched): pass\n"
      "class Unlisted(Touched): pass\n",
      Py_file_input, g_types.get(), g_types.get()));
  ASSERT_TRUE(done);
  auto& types = python::PyTypeManager::get();
  const auto type = [](const char* name) {
    return reinterpret_cast<PyTypeObject*>(PyDict_GetItemString(g_types.get(), name));
  };
  types.registerType(TypeId::KVL_TAG_SET, type("Touched"));
  types.registerType(TypeId::KVL_ENUM, type("Faulty"));
  types.registerType(TypeId::KVL_BYTES_ARRAY, type("Unlisted"));
  registerAtomicType(TypeId::KVL_TAG_SET,
                     {[](PyObject* object) { g_detached.push_back(addressOf(object)); }, &locateStandIn});
  // Faulty can be located, so registering it with a section works and the failure comes only when
  // the section ends.
  registerAtomicType(TypeId::KVL_ENUM,
                     {[](PyObject*) { THROWF(InternalException) << "detach failed"; }, &locateStandIn});
  // With a locate callback but a null detach, the object is accepted when touched and fails at the
  // section's end with the "Unable to detach" message.
  registerAtomicType(TypeId::KVL_BYTES_ARRAY, {nullptr, &locateStandIn});
  installAtomicSectionHooks();
}

// The mutation of a stand-in object as a wrapper makes it: registration with
// the section, then the persisted change. GIL held.
void touch(const char* kind, std::uint64_t address, const std::string& text) {
  // Locals are released in reverse order, so the guard outlives both the API lock and the fixture
  // lock.
  const MutationGuard guard(true);
  ASSERT_TRUE(guard.ok());
  const python::ApiLockGuard api = python::lockApi();
  // This reference is gone when the function returns, so a section that detaches the object later
  // relies on a reference of its own.
  python::shared_py_object object(makeObject(kind, address));
  python::registerWithAtomicSection(object.get());
  FixtureLock lock(g_fixture);
  g_fixture->getStringPool().add(text);
}

// Gives each test a workspace over its own temporary folder, with prefix "p" open for writing as
// g_fixture. SetUp and TearDown take the GIL for their own scope only; a test takes it where it
// needs it, because some start threads that need it too.
class AtomicContextTest : public ::testing::Test {
protected:
  void SetUp() override {
    const GILGuard gil;
    registerStandIns();
    m_ws = test::makeWorkspace(m_dir.path().string());
    g_fixture = m_ws->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
    g_detached.clear();
  }
  void TearDown() override {
    const GILGuard gil;
    // g_fixture is a global and would otherwise keep the fixture alive past the close of its
    // workspace.
    g_fixture.reset();
    if (m_ws) m_ws->close();
    m_ws.reset();
    // An owner left behind would disturb later tests, so the check pins it on the test that leaked
    // it.
    EXPECT_EQ(AtomicContext::getOwnerDepth(), 0);
  }
  // The stand-in classes go before the interpreter does (the type manager
  // keeps its own references until then).
  static void TearDownTestSuite() {
    const GILGuard gil;
    g_types = {};
  }

  // A section begun, changed and approved by another thread, under a bound:
  // the owner record and the atomic mutex are free again.
  void sectionOnAnotherThread(const std::string& text) {
    // The calling thread waits for the worker, and the worker needs the GIL. Waiting with the GIL
    // held would hang both; without it, this guard does nothing.
    const test::WithoutGIL released;
    test::runThreads(
        1,
        [&](std::size_t) {
          const GILGuard gil;
          auto context = AtomicContext::begin(m_ws);
          test::writeAsEntry(g_fixture, text);
          // Taken only after the write, which locks and unlocks for itself. On leaving, the API
          // lock goes first, then the context, and the GIL last.
          const python::ApiLockGuard api = python::lockApi();
          context->approve();
        },
        std::chrono::seconds(20));
  }

  test::TempDir m_dir;
  std::shared_ptr<Workspace> m_ws;
};

TEST_F(AtomicContextTest, NestedApproveHandsTouchedObjectsOutwardAndOuterCancelDetachesAndRollsBack) {
  const GILGuard gil;
  auto outer = AtomicContext::begin(m_ws);
  touch("Touched", 0x10, "outer");
  auto inner = AtomicContext::begin(m_ws);
  EXPECT_EQ(inner->getParent(), outer.get());
  EXPECT_EQ(AtomicContext::getOwnerDepth(), 2);
  touch("Touched", 0x20, "inner-1");
  touch("Touched", 0x20, "inner-2");  // the same object again: registered once
  touch("Touched", 0x10, "inner-3");
  // Each section keeps its own list, so 0x10 counts here although the outer section has it
  // already; 0x20 counts once for its two touches.
  EXPECT_EQ(inner->getTouchedCount(), 2u);
  EXPECT_EQ(outer->getTouchedCount(), 1u);
  {
    const python::ApiLockGuard api = python::lockApi();
    inner->approve();
  }
  // An inner approve detaches its own objects and also hands them on, so the outer section
  // detaches them again when it ends.
  EXPECT_EQ(g_detached.size(), 2u);
  EXPECT_EQ(outer->getTouchedCount(), 2u);  // 0x20 handed on, 0x10 already there
  EXPECT_TRUE(outer->isTouched(0x20));
  EXPECT_TRUE(holds(*g_fixture, "inner-2"));
  g_detached.clear();
  {
    const python::ApiLockGuard api = python::lockApi();
    outer->cancel();
  }
  // The order of the detaches is not part of what is checked, only that each address appears once,
  // including 0x10, which both sections touched.
  std::sort(g_detached.begin(), g_detached.end());
  EXPECT_EQ(g_detached, (std::vector<std::uint64_t>{0x10, 0x20}));
  EXPECT_EQ(outer->getTouchedCount(), 0u);
  // The outer cancel also undoes what the inner section had already approved.
  for (const char* text : {"outer", "inner-1", "inner-2", "inner-3"}) EXPECT_FALSE(holds(*g_fixture, text)) << text;
  EXPECT_EQ(AtomicContext::getOwnerDepth(), 0);
  EXPECT_EQ(m_ws->getAtomicContext(), nullptr);
}

TEST_F(AtomicContextTest, AnOuterSectionEndsOnlyAfterTheSectionsInsideIt) {
  const GILGuard gil;
  const auto expectUntouched = [&](AtomicContext& outer, AtomicContext& inner) {
    EXPECT_TRUE(outer.isSectionActive() && inner.isSectionActive());
    EXPECT_EQ(m_ws->getAtomicContext(), &inner);
    EXPECT_EQ(AtomicContext::getOwnerDepth(), 2);
    EXPECT_TRUE(holds(*g_fixture, "outer") && holds(*g_fixture, "inner"));
  };
  const auto expectAllGone = [&] {
    EXPECT_EQ(m_ws->getAtomicContext(), nullptr);
    EXPECT_EQ(AtomicContext::getOwnerDepth(), 0);
    EXPECT_FALSE(holds(*g_fixture, "outer") || holds(*g_fixture, "inner"));
  };
  // Leaves the new section open with one string written in it; the string's presence later shows
  // whether the section's change survived.
  const auto begin = [&](const char* text) {
    auto context = AtomicContext::begin(m_ws);
    test::writeAsEntry(g_fixture, text);
    return context;
  };

  // Refused, and nothing changes; then released: cancelled with the inner
  // section's end, which approves into it.
  auto outer = begin("outer");
  auto inner = begin("inner");
  {
    const python::ApiLockGuard api = python::lockApi();
    EXPECT_EQ(messageOf<InputException>([&] { outer->approve(); }),
              "atomic 'approve' failed: a section begun inside it is still open\n");
    EXPECT_EQ(messageOf<InputException>([&] { outer->cancel(); }),
              "atomic 'cancel' failed: a section begun inside it is still open\n");
    EXPECT_EQ(messageOf<InputException>([&] { outer->close(); }),
              "atomic 'close' failed: a section begun inside it is still open\n");
    expectUntouched(*outer, *inner);
    // Unlike the three calls above, endUnheld reports the open inner section by returning false
    // instead of throwing.
    EXPECT_FALSE(outer->endUnheld());
    (void)outer.release();  // deleted by the inner section's end
    // release left outer null, so the abandoned section is reached as the parent of the current
    // one.
    expectUntouched(*m_ws->getAtomicContext()->getParent(), *inner);
    inner->approve();
  }
  expectAllGone();

  // Destroyed directly: the sections inside it go first and end.
  outer = begin("outer");
  inner = begin("inner");
  // Ends both sections, but the inner context object still belongs to its own unique_ptr, so it
  // can be asked about its state below.
  outer.reset();
  expectAllGone();
  EXPECT_FALSE(inner->isSectionActive());
  {
    const python::ApiLockGuard api = python::lockApi();
    // close accepts a section that has already ended this way and does nothing, while cancel on
    // the same section raises.
    inner->close();
    EXPECT_EQ(messageOf<InternalException>([&] { inner->cancel(); }),
              "atomic 'cancel' failed: operation already completed\n");
  }

  // The owner ended: all cancelled, and close tells the holders so.
  outer = begin("outer");
  // The new section begins before the assignment deletes the old, already ended context, and that
  // deletion must leave the new section alone.
  inner = begin("inner");
  {
    const python::ApiLockGuard api = python::lockApi();
    AtomicContext::cancelAtOwnerEnd(*m_ws);
    for (AtomicContext* context : {outer.get(), inner.get()}) {
      EXPECT_EQ(messageOf<InputException>([&] { context->close(); }),
                "atomic 'close' failed: the section was cancelled when the thread or task that began it ended\n");
    }
  }
  expectAllGone();
}

TEST_F(AtomicContextTest, AMovedObjectsRegistrationMovesWithItsReference) {
  const GILGuard gil;
  auto outer = AtomicContext::begin(m_ws);
  python::shared_py_object object(makeObject("Touched", 0x40));
  // The baseline is read before any section knows the object, so each registration shows up as one
  // extra reference.
  const Py_ssize_t references = Py_REFCNT(object.get());
  outer->add(0x40, object.get());
  auto inner = AtomicContext::begin(m_ws);
  inner->replaceObject(*outer, 0x40, 0x80);
  inner->replaceObject(*outer, 0x40, 0x90);  // nothing left to move
  // Still exactly one extra: the outer section's reference went over to the inner one, neither
  // copied nor dropped.
  EXPECT_EQ(Py_REFCNT(object.get()), references + 1);
  EXPECT_FALSE(outer->isTouched(0x40));
  EXPECT_TRUE(inner->isTouched(0x80));
  EXPECT_FALSE(inner->isTouched(0x90));
  const python::ApiLockGuard api = python::lockApi();
  inner->approve();
  EXPECT_TRUE(outer->isTouched(0x80));
  outer->approve();
  // The outermost end has nobody to hand the object to and lets its reference go.
  EXPECT_EQ(Py_REFCNT(object.get()), references);
}

TEST_F(AtomicContextTest, EndingTwiceRaisesOperationAlreadyCompletedAndCloseThenDoesNothing) {
  const GILGuard gil;
  struct Case {
    bool firstApprove;
    bool secondApprove;
    const char* message;
  };
  const Case cases[] = {
      {true, true, "atomic 'approve' failed: operation already completed\n"},
      {true, false, "atomic 'cancel' failed: operation already completed\n"},
      {false, true, "atomic 'approve' failed: operation already completed\n"},
      {false, false, "atomic 'cancel' failed: operation already completed\n"},
  };
  for (const Case& c : cases) {
    // The index 0 to 3 gives each case its own string; a shared one would still be in the pool
    // from an approved case and hide a failed rollback. It works only because the loop variable is
    // a reference into the array.
    const std::string text = std::to_string(&c - cases);
    auto context = AtomicContext::begin(m_ws);
    test::writeAsEntry(g_fixture, text);
    const python::ApiLockGuard api = python::lockApi();
    c.firstApprove ? context->approve() : context->cancel();
    // The message names the second call, whichever call ended the section first.
    EXPECT_EQ(messageOf<InternalException>([&] { c.secondApprove ? context->approve() : context->cancel(); }),
              c.message);
    context->close();
    EXPECT_FALSE(context->isSectionActive());
    EXPECT_EQ(AtomicContext::getOwnerDepth(), 0);
    // The refused second call changes nothing: in case 1 the approve stays in force although a
    // cancel followed.
    EXPECT_EQ(holds(*g_fixture, text), c.firstApprove);
  }
}

TEST_F(AtomicContextTest, CancellingTheInnerSectionRollsEveryPrefixBackToItsBeginAndLatecomersJoinBoth) {
  {
    const GILGuard gil;
    auto q = m_ws->getFixtureEx(PrefixName("q"), AccessType::READ_WRITE);
    auto outer = AtomicContext::begin(m_ws);
    test::writeAsEntry(g_fixture, "p-outer");
    test::writeAsEntry(q, "q-outer");
    auto inner = AtomicContext::begin(m_ws);
    test::writeAsEntry(g_fixture, "p-inner");
    test::writeAsEntry(q, "q-inner");
    auto late = m_ws->getFixtureEx(PrefixName("late"), AccessType::READ_WRITE);
    // A fixture opened while sections are open joins all of them, listed from the outermost to the
    // innermost.
    EXPECT_EQ(late->getAtomicContexts(), (std::vector<AtomicContext*>{outer.get(), inner.get()}));
    test::writeAsEntry(late, "late-inner");
    const python::ApiLockGuard api = python::lockApi();
    inner->cancel();
    // Ending the inner section removes it from the latecomer as well, so the outer approve finds
    // only itself there.
    EXPECT_EQ(late->getAtomicContexts(), (std::vector<AtomicContext*>{outer.get()}));
    outer->approve();
    g_fixture.reset();
    m_ws->close();
  }
  const GILGuard gil;
  // A new workspace over the same folder reads what was persisted, so the checks below do not
  // depend on state left in memory.
  m_ws = test::makeWorkspace(m_dir.path().string());
  for (const char* name : {"p", "q"}) {
    auto f = m_ws->getFixtureEx(PrefixName(name), AccessType::READ_ONLY);
    EXPECT_TRUE(holds(*f, std::string(name) + "-outer")) << name;
    EXPECT_FALSE(holds(*f, std::string(name) + "-inner")) << name;
  }
  EXPECT_FALSE(holds(*m_ws->getFixtureEx(PrefixName("late"), AccessType::READ_ONLY), "late-inner"));
}

TEST_F(AtomicContextTest, AnotherThreadsMutationAndReadWaitWithTheGILReleasedUntilTheSectionEnds) {
  for (const bool mutation : {true, false}) {
    SCOPED_TRACE(mutation ? "mutation" : "read");
    // The stages order the two threads: 1, the section is open; 2, the other thread is about to
    // try; 3, the owner is about to approve.
    std::atomic<int> stage{0};
    test::runThreads(
        2,
        [&](std::size_t i) {
          const GILGuard held;
          if (i == 0) {
            // The owner: Python code runs while the other thread waits, so
            // that thread let the GIL go.
            auto context = AtomicContext::begin(m_ws);
            test::writeAsEntry(g_fixture, "owner");
            stage = 1;
            // eventually polls with the GIL released; otherwise the other thread could never run
            // to set stage 2.
            ASSERT_TRUE(test::eventually([&] { return stage.load() == 2; }));
            {
              // Gives the other thread time to reach the lock. If it is slower than this the test
              // still passes, it just proves less.
              const test::WithoutGIL waitBriefly;
              std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            python::shared_py_object ran(PyRun_String("1 + 1", Py_eval_input, PyEval_GetBuiltins(), nullptr));
            EXPECT_TRUE(ran);
            // Set before the approve, because the other thread may run as soon as the section ends
            // and must then read 3.
            stage = 3;
            const python::ApiLockGuard api = python::lockApi();
            context->approve();
            return;
          }
          ASSERT_TRUE(test::eventually([&] { return stage.load() == 1; }));
          stage = 2;
          if (mutation) {
            test::writeAsEntry(g_fixture, "other");
          } else {
            // A read takes no mutation guard, so the API lock alone has to make it wait for the
            // section's end.
            const python::ApiLockGuard api = python::lockApi();
            EXPECT_TRUE(holds(*g_fixture, "owner"));
          }
          // Only the section's end let it through.
          EXPECT_EQ(stage.load(), 3);
        },
        std::chrono::seconds(20));
    const GILGuard gil;
    if (mutation) {
      EXPECT_TRUE(holds(*g_fixture, "other"));
    }
    EXPECT_EQ(AtomicContext::getOwnerDepth(), 0);
  }
  // Any thread may own the next section.
  sectionOnAnotherThread("next");
  const GILGuard gil;
  EXPECT_TRUE(holds(*g_fixture, "next"));
}

TEST_F(AtomicContextTest, ABeginLetsAnEntryPointUnderTheApiLockMutateInsteadOfDeadlocking) {
  std::atomic<int> stage{0};
  test::runThreads(
      2,
      [&](std::size_t i) {
        const GILGuard gil;
        if (i == 0) {
          // A read whose Python code (an __eq__, a __del__) mutates.
          const python::ApiLockGuard api = python::lockApi();
          stage = 1;
          ASSERT_TRUE(test::eventually([&] { return stage.load() == 2; }));
          {
            // Keeps the API lock but lets the GIL go, so the other thread can get into begin while
            // this one still stands in its way.
            const test::WithoutGIL released;
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
          }
          // Takes the API lock a second time on the same thread. If the begin held mutations back
          // while waiting for that lock, the two threads would wait for each other until the 20
          // second bound.
          test::writeAsEntry(g_fixture, "nested");
          return;
        }
        ASSERT_TRUE(test::eventually([&] { return stage.load() == 1; }));
        stage = 2;
        auto context = AtomicContext::begin(m_ws);
        test::writeAsEntry(g_fixture, "in section");
        const python::ApiLockGuard api = python::lockApi();
        context->approve();
      },
      std::chrono::seconds(20));
  const GILGuard gil;
  EXPECT_TRUE(holds(*g_fixture, "nested"));
  EXPECT_TRUE(holds(*g_fixture, "in section"));
}

TEST_F(AtomicContextTest, AFailedBeginOrEndLeavesNoOwnerNoStackAndNoLockBehind) {
  // Outlives the test body: the handler runs again when the fixture closes.
  static bool failCommitHandler = false;
  g_fixture->addCommitHandler([](bool) {
    if (failCommitHandler) THROWF(IOException) << "handler failed";
  });
  struct Case {
    const char* name;
    const char* kind;  // the touched object's kind, or null: the begin fails
    const char* message;
  };
  const Case cases[] = {
      {"begin", nullptr, "handler failed\n"},
      {"throwing detach", "Faulty", "detach failed\n"},
      {"missing detach entry", "Unlisted", "Unable to detach object of TypeID: 109\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const GILGuard gil;
      // Without an outer section a failure must leave nothing behind; with one, it must take away
      // the inner section only.
      for (const bool nested : {false, true}) {
        std::unique_ptr<AtomicContext> outer;
        if (nested) outer = AtomicContext::begin(m_ws);
        if (!c.kind) {
          // A begin runs the commit handlers, which is how this one is made to fail. The flag goes
          // off right afterwards so that the outer section's end is not hit as well.
          failCommitHandler = true;
          EXPECT_EQ(messageOf<IOException>([&] { AtomicContext::begin(m_ws); }), c.message);
          failCommitHandler = false;
        } else {
          auto context = AtomicContext::begin(m_ws);
          touch(c.kind, 0x30, std::string("lost-") + c.name);
          const python::ApiLockGuard api = python::lockApi();
          // touch has already succeeded for both kinds; only the approve needs the detach that
          // fails.
          EXPECT_EQ(messageOf<InternalException>([&] { context->approve(); }), c.message);
          EXPECT_FALSE(context->isSectionActive());
          // An approve that raised kept nothing.
          EXPECT_FALSE(holds(*g_fixture, std::string("lost-") + c.name));
        }
        // outer.get() is null in the pass without nesting, so the same line checks both "no
        // section" and "the outer one is current again".
        EXPECT_EQ(m_ws->getAtomicContext(), outer.get());
        EXPECT_EQ(g_fixture->getAtomicContext(), outer.get());
        EXPECT_EQ(AtomicContext::getOwnerDepth(), nested ? 1 : 0);
        if (outer) {
          const python::ApiLockGuard api = python::lockApi();
          // This would raise the same detach error if the failed inner section had handed its
          // object on.
          outer->approve();
        }
      }
    }
    sectionOnAnotherThread(std::string("after-") + c.name);
  }
  const GILGuard gil;
  EXPECT_TRUE(holds(*g_fixture, "after-begin"));
}

// Entry points for the asyncio tests: Python errors carry the engine's text.
std::shared_ptr<Workspace> g_ws;
// Used as a stack: the Python functions pass no handle around, so end applies to the section begun
// last.
std::vector<std::unique_ptr<AtomicContext>> g_sections;

// Maps a body's outcome to Python's calling convention: true gives None, false gives null for an
// error the body has already set, and an engine exception becomes a RuntimeError. An error already
// pending in Python is kept rather than replaced.
template <typename F>
PyObject* entry(F&& body) {
  try {
    if (!body()) return nullptr;
  } catch (const AbstractException& e) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, e.getMessage().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* pyBegin(PyObject*, PyObject* isAsync) {
  return entry([&] {
    PyObject_IsTrue(isAsync) ? AtomicContext::assertAsyncAtomicAllowed() : AtomicContext::assertSyncAtomicAllowed();
    // A begin that throws adds nothing, so the vector holds no entry for a refused section.
    g_sections.push_back(AtomicContext::begin(g_ws));
    return true;
  });
}

PyObject* pyEnd(PyObject*, PyObject*) {
  return entry([] {
    const python::ApiLockGuard api = python::lockApi();
    g_sections.back()->approve();
    // Reached only if the approve did not throw; the context is then deleted with the API lock
    // still held.
    g_sections.pop_back();
    return true;
  });
}

// Follows the steps of writeAsEntry without its ASSERT, because here a refused guard is an
// expected outcome that has to reach the script as a Python error.
PyObject* pyMutate(PyObject*, PyObject* text) {
  return entry([&] {
    const MutationGuard guard(true);
    if (!guard.ok()) return false;
    const python::ApiLockGuard api = python::lockApi();
    FixtureLock lock(g_fixture);
    g_fixture->getStringPool().add(PyUnicode_AsUTF8(text));
    return true;
  });
}

// Has to outlive the functions built from it, since PyCFunction_New keeps a pointer to each entry.
// The null name ends the loop that registers them.
PyMethodDef g_methods[] = {
    {"begin", pyBegin, METH_O, nullptr},
    {"end", pyEnd, METH_NOARGS, nullptr},
    {"mutate", pyMutate, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

TEST_F(AtomicContextTest, AsyncioTasksOwnSectionsAndAnotherTaskOfTheOwnersThreadMayNotMutate) {
  const GILGuard gil;
  // The entry points are plain functions without access to the test's members. The reset at the
  // end lets TearDown drop the last reference.
  g_ws = m_ws;
  python::shared_py_object globals(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  for (PyMethodDef* def = g_methods; def->ml_name; ++def) {
    python::shared_py_object function(PyCFunction_New(def, nullptr));
    PyDict_SetItemString(globals.get(), def->ml_name, function.get());
  }
  // The owner awaits with its section open, so the other task runs on the very same thread. Its
  // calls must fail at once: waiting would block the event loop, and the owner could never end the
  // section.
  python::shared_py_object ran(PyRun_String(R"(
import asyncio
results = {}

def error_of(call, *args):
    try:
        call(*args)
    except RuntimeError as e:
        return str(e)
    return None

results["async outside a task"] = error_of(begin, True)

async def owner(started, finish):
    begin(True)
    mutate("owner-1")
    started.set()
    await finish.wait()
    mutate("owner-2")
    end()

async def other(started, finish):
    await started.wait()
    results["sync in a task"] = error_of(begin, False)
    results["other task mutates"] = error_of(mutate, "other")
    results["other task nests"] = error_of(begin, True)
    finish.set()

async def main():
    started, finish = asyncio.Event(), asyncio.Event()
    await asyncio.gather(owner(started, finish), other(started, finish))
    # The section is over: any task may mutate again.
    results["after"] = error_of(mutate, "after")

asyncio.run(main())
)",
                                            Py_file_input, globals.get(), globals.get()));
  // Prints the traceback and clears the pending error, so a failing script can be diagnosed from
  // the test output.
  if (!ran) PyErr_Print();
  ASSERT_TRUE(ran);
  PyObject* results = PyDict_GetItemString(globals.get(), "results");
  // A call that raised nothing is stored as None and comes back as an empty string, as does a
  // missing key.
  const auto result = [&](const char* key) -> std::string {
    PyObject* value = PyDict_GetItemString(results, key);
    return value && value != Py_None ? PyUnicode_AsUTF8(value) : "";
  };
  EXPECT_EQ(result("async outside a task"), "kvl.async_atomic requires a running asyncio task\n");
  EXPECT_EQ(result("sync in a task"), "kvl.atomic is synchronous; use kvl.async_atomic() inside asyncio tasks\n");
  EXPECT_EQ(result("other task mutates"),
            "kvl.async_atomic is active in another asyncio task; use kvl.async_atomic() to serialize kovrel "
            "mutations");
  EXPECT_EQ(result("other task nests"), "kvl atomic owner changed during nested atomic operation\n");
  EXPECT_EQ(result("after"), "");
  EXPECT_TRUE(holds(*g_fixture, "owner-2"));
  EXPECT_TRUE(holds(*g_fixture, "after"));
  // The refused mutation stopped at the guard, before it reached the string pool.
  EXPECT_FALSE(holds(*g_fixture, "other"));
  EXPECT_TRUE(g_sections.empty());
  g_ws.reset();
}

}  // namespace
}  // namespace kvl
