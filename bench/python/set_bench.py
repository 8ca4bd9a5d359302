"""A kovrel set from Python beside the built-in set in the same run, in
nanoseconds per operation over N members (10^6 by default), once with int
members and once with 16-byte str members: add, `in` (members and misses,
in random order) and iteration (per member). The ratio is kovrel over the
built-in; the goals are `in` within 10x, adds within 15x, iteration within
5x per member. bench/collections gives the engine's own figures
(collections_collections_bench N int,str), so the difference is the cost
of the Python layer.

    PYTHONPATH=build .venv/bin/python bench/python/set_bench.py [N]
"""
import random
import sys
import tempfile

import kovrel
from timing import best_of


def measure(make, members, probes, rounds):
    """(add, in, iteration) in ns per operation for the set make() gives."""
    holder = {}

    def add():
        target = make()
        put = target.add
        for member in members:
            put(member)
        holder["set"] = target

    add_s = best_of(rounds, add)
    target = holder["set"]

    def contains():
        for probe in probes:
            probe in target  # noqa: B015  (the membership test is the work)

    def iterate():
        for _ in target:
            pass

    n = len(members)
    return add_s / n * 1e9, best_of(rounds, contains) / len(probes) * 1e9, best_of(rounds, iterate) / n * 1e9


def kinds(n, rng):
    """(name, members, probes): half of the probes are members, half
    misses, shuffled."""
    ints = rng.sample(range(4 * n), 2 * n)
    strs = [f"{i:016x}" for i in ints]
    for name, values in (("int", ints), ("str16", strs)):
        members, misses = values[:n], values[n:]
        probes = members[: n // 2] + misses[: n // 2]
        rng.shuffle(probes)
        yield name, members, probes


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    rng = random.Random(1)
    rows = []
    for name, members, probes in kinds(n, rng):
        with tempfile.TemporaryDirectory() as root:
            kovrel._init(root, {"autocommit": False})
            kovrel.open("bench")
            mine = measure(kovrel.set, members, probes, rounds=2)
            kovrel.commit()
            kovrel.close()
        builtin = measure(set, members, probes, rounds=2)
        for op, ns, peer in zip(["add", "in", "iteration per member"], mine, builtin):
            rows.append((f"{op} ({name})", ns, peer))
    print(f"{n:,} members{'':14} {'kovrel ns':>10} {'set ns':>8} {'ratio':>6}")
    for label, ns, peer in rows:
        print(f"{label:30} {ns:10.1f} {peer:8.1f} {ns / peer:6.1f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
