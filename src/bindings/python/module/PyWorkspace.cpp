#include "bindings/python/module/PyWorkspace.hpp"

#include <exception>
#include <string_view>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "core/utils/Exception.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureThread.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

// The holder's two references. The destructor is the exit-time fallback
// (see the header): by then the module's atexit hook has normally emptied it.
struct Holder {
  std::shared_ptr<Workspace> workspace;
  std::shared_ptr<Config> config;

  Holder() {
    // A process that loads the library without an interpreter gets one,
    // without signal handlers; an importing interpreter is left alone.
    if (!Py_IsInitialized()) Py_InitializeEx(0);
  }

  ~Holder() {
    if (workspace) {
      try {
        // As if the interpreter were gone: no Python object is touched, the
        // language cache forgets its references instead of releasing them.
        workspace->close(true, nullptr);
      } catch (...) {
        reportInFlightException();
      }
      workspace.reset();
    }
    if (config) config->forget();
    config.reset();
  }
};

Holder g_holder;

// The fixture-open callback: every fixture the workspace opens, snapshot
// views' included. The object model's initializer (class factory, enum
// factory, tag index, predicate factory, collector) and, for the
// workspace's own fixtures, the query-iterator pool hook in here as their
// layers land.
void onFixtureOpen(swine_ptr<Fixture>&, bool /*isNew*/, bool /*readOnly*/, bool /*isView*/) {}

// The fixture initializer: a prefix that existed before binds every
// registered memo type to its persisted class; that binding lands with the
// class factory.
void onFixtureInitialized(swine_ptr<Fixture>&, bool /*isNew*/) {}

}  // namespace

bool PyWorkspace::isInitialized() noexcept { return static_cast<bool>(g_holder.workspace); }

Workspace& PyWorkspace::getWorkspace() { return *getWorkspaceSharedPtr(); }

std::shared_ptr<Workspace> PyWorkspace::getWorkspaceSharedPtr() {
  if (!g_holder.workspace) THROWF(InputException) << "kovrel not initialized";
  return g_holder.workspace;
}

Config& PyWorkspace::getConfig() {
  if (!g_holder.workspace || !g_holder.config) THROWF(InputException) << "kovrel not initialized";
  return *g_holder.config;
}

LockFlags parseLockFlags(PyObject* dict) {
  LockFlags flags;
  if (!dict) return flags;
  const Config config(dict);
  flags.blocking = config.get<bool>("blocking").value_or(false);
  flags.timeout = static_cast<std::int32_t>(config.get<long>("timeout").value_or(0));
  flags.relock_on_removed_lock = config.get<bool>("relock_on_removed_lock").value_or(false);
  flags.force_unlock = config.get<bool>("force_unlock").value_or(false);
  return flags;
}

void PyWorkspace::initWorkspace(const std::string& root, PyObject* options, PyObject* lockFlags) {
  if (g_holder.workspace) THROWF(InputException) << "kovrel already initialized";
  g_holder.config = std::make_shared<Config>(options);
  const std::optional<unsigned long long> cacheSize = g_holder.config->get<unsigned long long>(kCacheSize);
  const LockFlags flags = parseLockFlags(lockFlags);
  auto workspace = std::make_shared<Workspace>(root, cacheSize, std::nullopt, std::nullopt, std::nullopt,
                                               &onFixtureOpen, g_holder.config, flags, backgroundThreads());
  workspace->setFixtureInitializer(&onFixtureInitialized);
  g_holder.workspace = std::move(workspace);
}

swine_ptr<Fixture> PyWorkspace::getFixture(const PrefixName& name, AccessType access, std::optional<bool> autoCommit,
                                           std::optional<std::uint32_t> slabSize, PyObject* lockFlags,
                                           std::optional<std::uint32_t> metaStep,
                                           std::optional<std::uint32_t> pageStep) {
  if (!g_holder.workspace) initWorkspace("", nullptr, nullptr);
  std::optional<LockFlags> flags;
  if (lockFlags) flags = parseLockFlags(lockFlags);
  try {
    return g_holder.workspace->getFixtureEx(name, access, autoCommit, slabSize, flags, metaStep, pageStep);
  } catch (const IOException& e) {
    // The storage tells what is wrong with the file, not which prefix it
    // belongs to: a program that opens several needs to know.
    std::string_view message = e.getMessage();
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    THROWF(IOException) << "Cannot open prefix " << name << ": " << message;
    throw;
  }
}

bool PyWorkspace::refresh() { return getWorkspace().refresh(); }

void PyWorkspace::stop() {
  // Read with the GIL held, as every change of the holder is made; the copy
  // keeps the workspace alive while its threads stop, even if a close runs
  // meanwhile on another thread.
  const std::shared_ptr<Workspace> workspace = g_holder.workspace;
  if (workspace) withGILReleased([&] { workspace->stopThreads(); });
}

void PyWorkspace::close(ProcessTimer* parent) {
  // The holder is emptied first and whatever fails, so that a failed close
  // leaves no half-closed workspace behind; the first failure is raised.
  std::exception_ptr failure;
  if (g_holder.workspace) {
    const std::shared_ptr<Workspace> workspace = std::move(g_holder.workspace);
    g_holder.workspace.reset();
    try {
      workspace->close(false, parent);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  PyTypeManager::get().close(parent);
  g_holder.config.reset();
  if (failure) std::rethrow_exception(failure);
}

void PyWorkspace::closeAtExit() noexcept {
  if (!g_holder.workspace) return;
  try {
    stop();
  } catch (...) {
    translateException();
    PyErr_WriteUnraisable(nullptr);
  }
  const ApiLockGuard lock = PyToolkit::lockApi();
  try {
    close();
  } catch (...) {
    translateException();
    PyErr_WriteUnraisable(nullptr);
  }
}

}  // namespace kvl::python
