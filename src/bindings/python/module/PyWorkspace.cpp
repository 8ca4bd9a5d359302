#include "bindings/python/module/PyWorkspace.hpp"

#include <exception>
#include <optional>
#include <string_view>

#include "bindings/python/PyToolkit.hpp"
#include "bindings/python/PyTypeManager.hpp"
#include "bindings/python/iter/ObjectIteratorPool.hpp"
#include "bindings/python/module/EntryPoints.hpp"
#include "bindings/python/module/SectionTypes.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"
#include "object_model/class/ClassFactory.hpp"
#include "object_model/prefix/ObjectModelInitializer.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/FixtureThread.hpp"
#include "workspace/PrefixName.hpp"
#include "workspace/Workspace.hpp"

namespace kvl::python {

namespace {

// The holder's two references, made by the first load-time step (see
// holder()). closeAtUnload runs before its destructor; what the destructor
// still finds (a program whose load-time close did not run) it closes as if
// the interpreter were gone.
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
        // No Python object is touched: the language cache forgets its
        // references instead of releasing them.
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

// Built on first use: by the load-time steps, before anything else of the
// module runs, so that its destructor is the last of theirs at unload.
Holder& holder() {
  static Holder instance;
  return instance;
}

// The fixture-open callback: every fixture the workspace opens, snapshot
// views' included, gets its object model (class factory, enum factory, tag
// index, predicate factory, collector). A view's class factory takes the
// type bindings of the head fixture's. The workspace's own fixtures get the
// pool of their query iterators, detached at each post-flush stamp and let
// go when the fixture closes (a commit handler's false); a view's state
// never moves, so its iterators are not pooled.
void onFixtureOpen(swine_ptr<Fixture>& fixture, bool isNew, bool readOnly, bool isView) {
  object_model::initializeFixture(fixture, isNew, readOnly, isView);
  if (!isView) {
    ObjectIteratorPool& pool = fixture->addResource(std::make_shared<ObjectIteratorPool>());
    fixture->addPostFlushHandler([&pool](std::uint64_t stamp) { return pool.refresh(stamp); });
    fixture->addCommitHandler([&pool](bool commit) {
      if (!commit) pool.close();
    });
  }
  if (!isView || !holder().workspace) return;
  if (const swine_ptr<Fixture> head = holder().workspace->tryGetFixture(fixture->getUUID())) {
    object_model::getClassFactory(*fixture).copyTypeBindings(object_model::getClassFactory(*head));
  }
}

// The fixture initializer: a prefix that existed before binds every
// registered memo type that has a class there.
void onFixtureInitialized(swine_ptr<Fixture>& fixture, bool isNew) {
  if (isNew) return;
  object_model::ClassFactory& factory = object_model::getClassFactory(*fixture);
  PyTypeManager::get().forAllMemoTypes([&](PyTypeObject* type) { factory.tryGetExistingType(type); });
}

}  // namespace

bool PyWorkspace::isInitialized() noexcept { return static_cast<bool>(holder().workspace); }

Workspace& PyWorkspace::getWorkspace() { return *getWorkspaceSharedPtr(); }

std::shared_ptr<Workspace> PyWorkspace::getWorkspaceSharedPtr() {
  if (!holder().workspace) THROWF(InputException) << "kovrel not initialized";
  return holder().workspace;
}

Config& PyWorkspace::getConfig() {
  if (!holder().workspace || !holder().config) THROWF(InputException) << "kovrel not initialized";
  return *holder().config;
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
  if (holder().workspace) THROWF(InputException) << "kovrel already initialized";
  holder().config = std::make_shared<Config>(options);
  const std::optional<unsigned long long> cacheSize = holder().config->get<unsigned long long>(kCacheSize);
  const LockFlags flags = parseLockFlags(lockFlags);
  auto workspace = std::make_shared<Workspace>(root, cacheSize, std::nullopt, std::nullopt, std::nullopt,
                                               &onFixtureOpen, holder().config, flags, backgroundThreads());
  workspace->setFixtureInitializer(&onFixtureInitialized);
  holder().workspace = std::move(workspace);
}

swine_ptr<Fixture> PyWorkspace::getFixture(const PrefixName& name, AccessType access, std::optional<bool> autoCommit,
                                           std::optional<std::uint32_t> slabSize, PyObject* lockFlags,
                                           std::optional<std::uint32_t> metaStep,
                                           std::optional<std::uint32_t> pageStep) {
  if (!holder().workspace) initWorkspace("", nullptr, nullptr);
  std::optional<LockFlags> flags;
  if (lockFlags) flags = parseLockFlags(lockFlags);
  try {
    return holder().workspace->getFixtureEx(name, access, autoCommit, slabSize, flags, metaStep, pageStep);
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
  const std::shared_ptr<Workspace> workspace = holder().workspace;
  if (workspace) withGILReleased([&] { workspace->stopThreads(); });
}

void PyWorkspace::close(ProcessTimer* parent) {
  // The holder is emptied first and whatever fails, so that a failed close
  // leaves no half-closed workspace behind; the first failure is raised.
  std::exception_ptr failure;
  if (holder().workspace) {
    const std::shared_ptr<Workspace> workspace = std::move(holder().workspace);
    holder().workspace.reset();
    try {
      workspace->close(false, parent);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  PyTypeManager::get().close(parent);
  holder().config.reset();
  if (failure) std::rethrow_exception(failure);
}

void PyWorkspace::startHolder() { holder(); }

void PyWorkspace::closeAtUnload() {
  if (!holder().workspace) return;
  const std::shared_ptr<Workspace> workspace = std::move(holder().workspace);
  holder().workspace.reset();
  const bool interpreterGone = !PyToolkit::isPythonAlive();
  // A live interpreter's references are released under its lock.
  std::optional<GILGuard> gil;
  if (!interpreterGone) gil.emplace();
  try {
    workspace->close(interpreterGone, nullptr);
  } catch (...) {
    reportInFlightException();
  }
}

void PyWorkspace::closeAtExit() noexcept {
  // From here on, threads that come back from the engine wait for the end
  // of the process instead of asking for the GIL (withGILReleased).
  noteInterpreterExit();
  if (!holder().workspace) return;
  // Sections of this thread that were never ended are cancelled, not
  // committed by the close below.
  cancelSectionsOfEndingThread();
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
