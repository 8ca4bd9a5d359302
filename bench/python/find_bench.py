"""find over the objects of one memo class, beside a plain Python set of
the objects' ids answering the same questions in the same run.

    PYTHONPATH=build .venv/bin/python bench/python/find_bench.py [count]

count (default 10**6) objects of one class are made and committed (held by
a Python list: an object nothing stores is let go with its last Python
reference). Printed per question: kovrel's time, the set's, and their ratio:
len(find(C)) and bool(find(C)) (no object loaded) against len / bool of the
set; a full iteration (objects per second) against iterating the set; and
find(C, obj) of one object term, listed, against membership in the set.
"""
import gc
import sys
import tempfile
import time

import kovrel

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6


class PlainItem:
    def __init__(self, n):
        self.n = n


Item = kovrel._wrap_memo_type(type("Item", (PlainItem,), {"__module__": __name__}))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def row(name, mine, peer, unit=""):
    print(f"{name:<34} kovrel {mine * 1e6:12.1f} us   set {peer * 1e6:12.1f} us   ratio {mine / peer:10.1f}{unit}")


def main():
    with tempfile.TemporaryDirectory(dir=".") as root:
        kovrel._init(root)
        kovrel.open("bench")
        items = [Item(n) for n in range(COUNT)]
        kovrel.commit()
        ids = {id(x) for x in items}
        q = kovrel.find(Item)
        assert len(q) == COUNT
        print(f"{COUNT} objects of one class")
        row("len", best(lambda: len(q), 5), best(lambda: len(ids), 5))
        row("bool", best(lambda: bool(q), 50), best(lambda: bool(ids), 50))
        walk = best(lambda: sum(1 for _ in q), 3)
        peer = best(lambda: sum(1 for _ in ids), 3)
        row("iteration", walk, peer)
        print(f"{'':<34} kovrel {COUNT / walk:12.0f} objects/s   set {COUNT / peer:12.0f} ids/s")
        probe = items[COUNT // 2]
        row("find of one object term", best(lambda: list(kovrel.find(Item, probe)), 200),
            best(lambda: id(probe) in ids, 200))
        del q, items, probe
        gc.collect()
        kovrel.close()


if __name__ == "__main__":
    main()
