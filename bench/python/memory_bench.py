"""Memory under churn: RSS and malloc in use (glibc's mallinfo2) while a
program creates and drops memo objects in an open prefix (10^6 iterations,
a commit every 1,000; nothing kept, or the latest kept by a singleton), and
while it opens and closes a prefix again and again (10^4 cycles), each beside
a peer doing the same in the same run: plain Python objects, and a SQLite
database opened, read and closed. Figures every tenth of the run, then the
growth per iteration after the first fifth (warm-up): flat is near 0.

    PYTHONPATH=build .venv/bin/python bench/python/memory_bench.py [scale]

`scale` (default 1) multiplies the iteration counts.
"""
import ctypes
import gc
import os
import sqlite3
import sys
import tempfile

import kovrel


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


_mallinfo2 = ctypes.CDLL(None).mallinfo2
_mallinfo2.restype = _MallInfo2
_PAGE = os.sysconf("SC_PAGE_SIZE")


def malloc_in_use():
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * _PAGE


def run(step, count):
    """Runs step(i) for i in range(count); (iteration, RSS, malloc in use) at
    every tenth."""
    samples = []
    for i in range(count):
        step(i)
        if (i + 1) % (count // 10) == 0:
            gc.collect()
            samples.append((i + 1, rss(), malloc_in_use()))
    return samples


def report(title, unit, mine, peer, peer_name):
    print(f"\n{title}")
    print(f"{unit + 's':>12} {'RSS MiB':>9} {'malloc MiB':>11} {peer_name + ' RSS':>14} {peer_name + ' malloc':>16}")
    for (n, r, m), (_, pr, pm) in zip(mine, peer):
        print(f"{n:>12,} {r / 2**20:9.1f} {m / 2**20:11.1f} {pr / 2**20:14.1f} {pm / 2**20:16.1f}")

    def growth(samples):
        # From the end of the first fifth on.
        (n0, r0, m0), (n1, r1, m1) = samples[1], samples[-1]
        return (r1 - r0) / (n1 - n0), (m1 - m0) / (n1 - n0)

    r, m = growth(mine)
    pr, pm = growth(peer)
    print(f"growth per {unit} after warm-up: RSS {r:,.1f} B, malloc {m:,.1f} B"
          f" ({peer_name}: RSS {pr:,.1f} B, malloc {pm:,.1f} B)")


def churn(count, keep_latest):
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root, {"autocommit": False})
        kovrel.open("churn")

        class Node:
            def __init__(self, i):
                self.i = i
                self.name = f"node {i}"

        class Root:
            pass

        Node = kovrel._wrap_memo_type(type("Node", (Node,), {"__module__": __name__}))
        Root = kovrel._wrap_memo_type(type("Root", (Root,), {"__module__": __name__}), singleton=True)
        root = Root()

        def step(i):
            node = Node(i)
            if keep_latest:
                root.latest = node
            if i % 1000 == 999:
                kovrel.commit()

        samples = run(step, count)
        kovrel.close()
    return samples


def plain_churn(count, keep_latest):
    class Node:
        def __init__(self, i):
            self.i = i
            self.name = f"node {i}"

    holder = {}

    def step(i):
        node = Node(i)
        if keep_latest:
            holder["latest"] = node

    return run(step, count)


def open_close(count):
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root, {"autocommit": False})
        kovrel.open("main")
        kovrel.open("cycled")
        Settings = kovrel._wrap_memo_type(type("Settings", (), {"__module__": __name__}), singleton=True)
        Settings().text = "kept " * 100
        kovrel.commit()
        kovrel.close("cycled")

        def step(i):
            kovrel.open("cycled")
            assert len(Settings().text) == 500
            kovrel.close("cycled")

        samples = run(step, count)
        kovrel.close()
    return samples


def sqlite_open_close(count):
    with tempfile.TemporaryDirectory() as root:
        path = os.path.join(root, "cycled.db")
        with sqlite3.connect(path) as db:
            db.execute("create table settings (text)")
            db.execute("insert into settings values (?)", ("kept " * 100,))

        def step(i):
            db = sqlite3.connect(path)
            assert len(db.execute("select text from settings").fetchone()[0]) == 500
            db.close()

        return run(step, count)


def main():
    scale = float(sys.argv[1]) if len(sys.argv) > 1 else 1.0
    objects = int(1_000_000 * scale)
    cycles = int(10_000 * scale)
    for keep_latest, what in [(False, "nothing kept"), (True, "the latest kept by a singleton")]:
        mine = churn(objects, keep_latest)
        peer = plain_churn(objects, keep_latest)
        report(f"memo objects created and dropped, {what} (a commit every 1,000)", "object", mine, peer,
               "plain")
    report("a prefix opened, read and closed", "cycle", open_close(cycles), sqlite_open_close(cycles), "SQLite")
    return 0


if __name__ == "__main__":
    sys.exit(main())
