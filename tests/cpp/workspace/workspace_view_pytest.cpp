// Workspace views and the workspace's snapshots, masking and filter states,
// and page-cache callbacks, over prefix files.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/pools/RC_LimitedStringPool.hpp"
#include "core/utils/Exception.hpp"
#include "core/utils/PyGIL.hpp"
#include "support/TempDir.hpp"
#include "support/throws.hpp"
#include "workspace/Workspace.hpp"
#include "workspace/WorkspaceStandIns.hpp"
#include "workspace/WorkspaceView.hpp"

namespace kvl {
namespace {

using test::messageOf;

// Adds one string as a marker for a state. The write is made under the fixture's lock and is left
// uncommitted, so each test decides through its next commit which state the string first belongs
// to.
void write(const swine_ptr<Fixture>& fixture, const std::string& text) {
  FixtureLock lock(fixture);
  fixture->getStringPool().add(text);
}

// The pool's find() gives 0 for a string it doesn't have, so 0 can't be a real entry here. Asking
// two fixtures of one prefix about the same marker shows whether they are at different states.
bool holds(const swine_ptr<Fixture>& fixture, const std::string& text) {
  return fixture->getStringPool().find(text) != 0;
}

// The members outlive everything declared in a test body, so a workspace left to its destructor is
// torn down while the GIL is still held and before m_dir goes away.
class WorkspaceViewTest : public ::testing::Test {
protected:
  const GILGuard m_gil;
  test::TempDir m_dir;
};

TEST_F(WorkspaceViewTest, AViewPinsTheLastCommittedStateOfEveryOpenPrefix) {
  std::vector<std::string> calls;
  // The callback runs for fixtures opened by the workspace and for those opened by its views. It
  // captures calls by reference, which is why calls is declared first and so outlives the
  // workspace.
  Workspace ws(m_dir.path().string(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
               [&](swine_ptr<Fixture>& f, bool isNew, bool readOnly, bool isView) {
                 calls.push_back(std::string(f->getPrefixName()) + (isNew ? " new" : " old") +
                                 (readOnly ? " ro" : " rw") + (isView ? " view" : ""));
               });
  auto other = ws.getFixtureEx(PrefixName("other"), AccessType::READ_WRITE);
  write(other, "other one");
  ws.commitAll();
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  write(p, "one");
  ws.commitAll();
  // Both prefixes now have one committed and one uncommitted string. The view is taken in between,
  // before the commit that makes the second strings permanent, so it must keep showing the first
  // state even after the head has moved on.
  write(p, "uncommitted");
  write(other, "other uncommitted");

  const auto view = ws.getSnapshot();
  ws.commitAll();
  auto q = ws.getFixtureEx(PrefixName("q"), AccessType::READ_WRITE);
  // Drops the entries from opening other, p and q in the workspace, so that what follows can only
  // come from the view.
  calls.clear();

  const swine_ptr<Fixture> in_view = view->getFixture(PrefixName("p"));
  // The single entry shows that the view's fixture is opened by the getFixture() call and that
  // other, not yet asked for, is still unopened in the view.
  EXPECT_EQ(calls, std::vector<std::string>{"p old ro view"});
  EXPECT_EQ(in_view->getAccessType(), AccessType::READ_ONLY);
  EXPECT_NE(in_view.get(), p.get());
  EXPECT_TRUE(holds(in_view, "one"));
  EXPECT_FALSE(holds(in_view, "uncommitted"));
  const swine_ptr<Fixture> other_in_view = view->getFixture(other->getUUID());
  EXPECT_TRUE(holds(other_in_view, "other one"));
  EXPECT_FALSE(holds(other_in_view, "other uncommitted"));

  // One fixture per prefix, found by name, by UUID, as the default (the
  // current prefix when the view was made) and by the find slot.
  EXPECT_EQ(view->getFixture(p->getUUID(), AccessType::READ_ONLY).get(), in_view.get());
  EXPECT_EQ(view->getFixture(0).get(), in_view.get());
  EXPECT_EQ(view->getCurrentFixture().get(), in_view.get());
  EXPECT_EQ(view->findFixture(PrefixName("p")).get(), in_view.get());
  // Only p and other are counted; q was opened in the workspace after the snapshot was taken.
  EXPECT_EQ(view->getFixtureCount(), 2u);
  EXPECT_FALSE(view->isMutable());
  EXPECT_EQ(view->getAccessType(), AccessType::READ_ONLY);
  EXPECT_EQ(&view->getHead(), static_cast<Snapshot*>(&ws));
  // Both lookups, by name and by UUID, must refuse write access, even though p already has an open
  // read-only fixture in the view that could be returned.
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { view->getFixture(PrefixName("p"), AccessType::READ_WRITE); },
           [&] { view->getFixture(p->getUUID(), AccessType::READ_WRITE); }}) {
    EXPECT_EQ(messageOf<InternalException>(attempt), "WorkspaceView does not support read/write access\n");
  }

  // A prefix opened in the workspace after the view does not exist in it.
  EXPECT_TRUE(view->prefixExists(PrefixName("p")));
  EXPECT_FALSE(view->prefixExists(PrefixName("q")));
  EXPECT_FALSE(view->prefixExists(PrefixName("none")));
  EXPECT_FALSE(view->tryGetFixture(PrefixName("none")));
  // Asking a view for a prefix it doesn't have is allowed and doesn't throw, but it must not make
  // the prefix count as existing afterwards.
  view->getFixture(PrefixName("q"));
  EXPECT_FALSE(view->prefixExists(PrefixName("q")));

  // Closed by name: a new fixture at the same state.
  EXPECT_TRUE(view->close(PrefixName("p")));
  EXPECT_FALSE(view->close(PrefixName("p")));
  // Closing by name closes the fixture itself, not just the view's reference to it, so a pointer
  // kept by a caller stays valid but refers to a closed fixture.
  EXPECT_TRUE(in_view->isClosed());
  const swine_ptr<Fixture> reopened = view->getFixture(PrefixName("p"));
  EXPECT_NE(reopened.get(), in_view.get());
  EXPECT_TRUE(holds(reopened, "one"));
  EXPECT_FALSE(holds(reopened, "uncommitted"));

  view->close();
  EXPECT_TRUE(reopened->isClosed());
  // On a closed view, close() by name reports false, while the fixture getters below throw.
  EXPECT_FALSE(view->close(PrefixName("p")));
  for (const auto& attempt : std::vector<std::function<void()>>{[&] { view->getFixture(PrefixName("p")); },
                                                               [&] { view->getFixture(p->getUUID()); },
                                                               [&] { view->getCurrentFixture(); }}) {
    EXPECT_EQ(messageOf<InternalException>(attempt), "WorkspaceView is closed\n");
  }
  ws.close();
}

TEST_F(WorkspaceViewTest, DefaultFixtureAndRequestedStates) {
  Workspace ws(m_dir.path().string());
  {
    // No current prefix: no default, and a state number for it is unused.
    const auto view = ws.getSnapshot(7);
    EXPECT_EQ(messageOf<InternalException>([&] { view->getCurrentFixture(); }), "No default fixture\n");
    EXPECT_EQ(messageOf<InternalException>([&] { view->getFixture(0); }), "No default fixture\n");
  }
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  // The first commit after opening brings p to state 2 and the second to state 3, hence the two
  // strings. A snapshot at state 2 must contain the first and not the second.
  write(p, "at two");
  ws.commitAll();
  write(p, "at three");
  ws.commitAll();
  // p is the default fixture, so the first argument and the map entry both name a state for it. 2
  // against 3 is refused; the same number given twice, as in the next call, is accepted.
  EXPECT_EQ(messageOf<InternalException>([&] { ws.getSnapshot(2, {{"p", 3}}); }),
            "Conflicting state numbers requested for the default fixture: p\n");
  const auto by_argument = ws.getSnapshot(2, {{"p", 2}});
  EXPECT_TRUE(holds(by_argument->getCurrentFixture(), "at two"));
  EXPECT_FALSE(holds(by_argument->getCurrentFixture(), "at three"));
  const auto by_name = ws.getSnapshot(std::nullopt, {{"p", 2}});
  EXPECT_FALSE(holds(by_name->getFixture(PrefixName("p")), "at three"));
  // The argument is the workspace's own fixture, which is already at state 3. The view answers
  // with the state it has pinned for that prefix, 2.
  EXPECT_EQ(by_name->getStateNum(*p), 2u);
  ws.close();
  EXPECT_TRUE(by_name->isClosed());
  EXPECT_EQ(messageOf<InternalException>([&] { by_name->findFixture(PrefixName("p")); }),
            "WorkspaceView is closed\n");
}

TEST_F(WorkspaceViewTest, AViewOutlivingItsWorkspaceEndsClosed) {
  // Declared outside the block so that the view survives the workspace, which is destroyed here
  // without an explicit close().
  std::shared_ptr<WorkspaceView> view;
  {
    Workspace ws(m_dir.path().string());
    auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
    view = ws.getSnapshot();
    EXPECT_TRUE(view->getFixture(PrefixName("p")));
  }
  EXPECT_TRUE(view->isClosed());
  // Queries that can answer "nothing there" do so on a closed view; only the request for a fixture
  // throws.
  EXPECT_FALSE(view->prefixExists(PrefixName("p")));
  EXPECT_FALSE(view->getDataMaskingState(PrefixName("p")));
  EXPECT_EQ(messageOf<InternalException>([&] { view->getFixture(PrefixName("p")); }), "WorkspaceView is closed\n");
}

TEST_F(WorkspaceViewTest, TheFrozenHeadViewLastsUntilACommitWritesOrNobodyHoldsIt) {
  Workspace ws(m_dir.path().string());
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  EXPECT_EQ(messageOf<InputException>([&] { ws.getFrozenWorkspaceHeadView(); }),
            "Frozen head snapshot not available\n");
  // With no state numbers given, getSnapshot() shares one view for as long as the head is
  // unchanged, and that shared view is what getFrozenWorkspaceHeadView() returns. Before the first
  // snapshot there is none to return, so it throws.
  const auto first = ws.getSnapshot();
  EXPECT_EQ(ws.getSnapshot(), first);
  EXPECT_EQ(ws.getFrozenWorkspaceHeadView(), first);
  // A request with an explicit state number gets a view of its own instead of the shared one.
  EXPECT_NE(ws.getSnapshot(1), first);
  // With nothing written, commitAll() returns false and the shared view stays current.
  EXPECT_FALSE(ws.commitAll());
  EXPECT_EQ(ws.getSnapshot(), first);
  write(p, "x");
  EXPECT_TRUE(ws.commit(PrefixName("p")));
  auto second = ws.getSnapshot();
  EXPECT_NE(second, first);
  EXPECT_TRUE(holds(second->getCurrentFixture(), "x"));
  // The earlier view is replaced as the shared one but not closed: it still answers, from its
  // older state.
  EXPECT_FALSE(holds(first->getCurrentFixture(), "x"));
  // A commit on another path (the autocommit thread's) gives way as well.
  write(p, "y");
  // Commits through the fixture, not the workspace, and must still retire the shared view. That
  // second is still held here doesn't keep it available.
  p->autoCommit();
  EXPECT_EQ(messageOf<InputException>([&] { ws.getFrozenWorkspaceHeadView(); }),
            "Frozen head snapshot not available\n");
  auto third = ws.getSnapshot();
  EXPECT_NE(third, second);
  EXPECT_TRUE(holds(third->getCurrentFixture(), "y"));
  // Nobody holds it any more: gone.
  const std::weak_ptr<WorkspaceView> gone = third;
  second.reset();
  third.reset();
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(messageOf<InputException>([&] { ws.getFrozenWorkspaceHeadView(); }),
            "Frozen head snapshot not available\n");
  ws.close();
}

TEST_F(WorkspaceViewTest, MaskingAndFilterAreInstalledPerPrefixOrForTheWorkspaceNeverBoth) {
  // Lets one test body run against both features. A null name passed to install means the whole
  // workspace; active takes no workspace, so it reports on the process and not on one instance.
  struct Kind {
    const char* what;
    std::function<void(Workspace&, const PrefixName*, int)> install;
    std::function<bool(Fixture&, int)> holds;
    std::function<bool()> active;
  };
  // Two states per kind, by number.
  const auto masking = std::vector{test::opaqueState<DataMaskingState>(), test::opaqueState<DataMaskingState>()};
  const auto filter = std::vector{test::opaqueState<DataFilterState>(), test::opaqueState<DataFilterState>()};
  const Kind kinds[] = {
      {"Data masking",
       [&](Workspace& ws, const PrefixName* name, int i) {
         name ? ws.initDataMasking(*name, masking[i]) : ws.initDataMasking(masking[i]);
       },
       [&](Fixture& f, int i) { return f.getDataMaskingState() == masking[i]; }, &Workspace::isDataMaskingActive},
      {"Data filter",
       [&](Workspace& ws, const PrefixName* name, int i) {
         name ? ws.initDataFilter(*name, filter[i]) : ws.initDataFilter(filter[i]);
       },
       [&](Fixture& f, int i) { return f.getDataFilterState() == filter[i]; }, &Workspace::isDataFilterActive},
  };
  const PrefixName p("p");
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    const std::string what = kind.what;
    {
      Workspace ws(m_dir.path().string());
      auto fixture = ws.getFixtureEx(p, AccessType::READ_WRITE);
      EXPECT_FALSE(kind.active());
      kind.install(ws, &p, 0);
      // Installing the same state again is accepted. Only a different state for the prefix, or a
      // switch to the workspace-wide form, is refused, the latter even with the same state.
      kind.install(ws, &p, 0);
      EXPECT_TRUE(kind.holds(*fixture, 0));
      EXPECT_TRUE(kind.active());
      EXPECT_EQ(messageOf<InputException>([&] { kind.install(ws, &p, 1); }),
                what + " is already configured for prefix: p\n");
      EXPECT_EQ(messageOf<InputException>([&] { kind.install(ws, nullptr, 0); }),
                what + " is already configured per prefix\n");
      // A prefix opened later, and views, get their state.
      const PrefixName later("later");
      // The state is installed before the prefix is opened, so the workspace has to remember it
      // and apply it on opening.
      kind.install(ws, &later, 1);
      auto later_fixture = ws.getFixtureEx(later, AccessType::READ_WRITE);
      EXPECT_TRUE(kind.holds(*later_fixture, 1));
      EXPECT_TRUE(kind.holds(*ws.getSnapshot()->getFixture(p), 0));
      ws.close();
      // The flag must drop at close(), while the workspace object still exists. The next kind and
      // the next block rely on starting with nothing installed.
      EXPECT_FALSE(kind.active());
    }
    {
      Workspace ws(m_dir.path().string());
      auto fixture = ws.getFixtureEx(p, AccessType::READ_WRITE);
      kind.install(ws, nullptr, 0);
      kind.install(ws, nullptr, 0);
      EXPECT_TRUE(kind.holds(*fixture, 0));
      EXPECT_EQ(messageOf<InputException>([&] { kind.install(ws, nullptr, 1); }),
                what + " is already configured for the workspace\n");
      // The reverse direction: once a workspace-wide state is set, a per-prefix one is refused
      // even if it is the very same state.
      EXPECT_EQ(messageOf<InputException>([&] { kind.install(ws, &p, 0); }),
                what + " is already configured for the workspace\n");
      ws.close();
    }
  }
}

TEST_F(WorkspaceViewTest, ReleasingCachedPagesGivesUpDuringACommitAndRunsAfterwards) {
  Workspace ws(m_dir.path().string());
  auto p = ws.getFixtureEx(PrefixName("p"), AccessType::READ_WRITE);
  std::vector<bool> during;
  // The handler runs inside commitAll(), so the release is attempted while the commit is in
  // progress. It must return false instead of waiting for a commit that can't finish until the
  // handler returns.
  p->addCommitHandler([&](bool flag) {
    if (flag) during.push_back(ws.releaseCachedPages(true));
  });
  write(p, "x");
  ws.commitAll();
  EXPECT_EQ(during, std::vector<bool>{false});
  EXPECT_TRUE(ws.releaseCachedPages(true));
  EXPECT_TRUE(ws.releaseCachedPages(false));
  ws.close();
}

TEST(DirtyShares, EachShareFollowsTheDirtyPartAndNeverRunsPastWhatRemains) {
  struct Case {
    const char* what;
    std::uint64_t total;
    std::uint64_t requested;
    std::vector<std::uint64_t> dirty;    // per memspace
    std::vector<std::uint64_t> flushed;  // what each wrote
    std::vector<std::uint64_t> shares;   // expected shares asked
  };
  // The shares fit remaining * dirty / total, rounded down, where total shrinks by what was
  // written. First case: 100 * 600 / 1000 = 60; after 60 are written, 40 * 400 / 940 gives 17. A
  // zero total falls back to the dirty size, capped by what remains: 30, then 70 of 500. A total
  // of 10 against 500 dirty would give 5000 and is capped at 100.
  const Case cases[] = {
      {"in proportion", 1000, 100, {600, 400}, {60, 17}, {60, 17}},
      {"zero total", 0, 100, {30, 500}, {30, 70}, {30, 70}},
      {"stale total below the dirty bytes", 10, 100, {500, 500}, {100}, {100}},
      {"a prefix writes more than asked", 1000, 100, {500, 500}, {150}, {50}},
      {"total used up first", 100, 100, {100, 50}, {40, 30}, {100, 50}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirtyShares shares(c.total, c.requested);
    std::vector<std::uint64_t> asked;
    for (std::size_t i = 0; i < c.dirty.size(); ++i) {
      asked.push_back(shares.share(c.dirty[i]));
      EXPECT_LE(asked.back(), shares.getRemaining());
      // consumed() returns false once nothing remains, which ends the round. Cases with a single
      // flushed value depend on this stop, since a second pass would read past the end of that
      // vector.
      if (!shares.consumed(c.flushed[i])) break;
    }
    EXPECT_EQ(asked, c.shares);
    // The counts are unsigned: 150 written against 100 requested must leave 0, not wrap round to a
    // huge remainder.
    EXPECT_LE(shares.getRemaining(), c.requested);
  }
}

}  // namespace
}  // namespace kvl
