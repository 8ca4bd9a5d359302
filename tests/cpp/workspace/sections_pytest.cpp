// Read-only sections (the process-wide depth and the per-context hook) and
// locked sections (their mutation logs, and how they and an autocommit tick
// keep out of each other).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "core/utils/Exception.hpp"
#include "support/TempDir.hpp"
#include "support/Threads.hpp"
#include "support/throws.hpp"
#include "workspace/FixtureThread.hpp"
#include "workspace/LockedContext.hpp"
#include "workspace/ReadOnlyContext.hpp"
#include "workspace/SectionTestSupport.hpp"

namespace kvl {
namespace {

using test::messageOf;

// Being thread_local, the flag starts false in every new thread, which is how the second thread
// below counts as outside the section.
thread_local bool t_in_read_only = false;
std::atomic<int> g_hook_calls{0};

bool readOnlyHook() {
  ++g_hook_calls;
  return t_in_read_only;
}

class SectionsTest : public ::testing::Test {
protected:
  void SetUp() override {
    const GILGuard gil;
    m_ws = test::makeWorkspace(m_dir.path().string());
    m_p = m_ws->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  }
  // The test's own reference goes before the workspace closes, and both happen under the GIL.
  void TearDown() override {
    const GILGuard gil;
    m_p.reset();
    m_ws->close();
  }

  // Declared first and so destroyed last: the folder outlives the workspace and fixture that use
  // files in it.
  test::TempDir m_dir;
  std::shared_ptr<Workspace> m_ws;
  swine_ptr<Fixture> m_p;
};

TEST_F(SectionsTest, ReadOnlySectionsAskTheHookOnlyWhileOneIsOpenAndItDecidesPerThread) {
  const GILGuard gil;
  ReadOnlyContext::setHook(&readOnlyHook);
  g_hook_calls = 0;
  EXPECT_FALSE(ReadOnlyContext::isActive());
  test::writeAsEntry(m_p, "before");
  // With the depth at 0 the answer is known without the hook, so even a write does not call it.
  EXPECT_EQ(g_hook_calls.load(), 0);
  // Committing clears the modified flag, so that the check after the refused write speaks for that
  // write alone.
  m_ws->commitAll();

  ReadOnlyContext::enterExternal();
  t_in_read_only = true;
  EXPECT_TRUE(ReadOnlyContext::isActive());
  EXPECT_EQ(messageOf<InputException>([&] { test::writeAsEntry(m_p, "refused"); }),
            "kovrel read_only context forbids mutation\n");
  EXPECT_FALSE(m_p->isModified());
  {
    // Another thread outside any read-only section mutates.
    const test::WithoutGIL released;
    test::runThreads(
        1,
        [&](std::size_t) {
          const GILGuard held;
          test::writeAsEntry(m_p, "other thread");
        },
        std::chrono::seconds(20));
  }
  // The depth was still 1 during that write, so the hook was asked, and it answered from the other
  // thread's own flag.
  EXPECT_TRUE(test::holds(*m_p, "other thread"));
  EXPECT_FALSE(test::holds(*m_p, "refused"));
  t_in_read_only = false;
  ReadOnlyContext::exitExternal();

  // An exit without a matching enter raises and leaves the depth at 0 rather than -1.
  EXPECT_EQ(messageOf<InternalException>([] { ReadOnlyContext::exitExternal(); }),
            "read_only total depth underflow\n");
  EXPECT_EQ(ReadOnlyContext::getTotalDepth(), 0);
  // The hook is static and would otherwise stay in place for the tests that follow.
  ReadOnlyContext::setHook(nullptr);
}

TEST_F(SectionsTest, ALockedSectionLogsThePrefixesChangedInsideIt) {
  const GILGuard gil;
  // Opened but not written to, so q must be absent from the log of the busy section.
  auto q = m_ws->getFixtureEx(PrefixName("q"), AccessType::READ_WRITE);
  auto quiet = LockedContext::begin(m_ws);
  auto busy = LockedContext::begin(m_ws);
  {
    const python::ApiLockGuard api = python::lockApi();
    quiet->close();
  }
  EXPECT_TRUE(quiet->getMutationLog().empty());
  test::writeAsEntry(m_p, "changed");
  m_ws->commitAll();
  test::writeAsEntry(m_p, "changed again");
  const python::ApiLockGuard api = python::lockApi();
  busy->close();
  // Two writes with a commit between them still make a single entry, which carries the state
  // number p has at the close.
  EXPECT_EQ(busy->getMutationLog(), (std::vector<LockedContext::Entry>{{"p", m_p->getStateNum()}}));
  busy->close();  // once only
  EXPECT_EQ(busy->getMutationLog().size(), 1u);
}

// Blocks the autocommit of a fixture inside its tick until released. The
// handler shares the gate: it stays installed until the fixture closes,
// whose last commit flushes too.
struct TickGate {
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  static std::shared_ptr<TickGate> install(Fixture& fixture) {
    auto gate = std::make_shared<TickGate>();
    fixture.addFlushHandler([gate] {
      // Once go is set the handler lets every flush through, including the one of the last commit
      // in TearDown.
      if (gate->go) return;
      gate->entered = true;
      ASSERT_TRUE(test::eventually([&] { return gate->go.load(); }));
    });
    return gate;
  }
};

TEST_F(SectionsTest, ALockedSectionAndAnAutocommitTickWaitForEachOther) {
  AutoCommitThread autocommit(0);
  autocommit.addFixture(m_p);
  const std::shared_ptr<TickGate> shared = TickGate::install(*m_p);
  TickGate& gate = *shared;
  std::atomic<bool> locked{false};
  // Thread 1 runs the autocommit loop while thread 0 does all the checking, and thread 0 has to
  // stop the loop at the end.
  test::runThreads(
      2,
      [&](std::size_t i) {
        if (i == 1) {
          autocommit.run();
          return;
        }
        const GILGuard gil;
        // A tick that starts while a section is open waits until it closes.
        {
          gate.go = true;
          auto section = LockedContext::begin(m_ws);
          test::writeAsEntry(m_p, "in section");
          const std::uint64_t ticks = autocommit.getTickCount();
          {
            // With the GIL given up, only the open section can be what holds the tick back.
            const test::WithoutGIL released;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          // One more tick is allowed for, as one may have been under way when the count was read.
          EXPECT_LE(autocommit.getTickCount(), ticks + 1);
          EXPECT_TRUE(m_p->isModified());
          const python::ApiLockGuard api = python::lockApi();
          section->close();
        }
        EXPECT_TRUE(test::eventually([&] { return !m_p->isModified(); }));
        EXPECT_TRUE(test::holds(*m_p, "in section"));

        // A section opened while a tick runs begins after it.
        gate.go = false;
        test::writeAsEntry(m_p, "in tick");
        // The opener may start only when the tick is known to be inside the handler; otherwise its
        // section could begin first.
        ASSERT_TRUE(test::eventually([&] { return gate.entered.load(); }));
        std::thread opener([&] {
          const GILGuard held;
          auto section = LockedContext::begin(m_ws);
          locked = true;
          const python::ApiLockGuard api = python::lockApi();
          section->close();
        });
        {
          const test::WithoutGIL released;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          EXPECT_FALSE(locked.load());
          // The gate opens before the join, because the opener waits for the tick and the tick
          // waits for the gate.
          gate.go = true;
          opener.join();
        }
        EXPECT_TRUE(locked.load());
        // Without this, run() on the other thread would not return and runThreads could not finish
        // in time.
        autocommit.stop();
      },
      std::chrono::seconds(30));
  autocommit.rethrow();
}

}  // namespace
}  // namespace kvl
