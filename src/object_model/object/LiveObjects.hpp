// LiveObjects<T>: the memo objects of one kind (Object, ImmutableObject)
// alive in the process, known by the stored object they stand for (fixture,
// address), so that a member release counts down through an object held in
// memory instead of opening one more. The collector knows each one by its
// record's handle (the key that commits name) and hands the object itself
// to the row's operations (GC0::registerObject's owner): no table by handle.
// The groups also stand for the collector's index by record
// (GC0_Ops::forEachOfRecord): the collector keeps none of its own for them.
//
// Several in-memory objects may stand for one stored object (getattr_as
// gives a second one of another type, a no-cache load a new one). They form
// a group, and three things follow:
//   - find gives any member;
//   - each member maps the record through a handle of its own, and a write
//     at the writer's state copies a page version that another lock holds:
//     a read mapping taken before another member's write keeps the old
//     bytes (the header's reference counts included, which the collector
//     reads). An Object's record (ObjectRecord) maps itself anew whenever
//     the prefix's mapping generation moved, which covers this and more (a
//     mapping a commit or an atomic section's step left on a page version
//     that later writes no longer go to). An ImmutableObject maps its
//     record plainly, so for it the group counts writes: a member calls
//     wrote() before it writes its header, or after it dropped its mappings
//     (a commit, a cancelled section), and outdated() before it reads the
//     header, mapping anew when that says so. outdated() must not be asked
//     while the member's own record operation is running: only between
//     them, so that no mapping goes under a running operation;
//   - the last member to go decides on the stored object: a member that
//     goes while others stay drops nothing, and its collector entry (an
//     earlier commit may have listed the stored object as unreferenced)
//     passes to one of the others, so a crash after the next commit still
//     finds the entry.
//
// T keeps a LiveLink named m_link and befriends LiveObjects<T>, which calls
// its hasRefs, invalidate, detach, getUniqueAddress and dropLetGo.
// Thread safety: none. The tables are process-wide; every call holds the
// API lock (and the GIL).
#pragma once

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "core/memory/cache/PageHashMap.hpp"
#include "core/memory/address/swine_ptr.hpp"
#include "object_model/object/LiveLink.hpp"
#include "object_model/value/StorageClass.hpp"
#include "workspace/Fixture.hpp"
#include "workspace/GC0.hpp"

namespace kvl::object_model {

template <typename T>
class LiveObjects {
public:
  // The object enters under (fixture, address), and with the prefix's
  // collector under `handle` (row opIndex; isNew: it joins the open atomic
  // section's frame). An object enters once.
  static void enter(T& object, Fixture& fixture, std::uint64_t address, void* handle, std::uint32_t opIndex,
                    bool isNew) {
    LiveLink& link = object.m_link;
    assert(!link.isEntered() && !link.isRegistered());
    FixtureGroups* groups = nullptr;
    LiveGroup& group = state().groupAt(fixture, address, groups);
    group.add(&object);
    link.m_fixture = &fixture;
    link.m_groups = groups;
    link.m_address = address;
    link.m_group = &group;
    link.m_seen = group.writes;
    GC0* gc0 = fixture.getGC0();
    if (gc0 == nullptr) return;
    gc0->registerObject(handle, opIndex, isNew, address, &object);
    link.m_handle = handle;
  }

  // The object leaves. The last of its group goes through the collector,
  // which drops the stored object when nothing refers to it (unless
  // noDrop); one that leaves others behind hands its collector entry over.
  // Nothing is told to a collector whose prefix is closed or released.
  static void leave(T& object, const weak_swine_ptr<Fixture>& weakFixture, bool noDrop) {
    LiveLink& link = object.m_link;
    T* heir = leaveGroup(object);
    void* handle = std::exchange(link.m_handle, nullptr);
    if (handle == nullptr) return;
    const swine_ptr<Fixture> held = weakFixture.lock();
    Fixture* fixture = held.get();
    if (fixture == nullptr || fixture->isClosed()) return;
    GC0* gc0 = fixture->getGC0();
    if (gc0 == nullptr) return;
    if (heir != nullptr && heir->m_link.isRegistered()) [[unlikely]] {
      gc0->handOver(handle, heir->m_link.m_handle);
      gc0->remove(handle, true);
      return;
    }
    gc0->remove(handle, noDrop);
  }

  // The table forgets the object; its collector is not told (it let the
  // object go itself, or a cancelled section took the record back).
  static void forget(T& object) noexcept {
    leaveGroup(object);
    object.m_link.m_handle = nullptr;
  }

  // An object alive for the stored object at (fixture, address), or null.
  static T* find(const Fixture& fixture, std::uint64_t address) {
    const LiveGroup* group = state().findGroup(fixture, address);
    return group == nullptr ? nullptr : static_cast<T*>(group->front());
  }
  // Whether another in-memory object stands for the same stored object.
  static bool isShared(const T& object) {
    const LiveGroup* group = object.m_link.m_group;
    return group != nullptr && group->size() > 1;
  }
  // The collector's row of T (both kinds of memo object are of storage
  // class OBJECT_REF): its operations take the object (enter registers it
  // as the owner of its handle); a drop takes the object out of the table,
  // then T::dropLetGo deletes the stored object. dropByAddress is T's own.
  static GC0_Ops collectorOps(void (*dropByAddress)(swine_ptr<Fixture>& fixture, std::uint64_t address)) {
    GC0_Ops ops;
    ops.hasRefs = [](const void* p) { return static_cast<const T*>(p)->hasRefs(); };
    ops.invalidate = [](void* p) { static_cast<T*>(p)->invalidate(); };
    ops.drop = [](void* p) {
      T& object = *static_cast<T*>(p);
      forget(object);
      object.dropLetGo();
    };
    ops.detach = [](void* p) { static_cast<T*>(p)->detach(); };
    ops.commit = ops.detach;
    ops.getTypedAddress = [](const void* p) {
      return std::pair<std::uint64_t, std::uint8_t>(static_cast<const T*>(p)->getUniqueAddress(),
                                                    toInt(StorageClass::OBJECT_REF));
    };
    ops.dropByAddress = dropByAddress;
    // The groups are the collector's index of T's instances by record.
    ops.forEachOfRecord = [](const Fixture& fixture, std::uint64_t address, void (*visit)(void*, void*),
                             void* context) {
      const LiveGroup* group = state().findGroup(fixture, address);
      if (group == nullptr) return;
      const auto visitMember = [&](void* member) {
        if (void* handle = static_cast<T*>(member)->m_link.m_handle) visit(handle, context);
      };
      visitMember(group->front());
      for (void* member : group->others) visitMember(member);
    };
    return ops;
  }

private:
  // Entering and leaving run at every load and release of an object, so
  // the tables are open-addressing maps (no heap node per entry): the
  // fixtures' tables by fixture, each fixture's groups by address (its table
  // goes with its last group). A group lives in a
  // pool whose storage never moves, as links point at it; a free group is
  // reused.
  static std::uint64_t pointerKey(const void* pointer) noexcept {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
  }
  struct FixtureGroups {
    PageHashMap<LiveGroup*> byAddress;
  };
  struct State {
    PageHashMap<std::unique_ptr<FixtureGroups>> fixtures;
    std::deque<LiveGroup> pool;
    std::vector<LiveGroup*> freeGroups;
    // The fixture entered last and its table (null when it has none): a
    // walk loads objects of one prefix after another, so entering mostly
    // skips the table of fixtures. Forgotten with the table it names.
    const Fixture* lastFixture = nullptr;
    FixtureGroups* lastGroups = nullptr;

    FixtureGroups* groupsOf(const Fixture& fixture) noexcept {
      if (&fixture == lastFixture) return lastGroups;
      const auto it = fixtures.find(pointerKey(&fixture));
      FixtureGroups* groups = it == fixtures.end() ? nullptr : it->second.get();
      if (groups != nullptr) {
        lastFixture = &fixture;
        lastGroups = groups;
      }
      return groups;
    }
    const LiveGroup* findGroup(const Fixture& fixture, std::uint64_t address) noexcept {
      FixtureGroups* groups = groupsOf(fixture);
      if (groups == nullptr) return nullptr;
      const auto it = groups->byAddress.find(address);
      return it == groups->byAddress.end() ? nullptr : it->second;
    }
    // The group of (fixture, address), made when absent; `table` is the
    // fixture's table of groups.
    LiveGroup& groupAt(const Fixture& fixture, std::uint64_t address, FixtureGroups*& table) {
      FixtureGroups* groups = groupsOf(fixture);
      if (groups == nullptr) [[unlikely]] groups = addTable(fixture);
      table = groups;
      // One probe for a new group as for a present one: the slot is taken
      // first (no other change of the table until it is filled).
      LiveGroup*& slot = groups->byAddress[address];
      if (slot != nullptr) return *slot;
      if (freeGroups.empty()) [[unlikely]] {
        slot = newGroup(*groups, address);
      } else {
        slot = freeGroups.back();
        freeGroups.pop_back();
      }
      return *slot;
    }
    // The rare steps of entering and leaving (a fixture's first or last
    // group, a group new to the pool) are out of line: every load and
    // release runs the common ones, and their code alone should come into
    // the instruction cache.
    [[gnu::noinline]] FixtureGroups* addTable(const Fixture& fixture) {
      auto made = std::make_unique<FixtureGroups>();
      FixtureGroups* groups = made.get();
      fixtures[pointerKey(&fixture)] = std::move(made);
      lastFixture = &fixture;
      lastGroups = groups;
      return groups;
    }
    // A group from the pool's end, for the slot of `address` just taken.
    [[gnu::noinline]] LiveGroup* newGroup(FixtureGroups& groups, std::uint64_t address) {
      // Room for every group to come back (leaving never allocates), grown
      // by doubling: reserve() alone allocates the exact count, a new block
      // for each new group. An allocation that fails leaves no empty slot
      // behind.
      try {
        if (freeGroups.capacity() < pool.size() + 1) freeGroups.reserve(2 * (pool.size() + 1));
        return &pool.emplace_back();
      } catch (...) {
        groups.byAddress.eraseAt(groups.byAddress.find(address));
        throw;
      }
    }
    // The empty group of (fixture, address) goes back to the pool; `groups`
    // is the fixture's table.
    void dropGroup(const Fixture* fixture, FixtureGroups* groups, std::uint64_t address) noexcept {
      assert(groupsOf(*fixture) == groups);
      PageHashMap<LiveGroup*>& byAddress = groups->byAddress;
      const auto it = byAddress.find(address);
      assert(it != byAddress.end() && it->second->size() == 0);
      LiveGroup* group = it->second;
      group->writes = 0;
      byAddress.eraseAt(it);
      if (byAddress.empty()) [[unlikely]] dropTable(fixture, groups);
      // Never allocates: the free list has room for every group of the pool.
      freeGroups.push_back(group);
    }
    // The fixture's table goes with its last group.
    [[gnu::noinline]] void dropTable(const Fixture* fixture, FixtureGroups* groups) noexcept {
      if (lastGroups == groups) {
        lastFixture = nullptr;
        lastGroups = nullptr;
      }
      fixtures.eraseAt(fixtures.find(pointerKey(fixture)));
    }
  };
  // A plain static rather than a function's: every load and release asks
  // for it, and a function's static is guarded at each call. Objects come
  // and go only once the module is loaded, after this is made.
  static inline State s_state;
  static State& state() noexcept { return s_state; }
  // Leaves the group (gone with its last member); another member, if any.
  static T* leaveGroup(T& object) noexcept {
    LiveLink& link = object.m_link;
    LiveGroup* group = std::exchange(link.m_group, nullptr);
    auto* groups = static_cast<FixtureGroups*>(std::exchange(link.m_groups, nullptr));
    if (group == nullptr) return nullptr;
    // Mostly the object stands alone for its stored object.
    if (group->first == &object && group->others.empty()) [[likely]] {
      group->first = nullptr;
    } else {
      group->remove(&object);
      if (group->size() != 0) return static_cast<T*>(group->front());
    }
    state().dropGroup(link.m_fixture, groups, link.m_address);
    return nullptr;
  }
};

}  // namespace kvl::object_model
