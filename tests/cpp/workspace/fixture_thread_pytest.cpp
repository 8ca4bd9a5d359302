// The refresh and autocommit threads: back-to-back ticks, closed fixtures
// leaving the list, the refresh rule (a changed file at once, an unchanged
// one after strictly more than five seconds), a failed tick, a stop during a
// tick, the lock order against entry points holding the API lock, and a
// bounded stress run of mutations, commits, atomic and locked sections
// against autocommit ticks, checked after reopening.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include "core/utils/Exception.hpp"
#include "support/RecordWorkload.hpp"
#include "support/TempDir.hpp"
#include "support/Threads.hpp"
#include "support/throws.hpp"
#include "workspace/FixtureThread.hpp"
#include "workspace/LockedContext.hpp"
#include "workspace/SectionTestSupport.hpp"

namespace kvl {
namespace {

using test::holds;
using test::messageOf;

std::atomic<std::int64_t> g_clock{0};
std::int64_t fakeClock() { return g_clock.load(); }

class FixtureThreadTest : public ::testing::Test {
protected:
  // A workspace with the real threads; threads() is valid until its close.
  std::shared_ptr<Workspace> openWithThreads() {
    return test::makeWorkspace(m_dir.path().string(), [this](Workspace&) {
      auto threads = std::make_unique<BackgroundThreads>();
      m_threads = threads.get();
      return threads;
    });
  }

  test::TempDir m_dir;
  BackgroundThreads* m_threads = nullptr;
};

// Waits for n more ticks of the thread.
bool ticks(const FixtureThread& thread, std::uint64_t n) {
  const std::uint64_t start = thread.getTickCount();
  return test::eventually([&] { return thread.getTickCount() >= start + n; });
}

TEST_F(FixtureThreadTest, IntervalZeroTicksBackToBackAndAClosedFixtureLeavesTheList) {
  const GILGuard gil;
  auto ws = test::makeWorkspace(m_dir.path().string());
  auto p = ws->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  auto q = ws->getFixtureEx(PrefixName("q"), AccessType::READ_WRITE);
  for (const std::int64_t interval : {0, -5}) {
    AutoCommitThread autocommit(interval);
    autocommit.addFixture(p);
    autocommit.addFixture(q);
    std::thread runner([&] { autocommit.run(); });
    EXPECT_TRUE(ticks(autocommit, 200));
    if (interval == 0) {
      ws->close(PrefixName("q"));
      q.reset();
      EXPECT_TRUE(test::eventually([&] { return autocommit.getRegisteredCount() == 1; }));
    }
    autocommit.stop();
    {
      const test::WithoutGIL released;
      runner.join();
    }
    autocommit.rethrow();  // nothing stored: nothing raised
  }
  ws->close();
}

// With an hour between autocommit ticks, prefixes opened and closed again
// and again: each close forgets the fixture (the thread keeps no entry, so
// no fixture's memory block, for a closed prefix), and the refresh thread
// keeps no state of a closed read-only prefix.
TEST_F(FixtureThreadTest, AClosedPrefixLeavesBothThreadsAtItsClose) {
  const GILGuard gil;
  auto ws = openWithThreads();
  AutoCommitThread& autocommit = m_threads->autoCommitThread();
  RefreshThread& refresh = m_threads->refreshThread();
  // At most one tick (a wait begun before the change) can prune the list.
  autocommit.setInterval(3'600'000);
  for (int round = 0; round < 50; ++round) {
    const PrefixName name("p" + std::to_string(round % 5));
    auto p = ws->getFixtureEx(name, AccessType::READ_WRITE);
    EXPECT_EQ(autocommit.getRegisteredCount(), 1u);
    test::writeAsEntry(p, "x");
    ws->commitAll();
    ws->close(name);
    EXPECT_EQ(autocommit.getRegisteredCount(), 0u) << round;
    auto r = ws->getFixtureEx(name, AccessType::READ_ONLY);
    EXPECT_EQ(refresh.getStateCount(), 1u);
    ws->close(name);
    EXPECT_EQ(refresh.getStateCount(), 0u) << round;
    EXPECT_EQ(refresh.getRegisteredCount(), 0u) << round;
  }
  ws->close();
}

TEST_F(FixtureThreadTest, ARefreshFollowsAChangedFileAtOnceAndAnUnchangedOneAfterMoreThanFiveSeconds) {
  const GILGuard gil;
  auto writerWs = test::makeWorkspace(m_dir.path().string());
  auto writer = writerWs->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  auto readerWs = test::makeWorkspace(m_dir.path().string());
  auto reader = readerWs->getFixtureEx(PrefixName("p"), AccessType::READ_ONLY);
  g_clock = 0;
  RefreshThread refresh(&fakeClock);
  EXPECT_EQ(refresh.getInterval(), 250);
  refresh.setInterval(1);
  refresh.addFixture(reader);
  std::thread runner([&] { refresh.run(); });

  EXPECT_TRUE(ticks(refresh, 5));
  EXPECT_EQ(refresh.getRefreshCount(), 0u);
  g_clock = RefreshThread::kRefreshAfterNs;  // exactly five seconds: not yet
  EXPECT_TRUE(ticks(refresh, 5));
  EXPECT_EQ(refresh.getRefreshCount(), 0u);
  g_clock = RefreshThread::kRefreshAfterNs + 1;
  EXPECT_TRUE(test::eventually([&] { return refresh.getRefreshCount() == 1; }));
  EXPECT_TRUE(ticks(refresh, 5));
  EXPECT_EQ(refresh.getRefreshCount(), 1u);  // the clock starts again

  test::writeAsEntry(writer, "news");
  writerWs->commitAll();
  // The file may change more than once while the commit writes it: each
  // change is followed, up to the committed state.
  const std::uint32_t committed = writer->getPrefix().getStateNum(true);
  EXPECT_TRUE(test::eventually([&] {
    const python::ApiLockGuard api = python::lockApiWithoutGIL();
    return refresh.getRefreshCount() >= 2 && reader->getPrefix().getStateNum(true) == committed;
  }));
  {
    const python::ApiLockGuard api = python::lockApi();
    EXPECT_TRUE(holds(*reader, "news"));
  }
  refresh.stop();
  {
    const test::WithoutGIL released;
    runner.join();
  }
  refresh.rethrow();
  readerWs->close();
  writerWs->close();
}

TEST_F(FixtureThreadTest, AFailedAutocommitStopsTheThreadForGoodAndCloseRaisesItAfterClosingEverything) {
  const GILGuard gil;
  auto ws = openWithThreads();
  m_threads->autoCommitThread().setInterval(1);
  auto p = ws->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  static std::atomic<bool> fail{true};
  fail = true;
  p->addFlushHandler([] {
    if (fail) THROWF(IOException) << "flush failed";
  });
  test::writeAsEntry(p, "first");
  ASSERT_TRUE(test::eventually([&] { return m_threads->autoCommitThread().isStopped(); }));
  fail = false;
  const std::uint64_t ticksAtFailure = m_threads->autoCommitThread().getTickCount();
  test::writeAsEntry(p, "second");
  {
    const test::WithoutGIL released;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  EXPECT_EQ(m_threads->autoCommitThread().getTickCount(), ticksAtFailure);
  EXPECT_TRUE(p->isModified());
  EXPECT_EQ(messageOf<IOException>([&] { ws->close(); }), "flush failed\n");
  EXPECT_TRUE(p->isClosed());
  p.reset();
  ws = test::makeWorkspace(m_dir.path().string());
  auto reopened = ws->getFixtureEx(PrefixName("p"), AccessType::READ_ONLY);
  EXPECT_TRUE(holds(*reopened, "first"));
  EXPECT_TRUE(holds(*reopened, "second"));
  ws->close();
}

TEST_F(FixtureThreadTest, AStopDuringATickIsRememberedSoCloseReturnsPromptlyWithAnHourInterval) {
  std::shared_ptr<Workspace> ws;
  swine_ptr<Fixture> p;
  std::atomic<bool> entered{false};
  std::atomic<bool> go{false};
  {
    const GILGuard gil;
    ws = openWithThreads();
    m_threads->autoCommitThread().setInterval(1);
    p = ws->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
    p->addFlushHandler([&] {
      if (go) return;
      entered = true;
      ASSERT_TRUE(test::eventually([&] { return go.load(); }));
    });
    test::writeAsEntry(p, "x");
  }
  ASSERT_TRUE(test::eventually([&] { return entered.load(); }));
  m_threads->autoCommitThread().setInterval(3'600'000);
  AutoCommitThread& autocommit = m_threads->autoCommitThread();
  test::runThreads(
      2,
      [&](std::size_t i) {
        if (i == 0) {
          const GILGuard gil;
          ws->close();
          return;
        }
        ASSERT_TRUE(test::eventually([&] { return autocommit.isStopped(); }));
        go = true;
      },
      std::chrono::seconds(20));
  const GILGuard gil;
  EXPECT_TRUE(p->isClosed());
}

TEST_F(FixtureThreadTest, ATickNeverWaitsForTheApiLockWhileItHoldsTheAtomicMutex) {
  const GILGuard gil;
  auto ws = openWithThreads();
  m_threads->autoCommitThread().setInterval(0);
  auto p = ws->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  {
    const test::WithoutGIL released;
    test::runThreads(
        1,
        [&](std::size_t) {
          const GILGuard held;
          for (int i = 0; i < 1000; ++i) {
            // A non-mutating entry point whose Python code mutates: the
            // mutation guard waits for the atomic mutex under the API lock.
            const python::ApiLockGuard api = python::lockApi();
            test::writeAsEntry(p, "n" + std::to_string(i));
          }
        },
        std::chrono::seconds(30));
  }
  EXPECT_TRUE(test::eventually([&] { return !p->isModified(); }));
  ws->close();
}

TEST_F(FixtureThreadTest, StressOfMutationsCommitsAndSectionsAgainstAutocommitKeepsExactlyTheApprovedWork) {
  const unsigned rounds = test::roundCount(150);
  constexpr std::size_t kWorkers = 4;
  std::shared_ptr<Workspace> ws;
  swine_ptr<Fixture> p;
  swine_ptr<Fixture> q;
  {
    const GILGuard gil;
    ws = openWithThreads();
    m_threads->autoCommitThread().setInterval(0);
    p = ws->getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
    q = ws->getFixtureEx(PrefixName("q"), AccessType::READ_WRITE);
  }
  // text -> kept; per worker, merged after the run.
  std::vector<std::map<std::string, bool>> expected(kWorkers);
  test::runThreads(
      kWorkers,
      [&](std::size_t worker) {
        std::mt19937_64 rng(worker * 7919 + 1);
        auto& mine = expected[worker];
        const GILGuard gil;
        // Past the set rounds, until the autocommit thread has ticked at
        // least once: on a loaded machine it may not get its locks while the
        // workers hold them, and the run is only a test of both together.
        for (unsigned round = 0;
             round < rounds || (m_threads->autoCommitThread().getTickCount() == 0 && round < 40 * rounds);
             ++round) {
          const std::string tag = std::to_string(worker) + "-" + std::to_string(round);
          const swine_ptr<Fixture>& target = rng() % 2 ? p : q;
          switch (rng() % 4) {
            case 0:
              test::writeAsEntry(target, "w" + tag);
              mine["w" + tag] = true;
              break;
            case 1: {
              const AtomicMutexLock atomic = lockAtomicMutexReleasingGIL();
              const python::ApiLockGuard api = python::lockApi();
              ws->commitAll();
              break;
            }
            case 2: {
              auto section = AtomicContext::begin(ws);
              const bool approve = rng() % 2;
              for (int k = 0; k < 3; ++k) {
                const std::string text = "a" + tag + "-" + std::to_string(k);
                test::writeAsEntry(k % 2 ? p : q, text);
                mine[text] = approve;
              }
              const python::ApiLockGuard api = python::lockApi();
              approve ? section->approve() : section->cancel();
              break;
            }
            case 3: {
              auto section = LockedContext::begin(ws);
              test::writeAsEntry(target, "l" + tag);
              mine["l" + tag] = true;
              const python::ApiLockGuard api = python::lockApi();
              section->close();
              EXPECT_FALSE(section->getMutationLog().empty());
              break;
            }
          }
        }
      },
      std::chrono::seconds(120));
  const GILGuard gil;
  EXPECT_GT(m_threads->autoCommitThread().getTickCount(), 0u);
  p.reset();
  q.reset();
  ws->close();
  ws = test::makeWorkspace(m_dir.path().string());
  auto rp = ws->getFixtureEx(PrefixName("p"), AccessType::READ_ONLY);
  auto rq = ws->getFixtureEx(PrefixName("q"), AccessType::READ_ONLY);
  std::size_t kept = 0;
  for (const auto& mine : expected) {
    for (const auto& [text, present] : mine) {
      EXPECT_EQ(holds(*rp, text) || holds(*rq, text), present) << text;
      kept += present;
    }
  }
  EXPECT_GT(kept, 0u);
  ws->close();
}

}  // namespace
}  // namespace kvl
