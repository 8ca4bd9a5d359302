#include "core/utils/InterProcessLock.hpp"

#include <Python.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <utility>

#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"

namespace kvl {

namespace {

// An owned reference, dropped at scope end (the interpreter lock is held
// throughout the scopes that use it).
class PyRef {
public:
  explicit PyRef(PyObject* object = nullptr) noexcept : m_object(object) {}
  ~PyRef() { Py_XDECREF(m_object); }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  PyObject* get() const noexcept { return m_object; }
  PyObject* release() noexcept {
    PyObject* object = m_object;
    m_object = nullptr;
    return object;
  }
  explicit operator bool() const noexcept { return m_object != nullptr; }

private:
  PyObject* m_object;
};

// The lock files this process holds, by (device, inode), and the paths
// being locked right now. A POSIX lock is the process's: a second lock of the
// same file would succeed, and closing it would drop the first holder's lock.
// The registry refuses it before any descriptor of the file is opened.
// Its mutex is held for short looks only, never while a lock is awaited.
struct Registry {
  std::mutex mutex;
  std::set<std::pair<std::uint64_t, std::uint64_t>> held;
  std::set<std::string> pending;
};

Registry& registry() {
  static Registry* instance = new Registry();  // outlives static destructors
  return *instance;
}

bool fileId(const std::string& path, std::pair<std::uint64_t, std::uint64_t>& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id = {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
  return true;
}

}  // namespace

InterProcessLock::InterProcessLock(const std::string& lock_path, const LockFlags& flags)
    : m_flags(flags), m_path(lock_path) {
  if (!isPythonAlive()) {
    // The lock is taken through Python: without an interpreter there is
    // none to take (the interpreter was finalized, or never started).
    THROWF(InternalException) << "Failed to aquire lock of: " << m_path << " (no Python interpreter)";
  }
  Registry& reg = registry();
  {
    std::lock_guard<std::mutex> guard(reg.mutex);
    std::pair<std::uint64_t, std::uint64_t> id;
    if (reg.pending.count(m_path) || (fileId(m_path, id) && reg.held.count(id))) {
      THROWF(InternalException) << "Failed to aquire lock of: " << m_path;
    }
    reg.pending.insert(m_path);
  }
  try {
    acquire();
  } catch (...) {
    std::lock_guard<std::mutex> guard(reg.mutex);
    reg.pending.erase(m_path);
    throw;
  }
  std::lock_guard<std::mutex> guard(reg.mutex);
  reg.pending.erase(m_path);
  if (fileId(m_path, m_id)) reg.held.insert(m_id);
}

bool InterProcessLock::isHeld(const std::string& lock_path) {
  Registry& reg = registry();
  // Held throughout: no lock of this process can be taken meanwhile, so
  // closing the descriptor below drops none.
  std::lock_guard<std::mutex> guard(reg.mutex);
  if (!reg.pending.empty()) return true;
  std::pair<std::uint64_t, std::uint64_t> id;
  if (!fileId(lock_path, id)) return false;
  if (reg.held.count(id)) return true;
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 0;  // the whole file
  const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

void InterProcessLock::acquire() {
  GILGuard gil;
  PyRef module(PyImport_ImportModule("fasteners"));
  if (!module) {
    PyErr_Clear();
    THROWF(InternalException) << "Failed to load fasteners module";
  }
  PyRef lock_class(PyObject_GetAttrString(module.get(), "InterProcessLock"));
  if (!lock_class) {
    PyErr_Clear();
    THROWF(InternalException) << "Failed to load InterProcessLock class";
  }
  PyRef lock(PyObject_CallFunction(lock_class.get(), "s", m_path.c_str()));
  if (!lock) {
    PyErr_Clear();
    THROWF(InternalException) << "Failed to create InterProcessLock object";
  }
  m_lock = lock.release();
  try {
    assureLocked();
  } catch (...) {
    Py_CLEAR(m_lock);
    throw;
  }
}

void InterProcessLock::assureLocked() {
  GILGuard gil;
  PyRef kwargs(Py_BuildValue("{s:O,s:i}", "blocking", m_flags.blocking ? Py_True : Py_False,
                             "timeout", static_cast<int>(m_flags.timeout)));
  PyRef args(PyTuple_New(0));
  if (!kwargs || !args) {
    PyErr_Clear();
    THROWF(InternalException) << "Failed to aquire lock of: " << m_path;
  }
  PyRef acquire(PyObject_GetAttrString(m_lock, "acquire"));
  if (!acquire) {
    PyErr_Clear();
    THROWF(InternalException) << "Failed to get acquire method";
  }
  PyRef result(PyObject_Call(acquire.get(), args.get(), kwargs.get()));
  // A raised error (a bad timeout, an unusable path) counts as not taken.
  const int taken = result ? PyObject_IsTrue(result.get()) : 0;
  if (taken != 1) {
    PyErr_Clear();
    THROWF(InternalException) << "Failed to aquire lock of: " << m_path;
  }
}

InterProcessLock::~InterProcessLock() {
  if (!m_lock) return;
  if (isPythonAlive()) {
    GILGuard gil;
    PyObject* result = PyObject_CallMethod(m_lock, "release", nullptr);
    if (result) {
      Py_DECREF(result);
    } else {
      PyErr_Clear();
    }
    Py_CLEAR(m_lock);
  } else {
    // No Python call is possible any more; the system frees the lock when
    // the process ends.
    m_lock = nullptr;
  }
  // Only once released: an opener let through earlier would open the file
  // while this lock's descriptor still holds it, and the release would drop
  // the new lock.
  Registry& reg = registry();
  std::lock_guard<std::mutex> guard(reg.mutex);
  reg.held.erase(m_id);
}

}  // namespace kvl
