// swine_ptr<T>: a shared pointer whose two counts sit right in front of the
// object, so that a plain pointer to the object can be turned back into a
// counted reference. Fixtures are held through it; the objects bound to a
// fixture hold it weakly (weak_swine_ptr, or the memspace pointer of a
// fixture-bound handle, see has_fixture.hpp).
//
// Block layout (one allocation):
//     offset 0   strong count, u64 atomic: the number of swine_ptr holders
//     offset 8   weak count, u64 atomic: the number of weak holders, plus one
//                held by the strong holders together while any is left
//     offset 16  the object
// make_swine builds the block and the object in place and takes the first
// strong reference (counts 1 and 1).
//
// The last strong release destroys the object (on the releasing thread) and
// gives up the strong holders' weak unit; the block is freed when the weak
// count reaches 0, by whichever release gets it there. (The strong holders'
// unit is what keeps a weak holder releasing at the same moment from freeing
// the block under a destructor still to run.) A strong reference is taken
// from a weak one only while the strong count is not 0, in one compare-and-
// swap step, so an object being destroyed is never brought back:
// weak_swine_ptr::lock gives an empty pointer then, swine_ptr::safe_lock_weak
// throws InputException "Object no longer available".
//
// Thread safety: counts change only by atomic operations; references may be
// taken and released on any thread. One swine_ptr object itself is not to be
// assigned on two threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "core/utils/Exception.hpp"

namespace kvl {

namespace swine_detail {

struct Counts {
  std::atomic<std::uint64_t> m_strong{0};
  std::atomic<std::uint64_t> m_weak{0};
};
static_assert(sizeof(Counts) == 16);

constexpr std::size_t kObjectOffset = 16;

inline Counts* countsOf(const void* object) noexcept {
  return reinterpret_cast<Counts*>(const_cast<std::byte*>(static_cast<const std::byte*>(object) - kObjectOffset));
}

inline void freeBlock(Counts* counts) noexcept {
  counts->~Counts();
  ::operator delete(static_cast<void*>(counts));
}

// Releases one weak unit; frees the block when it was the last one.
inline void releaseWeak(Counts* counts) noexcept {
  if (counts->m_weak.fetch_sub(1, std::memory_order_acq_rel) == 1) freeBlock(counts);
}

inline void addWeak(Counts* counts) noexcept { counts->m_weak.fetch_add(1, std::memory_order_relaxed); }

// Raises the strong count unless it is 0.
inline bool tryAddStrong(Counts* counts) noexcept {
  std::uint64_t strong = counts->m_strong.load(std::memory_order_acquire);
  while (strong != 0) {
    if (counts->m_strong.compare_exchange_weak(strong, strong + 1, std::memory_order_acq_rel)) return true;
  }
  return false;
}

}  // namespace swine_detail

template <typename T>
class weak_swine_ptr;

template <typename T>
class swine_ptr {
public:
  static_assert(alignof(T) <= swine_detail::kObjectOffset, "the object must follow the counts");

  constexpr swine_ptr() noexcept = default;
  constexpr swine_ptr(std::nullptr_t) noexcept {}
  swine_ptr(const swine_ptr& other) noexcept : m_block(other.m_block) {
    if (m_block) m_block->m_strong.fetch_add(1, std::memory_order_relaxed);
  }
  swine_ptr(swine_ptr&& other) noexcept : m_block(std::exchange(other.m_block, nullptr)) {}
  swine_ptr& operator=(swine_ptr other) noexcept {
    std::swap(m_block, other.m_block);
    return *this;
  }
  ~swine_ptr() { release(); }

  // The object, or null when the pointer is empty or the object is gone.
  T* get() const noexcept {
    if (!m_block || m_block->m_strong.load(std::memory_order_acquire) == 0) return nullptr;
    return objectOf(m_block);
  }
  // A late access to a gone object throws InputException "Object no longer
  // available" instead of reaching through a null pointer.
  T* operator->() const { return checked(); }
  T& operator*() const { return *checked(); }
  explicit operator bool() const noexcept { return get() != nullptr; }

  void reset() noexcept {
    release();
    m_block = nullptr;
  }

private:
  T* checked() const {
    T* object = get();
    if (!object) THROWF(InputException) << "Object no longer available";
    return object;
  }

public:

  std::uint64_t use_count() const noexcept {
    return m_block ? m_block->m_strong.load(std::memory_order_acquire) : 0;
  }
  std::uint64_t weak_count() const noexcept {
    return m_block ? m_block->m_weak.load(std::memory_order_acquire) : 0;
  }

  // A strong reference from a weak one; throws InputException "Object no
  // longer available" when the object is gone.
  static swine_ptr safe_lock_weak(const weak_swine_ptr<T>& weak);

  // A strong reference to the object at `object`, which lives (or lived) in
  // a swine block whose weak unit the caller holds; empty when the object is
  // gone. Fixture-bound handles reach their fixture this way.
  static swine_ptr lockObject(const void* object) noexcept {
    swine_ptr result;
    if (object) {
      swine_detail::Counts* counts = swine_detail::countsOf(object);
      if (swine_detail::tryAddStrong(counts)) result.m_block = counts;
    }
    return result;
  }

  template <typename U, typename... Args>
  friend swine_ptr<U> make_swine(Args&&... args);

private:
  static T* objectOf(swine_detail::Counts* block) noexcept {
    return reinterpret_cast<T*>(reinterpret_cast<std::byte*>(block) + swine_detail::kObjectOffset);
  }

  void release() noexcept {
    if (!m_block) return;
    swine_detail::Counts* block = m_block;
    if (block->m_strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      objectOf(block)->~T();
      swine_detail::releaseWeak(block);
    }
  }

  swine_detail::Counts* m_block = nullptr;
};

// Builds the block with the object in place and takes the first strong
// reference on it.
template <typename T, typename... Args>
swine_ptr<T> make_swine(Args&&... args) {
  void* memory = ::operator new(swine_detail::kObjectOffset + sizeof(T));
  auto* counts = ::new (memory) swine_detail::Counts();
  try {
    ::new (static_cast<void*>(static_cast<std::byte*>(memory) + swine_detail::kObjectOffset))
        T(std::forward<Args>(args)...);
  } catch (...) {
    swine_detail::freeBlock(counts);
    throw;
  }
  counts->m_strong.store(1, std::memory_order_relaxed);
  counts->m_weak.store(1, std::memory_order_relaxed);
  swine_ptr<T> result;
  result.m_block = counts;
  return result;
}

// A weak holder: keeps the block, not the object.
template <typename T>
class weak_swine_ptr {
public:
  constexpr weak_swine_ptr() noexcept = default;
  weak_swine_ptr(const swine_ptr<T>& strong) noexcept : m_object(strong.get()) {
    if (m_object) swine_detail::addWeak(swine_detail::countsOf(m_object));
  }
  weak_swine_ptr(const weak_swine_ptr& other) noexcept : m_object(other.m_object) {
    if (m_object) swine_detail::addWeak(swine_detail::countsOf(m_object));
  }
  weak_swine_ptr(weak_swine_ptr&& other) noexcept : m_object(std::exchange(other.m_object, nullptr)) {}
  weak_swine_ptr& operator=(weak_swine_ptr other) noexcept {
    std::swap(m_object, other.m_object);
    return *this;
  }
  ~weak_swine_ptr() { reset(); }

  void reset() noexcept {
    if (m_object) swine_detail::releaseWeak(swine_detail::countsOf(m_object));
    m_object = nullptr;
  }

  // A strong reference, empty when the object is gone.
  swine_ptr<T> lock() const noexcept { return swine_ptr<T>::lockObject(m_object); }
  bool expired() const noexcept { return use_count() == 0; }
  std::uint64_t use_count() const noexcept {
    return m_object ? swine_detail::countsOf(m_object)->m_strong.load(std::memory_order_acquire) : 0;
  }
  std::uint64_t weak_count() const noexcept {
    return m_object ? swine_detail::countsOf(m_object)->m_weak.load(std::memory_order_acquire) : 0;
  }
  // Identity of the object (not to be dereferenced without a lock).
  const T* get_raw() const noexcept { return m_object; }

private:
  T* m_object = nullptr;
};

template <typename T>
swine_ptr<T> swine_ptr<T>::safe_lock_weak(const weak_swine_ptr<T>& weak) {
  swine_ptr<T> result = weak.lock();
  if (!result) THROWF(InputException) << "Object no longer available";
  return result;
}

}  // namespace kvl
