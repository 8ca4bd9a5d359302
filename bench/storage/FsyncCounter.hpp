// Benchmark helper: counts the fsync calls the program makes. Including this
// header in one source file of a benchmark program defines fsync for the
// whole program (the engine is linked statically, so its syncs pass here)
// and forwards each call to the system's.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>

namespace kvl::bench {

inline std::atomic<std::uint64_t> g_fsync_calls{0};

// The fsync calls made so far.
inline std::uint64_t fsyncCalls() noexcept { return g_fsync_calls.load(); }

}  // namespace kvl::bench

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  ++kvl::bench::g_fsync_calls;
  return real(fd);
}
