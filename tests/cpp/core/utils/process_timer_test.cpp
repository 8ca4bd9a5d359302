/*
 * Exercises timers that measure a scope and, when they end, report their time and run count to
 * their parent. A child's destructor files an entry under its name, together with the entries it
 * collected from its own children, so nested results travel up to the root one level at a time.
 * The tests therefore wrap children in inner blocks and read getChildren() of the parent after
 * those blocks close. The only state shared between timers is the parent's set of entries, which
 * the last test fills from several threads at once.
 */
#include "core/utils/ProcessTimer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Threads.hpp"

namespace kvl {
namespace {

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

TEST(ProcessTimer, StopwatchAddsOnlyOnce) {
  Stopwatch watch;
  EXPECT_FALSE(watch.isStopped());
  // A running stopwatch still reads exactly zero, because time is added by stop() and not by
  // reading.
  EXPECT_EQ(0.0, watch.getSeconds());
  sleepMs(2);
  watch.stop();
  EXPECT_TRUE(watch.isStopped());
  const double seconds = watch.getSeconds();
  // sleep_for blocks for at least the requested time, so lower bounds like this one hold on a
  // loaded machine, while an upper bound would not.
  EXPECT_GE(seconds, 0.002);
  sleepMs(2);
  watch.stop();
  // Exact equality is intended: the second stop() must leave the total alone although 2 ms more
  // have passed.
  EXPECT_EQ(seconds, watch.getSeconds());
}

TEST(ProcessTimer, RootsAndParents) {
  ProcessTimer root("Workspace::close");
  EXPECT_EQ("Workspace::close", root.getName());
  EXPECT_EQ(&root, root.getRoot());
  EXPECT_EQ(nullptr, root.getParent());
  ProcessTimer child("Fixture::close", &root);
  ProcessTimer grandchild("Prefix::close", &child, 0);
  EXPECT_EQ(&root, child.getRoot());
  EXPECT_EQ(&root, grandchild.getRoot());
  EXPECT_EQ(&child, grandchild.getParent());
  EXPECT_TRUE(root.getChildren().empty());  // nothing has ended yet
}

TEST(ProcessTimer, SiblingsOfOneNameMerge) {
  ProcessTimer root("root");
  {
    ProcessTimer step("Prefix::commit", &root);
    sleepMs(2);
  }
  // Taken as a plain number before the second run, so it stays the first run's time when the entry
  // grows.
  const double first = root.getChildren().at("Prefix::commit").getSeconds();
  EXPECT_GE(first, 0.002);
  {
    ProcessTimer step("Prefix::commit", &root);
    sleepMs(2);
  }
  { ProcessTimer other("GC0::commitAllOf", &root); }

  const auto children = root.getChildren();
  ASSERT_EQ(2u, children.size());
  const TimerEntry& merged = children.at("Prefix::commit");
  EXPECT_EQ("Prefix::commit", merged.getName());
  // The count rises by one per ended timer, and the seconds add up: the second run slept 2 ms
  // more, hence the bound of first + 0.002 below.
  EXPECT_EQ(2u, merged.getCount());
  EXPECT_GE(merged.getSeconds(), first + 0.002);
  EXPECT_EQ(1u, children.at("GC0::commitAllOf").getCount());
}

// Two runs of a scope with nested scopes merge level by level; a grandchild
// seen in only one run is added by the merge.
TEST(ProcessTimer, GrandchildrenMergeAtEveryLevel) {
  ProcessTimer root("root");
  {
    ProcessTimer commit("Fixture::tryCommit", &root);
    // Locals are destroyed in reverse order, so flush reports to commit before commit reports to
    // root. Declared the other way round, the parent would end first.
    ProcessTimer flush("BDevStorage::flush", &commit);
  }
  {
    ProcessTimer commit("Fixture::tryCommit", &root);
    { ProcessTimer flush("BDevStorage::flush", &commit); }
    // The flush timer of this run has already ended in its own block, so flush and cache never
    // overlap. The check that their summed time fits into commit's depends on that.
    ProcessTimer cache("PrefixCache::commit", &commit);
    { ProcessTimer deeper("deeper", &cache); }
  }

  const auto children = root.getChildren();
  ASSERT_EQ(1u, children.size());
  const TimerEntry& commit = children.at("Fixture::tryCommit");
  EXPECT_EQ(2u, commit.getCount());
  ASSERT_EQ(2u, commit.getChildren().size());
  const TimerEntry& flush = commit.getChildren().at("BDevStorage::flush");
  const TimerEntry& cache = commit.getChildren().at("PrefixCache::commit");
  EXPECT_EQ(2u, flush.getCount());
  EXPECT_EQ(1u, cache.getCount());
  EXPECT_EQ(1u, cache.getChildren().at("deeper").getCount());
  EXPECT_TRUE(flush.getChildren().empty());
  // Each run of the outer scope lasted at least as long as its inner ones.
  EXPECT_LE(flush.getSeconds() + cache.getSeconds(), commit.getSeconds());
  EXPECT_LE(cache.getChildren().at("deeper").getSeconds(), cache.getSeconds());
}

// Entries that ended earlier keep their time when the timer holding them
// ends later.
TEST(ProcessTimer, EndedEntriesKeepTheirTime) {
  ProcessTimer root("root");
  double inner_seconds = 0;
  {
    ProcessTimer outer("outer", &root);
    { ProcessTimer inner("inner", &outer); }
    // Read while outer is still running: an ended child is visible in its parent at once.
    inner_seconds = outer.getChildren().at("inner").getSeconds();
    sleepMs(5);
  }
  const auto children = root.getChildren();
  EXPECT_EQ(inner_seconds, children.at("outer").getChildren().at("inner").getSeconds());
  EXPECT_GE(children.at("outer").getSeconds(), inner_seconds + 0.005);
}

TEST(ProcessTimer, ScopeMeasuresOnlyUnderAParent) {
  {
    // A null parent turns measuring off: the scope creates no timer and hands null on, so the
    // nested scope stays off as well.
    ProcessTimerScope scope("Prefix::commit", nullptr);
    EXPECT_EQ(nullptr, scope.get());
    ProcessTimerScope nested("BDevStorage::flush", scope.get());
    EXPECT_EQ(nullptr, nested.get());
  }

  ProcessTimer root("root");
  try {
    ProcessTimerScope scope("Prefix::commit", &root);
    ASSERT_NE(nullptr, scope.get());
    EXPECT_EQ(&root, scope.get()->getParent());
    EXPECT_EQ("Prefix::commit", scope.get()->getName());
    ProcessTimerScope nested("BDevStorage::flush", scope.get());
    // Unwinding destroys nested first and scope second, so the flush entry is already inside the
    // commit entry when that one reaches root.
    throw std::runtime_error("step failed");
  } catch (const std::runtime_error&) {
  }
  // Ended by the exception, the scopes still reported.
  const auto children = root.getChildren();
  EXPECT_EQ(1u, children.at("Prefix::commit").getCount());
  EXPECT_EQ(1u, children.at("Prefix::commit").getChildren().at("BDevStorage::flush").getCount());
}

// Many threads ending child timers under one parent at once lose nothing.
TEST(ProcessTimer, ConcurrentChildrenAllMerge) {
  constexpr std::size_t kThreads = 8;
  constexpr std::uint64_t kRuns = 300;
  ProcessTimer root("root");
  kvl::test::runThreads(kThreads, [&](std::size_t thread) {
    const std::string own = "thread " + std::to_string(thread);
    for (std::uint64_t run = 0; run < kRuns; ++run) {
      ProcessTimer shared("Fixture::tryCommit", &root);
      { ProcessTimer inner("GC0::commitAllOf", &shared); }
      ProcessTimer mine(own, &root);
    }
  });

  const auto children = root.getChildren();
  // One entry for the name all threads share plus one per thread, 8 + 1 = 9. The shared entry and
  // its nested one must each count 8 * 300 = 2400 runs.
  ASSERT_EQ(kThreads + 1, children.size());
  const TimerEntry& shared = children.at("Fixture::tryCommit");
  EXPECT_EQ(kThreads * kRuns, shared.getCount());
  EXPECT_EQ(kThreads * kRuns, shared.getChildren().at("GC0::commitAllOf").getCount());
  for (std::size_t thread = 0; thread < kThreads; ++thread) {
    EXPECT_EQ(kRuns, children.at("thread " + std::to_string(thread)).getCount());
  }
}

}  // namespace
}  // namespace kvl
