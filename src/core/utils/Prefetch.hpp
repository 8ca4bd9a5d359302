// prefetchLine, prefetchLineForWrite: ask memory for the cache line holding
// `at` ahead of a read (a write) that will need it, so that a walk overlaps
// the misses of what it reads next. A hint only: `at` need not be mapped,
// nothing is read or changed.
//
// Why not __builtin_prefetch alone: GCC gives that builtin no effect at all,
// so a function whose only work is prefetching (a walk's "ask for the next
// records" step) is found pure, and every call of it whose result goes
// unused is deleted; the empty volatile asm naming the address is an effect
// the optimiser keeps, which costs no instruction.
//
// Safe from any thread.
#pragma once

#include <cstddef>

namespace kvl {

// The unit prefetchLine asks for, on the processors this runs on.
inline constexpr std::size_t kCacheLineSize = 64;

[[gnu::always_inline]] inline void prefetchLine(const void* at) noexcept {
  __builtin_prefetch(at);
  asm volatile("" : : "r"(at));
}

// The same for a line the caller is about to write.
[[gnu::always_inline]] inline void prefetchLineForWrite(const void* at) noexcept {
  __builtin_prefetch(at, 1);
  asm volatile("" : : "r"(at));
}

}  // namespace kvl
