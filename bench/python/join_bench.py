"""join of 10^3 x 10^3 objects over 10^3 tag objects, in result tuples per
second, beside a plain Python join of the same shape measured in the same
run (a dict from tag object to the lists of objects carrying it, then the
product per tag). Each A and each B object carries one tag object, chosen
at random, so the join gives about 10^3 tuples; a second row gives every
tag object 3 A and 3 B objects (9 tuples per tag).

    PYTHONPATH=build .venv/bin/python bench/python/join_bench.py
"""
import itertools
import random
import sys
import tempfile
import time

import kovrel


def memo(cls):
    return kovrel._wrap_memo_type(cls, py_file=__file__)


@memo
class Tag:
    def __init__(self, n):
        self.n = n


@memo
class A:
    def __init__(self, n, tag):
        self.n = n
        kovrel.tags(self).add(tag)


@memo
class B:
    def __init__(self, n, tag):
        self.n = n
        kovrel.tags(self).add(tag)


class Plain:
    def __init__(self, n, tag):
        self.n = n
        self.tag = tag


def best(function, rounds=5):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        count = function()
        times.append(time.perf_counter() - start)
    return min(times), count


def python_join(as_, bs):
    by_a, by_b = {}, {}
    for a in as_:
        by_a.setdefault(a.tag, []).append(a)
    for b in bs:
        by_b.setdefault(b.tag, []).append(b)
    rows = 0
    for tag, left in by_a.items():
        right = by_b.get(tag)
        if right:
            for _ in itertools.product(left, right):
                rows += 1
    return rows


def row(name, tags_of_a, tags_of_b, tag_count):
    tags = [Tag(i) for i in range(tag_count)]
    kept = [A(i, tags[t]) for i, t in enumerate(tags_of_a)] + [B(i, tags[t]) for i, t in enumerate(tags_of_b)]
    kovrel.commit()
    join = kovrel.join(A, B, on=Tag)
    k_time, k_rows = best(lambda: sum(1 for _ in join))
    plain_as = [Plain(i, t) for i, t in enumerate(tags_of_a)]
    plain_bs = [Plain(i, t) for i, t in enumerate(tags_of_b)]
    p_time, p_rows = best(lambda: python_join(plain_as, plain_bs))
    assert k_rows == p_rows, (k_rows, p_rows)
    del kept
    return name, k_rows, k_rows / k_time, p_rows / p_time


def main():
    rng = random.Random(1)
    n = 1000
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root)
        kovrel.open("bench", "rw")
        rows = [row("random tag per object", [rng.randrange(n) for _ in range(n)], [rng.randrange(n) for _ in range(n)], n)]
        kovrel.close()
        kovrel._init(root)
        kovrel.open("bench2", "rw")
        rows.append(row("3 x 3 per tag", [i // 3 for i in range(3 * n)], [i // 3 for i in range(3 * n)], n))
        kovrel.close()
    print(f"{'join':24} {'tuples':>7} {'tuples/s':>12} {'python/s':>12} {'x python':>9}")
    for name, count, k_rate, p_rate in rows:
        print(f"{name:24} {count:7} {k_rate:12.0f} {p_rate:12.0f} {p_rate / k_rate:9.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
