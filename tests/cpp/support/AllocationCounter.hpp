// Test helper: counts the calling thread's calls of the global operator new,
// to show that a path allocates nothing on the heap.
//
// One source file of the test program expands KVL_DEFINE_ALLOCATION_COUNTER
// at namespace scope: it replaces the plain and array forms of operator new
// and delete with counting ones over malloc and free (the aligned forms
// stay the library's). Other threads' allocations are not counted.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace kvl::test {

inline thread_local std::size_t t_allocations = 0;

// Allocations made by this thread since construction.
class AllocationCounter {
public:
  AllocationCounter() noexcept : m_start(t_allocations) {}
  std::size_t count() const noexcept { return t_allocations - m_start; }

private:
  std::size_t m_start;
};

inline void* countedAllocation(std::size_t size) {
  ++t_allocations;
  if (void* result = std::malloc(size ? size : 1)) return result;
  throw std::bad_alloc();
}

}  // namespace kvl::test

#define KVL_DEFINE_ALLOCATION_COUNTER                                                        \
  void* operator new(std::size_t size) { return ::kvl::test::countedAllocation(size); }      \
  void* operator new[](std::size_t size) { return ::kvl::test::countedAllocation(size); }    \
  void operator delete(void* p) noexcept { std::free(p); }                                   \
  void operator delete[](void* p) noexcept { std::free(p); }                                 \
  void operator delete(void* p, std::size_t) noexcept { std::free(p); }                      \
  void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
