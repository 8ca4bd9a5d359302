// ReadOnlyContext: the process-wide count of open read-only sections and the
// hook that tells whether the calling context (a thread, or an asyncio task)
// is inside one of them. Every mutation path asks isActive and refuses with
// "kovrel read_only context forbids mutation".
//
// The count is the cheap test: while it is 0 no section is open anywhere and
// the hook is not called. Otherwise the hook decides for the caller alone, so
// a section open in one thread does not stop another thread's mutations.
//
// Errors: exitExternal at depth 0 raises InternalException "read_only total
// depth underflow" and leaves the depth at 0.
//
// Thread safety: the depth changes by atomic operations only; the hook is
// installed once at module start, before any section opens.
#pragma once

#include <cstdint>

namespace kvl {

class ReadOnlyContext {
public:
  using Hook = bool (*)();

  static void enterExternal() noexcept;
  static void exitExternal();
  // Depth above 0, a hook installed and the hook answers true.
  static bool isActive();
  // Replaces the hook (a plain store).
  static void setHook(Hook hook) noexcept;
  static std::int64_t getTotalDepth() noexcept;
};

}  // namespace kvl
