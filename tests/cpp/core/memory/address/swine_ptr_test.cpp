#include "core/memory/address/swine_ptr.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/Threads.hpp"
#include "support/throws.hpp"

namespace kvl {
namespace {

std::atomic<int> g_destroyed{0};

struct Tracked {
  static constexpr std::uint64_t kAlive = 0x5157494e45;
  explicit Tracked(int value) : m_value(value) {}
  ~Tracked() {
    m_magic = 0;
    ++g_destroyed;
  }
  int m_value;
  std::atomic<std::uint64_t> m_magic{kAlive};
};

TEST(SwinePtr, CountsLiveInFrontOfTheObject) {
  swine_ptr<Tracked> first = make_swine<Tracked>(5);
  EXPECT_EQ(1u, first.use_count());
  const auto* counts = reinterpret_cast<const std::atomic<std::uint64_t>*>(
      reinterpret_cast<const std::byte*>(first.get()) - 16);
  swine_ptr<Tracked> second = first;
  EXPECT_EQ(2u, counts[0].load());
  EXPECT_EQ(5, second->m_value);

  weak_swine_ptr<Tracked> weak(first);
  EXPECT_EQ(weak.get_raw(), first.get());
  EXPECT_EQ(2u, counts[1].load());  // the weak holder and the strong holders' unit
  swine_ptr<Tracked> locked = swine_ptr<Tracked>::safe_lock_weak(weak);
  EXPECT_EQ(3u, locked.use_count());

  swine_ptr<Tracked> moved = std::move(second);
  EXPECT_FALSE(second);
  EXPECT_EQ(nullptr, second.get());
  EXPECT_EQ(3u, moved.use_count());
}

TEST(SwinePtr, LastStrongReleaseDestroysTheObjectButKeepsTheBlock) {
  g_destroyed = 0;
  swine_ptr<Tracked> strong = make_swine<Tracked>(1);
  weak_swine_ptr<Tracked> weak(strong);
  weak_swine_ptr<Tracked> weak_copy(weak);
  EXPECT_EQ(3u, weak.weak_count());

  strong.reset();
  EXPECT_EQ(1, g_destroyed);
  EXPECT_FALSE(strong);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(2u, weak.weak_count());  // the block stays for the weak holders
  EXPECT_FALSE(weak.lock());
  EXPECT_EQ("Object no longer available\n",
            test::messageOf<InputException>([&] { swine_ptr<Tracked>::safe_lock_weak(weak); }));
  EXPECT_EQ(2u, weak.weak_count());  // nothing changed by the failed locks
  weak_copy.reset();
  EXPECT_EQ(1u, weak.weak_count());
  EXPECT_EQ(1, g_destroyed);
}

TEST(SwinePtr, ReachingThroughAnEmptyOrGonePointerThrows) {
  swine_ptr<Tracked> empty;
  EXPECT_EQ("Object no longer available\n", test::messageOf<InputException>([&] { (void)*empty; }));
  EXPECT_EQ("Object no longer available\n", test::messageOf<InputException>([&] { (void)empty->m_value; }));
  swine_ptr<Tracked> strong = make_swine<Tracked>(3);
  weak_swine_ptr<Tracked> weak(strong);
  EXPECT_EQ(3, (*strong).m_value);
  strong.reset();
  swine_ptr<Tracked> late = weak.lock();
  EXPECT_EQ("Object no longer available\n", test::messageOf<InputException>([&] { (void)late->m_value; }));
}

TEST(SwinePtr, LockFromWeakNeverResurrects) {
  // One thread drops the last strong reference while others keep locking
  // the weak one: a lock either precedes the release (and the object stays
  // alive while it is held) or fails.
  for (int round = 0; round < 300; ++round) {
    g_destroyed = 0;
    swine_ptr<Tracked> strong = make_swine<Tracked>(round);
    weak_swine_ptr<Tracked> weak(strong);
    test::runThreads(4, [&](std::size_t i) {
      if (i == 0) {
        strong.reset();
        return;
      }
      for (int n = 0; n < 200; ++n) {
        swine_ptr<Tracked> locked = weak.lock();
        if (!locked) break;
        EXPECT_EQ(Tracked::kAlive, locked->m_magic.load());
      }
    });
    EXPECT_EQ(1, g_destroyed);
    EXPECT_FALSE(weak.lock());
  }
}

TEST(SwinePtr, LastWeakAndLastStrongReleasedTogether) {
  // Whichever release comes last frees the block, exactly once (the
  // sanitizer build catches a double free or a use after free).
  for (int round = 0; round < 300; ++round) {
    g_destroyed = 0;
    swine_ptr<Tracked> strong = make_swine<Tracked>(round);
    weak_swine_ptr<Tracked> weak(strong);
    test::runThreads(2, [&](std::size_t i) {
      if (i == 0) {
        strong.reset();
      } else {
        weak.reset();
      }
    });
    EXPECT_EQ(1, g_destroyed);
  }
}

}  // namespace
}  // namespace kvl
