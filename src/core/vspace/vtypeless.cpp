/*
 * Maps a persisted record on first use and keeps the mapping in the handle until it is detached,
 * reset or destroyed. One atomic flags word drives this: LOADED and WRITABLE say what the lock
 * currently offers, and SPIN serializes the threads that change it. Readers first test the flags
 * without the spin bit and compete for it only when the mapping they need is missing. A first
 * write replaces the read mapping with a writable one, marks it dirty and lists the handle with
 * its memspace. Creation allocates first and then maps through mapNew, which frees the allocation
 * again if mapping fails.
 */
#include "core/vspace/vtypeless.hpp"

#include <cassert>
#include <limits>
#include <thread>
#include <utility>

#include "core/utils/Exception.hpp"

namespace kvl {

namespace {

// The spin bit of a handle's flags word. acquire() takes it unless `done`
// holds for the flags first (another thread finished the work); the holder
// is the only thread that changes the flags, and the guard gives the bit back
// also when the step ends by an exception.
class SpinGuard {
public:
  explicit SpinGuard(std::atomic<std::uint16_t>& flags) noexcept : m_flags(flags) {}
  SpinGuard(const SpinGuard&) = delete;
  SpinGuard& operator=(const SpinGuard&) = delete;
  ~SpinGuard() {
    // After release() the guard no longer holds the bit, so this clears it only on paths that left
    // early, such as a throwing mapRange.
    if (m_held) m_flags.fetch_and(static_cast<std::uint16_t>(~vtypeless::SPIN), std::memory_order_release);
  }

  template <typename Done>
  bool acquire(Done done) noexcept {
    std::uint16_t flags = m_flags.load(std::memory_order_acquire);
    for (;;) {
      // Tested before every attempt, so a thread that waited while another did the mapping leaves
      // without taking the bit.
      if (done(flags)) return false;
      if (!(flags & vtypeless::SPIN) &&
          m_flags.compare_exchange_weak(flags, flags | vtypeless::SPIN, std::memory_order_acquire)) {
        m_held = true;
        return true;
      }
      // A failed exchange has already reloaded flags. If SPIN is clear in them, the failure was
      // spurious or another flag changed, and the loop retries at once; otherwise the holder gets
      // time to finish.
      if (flags & vtypeless::SPIN) {
        std::this_thread::yield();
        flags = m_flags.load(std::memory_order_acquire);
      }
    }
  }
  void acquire() noexcept {
    acquire([](std::uint16_t) { return false; });
  }

  // Flags become (flags without SPIN and `clear`) | `set`; the bit is given
  // back.
  void release(std::uint16_t set, std::uint16_t clear = 0) noexcept {
    // A plain load and store is enough, since waiters cannot change the word while SPIN is set.
    // The release order publishes the lock and size written before it to readers that see LOADED.
    // Example: LOADED|SPIN with set 0 and clear kMapped becomes 0.
    const std::uint16_t flags = m_flags.load(std::memory_order_relaxed);
    m_flags.store(static_cast<std::uint16_t>((flags & ~(vtypeless::SPIN | clear)) | set), std::memory_order_release);
    m_held = false;
  }
  // Changes the flags while keeping the bit.
  void update(std::uint16_t set, std::uint16_t clear) noexcept {
    const std::uint16_t flags = m_flags.load(std::memory_order_relaxed);
    m_flags.store(static_cast<std::uint16_t>((flags & ~clear) | set), std::memory_order_relaxed);
  }

private:
  std::atomic<std::uint16_t>& m_flags;
  bool m_held = false;
};

constexpr std::uint16_t kMapped = vtypeless::LOADED | vtypeless::WRITABLE;

void requireBound(const Memspace* memspace) {
  if (!memspace) THROWF(InternalException) << "Use of the uninitialized v_object";
}

// A handle remembers its record's size in 32 bits.
void requireRecordSize(std::uint64_t size) {
  // 4294967295 bytes still pass; 4294967296 would be cut to 0 when stored in 32 bits.
  if (size > std::numeric_limits<std::uint32_t>::max()) {
    THROWF(InputException) << "Record size too large: " << size << " bytes";
  }
}

}  // namespace

vtypeless::vtypeless(Memspace& memspace, std::uint64_t address, AccessFlags access) noexcept
    : m_address(address), m_memspace(&memspace), m_access(access) {}

vtypeless::vtypeless(Memspace& memspace, std::uint64_t address, std::optional<std::uint32_t> size,
                     AccessFlags access) noexcept
    : m_address(address), m_memspace(&memspace), m_access(access), m_size(size) {}

vtypeless::vtypeless(const vtypeless& other)
    : m_address(other.m_address), m_memspace(other.m_memspace), m_access(other.m_access) {
  SpinGuard guard(other.m_flags);
  guard.acquire();
  m_size = other.m_size;
  m_lock = other.m_lock;
  // The source's flags contain the SPIN bit taken by this guard. Copied along, it would leave the
  // new handle locked with no holder, and its first acquire would wait forever.
  m_flags.store(other.m_flags.load(std::memory_order_relaxed) & ~SPIN, std::memory_order_release);
}

vtypeless::~vtypeless() {
  if (m_listed_in) m_listed_in->unlist(this);
}

vtypeless::vtypeless(vtypeless&& other) noexcept
    : m_address(other.m_address), m_memspace(other.m_memspace), m_access(other.m_access) {
  // The list refers to handles by their address, so the entry must follow the object to its new
  // place.
  if (other.m_listed_in) other.m_listed_in->relist(&other, this);
  SpinGuard guard(other.m_flags);
  guard.acquire();
  m_size = other.m_size;
  m_lock = std::move(other.m_lock);
  m_flags.store(other.m_flags.load(std::memory_order_relaxed) & ~SPIN, std::memory_order_release);
  other.m_address = 0;
  other.m_memspace = nullptr;
  other.m_size.reset();
  // The source ends null and unmapped; fetching through it then throws in requireBound.
  guard.release(0, kMapped);
}

vtypeless& vtypeless::operator=(const vtypeless& other) {
  if (this == &other) return *this;
  MemLock previous;  // released after the source's spin bit is given back
  {
    SpinGuard guard(other.m_flags);
    guard.acquire();
    m_address = other.m_address;
    m_memspace = other.m_memspace;
    m_access = other.m_access;
    m_size = other.m_size;
    previous = std::exchange(m_lock, other.m_lock);
    m_flags.store(other.m_flags.load(std::memory_order_relaxed) & ~SPIN, std::memory_order_release);
  }
  return *this;
}

vtypeless& vtypeless::operator=(vtypeless&& other) noexcept {
  // Without this test a self-move would run on to the lines that null the source and so lose the
  // handle's own record.
  if (this == &other) return *this;
  if (m_listed_in) m_listed_in->unlist(this);
  if (other.m_listed_in) other.m_listed_in->relist(&other, this);
  MemLock previous;
  {
    SpinGuard guard(other.m_flags);
    guard.acquire();
    m_address = other.m_address;
    m_memspace = other.m_memspace;
    m_access = other.m_access;
    m_size = other.m_size;
    previous = std::exchange(m_lock, std::move(other.m_lock));
    m_flags.store(other.m_flags.load(std::memory_order_relaxed) & ~SPIN, std::memory_order_release);
    other.m_address = 0;
    other.m_memspace = nullptr;
    other.m_size.reset();
    guard.release(0, kMapped);
  }
  return *this;
}

std::uint64_t vtypeless::resolveSize(std::uint32_t fixedSize, std::uint8_t realm) const {
  // Resolved once and then kept, also across detach. A fixedSize of 24 gives 24 without asking the
  // allocator; 0 marks a variable-size record, whose allocation size is looked up.
  if (!m_size) {
    m_size = fixedSize ? fixedSize
                       : static_cast<std::uint32_t>(m_memspace->getAllocator().getAllocSize(m_address, realm));
  }
  return *m_size;
}

const std::byte* vtypeless::fetchData(std::uint32_t fixedSize, std::uint8_t realm) const {
  if (m_flags.load(std::memory_order_acquire) & LOADED) return m_lock.data();
  SpinGuard guard(m_flags);
  // False means another thread finished the mapping between the check above and this one, so its
  // lock is used.
  if (!guard.acquire([](std::uint16_t flags) { return (flags & LOADED) != 0; })) return m_lock.data();
  requireBound(m_memspace);
  const std::uint64_t size = resolveSize(fixedSize, realm);
  // If this throws, LOADED stays clear and the guard frees the bit, so a later call tries again.
  m_lock = m_memspace->getPrefix().mapRange(m_address, size, m_access | AccessOptions::read);
  guard.release(LOADED);
  return m_lock.data();
}

// Works like fetchData, but the caller gives the length and m_size is left alone. The length
// matters only to the call that makes the mapping.
const std::byte* vtypeless::fetchRange(std::uint64_t size) const {
  if (m_flags.load(std::memory_order_acquire) & LOADED) return m_lock.data();
  SpinGuard guard(m_flags);
  if (!guard.acquire([](std::uint16_t flags) { return (flags & LOADED) != 0; })) return m_lock.data();
  requireBound(m_memspace);
  m_lock = m_memspace->getPrefix().mapRange(m_address, size, m_access | AccessOptions::read);
  guard.release(LOADED);
  return m_lock.data();
}

void vtypeless::adoptReadMapping(MemLock mapping, std::uint32_t size) {
  assert(!(m_flags.load(std::memory_order_acquire) & (LOADED | WRITABLE)) && mapping);
  SpinGuard guard(m_flags);
  // When another thread mapped the record first, its mapping stays and the one passed in is
  // dropped.
  if (!guard.acquire([](std::uint16_t flags) { return (flags & LOADED) != 0; })) return;
  m_size = size;
  m_lock = std::move(mapping);
  guard.release(LOADED);
}

std::byte* vtypeless::modifyData(std::uint32_t fixedSize, std::uint8_t realm) {
  if (m_flags.load(std::memory_order_acquire) & WRITABLE) return m_lock.data();
  SpinGuard guard(m_flags);
  if (!guard.acquire([](std::uint16_t flags) { return (flags & WRITABLE) != 0; })) return m_lock.data();
  requireBound(m_memspace);
  // The read mapping is given up before the writable one is made; a failure
  // below leaves the handle unmapped.
  guard.update(0, LOADED);
  m_lock.reset();
  const std::uint64_t size = resolveSize(fixedSize, realm);
  MemLock lock = m_memspace->getPrefix().mapRange(m_address, size, m_access | AccessOptions::read | AccessOptions::write);
  lock.setDirty();
  // WRITABLE is published only after the mapping is dirty and the handle listed, so no thread can
  // take the fast path to a record whose change is not yet registered.
  m_memspace->addModified(this);
  m_lock = std::move(lock);
  guard.release(LOADED | WRITABLE);
  return m_lock.data();
}

void vtypeless::detach() {
  if (!(m_flags.load(std::memory_order_acquire) & kMapped)) return;
  // Declared outside the block so that the old mapping is released after the spin bit is given
  // back. Address and size stay, so the next fetch maps the record again.
  MemLock previous;
  {
    SpinGuard guard(m_flags);
    if (!guard.acquire([](std::uint16_t flags) { return (flags & kMapped) == 0; })) return;
    previous = std::move(m_lock);
    guard.release(0, kMapped);
  }
}

void vtypeless::reset() {
  MemLock previous;
  {
    SpinGuard guard(m_flags);
    guard.acquire();
    previous = std::move(m_lock);
    m_address = 0;
    m_memspace = nullptr;
    m_size.reset();
    guard.release(0, kMapped);
  }
}

void vtypeless::destroy() {
  if (isNull() || !m_memspace) return;
  // Both values are copied because reset() clears them; the mapping is dropped before the storage
  // is freed.
  Memspace* memspace = m_memspace;
  const std::uint64_t address = m_address;
  reset();
  memspace->free(address);
}

void vtypeless::mapNew(Memspace& memspace, std::uint64_t address, std::uint64_t size, AccessFlags access) {
  MemLock lock;
  try {
    lock = memspace.getPrefix().mapRange(address, size, access | AccessOptions::write);
    lock.setDirty();
    memspace.addModified(this);
  } catch (...) {
    // The new record is not reachable from anywhere: give it back.
    memspace.free(address);
    throw;
  }
  // The handle takes on the record only once nothing more can throw; until then it stays null, as
  // the callers reset it first.
  SpinGuard guard(m_flags);
  guard.acquire();
  m_address = address;
  m_memspace = &memspace;
  m_access = access;
  m_size.reset();
  m_lock = std::move(lock);
  guard.release(LOADED | WRITABLE);
}

void vtypeless::requireRoom(std::uint64_t size, std::uint64_t type_size) {
  if (size < type_size) {
    THROWF(InputException) << "Record of " << size << " bytes cannot hold its type (" << type_size << " bytes)";
  }
}

void vtypeless::createNew(Memspace& memspace, std::uint64_t size, AccessFlags access, std::uint32_t slot,
                          std::uint8_t realm) {
  // Checked before reset, so an oversized request leaves the handle's current record in place and
  // allocates nothing.
  requireRecordSize(size);
  reset();
  const std::uint8_t locality = access[AccessOptions::no_cache] ? 1 : 0;
  const std::uint64_t address = memspace.alloc(size, slot, realm, locality);
  mapNew(memspace, address, size, access);
}

std::uint16_t vtypeless::createNewUnique(Memspace& memspace, std::uint64_t size, AccessFlags access,
                                         std::uint8_t realm) {
  requireRecordSize(size);
  reset();
  const std::uint8_t locality = access[AccessOptions::no_cache] ? 1 : 0;
  const UniqueAddress unique = memspace.allocUnique(size, 0, realm, locality);
  mapNew(memspace, unique.getAddress().getValue(), size, access);
  return unique.getInstanceId();
}

bool vtypeless::openUnique(Memspace& memspace, std::uint64_t address, std::uint16_t instanceId,
                           AccessFlags access) {
  reset();
  std::uint64_t size = 0;
  // An unallocated address is an ordinary false result with a null handle, not an exception.
  if (!memspace.isAllocated(address, 1, &size)) return false;
  *this = vtypeless(memspace, address, std::optional<std::uint32_t>(static_cast<std::uint32_t>(size)), access);
  // Id 0 accepts whichever record lives here, and nothing is mapped yet.
  if (instanceId == 0) return true;
  // The instance word lies at offset 10; a record too short to hold it
  // cannot carry the id.
  constexpr std::uint64_t kIdOffset = 10;
  // The word fills bytes 10 and 11, so 12 bytes suffice and 11 do not.
  if (size < kIdOffset + 2) {
    reset();
    return false;
  }
  const std::byte* data = fetchData(static_cast<std::uint32_t>(size), 1);
  // Low byte first: 0x34 followed by 0x12 gives 0x1234. Only the bits inside kInstanceIdMask are
  // compared below.
  const auto word = static_cast<std::uint16_t>(std::to_integer<unsigned>(data[kIdOffset]) |
                                               std::to_integer<unsigned>(data[kIdOffset + 1]) << 8);
  if ((word & UniqueAddress::kInstanceIdMask) != (instanceId & UniqueAddress::kInstanceIdMask)) {
    reset();
    return false;
  }
  return true;
}

}  // namespace kvl
