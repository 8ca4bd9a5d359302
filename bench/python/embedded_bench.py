"""Attribute reads on an immutable memo object stored by value inside
another (read through its view, an instance of the class's shadow type),
beside the same read on a written top-level immutable object of the class
and on a plain Python object, measured in the same run: nanoseconds per
read and the ratios to the plain object.

    PYTHONPATH=build .venv/bin/python bench/python/embedded_bench.py
"""
import sys
import tempfile
import timeit

import kovrel


class Plain:
    def __init__(self, n=12345, s="0123456789abcdef"):
        self.n = n
        self.s = s


Leaf = kovrel._wrap_memo_type(type("Leaf", (Plain,), {"__module__": __name__}), immutable=True)


class Holder:
    def __init__(self, v):
        self.v = v


Box = kovrel._wrap_memo_type(type("Box", (Holder,), {"__module__": __name__}), immutable=True)


def per_read(statement, env, rounds=9, number=100_000):
    best = min(timeit.repeat(statement, globals=env, number=number, repeat=rounds))
    return best / number * 1e9


def main():
    with tempfile.TemporaryDirectory() as root:
        kovrel._init(root, {"autocommit": False})
        kovrel.open("bench")
        top = Leaf()
        kovrel.materialized(top)
        box = Box((Leaf(),))
        kovrel.materialized(box)
        kovrel.commit()
        view = box.v[0]
        assert type(view).__name__ == "__kovrel_embedded_view__"
        rows = []
        for what, statement in [("getattr int", "o.n"), ("getattr 16-byte str", "o.s")]:
            plain = per_read(statement, {"o": Plain()})
            written = per_read(statement, {"o": top})
            shadow = per_read(statement, {"o": view})
            rows.append((what, shadow, written, plain))
        kovrel.close()
    print(f"{'read':20} {'view ns':>8} {'object ns':>10} {'plain ns':>9} {'view/plain':>11} {'object/plain':>13}"
          f" {'view/object':>12}")
    for what, shadow, written, plain in rows:
        print(f"{what:20} {shadow:8.1f} {written:10.1f} {plain:9.1f} {shadow / plain:11.1f} {written / plain:13.1f}"
              f" {shadow / written:12.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
