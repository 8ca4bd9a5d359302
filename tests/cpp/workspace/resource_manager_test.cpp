// The resource manager: registration, selection among matches, and waiting
// for a held resource.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "core/utils/Exception.hpp"
#include "support/Threads.hpp"
#include "support/throws.hpp"
#include "workspace/ResourceManager.hpp"

namespace kvl {
namespace {

using test::messageOf;

// Resources are told apart by address. The id is read back only in the thread test, as an index
// into its counters.
struct Factory {
  int id = 0;
};
struct Other {};

TEST(ResourceManager, ASingleResourceIsFoundAndRegisteringTwiceKeepsOne) {
  ResourceManager manager;
  Factory factory{7};
  manager.add(factory);
  manager.add(factory);
  // select returns a plain reference and leaves the resource free afterwards; otherwise the second
  // round would wait for ever.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(&manager.select<Factory>(), &factory);
  EXPECT_EQ(manager.trySelect<Factory>(), &factory);

  // One entry: holding it leaves nothing else to choose.
  std::atomic<bool> got{false};
  test::runThreads(1, [&](std::size_t) {
    auto held = manager.lockResource(ResourcePtr::of(factory));
    std::thread waiter([&] {
      manager.select<Factory>();
      got = true;
    });
    // The pause gives the waiter time to reach select. If it starts late the check below still
    // passes, so a slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got.load());
    // This has to come before the join, since the waiter cannot finish while the handle is held.
    held.reset();
    waiter.join();
  });
  EXPECT_TRUE(got.load());
}

TEST(ResourceManager, NothingOfTheTypeOrNothingMatchingRaisesOrGivesNull) {
  ResourceManager manager;
  Factory factory;
  manager.add(factory);
  EXPECT_EQ(manager.trySelect<Other>(), nullptr);
  EXPECT_EQ(messageOf<InternalException>([&] { manager.select<Other>(); }),
            "Match criteria did not match any available resource for type: kvl::(anonymous namespace)::Other\n");
  // With a predicate that refuses everything, the last argument of selectUnique decides between a
  // null handle and an exception.
  const auto none = [](ResourcePtr) { return false; };
  EXPECT_EQ(manager.selectUnique(typeid(Factory), none, false), nullptr);
  EXPECT_EQ(messageOf<InternalException>([&] { manager.selectUnique(typeid(Factory), none, true); }),
            "Match criteria did not match any available resource for type: kvl::(anonymous namespace)::Factory\n");
  // Same address, another type: another resource.
  EXPECT_FALSE(ResourcePtr::of(factory) == (ResourcePtr{&typeid(Other), &factory}));
}

TEST(ResourceManager, TheFreeMatchIsChosenAndWithAllHeldTheCallerWaits) {
  ResourceManager manager;
  Factory factories[2] = {{0}, {1}};
  for (auto& f : factories) manager.add(f);
  const auto any = [](ResourcePtr) { return true; };

  auto first = manager.selectUnique(typeid(Factory), any, true);
  const void* held = first->getResource().m_ptr;
  // Whatever the random start, the other one comes back while the first is held.
  for (int i = 0; i < 20; ++i) {
    // The handle ends with each round, so the second resource is free again for the next one.
    auto second = manager.selectUnique(typeid(Factory), any, true);
    EXPECT_NE(second->getResource().m_ptr, held);
  }

  std::atomic<const void*> got{nullptr};
  test::runThreads(1, [&](std::size_t) {
    auto second = manager.selectUnique(typeid(Factory), any, true);
    std::thread waiter([&] { got = manager.selectUnique(typeid(Factory), any, true)->getResource().m_ptr; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(got.load(), nullptr);
    // The pointer is copied now because the handle is gone after the reset. As the outer handle
    // still holds the other resource, the waiter can get only this one.
    const void* released = second->getResource().m_ptr;
    second.reset();
    waiter.join();
    EXPECT_EQ(got.load(), released);
  });
}

TEST(ResourceManager, ASecondResourceOfATypeSelectedAloneBeforeIsChosenWhileTheFirstIsHeld) {
  ResourceManager manager;
  Factory first{0};
  Factory second{1};
  manager.add(first);
  // This selection happens while there is one candidate. Whatever the manager keeps from it must
  // not hide the resource added next.
  EXPECT_EQ(&manager.select<Factory>(), &first);
  manager.add(second);
  {
    auto held = manager.lockResource(ResourcePtr::of(first));
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(&manager.select<Factory>(), &second);
      EXPECT_EQ(manager.trySelect<Factory>(), &second);
    }
  }
  // Both free again: either may come back, and both do over enough tries.
  std::set<Factory*> seen;
  // The loop stops as soon as both were seen. If each came up half the time, 200 tries would miss
  // one with a chance of 2 to the power of -199.
  for (int i = 0; i < 200 && seen.size() < 2; ++i) seen.insert(&manager.select<Factory>());
  EXPECT_EQ(seen.size(), 2u);
}

TEST(ResourceManager, ThreadsSharingResourcesNeverHoldOneTwice) {
  ResourceManager manager;
  Factory factories[3];
  std::atomic<int> holders[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    factories[i].id = i;
    manager.add(factories[i]);
  }
  const auto any = [](ResourcePtr) { return true; };
  std::atomic<bool> overlap{false};
  test::runThreads(6, [&](std::size_t) {
    for (int round = 0; round < 300; ++round) {
      auto handle = manager.selectUnique(typeid(Factory), any, true);
      const int id = static_cast<Factory*>(handle->getResource().m_ptr)->id;
      // fetch_add returns the count before the addition, so anything but 0 means another thread is
      // inside with the same resource.
      if (holders[id].fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      // The count goes down while the handle is still held. After its release, the next holder
      // could read the old 1 and report an overlap that never was.
      holders[id].fetch_sub(1);
    }
  });
  EXPECT_FALSE(overlap.load());
}

}  // namespace
}  // namespace kvl
