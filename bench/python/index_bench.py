"""The range index from Python, beside plain Python answering the same
questions in the same run.

    PYTHONPATH=build .venv/bin/python bench/python/index_bench.py [count]

count (default 10**6) adds of (random int key, memo object) pairs over 1000
objects and one flush, against appending (key, n) tuples to a list and
sorting it once; a select of 1 % of the keys, listed, against bisect over
the sorted list and the slice between; and a sort of a query of 10**5
objects by their keys, listed, against sorted() of the objects by a key
dict. Printed per question: kovrel's time, Python's, and their ratio (how
many times slower). The engine's own figures without the Python layer:
build/bench/collections_collections_bench 1000000 index.
"""
import bisect
import gc
import random
import sys
import tempfile
import time

import kovrel

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 10**6
SORTED = 10**5


class PlainItem:
    def __init__(self, n):
        self.n = n


Item = kovrel._wrap_memo_type(type("Item", (PlainItem,), {"__module__": __name__}))
Other = kovrel._wrap_memo_type(type("Other", (PlainItem,), {"__module__": __name__}))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def row(name, mine, peer, per=1):
    print(f"{name:<30} kovrel {mine / per * 1e9:12.1f} ns   python {peer / per * 1e9:12.1f} ns   "
          f"ratio {mine / peer:8.2f}")


def main():
    rng = random.Random(2)
    with tempfile.TemporaryDirectory(dir=".") as root:
        kovrel._init(root)
        kovrel.open("bench")
        objects = [Item(n) for n in range(1000)]
        keys = [rng.randrange(100 * COUNT) for _ in range(COUNT)]
        kovrel.commit()

        ix = kovrel.index()
        start = time.perf_counter()
        for i, key in enumerate(keys):
            ix.add(key, objects[i % 1000])
        ix.flush()
        add = time.perf_counter() - start
        kovrel.commit()
        start = time.perf_counter()
        plain = []
        for i, key in enumerate(keys):
            plain.append((key, i % 1000))
        plain.sort()
        py_add = time.perf_counter() - start
        print(f"{COUNT} adds over 1000 objects")
        row("add (+ one flush) per item", add, py_add, COUNT)

        low, high = 50 * COUNT, 51 * COUNT - 1

        def select():
            return list(ix.select(low=low, high=high))

        def py_select():
            a = bisect.bisect_left(plain, (low,))
            b = bisect.bisect_left(plain, (high + 1,))
            return [objects[n] for _, n in plain[a:b]]

        # One result per object (an object filed under several keys of the
        # range comes once); the list gives one item per pair.
        print(f"1 % range: {len(select())} objects, {len(py_select())} pairs")
        row("1 % select, listed", best(select, 5), best(py_select, 5))
        del ix
        gc.collect()

        # A sort of 10**5 results: the objects of a class of their own.
        items = [Other(n) for n in range(SORTED)]
        order = list(range(SORTED))
        rng.shuffle(order)
        by = kovrel.index()
        for n, item in enumerate(items):
            by.add(order[n], item)
        kovrel.commit()
        q = kovrel.find(Other)
        key_of = {id(item): order[n] for n, item in enumerate(items)}

        def sort():
            return list(by.sort(q))

        def py_sort():
            return sorted(list(q), key=lambda o: key_of[id(o)])

        assert [o.n for o in sort()] == [o.n for o in py_sort()]
        mine, peer = best(sort, 3), best(py_sort, 3)
        row(f"sort of {SORTED}, per result", mine, peer, SORTED)
        del q, by, items, objects
        gc.collect()
        kovrel.close()


if __name__ == "__main__":
    main()
