"""Persistent tuples and byte arrays from Python, each beside the built-in
type measured in the same run, in nanoseconds per operation with the ratio:

  - Tuple item read: t[i] at random positions of a 1000-item tuple of ints,
    against the same on a tuple;
  - Tuple iteration (a for loop), per item;
  - ByteArray count(byte), count(4 bytes) and find (a 4-byte pattern found
    only at the end) on 1 MiB, against the same on bytes.

The ByteArray's find copies the array into a bytes object and searches it
there (the forwarded methods), so its ratio is that copy's cost.

    PYTHONPATH=build .venv/bin/python bench/python/tuple_bytearray_bench.py
"""
import random
import shutil
import sys
import tempfile
import timeit

import kovrel


def measure(function, number, rounds=7):
    best = min(timeit.repeat(function, number=number, repeat=rounds))
    return best / number * 1e9


def main():
    root = tempfile.mkdtemp()
    try:
        kovrel._init(root)
        kovrel.open("bench", "rw")
        rng = random.Random(1)
        items = [rng.randrange(10**6) for _ in range(1000)]
        built, stored = tuple(items), kovrel.tuple(items)
        positions = [rng.randrange(1000) for _ in range(1000)]

        def read(t):
            return lambda: [t[i] for i in positions]

        def walk(t):
            def run():
                for _ in t:
                    pass
            return run

        data = bytes(rng.choice(b"abcdefgh") for _ in range((1 << 20) - 4)) + b"wxyz"
        array = kovrel.bytearray(data)
        kovrel.commit()
        assert array.count(b"wxyz") == data.count(b"wxyz") and array.find(b"wxyz") == data.find(b"wxyz")
        rows = [
            ("Tuple item read", measure(read(stored), 200) / 1000, measure(read(built), 200) / 1000),
            ("Tuple iteration per item", measure(walk(stored), 200) / 1000, measure(walk(built), 200) / 1000),
            ("ByteArray count(byte) 1 MiB", measure(lambda: array.count(97), 50),
             measure(lambda: data.count(97), 50)),
            ("ByteArray count(4 bytes) 1 MiB", measure(lambda: array.count(b"wxyz"), 50),
             measure(lambda: data.count(b"wxyz"), 50)),
            ("ByteArray find(4 bytes) 1 MiB", measure(lambda: array.find(b"wxyz"), 50),
             measure(lambda: data.find(b"wxyz"), 50)),
        ]
        print(f"{'operation':32} {'kovrel ns':>12} {'built-in ns':>12} {'ratio':>6}")
        for name, ns, peer in rows:
            print(f"{name:32} {ns:12.1f} {peer:12.1f} {ns / peer:6.2f}")
    finally:
        kovrel.close()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
