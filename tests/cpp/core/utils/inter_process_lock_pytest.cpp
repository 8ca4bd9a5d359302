// The prefix lock through the Python package: what is passed to it, how its
// failures read, and what two processes see.
#include <Python.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "core/utils/Exception.hpp"
#include "core/utils/InterProcessLock.hpp"
#include "core/utils/PyGIL.hpp"
#include "support/PyChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

using test::messageOf;
using test::PyChildProcess;

void runPython(const std::string& code) {
  GILGuard gil;
  ASSERT_EQ(PyRun_SimpleString(code.c_str()), 0) << code;
}

// str() of a Python expression evaluated in __main__.
std::string evalPython(const std::string& expr) {
  GILGuard gil;
  PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
  PyObject* value = PyRun_String(expr.c_str(), Py_eval_input, globals, globals);
  if (!value) {
    PyErr_Print();
    return "<error>";
  }
  PyObject* text = PyObject_Str(value);
  std::string result = PyUnicode_AsUTF8(text);
  Py_DECREF(text);
  Py_DECREF(value);
  return result;
}

bool pythonErrorPending() {
  GILGuard gil;
  return PyErr_Occurred() != nullptr;
}

class InterProcessLockTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Back to the real package for the next test.
    runPython("import sys\nsys.modules.pop('fasteners', None)\n");
  }

  // Installs a stand-in `fasteners` module built by `body` (Python code that
  // defines the module's names); `calls` records what the engine did.
  void installStandIn(const std::string& body) {
    runPython(
        "import sys, types, weakref\n"
        "calls = []\n"
        "made = []\n"
        "fake = types.ModuleType('fasteners')\n"
        "exec(" + quoted(body) + ", fake.__dict__)\n"
        "fake.__dict__['calls'] = calls\n"
        "fake.__dict__['made'] = made\n"
        "sys.modules['fasteners'] = fake\n");
  }

  static std::string quoted(const std::string& text) {
    std::string out = "'''";
    out += text;
    out += "'''";
    return out;
  }

  test::TempDir m_dir;
};

// A well-behaved stand-in that records every call.
const char* const kRecordingLock =
    "import weakref\n"
    "class InterProcessLock:\n"
    "    def __init__(self, path):\n"
    "        calls.append(('init', path))\n"
    "        made.append(weakref.ref(self))\n"
    "    def acquire(self, *args, **kwargs):\n"
    "        calls.append(('acquire', args, kwargs))\n"
    "        return True\n"
    "    def release(self):\n"
    "        calls.append(('release',))\n";

TEST_F(InterProcessLockTest, PassesThePathAndOptionsAndReleasesOnDestruction) {
  installStandIn(kRecordingLock);
  const std::string path = m_dir.file("p.kvl.lock");
  LockFlags flags;
  flags.blocking = true;
  flags.timeout = 7;
  {
    InterProcessLock lock(path, flags);
    EXPECT_EQ(evalPython("calls"), "[('init', '" + path + "'), ('acquire', (), {'blocking': True, 'timeout': 7})]");
  }
  EXPECT_EQ(evalPython("calls[-1]"), "('release',)");
  EXPECT_EQ(evalPython("made[0]() is None"), "True");  // no reference kept

  // Defaults: a non-blocking try with timeout 0.
  runPython("calls.clear()");
  InterProcessLock lock(path, LockFlags());
  EXPECT_EQ(evalPython("calls[1]"), "('acquire', (), {'blocking': False, 'timeout': 0})");
}

TEST_F(InterProcessLockTest, ForceUnlockDeletesNoLockFile) {
  installStandIn(kRecordingLock);
  const std::string path = m_dir.file("p.kvl.lock");
  { std::FILE* f = std::fopen(path.c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
  LockFlags flags;
  flags.force_unlock = true;
  InterProcessLock lock(path, flags);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(InterProcessLockTest, FailuresOfThePackageReadAsTheirOwnMessages) {
  const std::string path = m_dir.file("p.kvl.lock");
  struct Case {
    const char* stand_in;
    std::string message;
  } cases[] = {
      {nullptr, "Failed to load fasteners module"},
      {"x = 1\n", "Failed to load InterProcessLock class"},
      {"import weakref\n"
       "class InterProcessLock:\n"
       "    def __init__(self, path):\n"
       "        raise OSError('no')\n",
       "Failed to create InterProcessLock object"},
      {"import weakref\n"
       "class InterProcessLock:\n"
       "    def __init__(self, path):\n"
       "        made.append(weakref.ref(self))\n",
       "Failed to get acquire method"},
      {"import weakref\n"
       "class InterProcessLock:\n"
       "    def __init__(self, path):\n"
       "        made.append(weakref.ref(self))\n"
       "    def acquire(self, blocking, timeout):\n"
       "        return False\n"
       "    def release(self):\n"
       "        calls.append('release')\n",
       "Failed to aquire lock of: " + path},
      {"import weakref\n"
       "class InterProcessLock:\n"
       "    def __init__(self, path):\n"
       "        made.append(weakref.ref(self))\n"
       "    def acquire(self, blocking, timeout):\n"
       "        raise ValueError('Timeout must be greater than or equal to zero')\n",
       "Failed to aquire lock of: " + path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    if (c.stand_in) {
      installStandIn(c.stand_in);
    } else {
      runPython("import sys\nsys.modules['fasteners'] = None\n");  // import fails
    }
    EXPECT_EQ(messageOf<InternalException>([&] { InterProcessLock lock(path, LockFlags()); }),
              c.message + "\n");
    EXPECT_FALSE(pythonErrorPending());
    if (c.stand_in) {
      // Every reference made was dropped, and nothing was released that was
      // never taken.
      EXPECT_EQ(evalPython("all(r() is None for r in made)"), "True");
      EXPECT_EQ(evalPython("calls"), "[]");
    }
    runPython("import sys\nsys.modules.pop('fasteners', None)\n");
  }
}

// Two processes on the real package.
TEST_F(InterProcessLockTest, ASecondProcessCannotTakeAHeldLock) {
  const std::string path = m_dir.file("p.kvl.lock");
  PyChildProcess holder([&](const PyChildProcess::Channel& channel) {
    InterProcessLock lock(path, LockFlags());
    channel.send("held");
    channel.receive();  // until the parent lets go
    return 0;
  });
  ASSERT_EQ(holder.receive(), "held");

  const std::string refused = "Failed to aquire lock of: " + path + "\n";
  EXPECT_EQ(messageOf<InternalException>([&] { InterProcessLock lock(path, LockFlags()); }), refused);
  LockFlags once;  // a blocking acquire with timeout 0 tries once
  once.blocking = true;
  EXPECT_EQ(messageOf<InternalException>([&] { InterProcessLock lock(path, once); }), refused);
  LockFlags force;
  force.force_unlock = true;
  EXPECT_EQ(messageOf<InternalException>([&] { InterProcessLock lock(path, force); }), refused);
  EXPECT_TRUE(std::filesystem::exists(path));
  // The holder still holds it: the forced attempt removed nothing.
  EXPECT_EQ(messageOf<InternalException>([&] { InterProcessLock lock(path, LockFlags()); }), refused);

  // A holder that dies leaves its file behind, which blocks nobody.
  holder.kill();
  EXPECT_TRUE(std::filesystem::exists(path));
  InterProcessLock lock(path, LockFlags());
}

// A POSIX lock belongs to the process: a second lock of a held file in the
// same process must be refused like another process's, and must not drop
// the first holder's lock when it goes.
TEST_F(InterProcessLockTest, ASecondLockInTheSameProcessIsRefused) {
  const std::string path = m_dir.file("p.kvl.lock");
  auto takeFromAnotherProcess = [&] {
    PyChildProcess other([&](const PyChildProcess::Channel& channel) {
      try {
        InterProcessLock lock(path, LockFlags());
        channel.send("taken");
      } catch (const InternalException&) {
        channel.send("refused");
      }
      return 0;
    });
    return other.receive();
  };
  const std::string refused = "Failed to aquire lock of: " + path + "\n";
  auto first = std::make_unique<InterProcessLock>(path, LockFlags());
  // The same file by another name (a hard link) is the same lock.
  const std::string alias = m_dir.file("alias.lock");
  std::filesystem::create_hard_link(path, alias);
  for (const std::string& name : {path, alias}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(messageOf<InternalException>([&] { InterProcessLock second(name, LockFlags()); }),
              "Failed to aquire lock of: " + name + "\n");
    EXPECT_EQ(takeFromAnotherProcess(), "refused");
  }
  std::thread other_thread([&] {
    EXPECT_EQ(messageOf<InternalException>([&] { InterProcessLock second(path, LockFlags()); }), refused);
  });
  other_thread.join();
  EXPECT_EQ(takeFromAnotherProcess(), "refused");
  first.reset();
  EXPECT_EQ(takeFromAnotherProcess(), "taken");
  InterProcessLock again(path, LockFlags());
}

TEST_F(InterProcessLockTest, NoLockWithoutAnInterpreter) {
  const std::string path = m_dir.file("p.kvl.lock");
  PyChildProcess child([&](const PyChildProcess::Channel&) {
    PyGILState_Ensure();
    if (Py_FinalizeEx() != 0) return 2;
    try {
      InterProcessLock lock(path, LockFlags());
    } catch (const InternalException& e) {
      return e.getMessage() == "Failed to aquire lock of: " + path + " (no Python interpreter)\n" ? 0 : 4;
    }
    return 5;
  });
  EXPECT_EQ(child.wait(), 0);
}

TEST_F(InterProcessLockTest, ABlockingAcquireWaitsForTheHolder) {
  const std::string path = m_dir.file("p.kvl.lock");
  PyChildProcess holder([&](const PyChildProcess::Channel& channel) {
    InterProcessLock lock(path, LockFlags());
    channel.send("held");
    channel.receive();
    return 0;
  });
  ASSERT_EQ(holder.receive(), "held");
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holder.send("go");
  });
  LockFlags flags;
  flags.blocking = true;
  flags.timeout = 60;
  InterProcessLock lock(path, flags);
  releaser.join();
  EXPECT_EQ(holder.wait(), 0);
}

TEST_F(InterProcessLockTest, NoPythonCallAfterTheInterpreterEnded) {
  const std::string path = m_dir.file("p.kvl.lock");
  PyChildProcess child([&](const PyChildProcess::Channel&) {
    auto* lock = new InterProcessLock(path, LockFlags());
    PyGILState_Ensure();
    if (Py_FinalizeEx() != 0) return 2;
    if (isPythonAlive()) return 3;
    delete lock;  // must not touch the interpreter
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace kvl
