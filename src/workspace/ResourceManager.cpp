/*
 * Indexes objects by type and address and lends each out under its own mutex. A selection picks a
 * candidate under the manager mutex, lets that mutex go, then waits for the resource's mutex; the
 * handle it gets marks the resource held and, when released, free. Lock states live in a map the
 * selection reads and, for types in the small table, also in atomics that the lock-free lookup
 * reads, so setLockState updates both.
 */
#include "workspace/ResourceManager.hpp"

#include <cstdlib>
#include <thread>
#include <unordered_set>

#include "core/utils/Demangle.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/hash.hpp"

namespace kvl {

namespace {

[[noreturn]] void throwNoMatch(const std::type_info& type) {
  THROWF(InternalException) << "Match criteria did not match any available resource for type: "
                            << demangledName(type);
  std::abort();  // not reached: the thrower raises
}

}  // namespace

// Uses the type's hash_code rather than the address of its type_info, because equality compares
// types by value and equal keys must hash alike. Address 0x1234 is fed as bytes 34, 12, then six
// zeros.
std::size_t ResourcePtrHash::operator()(const ResourcePtr& resource) const noexcept {
  const auto address = reinterpret_cast<std::uintptr_t>(resource.m_ptr);
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(std::uint64_t{address} >> (8 * i));
  return static_cast<std::size_t>(std::uint64_t{resource.m_type->hash_code()} + fnv1a64(bytes, sizeof(bytes)));
}

DependencyHolder::~DependencyHolder() = default;

ResourceHandle::ResourceHandle(ResourceManager& manager, ResourcePtr resource, progressive_mutex& mutex)
    : m_manager(manager), m_resource(resource), m_lock(mutex) {}

void ResourceHandle::unlock() {
  if (m_lock.getLevel() == progressive_mutex::scoped_lock::kNone) return;
  // The state is cleared while the resource mutex is still held. In the other order, a new holder
  // could set -1 in between and this late 0 would mark its resource free.
  m_manager.setLockState(m_resource, 0);
  m_lock.release();
}

ResourceManager::~ResourceManager() = default;

const ResourceManager::Predicate& ResourceManager::acceptAll() {
  static const Predicate all = [](ResourcePtr) { return true; };
  return all;
}

void ResourceManager::setLockState(const ResourcePtr& resource, std::int32_t state) {
  progressive_mutex::scoped_lock lock(m_mutex);
  lock.lockUnique();
  m_lock_states[resource] = state;
  for (SoleResource& sole : m_sole) {
    const std::type_info* type = sole.m_type.load(std::memory_order_relaxed);
    if (type != nullptr && *type == *resource.m_type && sole.m_ptr.load(std::memory_order_relaxed) == resource.m_ptr) {
      sole.m_state.store(state, std::memory_order_release);
    }
  }
}

void ResourceManager::add(ResourcePtr resource) {
  progressive_mutex::scoped_lock lock(m_mutex);
  lock.lockUnique();
  if (m_resource_mutexes.count(resource)) return;
  // Held by pointer so that references given out by getResourceMutex stay valid when the map
  // rehashes.
  m_resource_mutexes.emplace(resource, std::make_unique<progressive_mutex>());
  std::vector<ResourcePtr>& list = m_by_type[std::type_index(*resource.m_type)];
  list.push_back(resource);
  for (SoleResource& sole : m_sole) {
    const std::type_info* type = sole.m_type.load(std::memory_order_relaxed);
    if (type == nullptr) {
      // A second resource of a type passes that type's own slot and goes on to the first empty
      // one; without this test it would claim that slot as if it were the only one.
      if (list.size() != 1) break;
      // The pointer before the type: a reader that finds the type finds it.
      sole.m_state.store(0, std::memory_order_relaxed);
      sole.m_ptr.store(resource.m_ptr, std::memory_order_relaxed);
      sole.m_type.store(resource.m_type, std::memory_order_release);
      break;
    }
    // A second resource of the type: choosing is the selection's.
    if (*type == *resource.m_type) sole.m_ptr.store(nullptr, std::memory_order_release);
  }
}

// Null means only that the selection must decide, not that the type is missing. Slots fill in
// order, so the first empty one ends the search.
void* ResourceManager::freeSoleResource(const std::type_info& type) const noexcept {
  for (const SoleResource& sole : m_sole) {
    const std::type_info* found = sole.m_type.load(std::memory_order_acquire);
    if (found == nullptr) return nullptr;
    if (found != &type) continue;
    if (sole.m_state.load(std::memory_order_acquire) != 0) return nullptr;
    return sole.m_ptr.load(std::memory_order_acquire);
  }
  return nullptr;
}

std::unique_ptr<ResourceHandle> ResourceManager::selectUnique(const std::type_info& type,
                                                              const Predicate& predicate, bool throwIfNone) {
  // Each pass looks the list up again, since resources and lock states may change while the
  // manager mutex is let go.
  for (;;) {
    progressive_mutex::scoped_lock lock(m_mutex);
    lock.lockUnique();
    const auto list = m_by_type.find(std::type_index(type));
    if (list == m_by_type.end() || list->second.empty()) {
      if (throwIfNone) throwNoMatch(type);
      return nullptr;
    }
    const std::vector<ResourcePtr>& resources = list->second;
    const auto n = static_cast<std::uint32_t>(resources.size());
    std::uint32_t i = static_cast<std::uint32_t>(std::rand()) % n;
    std::uint32_t step = n;
    const std::uint32_t half = n / 2;
    std::unordered_set<std::uint32_t> visited;
    std::uint32_t locked_matches = 0;
    const ResourcePtr* chosen = nullptr;
    while (visited.size() < n && !chosen) {
      if (visited.insert(i).second) {
        const ResourcePtr& candidate = resources[i];
        // Runs with the manager mutex held, for each candidate tried.
        if (predicate(candidate)) {
          const auto state = m_lock_states.find(candidate);
          if (state == m_lock_states.end()) {
            chosen = &candidate;
            break;
          }
          // Tells "all matches are held", which is worth another pass, from "nothing matches",
          // which ends the search.
          ++locked_matches;
          if (state->second == 0) {
            chosen = &candidate;
            break;
          }
        }
      }
      if (step <= 1) {
        if (++i == n) i = 0;
      } else {
        // With n = 8, i = 3 and a random remainder of 6, the next index is (6 + 1 + 3) % 8 = 2.
        // Random steps may land on visited indexes; once half are visited, step 1 walks through
        // the rest, so the loop ends.
        i = (static_cast<std::uint32_t>(std::rand()) % step + 1 + i) % n;
        if (visited.size() >= half) step = 1;
      }
    }
    if (chosen) {
      // Copied because chosen points into the type's vector, which an add may reallocate once the
      // mutex is released. Another thread may also take the resource in that gap; lockResource
      // then waits for it rather than choosing another.
      const ResourcePtr resource = *chosen;
      lock.release();
      return lockResource(resource);
    }
    if (locked_matches == 0) {
      if (throwIfNone) throwNoMatch(type);
      return nullptr;
    }
    // Every match is held: let the holders go on, then look again.
    lock.release();
    std::this_thread::yield();
  }
}

progressive_mutex& ResourceManager::getResourceMutex(ResourcePtr resource) {
  progressive_mutex::scoped_lock lock(m_mutex);
  lock.lock();
  auto found = m_resource_mutexes.find(resource);
  if (found != m_resource_mutexes.end()) return *found->second;
  // Climbing gives up the shared hold: another thread may have inserted it.
  lock.lockUnique();
  // Looks the key up again and creates a mutex only if the slot is still empty, so racing callers
  // get the same one.
  auto& slot = m_resource_mutexes[resource];
  if (!slot) slot = std::make_unique<progressive_mutex>();
  return *slot;
}

std::unique_ptr<ResourceHandle> ResourceManager::lockResource(ResourcePtr resource) {
  auto handle = std::make_unique<ResourceHandle>(*this, resource, getResourceMutex(resource));
  // The mutex is taken before the state becomes -1, so only the actual holder writes that mark. If
  // marking throws, the handle's destructor lets the mutex go.
  handle->m_lock.lockUnique();
  setLockState(resource, -1);
  return handle;
}

}  // namespace kvl
