// The workspace over prefix files: opening and creating prefixes, the
// current prefix, thread registration, failed opens, commit, refresh and
// close of fixtures, state waiters, locked and atomic sections, drop, the
// language cache's passes, and a writer and a reader in two processes.
// Stand-ins take the place of the background threads (registration only).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/python/PyToolkit.hpp"
#include "core/memory/alloc/MetaAllocator.hpp"
#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/storage/BDevStorage.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"
#include "support/PyChildProcess.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/LangCache.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceStandIns.hpp"

namespace kvl {
namespace {

namespace fs = std::filesystem;
using test::messageOf;

// What the workspace told its threads.
struct ThreadLog {
  std::vector<std::string> refresh;
  std::vector<std::string> autocommit;
  std::vector<std::uint64_t> intervals;
  int stops = 0;
};

// The log is shared rather than owned, so a test can still read it after the workspace has let go
// of its threads.
class RecordingThreads final : public WorkspaceThreads {
public:
  explicit RecordingThreads(std::shared_ptr<ThreadLog> log) : m_log(std::move(log)) {}
  void addRefreshFixture(const swine_ptr<Fixture>& f) override { m_log->refresh.push_back(f->getPrefixName()); }
  void addAutoCommitFixture(const swine_ptr<Fixture>& f) override {
    m_log->autocommit.push_back(f->getPrefixName());
  }
  void setAutoCommitInterval(std::uint64_t ms) override { m_log->intervals.push_back(ms); }
  void stopAndJoin(bool) override { ++m_log->stops; }

private:
  std::shared_ptr<ThreadLog> m_log;
};

Workspace::ThreadsFactory recordingThreads(const std::shared_ptr<ThreadLog>& log) {
  return [log](Workspace&) { return std::make_unique<RecordingThreads>(log); };
}

struct WaiterLog {
  int notified = 0;
  int failed = 0;
};

// The fixture takes ownership of the waiter, so the counts live in a shared log that outlasts it.
class Waiter final : public StateReachedCallbackBase {
public:
  explicit Waiter(std::shared_ptr<WaiterLog> log) : m_log(std::move(log)) {}
  void notify() override { ++m_log->notified; }
  void fail() override { ++m_log->failed; }

private:
  std::shared_ptr<WaiterLog> m_log;
};

// The callback may run before this returns: a state already reached notifies at once, and a closed
// fixture fails at once.
std::shared_ptr<WaiterLog> wait(Fixture& fixture, std::uint32_t state) {
  auto log = std::make_shared<WaiterLog>();
  fixture.addStateReachedCallback(state, std::make_unique<Waiter>(log));
  return log;
}

// The configuration dictionary of the Python layer. GIL held.
std::shared_ptr<python::Config> config(const std::vector<std::pair<const char*, PyObject*>>& items) {
  PyObject* dict = PyDict_New();
  for (const auto& [key, value] : items) {
    PyDict_SetItemString(dict, key, value);
    // PyDict_SetItemString takes a reference of its own, so the one passed in is dropped here.
    // Callers must therefore hand over new references, not borrowed ones.
    Py_DECREF(value);
  }
  auto result = std::make_shared<python::Config>(dict);
  Py_DECREF(dict);
  return result;
}

// A new prefix is at 0 while its initializer runs and at 1 after the formatting commit, so the
// first real change brings it to 2.
std::uint32_t committedState(Fixture& fixture) { return fixture.getPrefix().getStateNum(true); }

// The fixture lock ends with the function, so a caller can commit straight afterwards. On a
// read-only prefix this raises.
void write(const swine_ptr<Fixture>& fixture, const std::string& text) {
  FixtureLock lock(fixture);
  fixture->getStringPool().add(text);
}

// A child process does the probing, so that the lock meets a different owner. Exit code 0 means
// the read/write open worked; its storage is closed again on return, and any std::exception counts
// as not free.
bool lockFileFree(const std::string& path) {
  test::PyChildProcess child([&](const test::PyChildProcess::Channel&) {
    try {
      BDevStorage storage(path, AccessType::READ_WRITE);
      return 0;
    } catch (const std::exception&) {
      return 1;
    }
  });
  return child.wait() == 0;
}

class WorkspaceTest : public ::testing::Test {
protected:
  std::string file(const std::string& name) const { return m_dir.file(name + ".kvl"); }

  // Declared first, so the GIL is taken before anything else in the test and given back after the
  // folder is removed.
  const GILGuard m_gil;
  test::TempDir m_dir;
};

TEST_F(WorkspaceTest, OpeningCreatesFormatsAndCommitsOnceAndMissingReadOnlyPrefixesAreNotFound) {
  std::vector<std::string> calls;
  Workspace ws(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               [&](swine_ptr<Fixture>& f, bool isNew, bool readOnly, bool isView) {
                 calls.push_back(std::string(f->getPrefixName()) + (isNew ? " new" : " old") +
                                 (readOnly ? " ro" : " rw") + (isView ? " view" : "") + " at " +
                                 std::to_string(committedState(*f)));
               });
  EXPECT_EQ(ws.getPageCache().getCapacity(), 0x80000000u);
  EXPECT_EQ(ws.getSharedObjectRing().getCapacity(), 0x4000u);
  EXPECT_EQ(ws.getLangCache()->getCapacity(), 1024u);

  // Read-only access never creates: the open raises, and the check after it makes sure that no
  // file was left behind.
  EXPECT_EQ(messageOf<InputException>([&] { ws.getFixtureEx(PrefixName("a"), AccessType::READ_ONLY); }),
            "Prefix: a not found\n");
  EXPECT_FALSE(fs::exists(file("a")));
  EXPECT_FALSE(ws.openFixture(PrefixName("a")));  // no access asked: nothing opened

  auto a = ws.getFixtureEx(PrefixName("a"), AccessType::READ_WRITE);
  EXPECT_TRUE(fs::exists(file("a")));
  EXPECT_EQ(committedState(*a), 1u);
  EXPECT_FALSE(a->isModified());
  EXPECT_EQ(a->getMetaAllocator().getPageSize(), 4096u);
  EXPECT_EQ(a->getMetaAllocator().getSlabSize(), 64u << 20);
  // The initializer ran a single time and saw state 0, so it comes before the commit that makes
  // the new prefix state 1.
  EXPECT_EQ(calls, std::vector<std::string>{"a new rw at 0"});

  // Open prefixes are given as they are, in any mode.
  EXPECT_EQ(ws.getFixtureEx(PrefixName("/a"), AccessType::READ_ONLY).get(), a.get());
  EXPECT_EQ(ws.tryGetFixture(a->getUUID()).get(), a.get());
  // An unknown UUID gives null here rather than an exception.
  EXPECT_FALSE(ws.tryGetFixture(a->getUUID() + 1));
  EXPECT_EQ(ws.getFixtureCount(), 1u);
  EXPECT_TRUE(ws.prefixExists(PrefixName("a")));

  // An open prefix is handed back in the mode it has, so it must be closed before it can be opened
  // read-only.
  ASSERT_TRUE(ws.close(PrefixName("a")));
  auto ro = ws.getFixtureEx(PrefixName("a"), AccessType::READ_ONLY);
  EXPECT_EQ(ro->getAccessType(), AccessType::READ_ONLY);
  // Asking for read/write does not upgrade the fixture, and the open itself does not complain. The
  // refusal comes with the first write, or from tryGetFixture when it is asked for read/write
  // access.
  auto again = ws.getFixtureEx(PrefixName("a"), AccessType::READ_WRITE);
  EXPECT_EQ(again.get(), ro.get());
  EXPECT_EQ(messageOf<InputException>([&] { write(again, "x"); }), "Cannot modify read-only prefix: a\n");
  EXPECT_EQ(messageOf<AccessTypeException>([&] { ws.tryGetFixture(ro->getUUID(), AccessType::READ_WRITE); }),
            "Unable to update the read-only prefix: a\n");
  EXPECT_EQ(calls.back(), "a old ro at 1");
  ws.close();
}

TEST_F(WorkspaceTest, TheCurrentPrefixFollowsOpensAndFallsBackOnClose) {
  Workspace ws(m_dir.path().string());
  EXPECT_EQ(messageOf<InternalException>([&] { ws.getCurrentFixture(); }), "kovrel: no default prefix exists\n");
  // UUID 0 means the current prefix, so without one it raises the same error instead of giving
  // null.
  EXPECT_EQ(messageOf<InternalException>([&] { ws.tryGetFixture(0); }), "kovrel: no default prefix exists\n");
  EXPECT_EQ(ws.getCurrentPrefixUUID(), std::nullopt);

  auto a = ws.getFixtureEx(PrefixName("a"), AccessType::READ_WRITE);
  auto b = ws.getFixtureEx(PrefixName("b"), AccessType::READ_WRITE);
  ws.getFixtureEx(PrefixName("a"), AccessType::READ_WRITE);
  ws.getFixtureEx(PrefixName("a"), AccessType::READ_ONLY);
  EXPECT_EQ(ws.getCurrentFixture().get(), a.get());
  EXPECT_EQ(ws.tryGetFixture(0).get(), a.get());
  EXPECT_EQ(ws.getCurrentPrefixUUID(), a->getUUID());
  // Four opens leave three entries: the last one asked for the prefix already on top. A name may
  // appear more than once, as a does.
  EXPECT_EQ(ws.getNameStack(), (std::vector<std::string>{"a", "b", "a"}));

  auto c = ws.getFixtureEx(PrefixName("c"), AccessType::READ_WRITE);
  // Closing the current prefix falls back to the latest still open; a
  // prefix closed meanwhile is skipped.
  EXPECT_TRUE(ws.close(PrefixName("b")));
  // Closing a prefix that is not current leaves the current one alone.
  EXPECT_EQ(ws.getCurrentFixture().get(), c.get());
  EXPECT_TRUE(ws.close(PrefixName("c")));
  EXPECT_EQ(ws.getCurrentFixture().get(), a.get());
  // The closed b keeps its place in the stack, since it is not on top. It is passed over when its
  // turn comes.
  EXPECT_EQ(ws.getNameStack(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_FALSE(ws.close(PrefixName("c")));
  EXPECT_FALSE(ws.close(PrefixName("never")));
  // This takes everything away: a goes, b below it was closed before, and the lowest entry is a
  // again.
  EXPECT_TRUE(ws.close(PrefixName("a")));
  EXPECT_EQ(ws.getCurrentPrefixUUID(), std::nullopt);
  EXPECT_TRUE(ws.getNameStack().empty());

  // P, Q, R; close R, then Q: P is current.
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  ws.getFixtureEx(PrefixName("q"), AccessType::READ_WRITE);
  ws.getFixtureEx(PrefixName("r"), AccessType::READ_WRITE);
  ws.close(PrefixName("r"));
  ws.close(PrefixName("q"));
  EXPECT_EQ(ws.getCurrentFixture().get(), p.get());
  ws.close();
  EXPECT_EQ(ws.getFixtureCount(), 0u);
  EXPECT_EQ(ws.getCurrentPrefixUUID(), std::nullopt);
}

TEST_F(WorkspaceTest, FixturesRegisterWithTheThreadTheirAccessAndAutocommitCallFor) {
  // The argument wins over the configuration, and the configuration over the default, which is on.
  // "argument-off" and "argument-on" each contradict their setting to show the first rule.
  const struct {
    const char* name;
    PyObject* setting;  // the configuration's "autocommit" (null: no configuration)
    std::optional<bool> argument;
    bool registered;
  } cases[] = {
      {"absent", nullptr, std::nullopt, true},        {"configured-off", Py_False, std::nullopt, false},
      {"configured-on", Py_True, std::nullopt, true}, {"argument-off", Py_True, false, false},
      {"argument-on", Py_False, true, true},
  };
  for (const auto& c : cases) {
    auto log = std::make_shared<ThreadLog>();
    std::shared_ptr<python::Config> settings;
    if (c.setting) {
      // Py_False and Py_True are borrowed here, and config() drops one reference to each value, so
      // a new one is needed.
      settings = config({{"autocommit", Py_NewRef(c.setting)},
                         {"autocommit_interval", PyLong_FromLong(1000)},
                         {"lang_cache_size", PyLong_FromLong(50)}});
    }
    Workspace ws(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, settings,
                 std::nullopt, recordingThreads(log));
    ws.getFixtureEx(PrefixName(c.name), AccessType::READ_WRITE, c.argument);
    EXPECT_EQ(log->autocommit, c.registered ? std::vector<std::string>{c.name} : std::vector<std::string>{})
        << c.name;
    EXPECT_TRUE(log->refresh.empty());
    // The interval 367 is set in every case; a configured 1000 follows as a second call and does
    // not replace the first.
    const std::vector<std::uint64_t> intervals = c.setting ? std::vector<std::uint64_t>{367, 1000}
                                                            : std::vector<std::uint64_t>{367};
    EXPECT_EQ(log->intervals, intervals);
    // The configured 50 gives a capacity of 128, so the setting is not taken over as the exact
    // number of entries.
    EXPECT_EQ(ws.getLangCache()->getCapacity(), c.setting ? 128u : 1024u);
    // Without this close the next call would return the read/write fixture, and nothing would be
    // registered for refresh.
    ws.close(PrefixName(c.name));
    ws.getFixtureEx(PrefixName(c.name), AccessType::READ_ONLY);
    EXPECT_EQ(log->refresh, std::vector<std::string>{c.name});
    ws.close();
    EXPECT_EQ(log->stops, 1);
  }
}

TEST_F(WorkspaceTest, CloseClosesEveryPrefixAndThenRaisesWhatAThreadStored) {
  class FailedThreads final : public WorkspaceThreads {
  public:
    void addRefreshFixture(const swine_ptr<Fixture>&) override {}
    void addAutoCommitFixture(const swine_ptr<Fixture>&) override {}
    void setAutoCommitInterval(std::uint64_t) override {}
    // The error appears only when the caller asks for it, as a stored tick failure would.
    void stopAndJoin(bool rethrow) override {
      if (rethrow) THROWF(IOException) << "tick failed";
    }
  };
  Workspace ws(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, nullptr,
               std::nullopt, [](Workspace&) { return std::make_unique<FailedThreads>(); });
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  write(p, "kept");
  // The error comes out after the fixtures were closed, not instead of closing them. Otherwise one
  // failed tick would leave the lock files taken.
  EXPECT_EQ(messageOf<IOException>([&] { ws.close(); }), "tick failed\n");
  // The final commit was made and the lock file given back all the same.
  EXPECT_TRUE(p->isClosed());
  EXPECT_EQ(ws.getFixtureCount(), 0u);
  EXPECT_TRUE(lockFileFree(file("p")));
  ws.close();  // the threads are gone now: nothing more to raise
}

TEST_F(WorkspaceTest, AutoCommitSkipsUnmodifiedFixturesAndHandsBackTheWaitersItReached) {
  Workspace ws(m_dir.path().string());
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  // The prefix stands at state 1, so the waiter stays pending until the next real commit.
  auto waiter = wait(*p, 2);
  {
    // Unmodified: no lock is even tried.
    const std::unique_lock held(p->getFixtureMutex());
    EXPECT_TRUE(p->autoCommit().empty());
  }
  write(p, "x");
  // autoCommit does not call the waiters but returns them, so that a callback never runs under the
  // locks of the commit.
  StateReachedCallbacks reached = p->autoCommit();
  EXPECT_FALSE(p->isModified());
  EXPECT_EQ(committedState(*p), 2u);
  ASSERT_EQ(reached.size(), 1u);
  EXPECT_EQ(waiter->notified, 0);  // the caller notifies, once its locks are gone
  notifyAll(reached);
  EXPECT_EQ(waiter->notified, 1);
  ws.close();
}

TEST_F(WorkspaceTest, AFailedOpenRemovesOnlyAFileItCreated) {
  // The initializer holds this by reference, so the test can switch the failure on and off between
  // opens.
  bool fail = true;
  Workspace ws(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               [&](swine_ptr<Fixture>&, bool, bool, bool) {
                 if (fail) THROWF(InputException) << "initializer failed";
               });
  EXPECT_EQ(messageOf<InputException>([&] { ws.getFixtureEx(PrefixName("new"), AccessType::READ_WRITE); }),
            "initializer failed\n");
  // The failed open created this file, so it also removes it, and the name gets no UUID either.
  EXPECT_FALSE(fs::exists(file("new")));
  EXPECT_EQ(ws.getFixtureCount(), 0u);
  EXPECT_EQ(ws.findPrefixUUID(PrefixName("new")), std::nullopt);

  fail = false;
  auto kept = ws.getFixtureEx(PrefixName("kept"), AccessType::READ_WRITE);
  write(kept, "committed");
  // The prefix has to be closed, because an open one is handed out again without running the
  // initializer.
  ws.close(PrefixName("kept"));
  fail = true;
  // Reading an existing file, the initializer's refusal is the open's.
  for (AccessType access : {AccessType::READ_WRITE, AccessType::READ_ONLY}) {
    // The same text arrives as an IOException, whereas the failed creation above passed the
    // InputException on unchanged.
    EXPECT_EQ(messageOf<IOException>([&] { ws.getFixtureEx(PrefixName("kept"), access); }),
              "initializer failed\n");
    EXPECT_TRUE(fs::exists(file("kept")));
  }
  EXPECT_EQ(ws.getFixtureCount(), 0u);
  fail = false;
  // find gives 0 for a text it does not know, so anything else proves that the committed content
  // survived both failed opens.
  EXPECT_NE(ws.getFixtureEx(PrefixName("kept"), AccessType::READ_ONLY)->getStringPool().find("committed"), 0u);
  ws.close();
}

TEST_F(WorkspaceTest, CommitsReportWhetherTheStateMovedAndRefuseWhatIsNotOpenReadWrite) {
  Workspace ws(m_dir.path().string());
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  ws.getFixtureEx(PrefixName("p2"), AccessType::READ_WRITE);
  // p2 must be created read/write first, since a read-only open does not make a file.
  ASSERT_TRUE(ws.close(PrefixName("p2")));
  ws.getFixtureEx(PrefixName("p2"), AccessType::READ_ONLY);

  // Nothing was written, so no state is made: false comes back and the number stays at 1.
  EXPECT_FALSE(ws.commit(PrefixName("p")));
  EXPECT_EQ(committedState(*p), 1u);
  EXPECT_FALSE(ws.commitAll());
  write(p, "one");
  EXPECT_TRUE(ws.commit(PrefixName("p")));
  EXPECT_EQ(committedState(*p), 2u);
  EXPECT_FALSE(p->isModified());
  write(p, "two");
  // commitAll passes over the read-only p2, while naming p2 in commit is refused below.
  EXPECT_TRUE(ws.commitAll());
  EXPECT_EQ(committedState(*p), 3u);

  EXPECT_EQ(messageOf<InputException>([&] { ws.commit(PrefixName("none")); }),
            "Prefix with name none not found\n");
  EXPECT_EQ(messageOf<InputException>([&] { ws.commit(PrefixName("p2")); }),
            "Prefix: p2 is not opened as read/write\n");

  // A commit handler that raises: the caller gets it, the in-commit flag is
  // clear and the modified flag still set, so the next commit tries again.
  bool raise = true;
  // The flag is true when the handler is called for a commit and false when it is called for the
  // close, so just the commit fails here.
  p->addCommitHandler([&](bool flag) {
    if (flag && raise) THROWF(InternalException) << "handler failed";
  });
  write(p, "three");
  EXPECT_EQ(messageOf<InternalException>([&] { ws.commit(PrefixName("p")); }), "handler failed\n");
  EXPECT_FALSE(p->isInCommit());
  EXPECT_TRUE(p->isModified());
  // This is switched off before the retry and also for the close, whose final commit calls the
  // handler again.
  raise = false;
  EXPECT_TRUE(ws.commit(PrefixName("p")));
  // The number goes from 3 to 4, so the failed attempt used up none.
  EXPECT_EQ(committedState(*p), 4u);
  ws.close();
}

TEST_F(WorkspaceTest, CloseCommitsAnUnmodifiedFixtureReleasesItsLockAndLeavesNothingToCommit) {
  Workspace ws(m_dir.path().string());
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  std::vector<bool> commits;
  p->addCommitHandler([&](bool flag) { commits.push_back(flag); });
  EXPECT_FALSE(lockFileFree(file("p")));
  ASSERT_TRUE(ws.close(PrefixName("p")));
  // The final commit calls the handler even though nothing changed, yet it makes no new state, as
  // the reopened file shows below.
  EXPECT_EQ(commits, (std::vector<bool>{true, false}));  // the final commit, then close
  EXPECT_TRUE(p->isClosed());
  EXPECT_TRUE(lockFileFree(file("p")));
  // A closed fixture commits, refreshes and closes nothing.
  EXPECT_FALSE(p->commit());
  EXPECT_TRUE(p->autoCommit().empty());
  EXPECT_FALSE(p->refresh());
  EXPECT_FALSE(p->isInCommit());
  // A second close is allowed and does nothing.
  p->close(false);

  // Reopened, the file holds the one formatting state.
  auto reader = ws.getFixtureEx(PrefixName("p"), AccessType::READ_ONLY);
  EXPECT_EQ(committedState(*reader), 1u);
  ws.close();
}

TEST_F(WorkspaceTest, WaitersHearOfTheirStateOnceAndFailWhenTheirFixtureCloses) {
  // Two workspaces over one folder play writer and reader within this process. Each has its own
  // fixture for p and its own list of waiters.
  Workspace writer_ws(m_dir.path().string());
  auto writer = writer_ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  Workspace reader_ws(m_dir.path().string());
  auto reader = reader_ws.getFixtureEx(PrefixName("p"), AccessType::READ_ONLY);

  auto reached = wait(*writer, 1);
  EXPECT_EQ(reached->notified, 1);  // at once
  auto on_writer = wait(*writer, 2);
  auto on_reader = wait(*reader, 2);
  auto later = wait(*reader, 3);
  auto never = wait(*writer, 9);
  // A commit without changes makes no state, so the waiter for state 2 goes on waiting.
  EXPECT_FALSE(writer_ws.commitAll());
  EXPECT_EQ(on_writer->notified, 0);
  write(writer, "x");
  EXPECT_TRUE(writer_ws.commitAll());
  EXPECT_EQ(on_writer->notified, 1);
  // The state is on disk by now, but the reader's waiters go by what the reader has seen, and that
  // moves with its refresh.
  EXPECT_EQ(on_reader->notified, 0);
  EXPECT_TRUE(reader_ws.refresh());
  EXPECT_EQ(on_reader->notified, 1);
  EXPECT_EQ(later->notified, 0);
  // Nothing was committed since the last refresh, so there is no move to report.
  EXPECT_FALSE(reader_ws.refresh());

  // Close: what is still pending fails instead of waiting for ever.
  reader_ws.close();
  EXPECT_EQ(later->failed, 1);
  EXPECT_EQ(later->notified, 0);
  EXPECT_EQ(reader->getPendingCallbackCount(), 0u);
  writer_ws.close();
  EXPECT_EQ(never->failed, 1);
  EXPECT_EQ(never->notified, 0);
  // Waiters that were already notified are off the list and must not hear of the close as well.
  EXPECT_EQ(on_writer->failed + on_reader->failed + reached->failed, 0);
  // A waiter on a closed fixture fails at once.
  EXPECT_EQ(wait(*writer, 1)->failed, 1);
}

TEST_F(WorkspaceTest, LockedSectionIdsAreReusedFromTheBottomAndClosedPrefixesReportedOnce) {
  Workspace ws(m_dir.path().string());
  auto kept = ws.getFixtureEx(PrefixName("kept"), AccessType::READ_WRITE);
  auto gone = ws.getFixtureEx(PrefixName("gone"), AccessType::READ_WRITE);
  // This prefix is never written to, so it must not turn up in any report.
  ws.getFixtureEx(PrefixName("idle"), AccessType::READ_WRITE);

  EXPECT_EQ(ws.beginLocked(), 0u);
  EXPECT_EQ(ws.beginLocked(), 1u);
  write(kept, "k");
  write(gone, "g");
  // The number is taken before the close, because the report made later has to carry the state the
  // prefix had when it was closed.
  const std::uint32_t gone_state = gone->getStateNum();
  ASSERT_TRUE(ws.close(PrefixName("gone")));
  std::vector<std::pair<std::string, std::uint32_t>> heard;
  const auto record = [&](const std::string& name, std::uint32_t state) { heard.emplace_back(name, state); };
  ws.endLocked(1, record);
  // The order of the reports is not fixed, so they are sorted before comparing.
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::uint32_t>>{{"gone", gone_state},
                                                                          {"kept", kept->getStateNum()}}));
  heard.clear();
  // A prefix opened again after its close is reported once.
  auto reopened = ws.getFixtureEx(PrefixName("gone"), AccessType::READ_WRITE);
  write(reopened, "again");
  // Section 0 began before both writes to "gone", the one before its close and the one after
  // reopening. It still hears the name once, with the state of the reopened fixture.
  ws.endLocked(0, record);
  std::sort(heard.begin(), heard.end());
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::uint32_t>>{{"gone", reopened->getStateNum()},
                                                                          {"kept", kept->getStateNum()}}));
  // Both sections have ended, so counting starts from the bottom again.
  EXPECT_EQ(ws.beginLocked(), 0u);

  // Ending 0 while 1 is active keeps the next id at 2.
  EXPECT_EQ(ws.beginLocked(), 1u);
  heard.clear();
  ws.endLocked(0, record);
  // No prefix changed since this section began, so there is nothing to report.
  EXPECT_TRUE(heard.empty());
  // The free 0 below the active 1 is not given out. Only when 2 and 1 have ended as well does the
  // next section get 0.
  EXPECT_EQ(ws.beginLocked(), 2u);
  ws.endLocked(2, record);
  ws.endLocked(1, record);
  EXPECT_EQ(ws.beginLocked(), 0u);
  ws.endLocked(0, record);
  ws.close();
}

TEST_F(WorkspaceTest, DropClosesAnOpenPrefixFirstAndAFreshOpenMakesANewFile) {
  Workspace ws(m_dir.path().string());
  // As in the catalog, true turns a missing prefix into a plain false.
  EXPECT_FALSE(ws.drop(PrefixName("missing"), true));
  EXPECT_EQ(messageOf<PrefixNotFoundException>([&] { ws.drop(PrefixName("missing"), false); }),
            "Prefix does not exist: missing\n");

  auto old = ws.getFixtureEx(PrefixName("d"), AccessType::READ_WRITE);
  const std::uint64_t old_uuid = old->getUUID();
  write(old, "old");
  // The prefix is open and has an uncommitted write. The drop closes the fixture first, so nothing
  // stays open on the removed file.
  EXPECT_TRUE(ws.drop(PrefixName("d"), false));
  EXPECT_TRUE(old->isClosed());
  EXPECT_FALSE(ws.tryFindFixture(PrefixName("d")));
  EXPECT_EQ(ws.getFixtureCount(), 0u);
  EXPECT_EQ(ws.getCurrentPrefixUUID(), std::nullopt);
  EXPECT_FALSE(fs::exists(file("d")));
  EXPECT_FALSE(ws.prefixExists(PrefixName("d")));

  auto fresh = ws.getFixtureEx(PrefixName("d"), AccessType::READ_WRITE);
  // The new file gets its own UUID, so one remembered from the old prefix cannot reach the new
  // one.
  EXPECT_NE(fresh->getUUID(), old_uuid);
  EXPECT_EQ(committedState(*fresh), 1u);
  EXPECT_EQ(fresh->getStringPool().find("old"), 0u);
  ws.close();
  Workspace other(m_dir.path().string());
  // The UUID is stored in the file, which is why a second workspace reads the same one.
  EXPECT_EQ(other.getFixtureEx(PrefixName("d"), AccessType::READ_ONLY)->getUUID(), fresh->getUUID());
  other.close();
}

TEST_F(WorkspaceTest, NestedAtomicSectionsSpanEveryReadWritePrefixAndLatecomersJoin) {
  Workspace ws(m_dir.path().string());
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  auto q = ws.getFixtureEx(PrefixName("q"), AccessType::READ_WRITE);
  // Made-up addresses are enough, since this test just compares the pointers and never follows
  // them.
  auto* outer = reinterpret_cast<AtomicContext*>(0x1000);
  auto* inner = reinterpret_cast<AtomicContext*>(0x2000);
  const auto has = [](const swine_ptr<Fixture>& f, const char* key) {
    return f->getObjectCatalogue().find(key) != f->getObjectCatalogue().end();
  };
  const auto put = [](const swine_ptr<Fixture>& f, const char* key) {
    FixtureLock lock(f);
    f->getObjectCatalogue().insert(key, 1);
  };

  // This is called once before the outermost section and not again for the nested one.
  ws.prepareAtomic();
  ws.beginAtomic(outer);
  put(p, "outer");
  put(q, "outer");
  ws.beginAtomic(inner);
  EXPECT_EQ(ws.getAtomicContext(), inner);
  put(p, "inner");
  put(q, "inner");
  auto late = ws.getFixtureEx(PrefixName("late"), AccessType::READ_WRITE);
  // A prefix opened inside two sections joins both, the outer one first, as if it had been open
  // from the start.
  EXPECT_EQ(late->getAtomicContexts(), (std::vector<AtomicContext*>{outer, inner}));
  // Cancelling undoes the innermost section alone: "inner" disappears from p and q, "outer" stays,
  // and the outer context is current again.
  ws.cancelAtomic();
  EXPECT_EQ(ws.getAtomicContext(), outer);
  for (const auto& f : {p, q}) {
    EXPECT_FALSE(has(f, "inner"));
    EXPECT_TRUE(has(f, "outer"));
    EXPECT_EQ(f->getAtomicContexts(), std::vector<AtomicContext*>{outer});
  }
  // A section that is kept ends in two steps, detach and then merge. After them no context is left
  // and the changes can be committed.
  ws.endAtomicDetach();
  ws.endAtomicMerge();
  EXPECT_EQ(ws.getAtomicContext(), nullptr);
  EXPECT_TRUE(ws.commitAll());
  ws.close();
  // A second workspace reads the files afresh, so the check covers what was stored and not just
  // what is in memory.
  Workspace reader(m_dir.path().string());
  auto read_p = reader.getFixtureEx(PrefixName("p"), AccessType::READ_ONLY);
  EXPECT_TRUE(has(read_p, "outer"));
  EXPECT_FALSE(has(read_p, "inner"));
  reader.close();
}

TEST_F(WorkspaceTest, TheLanguageCacheFollowsCommitsRefreshesAndCloses) {
  Workspace writer_ws(m_dir.path().string());
  auto writer = writer_ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  Workspace reader_ws(m_dir.path().string());
  auto reader = reader_ws.getFixtureEx(PrefixName("p"), AccessType::READ_ONLY);
  PyObject* held = PyList_New(0);
  PyObject* loose = PyList_New(0);
  LangCacheView& wv = writer->getLangCacheView();
  wv.add(1, held);
  wv.add(2, loose);
  // From here the cache has the only reference to loose, while held is also kept by the test. The
  // commit below treats the two differently for this reason.
  Py_DECREF(loose);
  write(writer, "x");
  EXPECT_TRUE(writer_ws.commitAll());
  PyObject* got = wv.get(1);
  EXPECT_EQ(got, held);
  // get returns a new reference, which must be given back or the counts below would be one too
  // high. The X form also copes with null, should the check above have failed.
  Py_XDECREF(got);
  // The commit dropped the entry that nothing but the cache was holding.
  EXPECT_EQ(wv.get(2), nullptr);

  LangCacheView& rv = reader->getLangCacheView();
  rv.add(1, held);
  rv.add(3, held);
  // The four are the test's own reference, one in the writer's cache and two in the reader's,
  // under keys 1 and 3.
  EXPECT_EQ(Py_REFCNT(held), 4);
  // A refresh empties the reader's view, held objects included, since they may belong to an older
  // state. The count falls from 4 to 2.
  EXPECT_TRUE(reader_ws.refresh());
  EXPECT_EQ(rv.get(1), nullptr);
  EXPECT_EQ(rv.get(3), nullptr);
  EXPECT_EQ(Py_REFCNT(held), 2);

  // Close: even a held object leaves the cache with its fixture.
  writer_ws.close();
  EXPECT_EQ(Py_REFCNT(held), 1);
  EXPECT_EQ(writer_ws.getLangCache()->size(), 0u);
  reader_ws.close();
  Py_DECREF(held);
}

TEST_F(WorkspaceTest, ClosingAfterTheInterpreterAbandonsTheCachedReferences) {
  Workspace ws(m_dir.path().string());
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  PyObject* held = PyList_New(0);
  p->getLangCacheView().add(1, held);
  ws.getLangCache()->add(9, 9, held);  // an entry of no open fixture
  // One reference is the test's own and two belong to the cache: the fixture's entry and the loose
  // one under 9.
  EXPECT_EQ(Py_REFCNT(held), 3);
  // With the interpreter gone nothing may be released: the references are
  // abandoned (the two cached ones stay counted here).
  ws.close(true);
  EXPECT_EQ(ws.getLangCache()->size(), 0u);
  EXPECT_EQ(Py_REFCNT(held), 3);
  // Of the three, one is the test's own; the other two make up for the references the cache gave
  // up without releasing.
  Py_DECREF(held);
  Py_DECREF(held);
  Py_DECREF(held);
}

TEST_F(WorkspaceTest, FixturesClosedByTheThousandNeverSeeAnotherFixturesObjects) {
  // In-memory fixtures sharing one cache: each comes and goes, often where
  // the last one was; every other one is closed, the rest only let go.
  auto cache = std::make_shared<LangCache>();
  PyObject* held = PyList_New(0);
  test::MemoryFixtures shared;
  // The cache is set before the first open, so that every fixture from here works on the same one.
  shared.snapshot().m_lang_cache = cache;
  for (int i = 0; i < 16500; ++i) {
    const bool close = i % 2 == 0;
    // Declared before the fixture, so it is destroyed after it at the end of the round.
    std::optional<test::MemoryFixtures> own;
    if (close) {
      own.emplace();
      own->snapshot().m_lang_cache = cache;
    }
    auto fixture = close ? own->open() : shared.open();
    LangCacheView& view = fixture->getLangCacheView();
    // Every fixture uses the same key, so a hit in a new one could only be an entry left by an
    // earlier fixture. ASSERT stops at the first such round.
    ASSERT_EQ(view.get(7), nullptr) << i;
    view.add(7, held);
    if (close) fixture->close(false);
  }
  // Of the 16500 fixtures half were closed and half just let go, and both ways must have removed
  // their entry.
  EXPECT_EQ(cache->size(), 0u);
  EXPECT_EQ(Py_REFCNT(held), 1);
  Py_DECREF(held);
}

// A writer commits in a loop; a reader in another process refreshes and
// sees every committed state, with what it holds.
TEST_F(WorkspaceTest, AReaderInAnotherProcessSeesEveryCommittedState) {
  constexpr int kRounds = 12;
  Workspace writer_ws(m_dir.path().string());
  auto writer = writer_ws.getFixtureEx(PrefixName("shared"), AccessType::READ_WRITE);
  const std::string root = m_dir.path().string();
  test::PyChildProcess reader([&](const test::PyChildProcess::Channel& channel) {
    Workspace ws(root);
    auto fixture = ws.getFixtureEx(PrefixName("shared"), AccessType::READ_ONLY);
    // This first message tells the parent that the reader is open at state 1, before anything is
    // written.
    channel.send("open " + std::to_string(committedState(*fixture)));
    for (;;) {
      const std::string line = channel.receive();
      // An empty line ends the loop too, so the child does not go on to parse a number where there
      // is none.
      if (line.empty() || line == "done") break;
      // A message looks like "2 value 0". The first space separates the state from the text, which
      // contains a space itself.
      const auto space = line.find(' ');
      const std::uint32_t state = static_cast<std::uint32_t>(std::stoul(line.substr(0, space)));
      const std::string text = line.substr(space + 1);
      const bool moved = ws.refresh();
      const bool found = fixture->getStringPool().find(text) != 0;
      channel.send(std::to_string(committedState(*fixture)) + (moved ? " moved" : " still") +
                   (found ? " found" : " missing"));
      // The reply goes out before this check, so a mismatch shows in the parent's comparison as
      // well as in the exit code.
      if (committedState(*fixture) != state) return 3;
    }
    ws.close();
    return 0;
  });
  EXPECT_EQ(reader.receive(), "open 1");
  for (int i = 0; i < kRounds; ++i) {
    const std::string text = "value " + std::to_string(i);
    write(writer, text);
    ASSERT_TRUE(writer_ws.commitAll());
    reader.send(std::to_string(committedState(*writer)) + " " + text);
    // Formatting made state 1, so round 0 gives "2 moved found" and round 11 gives 13. Waiting for
    // the reply keeps both sides in step: no commit can follow before the reader has seen this
    // one.
    EXPECT_EQ(reader.receive(), std::to_string(i + 2) + " moved found");
  }
  reader.send("done");
  EXPECT_EQ(reader.wait(), 0);
  writer_ws.close();
}

}  // namespace
}  // namespace kvl
