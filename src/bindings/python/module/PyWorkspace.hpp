// PyWorkspace: the process-wide holder of the one Workspace of the process
// and of the configuration it was made with. Every try-function of the
// module reaches the workspace through getWorkspace.
//
// States: empty (at load, and after close) and initialised (workspace and
// configuration set). initWorkspace (by `_init`, or by the first `open` with
// the empty root and no options) moves empty to initialised; close moves
// back. A second initWorkspace while initialised is refused.
//
// End of the process: the module registers closeAtExit with Python's atexit
// at start-up, so a workspace left open is closed - with the final commit of
// every modified read/write prefix - while the interpreter still runs. The
// holder's destructor is only the fallback for a process that never ran
// atexit (an embedding program that does not finalise): it closes what is
// left as if the interpreter were gone and touches no Python object.
//
// Errors (InputException, RuntimeError at the boundary): "kovrel not
// initialized"; "kovrel already initialized"; a wrong option or lock-flag
// type: "Invalid type of: <key>. Boolean expected" / "... Integer expected
// but got: <type>".
//
// Thread safety: every call runs with the GIL held, and all but stop and the
// destructor under the API lock; stop runs without it (the background
// threads it joins take it). The destructor runs when no entry can.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/memory/address/AccessOptions.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "core/utils/InterProcessLock.hpp"

namespace kvl {
class Fixture;
class ProcessTimer;
class PrefixName;
class Workspace;
}  // namespace kvl

namespace kvl::python {

class Config;

class PyWorkspace {
public:
  // The four options of `_init`, in the order get_config reports them.
  static constexpr const char* kCacheSize = "cache_size";
  static constexpr const char* kLangCacheSize = "lang_cache_size";
  static constexpr const char* kAutoCommit = "autocommit";
  static constexpr const char* kAutoCommitInterval = "autocommit_interval";

  static bool isInitialized() noexcept;
  // Both: InputException "kovrel not initialized" when empty.
  static Workspace& getWorkspace();
  static std::shared_ptr<Workspace> getWorkspaceSharedPtr();
  // The configuration; its dict is null when the workspace was made by open.
  static Config& getConfig();

  // root "" is the current directory; options and lockFlags are borrowed
  // dicts or null.
  static void initWorkspace(const std::string& root, PyObject* options, PyObject* lockFlags);
  // Opens or returns a prefix for `open`, making the workspace first when
  // there is none.
  static swine_ptr<Fixture> getFixture(const PrefixName& name, AccessType access, std::optional<bool> autoCommit,
                                       std::optional<std::uint32_t> slabSize, PyObject* lockFlags,
                                       std::optional<std::uint32_t> metaStep, std::optional<std::uint32_t> pageStep);
  static bool refresh();
  // Stops and joins the background threads, with the GIL released while it
  // joins; nothing without a workspace. Call with the GIL held and without
  // the API lock (a tick takes it). Raises what a thread ended with.
  static void stop();
  // Closes the workspace (when there is one), the type manager's
  // per-workspace caches, and empties the holder.
  static void close(ProcessTimer* parent = nullptr);

  // Load time: makes the holder (and an interpreter when the process has
  // none). Unload: closes a workspace still open, telling the close whether
  // the interpreter is gone; runs before every other teardown of the
  // load-time steps (core/utils/LoadTime.hpp).
  static void startHolder();
  static void closeAtUnload();

  // The body of the atexit hook: stop (GIL released), then close under the
  // API lock. Errors are printed, not raised: nobody is left to catch them.
  static void closeAtExit() noexcept;
};

// Reads a lock-flags dict ("blocking", "timeout", "relock_on_removed_lock",
// "force_unlock"; absent keys keep their defaults); null gives the defaults.
LockFlags parseLockFlags(PyObject* dict);

}  // namespace kvl::python
