"""A kovrel list from Python beside the built-in list in the same run, in
nanoseconds per operation over N items (10^6 by default): append, item read
at random positions, iteration (per item) and len. The ratio is kovrel over
the built-in; the goals are reads and appends within 10x, iteration within
5x per item. bench/collections gives the engine's own figures for the same
operations, so the difference is the cost of the Python layer.

    PYTHONPATH=build .venv/bin/python bench/python/list_bench.py [N]
"""
import random
import sys
import tempfile

import kovrel
from timing import best_of


def measure(make, n, positions, rounds):
    """(append, random read, iteration, len) in ns per operation for the
    list that make() gives."""
    holder = {}

    def append():
        target = make()
        add = target.append
        for i in range(n):
            add(i)
        holder["list"] = target

    append_s = best_of(rounds, append)
    target = holder["list"]

    def read():
        for i in positions:
            target[i]

    def iterate():
        for _ in target:
            pass

    def length():
        for _ in range(n):
            len(target)

    return (append_s / n * 1e9, best_of(rounds, read) / len(positions) * 1e9, best_of(rounds, iterate) / n * 1e9,
            best_of(rounds, length) / n * 1e9)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = random.Random(1)
    positions = [rng.randrange(n) for _ in range(n)]
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root, {"autocommit": False})
        kovrel.open("bench")
        mine = measure(kovrel.list, n, positions, rounds=3)
        kovrel.commit()
        kovrel.close()
    builtin = measure(list, n, positions, rounds=3)
    print(f"{n:,} items{'':14} {'kovrel ns':>10} {'list ns':>8} {'ratio':>6}")
    for name, ns, peer in zip(["append", "item read (random)", "iteration per item", "len"], mine, builtin):
        print(f"{name:25} {ns:10.1f} {peer:8.1f} {ns / peer:6.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
