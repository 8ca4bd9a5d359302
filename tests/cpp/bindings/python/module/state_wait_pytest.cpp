// The module's state waits across processes: a read-only prefix opened
// through the module follows a writer in another process (a fork that
// writes through the engine, as no module function changes a prefix yet);
// `wait` returns True once the writer's commit is taken in, `_async_wait`
// completes its future on its own loop, and a waiter whose prefix closes is
// released.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "bindings/python/PyScope.hpp"
#include "bindings/python/module/functions/FunctionTable.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/PyGIL.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "support/PyChildProcess.hpp"
#include "support/TempDir.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {
namespace {

using test::PyChildProcess;
using test::PyScope;

PyModuleDef g_def = {PyModuleDef_HEAD_INIT, "kovrel_under_test", nullptr, -1, nullptr,
                     nullptr,               nullptr,             nullptr, nullptr};

// The writer's step, called from Python: one commit in the other process;
// its new committed state number.
std::function<long()> g_step;
PyObject* step(PyObject*, PyObject*) {
  long state = 0;
  Py_BEGIN_ALLOW_THREADS state = g_step();
  Py_END_ALLOW_THREADS return PyLong_FromLong(state);
}
PyMethodDef g_stepDef = {"step", &step, METH_NOARGS, nullptr};

TEST(StateWaits, AReaderFollowsAWriterInAnotherProcess) {
  test::TempDir dir;
  const std::string root = dir.path().string();
  {
    const GILGuard gil;
    Workspace ws(root, std::nullopt, std::nullopt, std::nullopt, std::nullopt, object_model::initializer());
    ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
    ws.close();
  }
  // Forked before the module's workspace (and its threads) exists.
  PyChildProcess writer([&](const PyChildProcess::Channel& channel) {
    const GILGuard gil;
    Workspace ws(root, std::nullopt, std::nullopt, std::nullopt, std::nullopt, object_model::initializer());
    auto fixture = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE, false);
    int n = 0;
    while (channel.receive() == "step") {
      {
        FixtureLock lock(fixture);
        fixture->getStringPool().add("text " + std::to_string(++n));
      }
      fixture->commit();
      channel.send(std::to_string(fixture->getPrefix().getStateNum(true)));
    }
    ws.close();
    return 0;
  });
  g_step = [&] {
    writer.send("step");
    return std::stol(writer.receive());
  };

  PyScope py;
  g_def.m_methods = moduleMethods();
  shared_py_object module(PyModule_Create(&g_def));
  ASSERT_TRUE(module);
  py.set("kvl", module.get());
  shared_py_object stepFunction(PyCFunction_New(&g_stepDef, nullptr));
  py.set("step", stepFunction.get());
  shared_py_object rootText(PyUnicode_FromString(root.c_str()));
  py.set("root", rootText.get());
  py.exec(R"(
import asyncio, threading, time
kvl._init(root)
kvl.open('p', 'r')
start = kvl.get_state_num('p')

# A blocking wait, woken by the refresh thread once the commit is seen.
results = []
waiter = threading.Thread(target=lambda: results.append(kvl.wait('p', start + 1, 20000)))
waiter.start()
time.sleep(0.1)
first = step()
waiter.join(30)
assert first == start + 1, (first, start)
assert results == [True], results
assert kvl.get_state_num('p') >= first

# An asyncio wait, completed on its loop from the refresh thread.
async def follow():
    loop = asyncio.get_running_loop()
    future = loop.create_future()
    kvl._async_wait(future, 'p', first + 1)
    await asyncio.sleep(0.05)
    assert not future.done()
    await loop.run_in_executor(None, step)
    assert await asyncio.wait_for(future, 20) is None
asyncio.run(follow())

# refresh() takes a new state in at once and says so.
second = step()
deadline = time.monotonic() + 20
while kvl.get_state_num('p') < second and time.monotonic() < deadline:
    kvl.refresh()
assert kvl.get_state_num('p') == second
assert kvl.wait('p', second, 1) is True
assert kvl.refresh() is False

# A waiter for a state the writer never reaches is released by the close.
results = []
waiter = threading.Thread(target=lambda: results.append(kvl.wait('p', second + 5, 0)))
waiter.start()
time.sleep(0.1)
kvl.close()
waiter.join(30)
assert results == [False], results
)");
  writer.send("done");
  EXPECT_EQ(writer.wait(), 0);
}

}  // namespace
}  // namespace kvl::python
