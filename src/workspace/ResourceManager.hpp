// ResourceManager: the typed registry of one fixture's object-model
// singletons (class factory, enum factory, tag index, ...). The fixture owns
// the objects (through DependencyHolders); the manager only indexes them by
// type and address, hands them out and serialises access to each one.
//
// Several resources of one type may be registered. A selection takes a
// predicate and, among the matching resources, picks a free one starting at
// a random index (rand(), never seeded here) and stepping at random until
// half of them were tried, then linearly; when every match is held by a
// handle it retries until one is let go. Registering the same (type,
// address) twice keeps one entry. Resources are never unregistered and never
// freed by the manager.
//
// Errors: no resource of the type, or none that matches, raises
// InternalException "Match criteria did not match any available resource
// for type: <demangled type name>" when the caller asked to raise; else the
// result is null.
//
// A type registered once has nothing to choose from: select() and
// trySelect() hand it out from a small table of such types without the
// selection's locks, unless a handle holds it (then the selection waits as
// before). Every memo object loaded and every reference read asks for its
// fixture's class factory this way.
//
// Thread safety: every call may come from any thread. The manager mutex
// guards the maps; a resource's own mutex is never awaited while the
// manager mutex is held (order: resource mutex, then manager mutex). The
// table of types registered once is written under the manager mutex and
// read without it (atomics).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "core/utils/ProgressiveMutex.hpp"

namespace kvl {

struct ResourcePtr {
  const std::type_info* m_type = nullptr;
  void* m_ptr = nullptr;

  template <typename T>
  static ResourcePtr of(T& object) noexcept {
    return ResourcePtr{&typeid(T), static_cast<void*>(&object)};
  }
  bool operator==(const ResourcePtr& other) const noexcept {
    return *m_type == *other.m_type && m_ptr == other.m_ptr;
  }
};

// The type's hash plus the FNV-1a 64-bit hash of the pointer's 8 bytes,
// least significant first.
struct ResourcePtrHash {
  std::size_t operator()(const ResourcePtr& resource) const noexcept;
};

// What keeps a fixture's singleton alive: the fixture holds these in
// creation order and drops them when it goes.
class DependencyHolder {
public:
  virtual ~DependencyHolder();
};

template <typename T>
class DependencyWrapper final : public DependencyHolder {
public:
  explicit DependencyWrapper(std::shared_ptr<T> object) : m_object(std::move(object)) {}
  T& get() const noexcept { return *m_object; }
  const std::shared_ptr<T>& getShared() const noexcept { return m_object; }

private:
  std::shared_ptr<T> m_object;
};

class ResourceManager;

// A selected resource, held exclusively until the handle is released.
class ResourceHandle {
public:
  ResourceHandle(ResourceManager& manager, ResourcePtr resource, progressive_mutex& mutex);
  ResourceHandle(const ResourceHandle&) = delete;
  ResourceHandle& operator=(const ResourceHandle&) = delete;
  ~ResourceHandle() { unlock(); }

  const ResourcePtr& getResource() const noexcept { return m_resource; }
  // Lets the resource go; later calls do nothing.
  void unlock();

private:
  friend class ResourceManager;
  ResourceManager& m_manager;
  ResourcePtr m_resource;
  progressive_mutex::scoped_lock m_lock;
};

class ResourceManager {
public:
  using Predicate = std::function<bool(ResourcePtr)>;

  ResourceManager() = default;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;
  virtual ~ResourceManager();

  void add(ResourcePtr resource);
  template <typename T>
  void add(T& object) {
    add(ResourcePtr::of(object));
  }

  // Null when nothing matches and throwIfNone is false.
  std::unique_ptr<ResourceHandle> selectUnique(const std::type_info& type, const Predicate& predicate,
                                               bool throwIfNone);

  // The resource of type T, waited for while held, returned unlocked.
  template <typename T>
  T& select() {
    if (void* sole = freeSoleResource(typeid(T))) return *static_cast<T*>(sole);
    return *static_cast<T*>(selectUnique(typeid(T), acceptAll(), true)->getResource().m_ptr);
  }
  // The same; null when no resource of type T is registered.
  template <typename T>
  T* trySelect() {
    if (void* sole = freeSoleResource(typeid(T))) return static_cast<T*>(sole);
    auto handle = selectUnique(typeid(T), acceptAll(), false);
    return handle ? static_cast<T*>(handle->getResource().m_ptr) : nullptr;
  }

  // The resource's own mutex, created when missing.
  progressive_mutex& getResourceMutex(ResourcePtr resource);
  // Waits until the resource is free and holds it.
  std::unique_ptr<ResourceHandle> lockResource(ResourcePtr resource);

private:
  friend class ResourceHandle;
  static const Predicate& acceptAll();
  void setLockState(const ResourcePtr& resource, std::int32_t state);
  // The one resource of the type when it is the only one registered and no
  // handle holds it; else null (the selection decides).
  void* freeSoleResource(const std::type_info& type) const noexcept;

  // A type with one resource: its pointer (null once a second one of the
  // type is registered) and its lock state. Slots fill in order and are
  // never reused; a type found in none takes the selection's way. Types
  // are compared by address only: a type_info seen under another address
  // takes the selection's way too.
  struct SoleResource {
    std::atomic<const std::type_info*> m_type{nullptr};
    std::atomic<void*> m_ptr{nullptr};
    std::atomic<std::int32_t> m_state{0};
  };
  std::array<SoleResource, 8> m_sole;

  progressive_mutex m_mutex;
  std::unordered_map<std::type_index, std::vector<ResourcePtr>> m_by_type;
  std::unordered_map<ResourcePtr, std::unique_ptr<progressive_mutex>, ResourcePtrHash> m_resource_mutexes;
  // Absent or 0: free; -1: held by a handle.
  std::unordered_map<ResourcePtr, std::int32_t, ResourcePtrHash> m_lock_states;
};

}  // namespace kvl
