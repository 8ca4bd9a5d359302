// The global API lock: one process-wide lock that serialises every call into
// the engine. Each Python entry point takes it first (PyToolkit::lockApi,
// inside runSafe) and holds it until it returns; the refresh and autocommit
// threads take it around each per-prefix action (lockApiWithoutGIL).
//
// ApiLock is a plain mutex with an owner thread id and a depth: it is
// recursive for its owner through owner and depth, not through the mutex.
// Invariants: owner 0 and depth 0 when free; owner set and depth >= 1 when
// held. Owner and depth are written only by the thread that holds the mutex.
// Another thread reads the owner without the mutex only to compare it with
// its own id, which no other thread can make true; the owner is atomic so
// that this read is not a data race.
//
// While the interpreter runs, nobody waits for the API lock holding the GIL:
// lockApi drops the GIL around the blocking acquisition, so a thread that
// holds the API lock and needs the GIL (a background action calling into
// Python) cannot deadlock with a Python thread waiting for the API lock.
// Order of taking: the atomic mutex (the mutation guard of atomic sections),
// then the API lock, then the fixture locks; a background action takes the API
// lock, then the GIL.
//
// The change epoch: a process-wide counter that moves at every acquisition
// of the lock (the owner's re-entries included) except the reads' own
// (lockApiToRead), and at noteApiChange. Every change of stored data, of a
// prefix's state (commit, refresh, atomic section, close) or of how a
// member reads (fields, masking) happens inside an entry or a background
// action that took the lock, so a value read at epoch e is still what a new
// read would give while the epoch is e: the memo objects' member values
// (MemberValueCache.hpp) are served on that alone, without the lock. An
// entry that takes the lock to read (a getattr) and changes something all
// the same (a lazy refresh) calls noteApiChange. A memo object's dealloc
// takes the lock as a change before it frees the object, so a memo object
// kept borrowed at epoch e is still allocated while the epoch is e.
//
// This file belongs to the lowest layer of the bindings (library
// kvl_api_lock): it calls nothing of the engine, so the engine's own layers
// can take the lock.
#pragma once

#include <atomic>
#include <cassert>
#include <cstdint>
#include <mutex>

namespace kvl::python {

// The calling thread's id for lock ownership: never 0, distinct per thread
// for the life of the process.
std::uint64_t currentThreadId() noexcept;

// The change epoch (see the top); read with the GIL or the lock held.
std::uint64_t apiEpoch() noexcept;
// Moves the change epoch.
void noteApiChange() noexcept;

class ApiLock {
public:
  constexpr ApiLock() noexcept = default;
  ApiLock(const ApiLock&) = delete;
  ApiLock& operator=(const ApiLock&) = delete;

  // Owner re-entry raises the depth; otherwise waits for the mutex. Touches
  // no GIL: a caller that holds it must release it first (lockApi does).
  // Moves the change epoch unless `change` is false (a read).
  void lock(bool change = true);
  // As lock(), without waiting: false when another thread holds the lock.
  bool tryLock(bool change = true);
  // Requires: the calling thread owns the lock. At depth 0 the lock is free.
  // Inline: every entry point's guard ends here.
  void unlock() {
    assert(isOwnedByCurrentThread() && m_depth > 0);
    if (--m_depth == 0) {
      m_owner.store(0, std::memory_order_relaxed);
      m_mutex.unlock();
    }
  }

  bool isOwnedByCurrentThread() const noexcept { return isOwnedBy(currentThreadId()); }
  // As isOwnedByCurrentThread, for a caller that knows its id.
  bool isOwnedBy(std::uint64_t self) const noexcept { return m_owner.load(std::memory_order_relaxed) == self; }
  // As tryLock for a caller (of id `self`) that does not own the lock.
  bool tryTakeFree(std::uint64_t self, bool change) {
    if (!m_mutex.try_lock()) return false;
    if (change) noteApiChange();
    assert(m_depth == 0 && m_owner.load(std::memory_order_relaxed) == 0);
    m_owner.store(self, std::memory_order_relaxed);
    m_depth = 1;
    return true;
  }
  // For tests and assertions: the owner's depth (0 when free). Only the owner
  // reads a meaningful value.
  std::uint32_t depth() const noexcept { return m_depth; }

private:
  std::mutex m_mutex;
  std::atomic<std::uint64_t> m_owner{0};
  std::uint32_t m_depth = 0;
};

// The process's API lock (constant-initialised: usable from static
// constructors and destructors).
ApiLock& apiLock() noexcept;

// Holds one acquisition of an ApiLock, or nothing (a null guard). Releasing a
// non-null guard unlocks once. Moves, never copies; belongs to the thread
// that took it.
class ApiLockGuard {
public:
  ApiLockGuard() noexcept = default;
  explicit ApiLockGuard(ApiLock* lock) noexcept : m_lock(lock) {}
  ApiLockGuard(ApiLockGuard&& other) noexcept : m_lock(other.m_lock) { other.m_lock = nullptr; }
  ApiLockGuard& operator=(ApiLockGuard&& other) noexcept {
    if (this != &other) {
      reset();
      m_lock = other.m_lock;
      other.m_lock = nullptr;
    }
    return *this;
  }
  ~ApiLockGuard() { reset(); }

  void reset() noexcept {
    if (m_lock) {
      m_lock->unlock();
      m_lock = nullptr;
    }
  }
  bool isNull() const noexcept { return m_lock == nullptr; }

private:
  ApiLock* m_lock = nullptr;
};

// What the API lock needs of atomic sections, installed by the layer that
// implements them. Until it is installed there is no section: the relation is
// kNone and nothing is registered.
struct AtomicSectionHooks {
  enum Relation : int {
    kNone = 0,              // no active atomic section
    kOwner = 1,             // the caller owns it
    kOtherTask = 2,         // another asyncio task of the calling thread owns it
    kOtherThread = 3,       // another thread owns it
  };
  // The relation of the caller to the active atomic section (GIL held).
  Relation (*ownerRelation)() = nullptr;
  // Waits, with the GIL released by the caller, until the active section of
  // another thread is over.
  void (*waitForSectionEnd)() = nullptr;
  // Whether an atomic section is active on the calling thread (GIL held).
  bool (*isActiveOnThisThread)() = nullptr;
  // Adds a Python object whose engine payload is about to change to the
  // innermost section of its fixture, when it has an address and its fixture
  // is alive (GIL held; the object is borrowed).
  void (*registerTouched)(void* pyObject) = nullptr;
  // The active section's depth, 0 while there is none, when the layer keeps
  // one: ownerRelation answers kNone whenever it reads 0, so an entry that
  // reads 0 here need not call it (every entry point asks).
  const std::atomic<std::int32_t>* ownerDepth = nullptr;
};

// Installs the hooks (copied); null members mean "no section". Call before
// the first entry point runs, at module start-up.
void setAtomicSectionHooks(const AtomicSectionHooks& hooks) noexcept;
const AtomicSectionHooks& atomicSectionHooks() noexcept;

// The caller's relation to the active atomic section (GIL held): kNone
// without hooks or at a published depth of 0, else ownerRelation's answer.
inline AtomicSectionHooks::Relation atomicSectionRelation() {
  const AtomicSectionHooks& hooks = atomicSectionHooks();
  if (!hooks.ownerRelation) return AtomicSectionHooks::kNone;
  if (hooks.ownerDepth && hooks.ownerDepth->load(std::memory_order_acquire) == 0) return AtomicSectionHooks::kNone;
  return hooks.ownerRelation();
}

// The entry of every Python entry point; the caller holds the GIL (or the
// interpreter is absent or finalising). A thread that already owns the lock
// gets a null guard (the outer holder releases it). Otherwise the lock is
// taken with the GIL released, and given back while another thread's atomic
// section is active, until that section is over.
ApiLockGuard lockApi();
// As lockApi, for an entry that only reads (a getattr): the change epoch
// stays where it is, so that what such reads keep stays valid.
ApiLockGuard lockApiToRead();
// For callers that do not hold the GIL: takes the lock blocking; owner
// re-entry raises the depth and returns a non-null guard.
ApiLockGuard lockApiWithoutGIL();

}  // namespace kvl::python
