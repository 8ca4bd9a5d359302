"""The cost of the module's entry pattern: an empty entry (build_flags(),
which only takes the API lock; get_state_num(), which also finds the
current prefix) in nanoseconds per call, beside a plain Python function and
a built-in one measured in the same run.

    PYTHONPATH=build .venv/bin/python bench/python/entry_bench.py
"""
import os
import sys
import tempfile
import timeit

import kovrel


def plain():
    return ""


def measure(function, rounds=15, number=200_000):
    best = min(timeit.repeat(function, number=number, repeat=rounds))
    return best / number * 1e9


def main():
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root)
        kovrel.open("bench")
        peer = measure(plain)
        rows = [
            ("plain Python function", peer),
            ("len(()) (built-in)", measure(lambda: len(()))),
            ("kovrel.build_flags()", measure(kovrel.build_flags)),
            ("kovrel.get_state_num()", measure(kovrel.get_state_num)),
        ]
        kovrel.close()
    print(f"{'call':28} {'ns/call':>8} {'x plain':>8}")
    for name, ns in rows:
        print(f"{name:28} {ns:8.1f} {ns / peer:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
