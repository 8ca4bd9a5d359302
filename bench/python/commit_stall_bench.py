"""How long another Python thread stalls while the main thread commits.

A ticker thread wakes every 100 microseconds and records the gap since its
last wake; the main thread sets one attribute and commits, COMMITS times, in
a prefix on a real directory (the syncs are not stubbed). Each commit's
largest gap is the longest the ticker waited during that commit (plus its
own sleep). The peer is sqlite3 in the same run: one row updated per
transaction, synchronous=FULL, which lets go of the GIL while it syncs.

    PYTHONPATH=build .venv/bin/python bench/python/commit_stall_bench.py [root]

The root (default: a temporary directory under the current one, so on the
same disk as the tree) must not be a RAM file system, or the syncs cost
nothing.
"""
import os
import sqlite3
import sys
import tempfile
import threading
import time

import kovrel

COMMITS = 1000
TICK = 0.0001


class PlainCounter:
    def __init__(self):
        self.value = 0


Counter = kovrel._wrap_memo_type(type("Counter", (PlainCounter,), {"__module__": __name__}))


class Ticker:
    """A thread that sleeps TICK at a time and records its largest gap."""

    def __init__(self):
        self.largest = 0.0
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        last = time.perf_counter()
        while not self._stop.is_set():
            time.sleep(TICK)
            now = time.perf_counter()
            self.largest = max(self.largest, now - last)
            self.ticks += 1
            last = now

    def take(self):
        """The largest gap since the last take, and reset."""
        largest, self.largest = self.largest, 0.0
        return largest

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def run(commit_one):
    """Per-commit largest ticker gaps (seconds) and the mean commit time."""
    gaps = []
    with Ticker() as ticker:
        time.sleep(0.01)
        start = time.perf_counter()
        for i in range(COMMITS):
            ticker.take()
            commit_one(i)
            # The gap the ticker is in when the commit returns ends once it
            # wakes again: wait for that wake before reading.
            ticks = ticker.ticks
            while ticker.ticks == ticks:
                time.sleep(0)
            gaps.append(ticker.take())
        elapsed = time.perf_counter() - start
    return sorted(gaps), elapsed / COMMITS


def kovrel_commits(root):
    kovrel._init(root)
    kovrel.open("stall")

    counter = Counter()
    kovrel.commit()

    def commit_one(i):
        counter.value = i
        kovrel.commit()

    try:
        return run(commit_one)
    finally:
        kovrel.close()


def sqlite_commits(root):
    db = sqlite3.connect(os.path.join(root, "stall.sqlite"), isolation_level=None, check_same_thread=False)
    db.execute("PRAGMA synchronous=FULL")
    db.execute("CREATE TABLE counter (id INTEGER PRIMARY KEY, value INTEGER)")
    db.execute("INSERT INTO counter VALUES (1, 0)")

    def commit_one(i):
        db.execute("BEGIN")
        db.execute("UPDATE counter SET value = ? WHERE id = 1", (i,))
        db.execute("COMMIT")

    try:
        return run(commit_one)
    finally:
        db.close()


def main():
    parent = sys.argv[1] if len(sys.argv) > 1 else os.getcwd()
    rows = []
    with tempfile.TemporaryDirectory(dir=parent) as root:
        for name, measure in (("kovrel.commit", kovrel_commits), ("sqlite3 COMMIT", sqlite_commits)):
            gaps, per_commit = measure(root)
            rows.append((name, per_commit, gaps))
    print(f"{COMMITS} commits each; ticker sleeps {TICK * 1e3:.1f} ms; gaps in ms")
    print(f"{'':16} {'ms/commit':>9} {'median':>7} {'p99':>7} {'largest':>8} {'x peer':>7}")
    peer_largest = rows[1][2][-1]
    for name, per_commit, gaps in rows:
        median = gaps[len(gaps) // 2]
        p99 = gaps[int(len(gaps) * 0.99)]
        print(f"{name:16} {per_commit * 1e3:9.2f} {median * 1e3:7.2f} {p99 * 1e3:7.2f} {gaps[-1] * 1e3:8.2f} "
              f"{gaps[-1] / peer_largest:7.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
