# A commit gives the GIL up while the storage waits for the disk: another
# Python thread runs during the syncs, and one that calls into the module
# meanwhile waits for the commit (the API lock) and then works on committed
# state. The workspace lies on the temporary directory's disk, so the syncs
# are real.
import sys
import threading

import pytest

import kovrel
import memo_models as m


class Counter(threading.Thread):
    """Counts in a loop; sleeps a little each round, so that it never holds the
    GIL for long and the main thread, under a switch interval that forces no
    switch, gets the GIL back as soon as it asks."""

    def __init__(self):
        super().__init__(daemon=True)
        self.count = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.count += 1
            self.stop.wait(0.0001)


@pytest.fixture
def no_forced_switch():
    # With no forced switch the main thread keeps the GIL until it lets go of
    # it itself: the counter can advance across a commit call only if the
    # commit released the GIL.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    yield
    sys.setswitchinterval(interval)


@pytest.mark.never_crash
def test_another_thread_runs_while_a_commit_syncs(workspace, no_forced_switch):
    kovrel.open("threads", autocommit=False)
    point = m.Point(0, "0")
    kovrel.commit()
    counter = Counter()
    counter.start()
    advanced = 0
    commits = 40
    try:
        for i in range(commits):
            point.x = i
            before = counter.count
            kovrel.commit()
            advanced += counter.count > before
    finally:
        counter.stop.set()
        counter.join()
    # Each commit syncs twice; that the counter thread is scheduled inside
    # one of 80 syncs of a few milliseconds is as good as certain, while
    # holding the GIL through the syncs leaves it no chance at all.
    assert advanced > 0


@pytest.mark.never_crash
def test_calls_from_another_thread_during_commits_see_committed_state(workspace, second):
    # The other thread reads and writes memo objects through the module while
    # the main thread commits: each of its calls waits for the commit in
    # progress. In the end a second process reads back what the last commit
    # wrote.
    kovrel.open("threads", autocommit=False)
    main_point = m.Point(0, "main")
    other_point = m.Point(0, "other")
    root = m.Root("threads")
    root.main = main_point
    root.other = other_point
    kovrel.commit()
    done = threading.Event()
    errors = []
    writes = [0]

    def other():
        try:
            while not done.is_set():
                value = other_point.x + 1
                other_point.x = value
                assert other_point.x == value
                assert main_point.y == "main"
                writes[0] = value
        except BaseException as e:  # reported by the main thread
            errors.append(e)

    thread = threading.Thread(target=other)
    thread.start()
    try:
        for i in range(1, 61):
            main_point.x = i
            kovrel.commit()
    finally:
        done.set()
        thread.join()
    assert not errors
    kovrel.commit()
    result = second.run("""
        import memo_models as m
        kovrel.open("threads", "r")
        root = m.Root()
        print(root.main.x, root.other.x, root.other.y)
        kovrel.close()
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["60", str(writes[0]), "other"]
    assert writes[0] > 0
