// Taking the Python interpreter lock from engine code.
//
// The engine is compiled against CPython's headers but runs inside an
// interpreter that someone else started (the extension module's host, or the
// test main). A few engine parts call into Python; they hold a GILGuard for
// the duration of each call.
//
// GILGuard: when the interpreter is initialized, takes the interpreter lock
// for the calling thread (any thread, also one that Python did not create) and
// gives it back when the guard ends; otherwise it does nothing. Guards nest.
// A guard belongs to the thread that made it.
//
// isPythonAlive: true while the interpreter is initialized and not
// finalizing. Code that may run after finalization (destructors of static or
// leaked objects) asks it before any Python call.
#pragma once

namespace kvl {

bool isPythonAlive() noexcept;

class GILGuard {
public:
  GILGuard() noexcept;
  ~GILGuard();
  GILGuard(const GILGuard&) = delete;
  GILGuard& operator=(const GILGuard&) = delete;

private:
  bool m_held = false;
  int m_state = 0;  // PyGILState_STATE of the ensure call
};

}  // namespace kvl
