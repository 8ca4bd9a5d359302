"""Comparing object ids (==, < and sorting a list) in nanoseconds per call,
each beside comparing two tuples of the same three numbers in the same run.
Object ids compare without the API lock and without a workspace.

    PYTHONPATH=build .venv/bin/python bench/python/object_id_bench.py
"""
import random
import sys
import timeit

import kovrel


def measure(function, rounds=15, number=200_000):
    best = min(timeit.repeat(function, number=number, repeat=rounds))
    return best / number * 1e9


def main():
    a, b = (7, 2**40 + 5, 1), (7, 2**40 + 9, 1)
    ia, ib = kovrel.ObjectId(*a), kovrel.ObjectId(*b)
    rng = random.Random(1)
    fields = [(rng.randrange(4), rng.randrange(2**48), 1) for _ in range(1000)]
    ids = [kovrel.ObjectId(*f) for f in fields]
    rows = [
        ("a == b", measure(lambda: ia == ib), measure(lambda: a == b)),
        ("a < b", measure(lambda: ia < ib), measure(lambda: a < b)),
        ("sorted(1000 items) per item", measure(lambda: sorted(ids), number=200) / 1000,
         measure(lambda: sorted(fields), number=200) / 1000),
    ]
    print(f"{'comparison':30} {'ObjectId ns':>12} {'tuple ns':>9} {'ratio':>6}")
    for name, ns, peer in rows:
        print(f"{name:30} {ns:12.1f} {peer:9.1f} {ns / peer:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
