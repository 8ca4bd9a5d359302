// The shared object ring and the per-fixture object cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "core/memory/alloc/Memspace.hpp"
#include "core/utils/Exception.hpp"
#include "support/RecordWorkload.hpp"
#include "core/vspace/SharedObjectRing.hpp"
#include "core/vspace/VObjectCache.hpp"

namespace kvl {
namespace {

// A cached engine object: counts its hooks, may run an action from its
// commit hook.
struct Cached {
  Cached(std::uint64_t address, int id) : m_address(address), m_id(id) {}
  std::uint64_t getAddress() const { return m_address; }
  void commit() {
    ++m_commits;
    if (m_on_commit) m_on_commit();
  }
  void detach() { ++m_detaches; }

  std::uint64_t m_address;
  int m_id;
  int m_commits = 0;
  int m_detaches = 0;
  std::function<void()> m_on_commit;
};

class CacheTest : public ::testing::Test {
protected:
  std::shared_ptr<Cached> pull(std::uint64_t address, bool detachable = true) {
    return m_cache.pull<Cached>(detachable, address, ++m_built);
  }

  Memspace m_memspace;
  SharedObjectRing m_ring{16};
  VObjectCache m_cache{m_memspace, m_ring};
  int m_built = 0;
};

TEST(SharedObjectRing, SlotsAreAQuarterMoreAndEvictionTakesTheOldestPins) {
  EXPECT_EQ(SharedObjectRing().getSlotCount(), 20480u);
  EXPECT_EQ(SharedObjectRing().getCapacity(), 16384u);

  SharedObjectRing ring(8);  // 10 slots
  std::vector<std::weak_ptr<void>> pins;
  for (int i = 0; i < 8; ++i) {
    auto object = std::make_shared<int>(i);
    pins.push_back(object);
    EXPECT_EQ(ring.add(object), static_cast<std::uint32_t>(i));
  }
  EXPECT_TRUE(ring.isFull());
  ring.evict(3);
  EXPECT_EQ(ring.size(), 5u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(pins[i].expired(), i < 3) << i;
  // The cursor went past the released slots: new pins fill the spare slots
  // 8 and 9 first, then the freed ones.
  EXPECT_EQ(ring.add(std::make_shared<int>(8)), 8u);
  EXPECT_EQ(ring.add(std::make_shared<int>(9)), 9u);
  EXPECT_EQ(ring.add(std::make_shared<int>(10)), 0u);

  ring.remove(4);
  ring.remove(4);  // an empty slot is left alone
  EXPECT_EQ(ring.size(), 7u);
  ring.remove(5, pins[3].lock().get());  // slot 5 pins another object: kept
  EXPECT_FALSE(pins[5].expired());
  ring.evict(100);  // asks for more than there are: all go, the walk ends
  EXPECT_EQ(ring.size(), 0u);
  for (auto& pin : pins) EXPECT_TRUE(pin.expired());
  EXPECT_THROW(SharedObjectRing ring0(0), InternalException);
}

// The ring builds its slots on first use. Against a model ring whose slots
// all exist from the start, random adds, removes, evictions (which walk the
// cursor past the built slots while the ring is young) and clears must give
// the same slots, the same pins in every slot and release the same objects.
TEST(SharedObjectRing, SlotsBuiltOnFirstUseMatchARingBuiltWhole) {
  struct Model {
    explicit Model(std::uint32_t capacity) : slots(capacity + capacity / 4) {}
    std::uint32_t next(std::uint32_t slot) const { return slot + 1 == slots.size() ? 0 : slot + 1; }
    std::uint32_t add(std::shared_ptr<void> object) {
      std::uint32_t slot = cursor;
      while (slots[slot]) slot = next(slot);
      slots[slot] = std::move(object);
      cursor = next(slot);
      ++count;
      return slot;
    }
    void evict(std::uint32_t n) {
      for (std::size_t examined = 0; n > 0 && count > 0 && examined < slots.size(); ++examined) {
        if (slots[cursor]) {
          slots[cursor].reset();
          --count;
          --n;
        }
        cursor = next(cursor);
      }
    }
    std::vector<std::shared_ptr<void>> slots;
    std::uint32_t cursor = 0;
    std::uint32_t count = 0;
  };

  std::mt19937 rng(7);
  auto pick = [&](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t capacity = 1 + pick(40);
    SharedObjectRing ring(capacity);
    Model model(capacity);
    std::vector<std::weak_ptr<void>> objects;
    for (int step = 0, steps = static_cast<int>(pick(200)); step < steps; ++step) {
      const std::uint32_t op = pick(16);
      if (op < 8) {
        if (ring.isFull()) {
          const std::uint32_t n = 1 + pick(capacity);
          ring.evict(n);
          model.evict(n);
        }
        auto object = std::make_shared<int>(step);
        objects.push_back(object);
        ASSERT_EQ(model.add(object), ring.add(object)) << "round " << round << " step " << step;
      } else if (op < 11) {
        const std::uint32_t slot = pick(ring.getSlotCount() + 2);  // some past the last slot
        ring.remove(slot);
        if (slot < model.slots.size() && model.slots[slot]) {
          model.slots[slot].reset();
          --model.count;
        }
      } else if (op < 13) {
        const std::uint32_t slot = pick(ring.getSlotCount());
        const void* object = objects.empty() ? nullptr : objects[pick(objects.size())].lock().get();
        ring.remove(slot, object);
        if (model.slots[slot] && model.slots[slot].get() == object) {
          model.slots[slot].reset();
          --model.count;
        }
      } else if (op < 15) {
        const std::uint32_t n = pick(capacity + 3);
        ring.evict(n);
        model.evict(n);
      } else {
        ring.clear();
        for (auto& slot : model.slots) slot.reset();
        model.count = 0;
        model.cursor = 0;
      }
      ASSERT_EQ(model.count, ring.size());
      ASSERT_EQ(model.slots.size(), ring.getSlotCount());
      for (std::uint32_t slot = 0; slot < model.slots.size(); ++slot) {
        ASSERT_EQ(model.slots[slot], ring.at(slot)) << "round " << round << " step " << step << " slot " << slot;
      }
      EXPECT_THROW(ring.at(ring.getSlotCount()), std::out_of_range);
    }
    // Every object the model let go of is gone: the ring held no other pin.
    for (auto& object : objects) {
      const bool in_model = std::any_of(model.slots.begin(), model.slots.end(),
                                        [&](const auto& pin) { return pin && pin == object.lock(); });
      ASSERT_EQ(in_model, !object.expired());
    }
  }
}

TEST_F(CacheTest, APullIntoAFullRingFirstEvictsAQuarterPlusOne) {
  std::vector<std::weak_ptr<Cached>> built;
  for (std::uint64_t a = 0; a < 16; ++a) built.push_back(pull(a));
  EXPECT_TRUE(m_ring.isFull());
  auto newest = pull(100);
  EXPECT_EQ(m_ring.size(), 16u - 5u + 1u);
  for (std::size_t i = 0; i < built.size(); ++i) EXPECT_EQ(built[i].expired(), i < 5) << i;

  // Held only by its evicted pin: gone, and asking again builds a new one.
  EXPECT_EQ(m_cache.tryFind<Cached>(0), nullptr);
  const int before = m_built;
  auto rebuilt = m_cache.findOrPull<Cached>(0, true, std::uint64_t{0}, 999);
  EXPECT_EQ(rebuilt->m_id, 999);
  EXPECT_EQ(m_built, before);
  // A live one comes back as itself.
  EXPECT_EQ(m_cache.findOrPull<Cached>(100, true, std::uint64_t{100}, 1000), newest);
  EXPECT_EQ(m_cache.tryFind<Cached>(7), built[7].lock());
}

TEST(VObjectCacheDefaults, TheDefaultRingEvicts4097PinsWhenFull) {
  Memspace memspace;
  SharedObjectRing ring;
  VObjectCache cache(memspace, ring);
  for (std::uint64_t a = 0; a < 16384; ++a) cache.pull<Cached>(false, a, 0);
  EXPECT_TRUE(ring.isFull());
  cache.pull<Cached>(false, std::uint64_t{1} << 40, 0);
  EXPECT_EQ(ring.size(), 16384u - 4097u + 1u);
}

TEST_F(CacheTest, ARefreshForgetsObjectsWithoutADetachHookAndDetachesTheOthers) {
  auto kept = pull(1, true);
  auto forgotten = pull(2, false);
  m_cache.commit();
  EXPECT_EQ(kept->m_commits, 1);
  EXPECT_EQ(forgotten->m_commits, 1);
  m_cache.detach();
  EXPECT_EQ(kept->m_detaches, 1);
  EXPECT_EQ(forgotten->m_detaches, 0);
  EXPECT_EQ(m_cache.tryFind<Cached>(1), kept);
  EXPECT_EQ(m_cache.tryFind<Cached>(2), nullptr);
  EXPECT_EQ(m_ring.size(), 1u);  // the forgotten one's pin went too
  const std::weak_ptr<Cached> watch = forgotten;
  forgotten.reset();
  EXPECT_TRUE(watch.expired());
  m_cache.erase(12345);  // absent: nothing happens
  EXPECT_EQ(m_cache.size(), 1u);
}

TEST_F(CacheTest, CancelledSectionsForgetWhatTheyPulledAndApprovedOnesHandItOut) {
  auto before = pull(1);
  m_cache.beginAtomic();
  EXPECT_EQ(before->m_commits, 1);
  auto outer = pull(2);
  m_cache.beginAtomic();
  auto inner = pull(3);
  EXPECT_EQ(m_cache.tryFind<Cached>(1), before);  // found inside: joins the frame
  m_cache.detach();
  m_cache.endAtomic();
  EXPECT_EQ(m_cache.getFrameCount(), 1u);
  EXPECT_EQ(m_cache.tryFind<Cached>(3), inner);
  m_cache.detach();
  m_cache.cancelAtomic();
  for (std::uint64_t a : {1, 2, 3}) EXPECT_EQ(m_cache.tryFind<Cached>(a), nullptr) << a;
  EXPECT_EQ(m_ring.size(), 0u);

  auto kept = pull(4);
  m_cache.beginAtomic();
  m_cache.endAtomic();
  m_cache.beginAtomic();
  m_cache.cancelAtomic();
  EXPECT_EQ(m_cache.tryFind<Cached>(4), kept);  // pulled before: not the section's
}

TEST_F(CacheTest, ErasingAnObjectWhosePinWasEvictedLeavesTheSlotsNewPinAlone) {
  auto held = pull(1);  // slot 0
  for (std::uint64_t a = 2; a <= 16; ++a) pull(a);
  pull(17);  // evicts slots 0 to 4 (held's pin among them)
  // The next pulls reach slot 0 again.
  std::vector<std::shared_ptr<Cached>> later;
  for (std::uint64_t a = 18; a < 40 && !m_ring.at(0); ++a) later.push_back(pull(a));
  const auto slot_owner = m_ring.at(0);
  ASSERT_TRUE(slot_owner);
  ASSERT_NE(slot_owner.get(), held.get());
  const std::uint32_t size = m_ring.size();
  m_cache.erase(1);
  EXPECT_EQ(m_ring.size(), size);
  EXPECT_EQ(m_ring.at(0), slot_owner);
  EXPECT_EQ(m_cache.tryFind<Cached>(1), nullptr);
}

TEST(VObjectCacheLife, ACacheThatGoesUnpinsItsObjectsAndLeavesOthersPinned) {
  Memspace memspace;
  SharedObjectRing ring(8);
  VObjectCache survivor(memspace, ring);
  auto other = survivor.pull<Cached>(true, std::uint64_t{1}, 1);
  std::weak_ptr<Cached> pinned_only;
  std::shared_ptr<Cached> held;
  {
    VObjectCache cache(memspace, ring);
    pinned_only = cache.pull<Cached>(true, std::uint64_t{2}, 2);
    held = cache.pull<Cached>(true, std::uint64_t{3}, 3);
    EXPECT_EQ(ring.size(), 3u);
  }
  EXPECT_TRUE(pinned_only.expired());
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(ring.size(), 1u);
  EXPECT_EQ(survivor.tryFind<Cached>(1), other);
}

TEST_F(CacheTest, AHookMayEraseOrPullEntriesDuringAWalk) {
  auto a = pull(1);
  auto b = pull(2);
  auto c = pull(3);
  a->m_on_commit = [&] {
    m_cache.erase(2);
    m_cache.erase(1);
    pull(50);
  };
  b->m_on_commit = [&] {
    m_cache.erase(1);
    m_cache.erase(3);
  };
  m_cache.commit();
  // Whatever the walk's order, nothing runs on an erased entry's object
  // after its erasure and the cache stays consistent.
  EXPECT_LE(a->m_commits + b->m_commits + c->m_commits, 3);
  EXPECT_EQ(m_cache.tryFind<Cached>(1), nullptr);
  EXPECT_LE(m_cache.size(), 2u);
}

// A model of the live entries: for each address, the object the cache must
// give back (while it lives), the hooks each object must have seen, and the
// frames of open sections. Eviction is left to the ring; the model follows it
// through its own weak references: an object not held by the test may go
// whenever its pin is evicted, and from then on the cache must not give it.
TEST(VObjectCacheModel, RandomSequencesKeepTheLiveEntriesOfTheModel) {
  const unsigned rounds = test::roundCount(40);
  for (unsigned round = 0; round < rounds; ++round) {
    std::mt19937_64 rng(round * 7919 + 17);
    const std::uint32_t capacity = std::uniform_int_distribution<std::uint32_t>(1, 24)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ", capacity " + std::to_string(capacity));
    Memspace memspace;
    SharedObjectRing ring(capacity);
    VObjectCache cache(memspace, ring);

    struct ModelEntry {
      std::weak_ptr<Cached> object;
      bool detachable;
    };
    std::map<std::uint64_t, ModelEntry> entries;
    std::vector<std::set<std::uint64_t>> frames;
    std::map<int, std::pair<int, int>> expected_hooks;  // id -> (commits, detaches)
    std::vector<std::weak_ptr<Cached>> all;
    std::vector<std::shared_ptr<Cached>> held;
    int next_id = 0;

    const auto note = [&](std::uint64_t address) {
      if (!frames.empty()) frames.back().insert(address);
    };
    const auto forget = [&](std::uint64_t address) { entries.erase(address); };
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

    for (int step = 0; step < 400; ++step) {
      const std::uint64_t address = pick(2 * capacity + 3);
      switch (pick(12)) {
        case 0:
        case 1:
        case 2: {  // pull
          const bool detachable = pick(2) == 0;
          auto object = cache.pull<Cached>(detachable, address, ++next_id);
          expected_hooks[next_id] = {0, 0};
          entries[address] = {object, detachable};
          all.push_back(object);
          note(address);
          if (pick(3) == 0) held.push_back(object);
          break;
        }
        case 3:
        case 4: {  // findOrPull
          const bool detachable = pick(2) == 0;
          const auto expected = entries.count(address) ? entries[address].object.lock() : nullptr;
          auto object = cache.findOrPull<Cached>(address, detachable, address, next_id + 1);
          if (expected) {
            ASSERT_EQ(object, expected);
          } else {
            ASSERT_EQ(object->m_id, ++next_id);
            expected_hooks[next_id] = {0, 0};
            entries[address] = {object, detachable};
            all.push_back(object);
          }
          note(address);
          if (pick(3) == 0) held.push_back(object);
          break;
        }
        case 5:  // erase
          cache.erase(address);
          forget(address);
          break;
        case 6:  // commit
          for (auto& [a, e] : entries) {
            if (auto o = e.object.lock()) ++expected_hooks[o->m_id].first;
          }
          cache.commit();
          break;
        case 7:  // detach (a refresh)
          for (auto it = entries.begin(); it != entries.end();) {
            auto o = it->second.object.lock();
            if (o && it->second.detachable) {
              ++expected_hooks[o->m_id].second;
              ++it;
            } else {
              it = entries.erase(it);
            }
          }
          cache.detach();
          break;
        case 8:  // begin a section
          if (frames.size() < 4) {
            for (auto& [a, e] : entries) {
              if (auto o = e.object.lock()) ++expected_hooks[o->m_id].first;
            }
            cache.beginAtomic();
            frames.emplace_back();
          }
          break;
        case 9:  // end or cancel a section
          if (!frames.empty()) {
            const bool cancel = pick(2) == 0;
            auto popped = frames.back();
            frames.pop_back();
            if (cancel) {
              cache.cancelAtomic();
              for (std::uint64_t a : popped) forget(a);
            } else {
              cache.endAtomic();
              if (!frames.empty()) frames.back().insert(popped.begin(), popped.end());
            }
          }
          break;
        case 10:  // drop a held object
          if (!held.empty()) held.erase(held.begin() + pick(static_cast<int>(held.size())));
          break;
        case 11: {  // look up
          const auto expected = entries.count(address) ? entries[address].object.lock() : nullptr;
          const auto found = cache.tryFind<Cached>(address);
          ASSERT_EQ(found, expected) << "address " << address;
          if (found) note(address);
          break;
        }
      }

      // Invariants after every step.
      std::set<const void*> pinned;
      for (std::uint32_t s = 0; s < ring.getSlotCount(); ++s) {
        if (ring.at(s)) pinned.insert(ring.at(s).get());
      }
      ASSERT_EQ(pinned.size(), ring.size());
      ASSERT_LE(ring.size(), capacity);
      for (const auto& weak : all) {
        if (auto o = weak.lock()) {
          const bool is_held = std::any_of(held.begin(), held.end(), [&](const auto& h) { return h == o; });
          ASSERT_TRUE(is_held || pinned.count(o.get())) << "object " << o->m_id << " kept alive by nothing";
          ASSERT_EQ(o->m_commits, expected_hooks[o->m_id].first) << "object " << o->m_id;
          ASSERT_EQ(o->m_detaches, expected_hooks[o->m_id].second) << "object " << o->m_id;
        }
      }
      for (const auto& [a, e] : entries) {
        ASSERT_EQ(cache.tryFind<Cached>(a), e.object.lock()) << "address " << a;
      }
      // tryFind joined the addresses to the frame as the cache did.
      for (const auto& [a, e] : entries) {
        if (!e.object.expired()) note(a);
      }
    }
  }
}

}  // namespace
}  // namespace kvl
