// LoadTimeSequence: the start-up steps that run when the library is loaded,
// before the module entry can be called, and their teardowns at unload.
//
// A sequence is a static object: its constructor runs the steps' start
// functions in table order; each start that builds a process-wide object
// (a function-local static) registers that object's destructor as it
// completes, so the C++ runtime tears those objects down in the reverse
// order. A step may instead name an explicit teardown, which the sequence's
// destructor runs, last step first.
//
// The close step: the sequence's destructor first runs `closeFirst` (the
// close of a workspace still open), before any teardown of the steps and of
// the objects built by them - their destructors run after the sequence's
// own, since their construction completed inside its constructor - so the
// close still finds everything it uses. A failure of the close is swallowed
// (there is no caller to tell at unload).
//
// Steps with neither start nor teardown stand for objects that are
// constant-initialised and need nothing at load.
//
// Thread safety: built and destroyed on the thread that loads and unloads
// the library, before and after every other call.
#pragma once

#include <span>

namespace kvl {

struct LoadTimeStep {
  const char* m_name;
  void (*m_start)() = nullptr;
  void (*m_teardown)() = nullptr;
};

class LoadTimeSequence {
public:
  LoadTimeSequence(std::span<const LoadTimeStep> steps, void (*closeFirst)());
  LoadTimeSequence(const LoadTimeSequence&) = delete;
  LoadTimeSequence& operator=(const LoadTimeSequence&) = delete;
  ~LoadTimeSequence();

  std::span<const LoadTimeStep> getSteps() const noexcept { return m_steps; }

private:
  std::span<const LoadTimeStep> m_steps;
  void (*m_close_first)();
};

}  // namespace kvl
